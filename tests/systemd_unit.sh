#!/usr/bin/env bash
# The installed systemd user unit, as systemd itself judges it: it must pass
# `systemd-analyze verify` (the binary it names exists, every directive is known) and rate an
# exposure of at most 3.0 in `systemd-analyze security`. Skipped (exit 77) where systemd's
# tools are not installed.
#   systemd_unit.sh PREFIX     (an install made with cmake --install --prefix PREFIX)
set -euo pipefail
prefix=$1
unit=$prefix/lib/systemd/user/zelvo-analyticsd.service

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (scripts/deps native installs it)"
  exit 77
fi
[ -f "$unit" ] || { echo "no unit installed at $unit"; exit 1; }
grep -qx "ExecStart=$prefix/bin/zelvo-analyticsd --foreground --max-memory-mb 2048" "$unit" ||
  { echo "ExecStart does not name the installed binary:"; grep ExecStart= "$unit"; exit 1; }

# A user manager's paths need a runtime directory; this one is ours alone.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
systemd-analyze --user verify "$unit"
systemd-analyze --user security --offline=true --threshold=30 "$unit" | tail -n 1

# The collector's system unit, where it was built: the installed binary, the installed page.
collector=$prefix/lib/systemd/system/zelvo-analytics-collector.service
if [ -x "$prefix/bin/zelvo-analytics-collector" ]; then
  [ -f "$collector" ] || { echo "no collector unit installed at $collector"; exit 1; }
  grep -q "^ExecStart=$prefix/bin/zelvo-analytics-collector " "$collector" ||
    { echo "the collector's ExecStart does not name the installed binary"; exit 1; }
  doc=$(sed -n 's|^Documentation=file://||p' "$collector")
  [ -f "$doc" ] || { echo "the collector's Documentation= names no installed file: $doc"; exit 1; }
  grep -qx "Type=notify" "$collector" || { echo "the collector's unit is not Type=notify"; exit 1; }
  systemd-analyze verify "$collector"
  systemd-analyze security --offline=true --threshold=30 "$collector" | tail -n 1
fi

# The gateway's system unit, where it was built.
gateway=$prefix/lib/systemd/system/zelvo-analytics-gateway.service
if [ -x "$prefix/bin/zelvo-analytics-gateway" ]; then
  [ -f "$gateway" ] || { echo "no gateway unit installed at $gateway"; exit 1; }
  grep -q "^ExecStart=$prefix/bin/zelvo-analytics-gateway " "$gateway" ||
    { echo "the gateway's ExecStart does not name the installed binary"; exit 1; }
  systemd-analyze verify "$gateway"
  systemd-analyze security --offline=true --threshold=30 "$gateway" | tail -n 1
fi
