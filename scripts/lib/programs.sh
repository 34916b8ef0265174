# The service and the command-line client of a build, as the demo and the CLI's end-to-end
# test run them: the Linux programs, or with --windows the .exe programs under Wine. Sourced:
#
#   zelvo_programs BUILD_DIR [--windows]   sets daemon, cli, windows (0/1); fails when missing
#   zelvo_endpoint WORK_DIR                points the client at a private endpoint: PARLEN_RPC_DIR
#                                          (Linux) or PARLEN_RPC_PIPE_PREFIX (Windows)
#   zelvo_endpoint_args                    the service's options for that endpoint
#   zelvo_endpoint_name                    where the service listens, for people to read
#   zcli ARG...                            runs zelvo-analytics (Windows: its CRs dropped)
#   zdaemon ARG...                         runs zelvo-analyticsd
#   zelvo_start LOG ARG...                 starts it in the background, standard error to LOG;
#                                          its process id in service_pid
#   zelvo_wait_ready PID LOG               waits until the service started as PID serves
#   zelvo_stop PID                         stops it as a user would; its exit status
zelvo_programs() {
  local build=$1
  windows=0
  [ "${2:-}" = --windows ] && windows=1
  if [ $windows -eq 1 ]; then
    daemon=$build/bin/zelvo-analyticsd.exe
    cli=$build/bin/zelvo-analytics.exe
    export WINEDEBUG=${WINEDEBUG:--all}
    command -v wine >/dev/null 2>&1 || { echo "wine is missing (scripts/deps win32)" >&2; return 2; }
  else
    daemon=$build/bin/zelvo-analyticsd
    cli=$build/bin/zelvo-analytics
  fi
  local program
  for program in "$daemon" "$cli"; do
    if [ ! -f "$program" ]; then
      echo "$program is missing; build first (cmake --build --preset $([ $windows -eq 1 ] && echo win32 || echo native))" >&2
      return 2
    fi
  done
}

zelvo_endpoint() {
  if [ $windows -eq 1 ]; then
    export PARLEN_RPC_PIPE_PREFIX="zelvo-$(basename "$1")"
    unset PARLEN_RPC_DIR
  else
    export PARLEN_RPC_DIR=$1/run
  fi
}

zelvo_endpoint_args() {
  [ $windows -eq 1 ] || printf '%s\n' --endpoint-dir "$PARLEN_RPC_DIR"
}

zelvo_endpoint_name() {
  if [ $windows -eq 1 ]; then
    echo "\\\\.\\pipe\\$PARLEN_RPC_PIPE_PREFIX.ZelvoAnalyticsRpcEndpoint"
  else
    echo "$PARLEN_RPC_DIR/ZelvoAnalyticsRpcEndpoint"
  fi
}

zcli() {
  if [ $windows -eq 1 ]; then
    # Text written by a Windows program ends its lines in CR LF.
    { wine "$cli" "$@" 2>&1 1>&3 | tr -d '\r' >&2; } 3>&1 | tr -d '\r'
  else
    "$cli" "$@"
  fi
}

zdaemon() {
  if [ $windows -eq 1 ]; then
    wine "$daemon" "$@"
  else
    "$daemon" "$@"
  fi
}

zelvo_start() {
  local log=$1
  shift
  if [ $windows -eq 1 ]; then
    wine "$daemon" "$@" 2>>"$log" &
  else
    # The default policy is looked for beside the log, not in the user's ~/.config.
    XDG_CONFIG_HOME="$(dirname "$log")/config" "$daemon" "$@" 2>>"$log" &
  fi
  service_pid=$!
}

zelvo_wait_ready() {
  local pid=$1 log=$2 _
  for _ in $(seq 400); do
    if [ $windows -eq 1 ]; then
      grep -q " serving " "$log" 2>/dev/null && return 0
    else
      [ -S "$PARLEN_RPC_DIR/ZelvoAnalyticsRpcEndpoint" ] && return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

zelvo_stop() {
  local pid=$1
  if [ $windows -eq 1 ]; then
    zdaemon --stop >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null
  else
    kill -TERM "$pid" 2>/dev/null
  fi
  wait "$pid"
}
