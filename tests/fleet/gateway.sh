# The gateway for the OTLP tests, the demo and the benchmark, sourced after servers.sh:
# zelvo-analytics-gateway on a free loopback port (HTTPS when given a certificate), with a
# token file of the test's own. fleet_gateway_stop stops it.
#
#   GATEWAY_URL   its /v1/logs URL, set by fleet_gateway_start
GATEWAY_PID=""
GATEWAY_OPTIONS=()  # more options for the gateway

# fleet_tokens_file FILE TOKEN:MACHINE...: the gateway's token file, a line for each in that
# order, readable by this user alone (as the gateway requires).
fleet_tokens_file() {
  local file=$1 t
  shift
  for t in "$@"; do printf '%s %s\n' "${t%%:*}" "${t#*:}"; done >"$file"
  chmod 600 "$file"
}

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

# The partialSuccess case of the gateway's tests, which run it with --max-message-bytes 16384:
# fleet_notes_fixture DIR writes DIR/note.json (a data class) and DIR/notes.jsonl (three
# records, the second of 20,000 bytes: a record the service takes and the gateway refuses);
# once they went to application Notes of a device, fleet_notes_set_aside STATUS BIN_DIR DB LOG
# holds when the send's STATUS was 0 and that one record is set aside on the device (DB, its
# log LOG), logged once, the two beside it filed.
fleet_notes_fixture() {
  cat >"$1/note.json" <<'JSON'
{"name": "Note", "id": "Note", "version": "1",
 "fields": [{"id": "text", "type": "string(100000)", "nullable": false}]}
JSON
  local big
  big=$(head -c 20000 /dev/zero | tr '\0' x)
  printf '{"text": "small before"}\n{"text": "%s"}\n{"text": "small after"}\n' "$big" >"$1/notes.jsonl"
}

fleet_notes_set_aside() {
  local set_aside
  set_aside=$("$2/zelvo-analytics" forward status --db "$3" | sed -n 's/^set aside: \([0-9]*\).*/\1/p')
  fleet_log "the send's status $1; set aside on the device: ${set_aside:-0}"
  [ "$1" -eq 0 ] && [ "${set_aside:-0}" -eq 1 ] &&
    [ "$(grep -c 'set aside, refused by the receiver: "larger than' "$4")" -eq 1 ] &&
    [ "$(fleet_sql "SELECT count(*) FROM event_list WHERE application = 'Notes'")" -eq 2 ]
}

# fleet_proxy_start: an HTTP CONNECT proxy on a free loopback port (FLEET_PROXY_PORT) that
# tunnels to loopback only and writes one line a tunnel to $FLEET_DIR/proxy.log: "CONNECT
# HOST:PORT authorization=yes|no" (whether the CONNECT carried an Authorization header; never
# its value). fleet_proxy_stop stops it.
FLEET_PROXY_PID=""
fleet_proxy_start() {
  cat >"$FLEET_DIR/proxy.py" <<'PY'
import os, select, socket, sys, threading
log = open(sys.argv[1], "a", buffering=1)
server = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[2] + ".new", "w") as f:
    f.write("%d\n" % server.getsockname()[1])
os.replace(sys.argv[2] + ".new", sys.argv[2])

def pipe(a, b):
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], 120)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass

def serve(client):
    with client:
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = client.recv(4096)
            if not data:
                return
            head += data
        head, _, early = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split() + ["", ""])[:2]
        host, _, port = target.rpartition(":")
        auth = any(l.lower().startswith("authorization:") for l in lines[1:])
        log.write("%s %s authorization=%s\n" % (method, target, "yes" if auth else "no"))
        if method != "CONNECT" or host not in ("localhost", "127.0.0.1") or not port.isdigit():
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
            pipe(client, upstream)

while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
  rm -f "$FLEET_DIR/proxy.port"
  python3 "$FLEET_DIR/proxy.py" "$FLEET_DIR/proxy.log" "$FLEET_DIR/proxy.port" 2>>"$FLEET_DIR/proxy.err" &
  FLEET_PROXY_PID=$!
  fleet_wait_until 10 test -s "$FLEET_DIR/proxy.port" || { fleet_log "the proxy did not start"; return 1; }
  FLEET_PROXY_PORT=$(cat "$FLEET_DIR/proxy.port")
}

# fleet_proxy_tunnels HOST:PORT [yes|no]: the tunnels the proxy opened to HOST:PORT (those
# whose CONNECT carried an Authorization header, or did not).
fleet_proxy_tunnels() {
  grep -c "^CONNECT $1 authorization=${2:-}" "$FLEET_DIR/proxy.log"
}

fleet_proxy_stop() {
  [ -n "$FLEET_PROXY_PID" ] || return 0
  kill "$FLEET_PROXY_PID" 2>/dev/null
  wait "$FLEET_PROXY_PID" 2>/dev/null
  FLEET_PROXY_PID=""
}

# fleet_wine_named_proxy HOST:PORT: WinHTTP's proxy in $WINEPREFIX, the setting that
# `netsh winhttp set proxy HOST:PORT` writes on Windows (WinHttpSettings), no bypass list.
fleet_wine_named_proxy() {
  local reg=$FLEET_DIR/winhttp-proxy.reg
  python3 - "$1" "$reg" <<'PY' || return 1
import struct, sys
proxy = sys.argv[1].encode()
# The version of the structure, a change counter, the flags (a named proxy), then the proxy
# and the bypass list, each as a length and its characters.
blob = struct.pack('<IIII', 0x18, 0, 3, len(proxy)) + proxy + struct.pack('<I', 0)
with open(sys.argv[2], 'w') as f:
    f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion'
            '\\Internet Settings\\Connections]\n"WinHttpSettings"=hex:%s\n'
            % ','.join('%02x' % b for b in blob))
PY
  wine reg import "$(winepath -w "$reg")" >/dev/null 2>&1 || return 1
  wineserver -w
}
