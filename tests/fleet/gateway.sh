# The gateway for the OTLP tests, the demo and the benchmark, sourced after servers.sh:
# zelvo-analytics-gateway on a free loopback port (HTTPS when given a certificate), with a
# token file of the test's own. fleet_gateway_stop stops it.
#
#   GATEWAY_URL   its /v1/logs URL, set by fleet_gateway_start
GATEWAY_PID=""
GATEWAY_OPTIONS=()  # more options for the gateway

# fleet_gateway_start BIN_DIR TOKENS_FILE [CERT KEY [PORT]]: starts it and waits (bounded)
# until it serves; the same port again when PORT is given (a restart), else a free one (tried
# again with another when something took it meanwhile).
fleet_gateway_start() {
  local attempt
  for attempt in 1 2 3; do
    fleet_gateway_try "$@" && return 0
    [ -n "${5:-}" ] && break
    grep -q "could not listen" "$FLEET_DIR/gateway.log" || break
  done
  fleet_log "the gateway did not start; its log:"
  tail -20 "$FLEET_DIR/gateway.log" >&2
  return 1
}

fleet_gateway_try() {
  local bin=$1 tokens=$2 cert=${3:-} key=${4:-} port=${5:-}
  [ -n "$port" ] || port=$(fleet_free_port)
  local scheme=http tls=()
  if [ -n "$cert" ]; then scheme=https; tls=(--tls-cert "$cert" --tls-key "$key"); fi
  "$bin/zelvo-analytics-gateway" --listen "127.0.0.1:$port" --tokens "$tokens" "${tls[@]}" \
    --nats "$FLEET_NATS_URLS" --log-level info "${GATEWAY_OPTIONS[@]}" >>"$FLEET_DIR/gateway.log" 2>&1 &
  GATEWAY_PID=$!
  GATEWAY_PORT=$port
  local host=127.0.0.1
  [ -n "$cert" ] && host=localhost
  GATEWAY_URL="$scheme://$host:$port/v1/logs"
  local deadline=$((SECONDS + 20)) health=(curl -sf "http://127.0.0.1:$port/health")
  [ -n "$cert" ] && health=(curl -sf --cacert "$cert" "https://localhost:$port/health")
  until "${health[@]}" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$GATEWAY_PID" 2>/dev/null; then
      kill "$GATEWAY_PID" 2>/dev/null
      wait "$GATEWAY_PID" 2>/dev/null
      GATEWAY_PID=""
      return 1
    fi
    sleep 0.1
  done
}

# fleet_gateway_stop [SIGNAL]
fleet_gateway_stop() {
  [ -n "$GATEWAY_PID" ] || return 0
  kill -"${1:-TERM}" "$GATEWAY_PID" 2>/dev/null || true
  wait "$GATEWAY_PID" 2>/dev/null || true
  GATEWAY_PID=""
}

# fleet_test_ca DIR: a CA and a certificate for localhost signed by it (DIR/ca.pem,
# DIR/server.pem, DIR/server.key), as the HTTPS tests need.
fleet_test_ca() {
  local d=$1
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zelvo test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$d/server.key" \
    -out "$d/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" >/dev/null 2>&1
}

# fleet_wine_trust_ca CA_PEM: the CA into the Root store of $WINEPREFIX (as an administrator
# deploys a private CA), by `wine reg import` of the certificate's registry entry.
fleet_wine_trust_ca() {
  local reg=${1%.pem}.reg
  python3 - "$1" "$reg" <<'PY' || return 1
import base64, hashlib, ssl, struct, sys
der = ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())
thumb = hashlib.sha1(der).hexdigest().upper()
blob = struct.pack('<III', 32, 1, len(der)) + der  # CERT_CERT_PROP_ID, the encoded certificate
with open(sys.argv[2], 'w') as f:
    f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root'
            '\\Certificates\\%s]\n"Blob"=hex:%s\n' % (thumb, ','.join('%02x' % b for b in blob)))
PY
  wine reg import "$(winepath -w "$reg")" >/dev/null 2>&1
  wineserver -w
}
