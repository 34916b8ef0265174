#!/usr/bin/env bash
# Consent changes across the fleet: a device service forwarding over NATS and one over
# OTLP/HTTP through zelvo-analytics-gateway (its records claiming the NATS device's machine),
# applications changing the consent on both, into one JetStream stream and one collector's
# PostgreSQL. Every server runs here on loopback or a Unix socket, in a temporary directory,
# and is stopped at the end. Every wait is bounded.
#
#   tests/fleet/consent_test.sh BIN_DIR   (zelvo-analyticsd, zelvo-analytics, the collector and
#                                         the gateway); KEEP=1 keeps the logs
#
# Pass rules, counted in SQL: every change each device kept is in consent_changes exactly once,
# under the machine of its subject or token, with its number, permissions and application;
# each machine's newest (machine_consent) is the device's consent record; changes made while
# every NATS node is down, and while the gateway is SIGKILLed, arrive; a device whose database
# is made afresh (its changes numbered from 1 again) has its new changes filed, not dropped as
# repeats, and the newest of them is its consent in PostgreSQL; so does one whose database is put
# back from a copy (zelvo-analytics backup), its next change numbered as one already filed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
# shellcheck source=gateway.sh
source "$here/gateway.sh"
BIN=$(cd "${1:?usage: consent_test.sh BIN_DIR}" && pwd)
CHANGES=${CONSENT_CHANGES:-12}  # per application and round

declare -A DEVICE_PIDS
COLLECTOR_PID=""
cleanup() {
  local p
  for p in "${DEVICE_PIDS[@]}" $COLLECTOR_PID; do kill "$p" 2>/dev/null; done
  for p in "${DEVICE_PIDS[@]}" $COLLECTOR_PID; do wait "$p" 2>/dev/null; done
  fleet_gateway_stop
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
D=$FLEET_DIR
fleet_nats_start || exit 1
fleet_pg_start || exit 1
fleet_create_stream "$BIN" --duplicate-window-seconds 300 || exit 1
fleet_collector_start "$BIN" "$D/collector.log" --ack-wait-ms 2000
COLLECTOR_PID=$FLEET_PID
TOKEN=consent-device-token-0123456789
fleet_tokens_file "$D/tokens" "$TOKEN:dev-otlp"
fleet_gateway_start "$BIN" "$D/tokens" || exit 1

# start_device NAME SERIAL TRANSPORT...: a device service on a directory of its own.
start_device() {
  local name=$1 serial=$2
  shift 2
  mkdir -p "$D/$name"
  echo "$TOKEN" >"$D/$name/token"
  printf '{"device": {"serial_number": "%s"}, "forward": {"token_file": "%s"}}\n' "$serial" \
    "$D/$name/token" >"$D/$name/policy.json"
  fleet_service_start "$BIN" "$D/$name" --log-level info "$@" || return 1
  DEVICE_PIDS[$name]=$FLEET_SERVICE_PID
}
stop_device() {
  kill "${DEVICE_PIDS[$1]}" && wait "${DEVICE_PIDS[$1]}" 2>/dev/null
  unset "DEVICE_PIDS[$1]"
}

# change DEVICE ROUND: each of two applications (one with a hostile name) sets the consent
# CHANGES times, cycling through the permissions; the service acknowledges each once stored.
STATES=(Accepted Rejected Unknown)
change() {
  local i app
  for ((i = 0; i < CHANGES; i++)); do
    for app in Photo '<b>Mail</b>'; do
      "$BIN/zelvo-analytics" --app "$app" --endpoint-dir "$D/$1/run" consent set \
        "marketing=${STATES[$(((i + $2) % 3))]}" "support=${STATES[$(((i + 1) % 3))]}" \
        "product_enhancement=${STATES[$(((i * $2 + 2) % 3))]}" >>"$D/$1/consent.log" 2>&1 || return 1
    done
  done
}

# What a device kept, as PostgreSQL should hold it: machine|database|number|permissions|application.
kept() {  # kept DEVICE MACHINE
  sqlite3 -separator '|' "$D/$1/analytics.db" "SELECT '$2', (SELECT database_id FROM forward_consent_state),
    id, marketing, support, product_enhancement, consent_source FROM consent_history"
}
filed() {
  fleet_sql "SELECT m.machine_id || '|' || c.database_id || '|' || c.change_number || '|' ||
    c.marketing || '|' || c.support || '|' || c.product_enhancement || '|' || c.application
    FROM consent_changes c JOIN machines m ON m.id = c.machine_id" 2>/dev/null
}
# Whether PostgreSQL holds every line of the file; wait_filed FILE: until it does (60 s).
holds_all() { [ "$(filed | sort | comm -23 "$1" - | wc -l)" -eq 0 ]; }
wait_filed() { fleet_wait_until 60 holds_all "$1"; }

start_device nats-dev dev-nats --forward-nats "$FLEET_NATS_URLS" || exit 1
start_device otlp-dev dev-nats --forward-otlp "$GATEWAY_URL" || exit 1
t0=$SECONDS
change nats-dev 0 & c1=$!
change otlp-dev 1 & c2=$!
wait $c1 && wait $c2
fleet_check "every consent change acknowledged" true
# A copy of the OTLP device's database, put back later.
"$BIN/zelvo-analytics" backup --db "$D/otlp-dev/analytics.db" "$D/otlp-copy.db" >/dev/null

# Every NATS node down while the NATS device's applications change the consent; the gateway
# SIGKILLed while the OTLP device's do, then started again on its port.
for i in 1 2 3; do fleet_nats_node_stop $i; done
fleet_gateway_stop KILL
fleet_log "fault: every NATS node stopped, the gateway SIGKILLed"
change nats-dev 1 && change otlp-dev 2
fleet_check "consent changes acknowledged while the network is away" test $? -eq 0
sleep 1
for i in 1 2 3; do fleet_nats_node_start $i; done
fleet_nats_wait_ready || exit 1
fleet_gateway_start "$BIN" "$D/tokens" "" "" "$GATEWAY_PORT" || exit 1

{ kept nats-dev dev-nats; kept otlp-dev dev-otlp; } | sort >"$D/kept-1.txt"
fleet_check "every change of both devices filed ($(wc -l <"$D/kept-1.txt") changes)" wait_filed "$D/kept-1.txt"

# The NATS device's database made afresh: its new changes are numbered from 1 again.
stop_device nats-dev
old_database=$(sqlite3 "$D/nats-dev/analytics.db" "SELECT database_id FROM forward_consent_state")
rm -f "$D/nats-dev/analytics.db"*
start_device nats-dev dev-nats --forward-nats "$FLEET_NATS_URLS" || exit 1
"$BIN/zelvo-analytics" --app Photo --endpoint-dir "$D/nats-dev/run" consent set \
  marketing=Rejected support=Accepted product_enhancement=Accepted >>"$D/nats-dev/consent.log" 2>&1
# The OTLP device's copy put back: its next change takes a number the fleet already has.
stop_device otlp-dev
copied_database=$(sqlite3 "$D/otlp-dev/analytics.db" "SELECT database_id FROM forward_consent_state")
rm -f "$D/otlp-dev/analytics.db"*
cp "$D/otlp-copy.db" "$D/otlp-dev/analytics.db"
start_device otlp-dev dev-nats --forward-otlp "$GATEWAY_URL" || exit 1
"$BIN/zelvo-analytics" --app Mail --endpoint-dir "$D/otlp-dev/run" consent set \
  marketing=Accepted support=Rejected product_enhancement=Rejected >>"$D/otlp-dev/consent.log" 2>&1
{ cat "$D/kept-1.txt"; kept nats-dev dev-nats; kept otlp-dev dev-otlp; } | sort >"$D/kept.txt"
new_database=$(sqlite3 "$D/nats-dev/analytics.db" "SELECT database_id FROM forward_consent_state")
restored_database=$(sqlite3 "$D/otlp-dev/analytics.db" "SELECT database_id FROM forward_consent_state")
fleet_check "the database made afresh forwards under another name ($old_database, $new_database)" \
  test -n "$new_database" -a "$old_database" != "$new_database"
fleet_check "the copy put back forwards under another name ($copied_database, $restored_database)" \
  test -n "$restored_database" -a "$copied_database" != "$restored_database"
fleet_check "the new databases' changes filed beside the old ones'" wait_filed "$D/kept.txt"

filed | sort >"$D/filed.txt"
fleet_check "each change filed exactly once ($(wc -l <"$D/filed.txt") rows, $(wc -l <"$D/kept.txt") kept)" \
  fleet_same_lists "$D/kept.txt" "$D/filed.txt"
# Each machine's newest in PostgreSQL is its device's consent record.
newest() {  # newest DEVICE MACHINE: the device's record, then PostgreSQL's
  sqlite3 -separator '|' "$D/$1/analytics.db" \
    "SELECT marketing, support, product_enhancement, consent_source FROM consent"
  fleet_sql "SELECT marketing || '|' || support || '|' || product_enhancement || '|' || application
    FROM machine_consent WHERE machine = '$2'"
}
for dev in nats-dev:dev-nats otlp-dev:dev-otlp; do
  mapfile -t pair < <(newest "${dev%%:*}" "${dev#*:}")
  fleet_check "the newest consent of ${dev#*:} is its device's (${pair[0]:-?} = ${pair[1]:-?})" \
    test -n "${pair[0]:-}" -a "${pair[0]:-}" = "${pair[1]:-}"
done
fleet_check "the OTLP device's changes are its token's machine's, not the one its policy names" \
  test "$(fleet_sql "SELECT count(DISTINCT database_id) FROM consent_changes c JOIN machines m
    ON m.id = c.machine_id WHERE m.machine_id = 'dev-nats'")" -eq 2 -a \
    "$(fleet_sql "SELECT count(DISTINCT database_id) FROM consent_changes c JOIN machines m
    ON m.id = c.machine_id WHERE m.machine_id = 'dev-otlp'")" -eq 2
duplicates=$(fleet_sql "SELECT count(*) - count(DISTINCT (machine_id, database_id, change_number))
  FROM consent_changes")
fleet_check "no change twice ($duplicates)" test "$duplicates" -eq 0
fleet_log "consent: $(wc -l <"$D/filed.txt") changes of 2 machines in $((SECONDS - t0)) s"

fleet_summary "consent test"
