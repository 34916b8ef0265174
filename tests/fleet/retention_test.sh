#!/usr/bin/env bash
# The device database's bound with forwarding to a live JetStream: zelvo-analyticsd with
# --max-db-mb 1 forwards to a NATS cluster (tests/fleet/servers.sh) while an application (the
# Python binding) sends far more than the bound holds; then with NATS stopped.
#
#   tests/fleet/retention_test.sh BUILD_DIR   (BUILD_DIR/bin: zelvo-analyticsd; BUILD_DIR/lib:
#                                              the library)
#   KEEP=1 keeps the directory with every log
#
# Pass rules: while forwarding, the database file stays within 1 MiB, every record sent is in
# the stream (none was deleted before it was forwarded) and the application got every batch
# stored; with NATS stopped, the bound keeps batches with the application ("NotStored", at
# its bound with records not yet forwarded) rather than deleting, and every record after the
# forwarded-up-to mark is still there.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
BUILD=$(cd "${1:?usage: retention_test.sh BUILD_DIR}" && pwd)
EVENTS=${RETENTION_EVENTS:-20000}

SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
D=$FLEET_DIR
fleet_nats_start || exit 1
echo '{"forward": {"replicas": 3, "max_in_flight": 512, "create_stream": true}}' >"$D/policy.json"
fleet_service_start "$BUILD/bin" "$D" --forward-nats "$FLEET_NATS_URLS" --max-db-mb 1
started=$?
SERVICE_PID=$FLEET_SERVICE_PID
[ $started -eq 0 ] || exit 1

# sender.py FIRST COUNT [until-kept]: sends events FIRST.. in batches of 100, each sent again
# (after 50 ms) until stored; prints "stored N kept K" and, with until-kept, stops at the
# first batch the bound keeps and prints its reason.
cat >"$D/sender.py" <<'PY'
import sys, time
import zelvo_analytics as z
first, count = int(sys.argv[1]), int(sys.argv[2])
until_kept = len(sys.argv) > 3
s = z.Session("Retention", "1")
dc = z.DataClass("Page view", "PageView", "1", [z.Field("page", "page", "string(200)", False)])
assert s.register_data_class(dc).ok
stored = kept = 0
for start in range(first, first + count, 100):
    for i in range(start, min(start + 100, first + count)):
        assert s.collect_event(dc, {"page": "page %07d " % i + "p" * 120}).ok
    deadline = time.time() + 30
    while not s.send_events().ok:
        f = s.last_failure
        if f.service_error != "NotStored" or time.time() > deadline:
            print("failed", f); sys.exit(1)
        kept += 1
        if until_kept:
            print("stored %d kept %d reason %s" % (stored, kept, f.message)); sys.exit(0)
        time.sleep(0.05)
    stored += min(100, first + count - start)
print("stored %d kept %d" % (stored, kept))
PY
send() {
  ZELVO_ANALYTICS_LIBRARY="$BUILD/lib/libZelvoAnalyticsNativeClientLib.so" PARLEN_RPC_DIR="$D/run" \
    PYTHONPATH="$root/bindings/python" python3 "$D/sender.py" "$@"
}
db() { sqlite3 "$D/analytics.db" "$1"; }
file_size() { stat -c %s "$D/analytics.db"; }

# --- forwarding: far more than the bound holds ----------------------------------------------
largest=0
( while kill -0 "$SERVICE_PID" 2>/dev/null; do file_size; sleep 0.1; done ) >"$D/sizes" &
sizes_pid=$!
out=$(send 0 "$EVENTS")
fleet_log "sender: $out"
# A message holds several records: the stream has acknowledged them all once the forwarded-up-to
# mark has reached the last record's id (the records are numbered 1 to EVENTS) with none set
# aside, and retention deletes nothing above the mark.
forwarded() { db "SELECT forwarded_up_to FROM forward_state WHERE id = 1"; }
all_forwarded() { [ "$(forwarded)" = "$EVENTS" ]; }
FLEET_WAIT_STEP=0.2 fleet_wait_until 30 all_forwarded
kill $sizes_pid 2>/dev/null; wait $sizes_pid 2>/dev/null
largest=$(sort -n "$D/sizes" | tail -1)
in_stream=$(forwarded)
messages=$(fleet_stream_messages)
set_aside=$(db "SELECT count(*) FROM forward_set_aside")
kept=$(db "SELECT count(*) FROM events")
fleet_log "$EVENTS sent, forwarded up to $in_stream in $messages message(s), $set_aside set aside, $kept on the device, largest database file $largest bytes"
fleet_check "every batch stored ($out)" test "${out%% kept*}" = "stored $EVENTS"
fleet_check "every record in the stream, none deleted before it was forwarded" \
  test "$in_stream" = "$EVENTS" -a "$set_aside" = 0 -a "$messages" -ge 1
fleet_check "the database file within 1 MiB (largest seen $largest bytes)" test "$largest" -le 1048576
fleet_check "older records deleted to stay within it ($kept of $EVENTS kept)" test "$kept" -lt "$EVENTS"

# --- NATS stopped: the bound keeps rather than deletes ---------------------------------------
for n in 1 2 3; do fleet_nats_node_stop $n; done
mark_before=$(db "SELECT forwarded_up_to FROM forward_state")
out=$(send "$EVENTS" 100000 until-kept)
fleet_log "sender with NATS stopped: $out"
mark=$(db "SELECT forwarded_up_to FROM forward_state")
after_mark=$(db "SELECT count(*) FROM events WHERE id > $mark")
last=$(db "SELECT max(id) FROM events")
fleet_check "with NATS stopped the bound keeps the batch with the application" \
  grep -q "reason the database is at its bound of 1 MiB with records not yet forwarded" <<<"$out"
fleet_check "no record after the mark ($mark) deleted: $after_mark of $((last - mark))" \
  test "$after_mark" -eq $((last - mark))
fleet_check "the mark did not move back ($mark_before, $mark)" test "$mark" -ge "$mark_before"
fleet_check "the database file within 1 MiB ($(file_size) bytes)" test "$(file_size)" -le 1048576

fleet_summary retention
