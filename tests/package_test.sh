#!/usr/bin/env bash
# The Debian package of this build tree: made, unpacked into a scratch root (dpkg -x), and
# checked for its files, its control data, a binary that runs, and a unit systemd accepts.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
root=$scratch/root
unit=usr/lib/systemd/system/modbus-tcp.service

for file in usr/bin/modbus-tcp usr/bin/gateway-sim usr/bin/modbus-sim "$unit" \
            etc/modbus-tcp/agent.yaml etc/modbus-tcp/environment \
            usr/share/man/man1/modbus-tcp.1.gz usr/share/doc/modbus-tcp/examples/agent-yaml.yaml; do
  [[ -f $root/$file ]] || fail "missing /$file"
done
for file in /etc/modbus-tcp/agent.yaml /etc/modbus-tcp/environment; do
  grep -qx "$file" "$scratch/control/conffiles" || fail "$file is not a conffile"
done
[[ -x $scratch/control/postinst ]] || fail "no postinst"
grep -q "adduser --system" "$scratch/control/postinst" || fail "postinst makes no service user"
dpkg-deb -f "$deb" Depends | grep -q "libgrpc++" || fail "Depends lacks gRPC"

"$root/usr/bin/modbus-tcp" --version | grep -q "^Version : v" || fail "modbus-tcp --version"
"$root/usr/bin/modbus-sim" --help | grep -q -- "--fault-file" || fail "modbus-sim --help"
"$root/usr/bin/gateway-sim" --help | grep -q -- "--table" || fail "gateway-sim --help"

for line in "Restart=always" "User=modbus-tcp" "EnvironmentFile=-/etc/modbus-tcp/environment" \
            "ExecStart=/usr/bin/modbus-tcp --config-file /etc/modbus-tcp/agent.yaml"; do
  grep -qxF "$line" "$root/$unit" || fail "unit lacks '$line'"
done
grep -q "^RestartSec=[1-9]" "$root/$unit" || fail "unit restarts without a pause"

if command -v systemd-analyze >/dev/null; then
  # The unit's dependencies (sysinit.target, ...) come from this machine's systemd.
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null || true
  complaints=$(systemd-analyze verify --man=no --root="$root" "/$unit" 2>&1) ||
    fail "systemd-analyze verify: $complaints"
  [[ -z $complaints ]] || fail "systemd-analyze verify: $complaints"
else
  echo "systemd-analyze not available: unit not verified"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/modbus-tcp.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "manual page: $warnings"
fi
echo "package test: $(basename "$deb") ok"
