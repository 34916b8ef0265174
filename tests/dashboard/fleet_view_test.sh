#!/usr/bin/env bash
# The fleet view against PostgreSQL, in a real browser (the fleet stage): a PostgreSQL of its
# own (tests/fleet/servers.sh), the collector's schema (fleet_schema) filled by
# fleet_fixture.sql, a read-only role given the view's indexes and SELECT by --prepare; the
# view refuses a role that may write, and serves the read-only one to fleet_browser_test.py.
#
#   tests/dashboard/fleet_view_test.sh BIN_DIR [SCREENSHOT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$1" && pwd)
shots=${2:-}
source "$here/../fleet/servers.sh"
view_pid=
cleanup() {
  [ -n "$view_pid" ] && { kill "$view_pid" 2>/dev/null; wait "$view_pid" 2>/dev/null || true; }
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
fleet_pg_start
"$BIN/fleet_schema" "$FLEET_PG"
psql "$FLEET_PG" -XAtq -v ON_ERROR_STOP=1 -v machines=20 -v records=100000 -v days=14 \
  -f "$here/fleet_fixture.sql"
fleet_sql "CREATE ROLE zelvo_fleet_view LOGIN"
"$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_PG" --prepare zelvo_fleet_view
view_pg="host=$FLEET_DIR/pgsock user=zelvo_fleet_view dbname=postgres"

# A role that may write is refused.
if "$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_PG" >/dev/null 2>"$FLEET_DIR/refused.txt"; then
  echo "FAIL: the fleet view served under a role that may write" >&2
  exit 1
fi
grep -q "read-only role" "$FLEET_DIR/refused.txt" || { cat "$FLEET_DIR/refused.txt" >&2; exit 1; }

# A collector health address that nothing serves shows as unreachable.
: >"$FLEET_DIR/view.out"
"$BIN/zelvo-analytics-fleet-view" --postgres "$view_pg" \
  --collector "127.0.0.1:$(fleet_free_port)" >"$FLEET_DIR/view.out" 2>"$FLEET_DIR/view.log" &
view_pid=$!
for _ in $(seq 100); do [ "$(wc -l <"$FLEET_DIR/view.out")" -ge 2 ] && break; sleep 0.05; done
/usr/bin/python3 "$here/fleet_browser_test.py" --url "$(sed -n 2p "$FLEET_DIR/view.out")" \
  --postgres "$view_pg" ${shots:+--screenshots "$shots"}
