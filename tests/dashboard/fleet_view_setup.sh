# The fleet view's database for its test and its benchmark, sourced by them after
# tests/fleet/servers.sh: fleet_view_database MACHINES RECORDS DAYS starts a PostgreSQL of its
# own, makes the collector's schema (fleet_schema in $BIN), fills it with fleet_fixture.sql and
# makes the role zelvo_fleet_view, whose connection string is then FLEET_VIEW_PG. The caller's
# EXIT trap calls fleet_view_cleanup.
FLEET_VIEW_PID=

fleet_view_cleanup() {
  if [ -n "$FLEET_VIEW_PID" ]; then
    kill "$FLEET_VIEW_PID" 2>/dev/null
    wait "$FLEET_VIEW_PID" 2>/dev/null || true
  fi
  FLEET_VIEW_PID=
  fleet_stop_all
}

fleet_view_database() {
  fleet_init
  fleet_pg_start
  "$BIN/fleet_schema" "$FLEET_PG"
  psql "$FLEET_PG" -XAtq -v ON_ERROR_STOP=1 -v machines="$1" -v records="$2" -v days="$3" \
    -f "$(dirname "${BASH_SOURCE[0]}")/fleet_fixture.sql"
  # As a collector's start does: each machine's newest consent change from consent_changes.
  "$BIN/fleet_schema" "$FLEET_PG" 2>/dev/null
  fleet_sql "CREATE ROLE zelvo_fleet_view LOGIN"
  FLEET_VIEW_PG="host=$FLEET_DIR/pgsock user=zelvo_fleet_view dbname=postgres"
}

# fleet_view_start [OPTION...]: the view as zelvo_fleet_view; its address in FLEET_VIEW_URL.
fleet_view_start() {
  : >"$FLEET_DIR/view.out"
  "$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_VIEW_PG" "$@" >"$FLEET_DIR/view.out" \
    2>"$FLEET_DIR/view.log" &
  FLEET_VIEW_PID=$!
  for _ in $(seq 200); do [ "$(wc -l <"$FLEET_DIR/view.out")" -ge 2 ] && break; sleep 0.05; done
  FLEET_VIEW_URL=$(sed -n 2p "$FLEET_DIR/view.out")
}

fleet_view_stop() {
  kill "$FLEET_VIEW_PID"
  wait "$FLEET_VIEW_PID" 2>/dev/null || true
  FLEET_VIEW_PID=
}
