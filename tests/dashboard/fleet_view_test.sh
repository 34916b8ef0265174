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
source "$here/fleet_view_setup.sh"
trap fleet_view_cleanup EXIT

fleet_view_database 20 100000 14
"$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_PG" --prepare zelvo_fleet_view

# A role that may write is refused.
if "$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_PG" >/dev/null 2>"$FLEET_DIR/refused.txt"; then
  echo "FAIL: the fleet view served under a role that may write" >&2
  exit 1
fi
grep -q "read-only role" "$FLEET_DIR/refused.txt" || { cat "$FLEET_DIR/refused.txt" >&2; exit 1; }

# A collector health address that nothing serves shows as unreachable.
fleet_view_start --collector "127.0.0.1:$(fleet_free_port)" --settle-seconds 1
/usr/bin/python3 "$here/fleet_browser_test.py" --url "$FLEET_VIEW_URL" --postgres "$FLEET_VIEW_PG" \
  --owner "$FLEET_PG" \
  ${shots:+--screenshots "$shots"}
