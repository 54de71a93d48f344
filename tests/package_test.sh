#!/usr/bin/env bash
# The Debian packages of this build tree, modbus-tcp and modbus-tcp-tools: made, checked by
# lintian, unpacked into a scratch root (dpkg -x), and checked for their files, their control
# data, what their maintainer scripts do on installation, upgrade and removal, binaries that run,
# a shipped configuration that cannot start a placeholder agent, units systemd accepts and scores
# "OK" for their sandbox, manual pages of this version, and the commissioning walk-through run
# from the installed paths alone (in the units' sandbox where systemd runs).
set -euo pipefail
build=$1
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
agent_deb=$(ls "$scratch"/out/modbus-tcp_*.deb)
tools_deb=$(ls "$scratch"/out/modbus-tcp-tools_*.deb)
root=$scratch/root
for deb in "$agent_deb" "$tools_deb"; do dpkg-deb -x "$deb" "$root"; done
dpkg-deb -e "$agent_deb" "$scratch/control"
unit=usr/lib/systemd/system/modbus-tcp.service
template=usr/lib/systemd/system/modbus-tcp@.service
scenarios=usr/share/modbus-tcp-tools/scenarios

# Lintian, Debian's package checker: no error. Warnings are shown, not failed on.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
report=$(lintian --fail-on none "$agent_deb" "$tools_deb" 2>&1 |
  { grep -v "running with root privileges" || true; })
if grep -q "^E: " <<<"$report"; then fail "lintian: $report"; fi
[[ -z $report ]] || echo "$report"

# Each file in its package, and only there. (Output is taken whole before grep reads it: a grep
# that stops early would otherwise fail the pipeline of a writer that is not done.)
contents() { dpkg-deb -c "$1" | awk '{print substr($6, 3)}'; }
declare -A expected=(
  [$agent_deb]="usr/bin/modbus-tcp $unit $template etc/modbus-tcp/agent.yaml
    etc/modbus-tcp/environment usr/share/man/man1/modbus-tcp.1.gz
    usr/share/doc/modbus-tcp/examples/agent-yaml.yaml usr/share/doc/modbus-tcp/copyright
    usr/share/doc/modbus-tcp/changelog.Debian.gz usr/share/modbus-tcp/prometheus/alerts.yml
    usr/share/modbus-tcp/prometheus/dashboard.json"
  [$tools_deb]="usr/bin/gateway-sim usr/bin/modbus-sim usr/share/man/man1/gateway-sim.1.gz
    usr/share/man/man1/modbus-sim.1.gz $scenarios/demo.yaml $scenarios/commission.yaml
    usr/share/doc/modbus-tcp-tools/copyright usr/share/doc/modbus-tcp-tools/changelog.Debian.gz"
)
for deb in "$agent_deb" "$tools_deb"; do
  files=$(contents "$deb")
  for file in ${expected[$deb]}; do
    grep -qxF "$file" <<<"$files" || fail "$(basename "$deb") lacks /$file"
  done
done
grep -q "gateway-sim\|modbus-sim" <<<"$(contents "$agent_deb")" && fail "modbus-tcp holds a tool"

for file in /etc/modbus-tcp/agent.yaml /etc/modbus-tcp/environment; do
  grep -qx "$file" "$scratch/control/conffiles" || fail "$file is not a conffile"
done
[[ -x $scratch/control/postinst ]] || fail "no postinst"
grep -q "adduser --system" "$scratch/control/postinst" || fail "postinst makes no service user"
grep -q "libgrpc++" <<<"$(dpkg-deb -f "$agent_deb" Depends)" || fail "modbus-tcp's Depends lacks gRPC"
grep -q "libgrpc++" <<<"$(dpkg-deb -f "$tools_deb" Depends)" || fail "the tools' Depends lack gRPC"
# The tools came in modbus-tcp before: their package takes the files over on an upgrade.
for field in Replaces Breaks; do
  grep -q "^modbus-tcp (<< " <<<"$(dpkg-deb -f "$tools_deb" "$field")" ||
    fail "modbus-tcp-tools has no $field on the modbus-tcp that held the tools"
done

# Copyright in the machine-readable format, and a changelog whose newest entry is this version,
# compressed as Debian wants it (gzip -9n: no file name, no time stamp).
version=$(dpkg-deb -f "$agent_deb" Version)
for package in modbus-tcp modbus-tcp-tools; do
  doc=$root/usr/share/doc/$package
  head -1 "$doc/copyright" |
    grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "$package: copyright is not in the machine-readable format"
  [[ $(zcat "$doc/changelog.Debian.gz" | sed -n 1p) == "modbus-tcp ($version) "* ]] ||
    fail "$package: the changelog's newest entry is not $version"
  [[ $(od -An -tx1 -j3 -N5 "$doc/changelog.Debian.gz" | tr -d ' ') == 0000000000 ]] ||
    fail "$package: changelog.Debian.gz holds a name or a time (use gzip -9n)"
done

# The maintainer scripts, run with stand-ins for the commands they call and a systemd that runs:
# what each does on installation, upgrade and removal.
stubs=$scratch/stubs
mkdir -p "$stubs" "$scratch/run/systemd/system"
for command in systemctl deb-systemd-invoke adduser chown chmod getent; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$scratch/calls" >"$stubs/$command"
  chmod +x "$stubs/$command"
done
check_script() {  # SCRIPT ARGUMENTS... -- EXPECTED CALLS (one per line)
  local script=$1; shift
  local args=()
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  sed "s#/run/systemd/system#$scratch/run/systemd/system#g" "$scratch/control/$script" \
    >"$scratch/script"
  : >"$scratch/calls"
  PATH=$stubs:$PATH sh -e "$scratch/script" "${args[@]}" || fail "$script ${args[*]} failed"
  local calls
  calls=$(grep -v "^getent \|^chown \|^chmod " "$scratch/calls" || true)
  [[ $calls == "$1" ]] || fail "$script ${args[*]} called: '$calls'; expected: '$1'"
}
restart="deb-systemd-invoke try-restart modbus-tcp.service modbus-tcp@*.service"
stop="deb-systemd-invoke stop modbus-tcp.service modbus-tcp@*.service"
reload="systemctl --system daemon-reload"
check_script postinst configure "" -- "$reload"              # a first installation starts nothing
check_script postinst configure 2.0.1 -- "$reload"$'\n'"$restart"  # an upgrade restarts
check_script prerm upgrade "$version" -- ""                  # running agents are left to postinst
check_script prerm remove -- "$stop"
check_script postrm remove -- "$reload"
check_script postrm upgrade "$version" -- ""

for program in modbus-tcp gateway-sim modbus-sim; do
  [[ $("$root/usr/bin/$program" --version) == "Version : v"* ]] || fail "$program --version"
done
for tool in gateway-sim modbus-sim; do
  [[ $("$root/usr/bin/$tool" --help) == "$tool: "* ]] || fail "$tool --help"
done

# The shipped configuration names no agent: the service stops at once with the agent's line,
# and the unit does not start it again for that status.
grep -Eq "^(id|token):" "$root/etc/modbus-tcp/agent.yaml" && fail "agent.yaml ships an id or token"
grep -q "change-me" "$root/etc/modbus-tcp/agent.yaml" && fail "agent.yaml ships a placeholder"
status=0
env -i "$root/usr/bin/modbus-tcp" --config-file "$root/etc/modbus-tcp/agent.yaml" \
  >/dev/null 2>"$scratch/fatal" || status=$?
grep -q "agent configuration error: missing agent id$" "$scratch/fatal" ||
  fail "the shipped configuration did not stop the agent with 'missing agent id'"
for file in "$unit" "$template"; do
  grep -qx "RestartPreventExitStatus=$status" "$root/$file" ||
    fail "$file restarts the agent after its configuration error (status $status)"
done

for line in "Restart=always" "User=modbus-tcp" "EnvironmentFile=-/etc/modbus-tcp/environment" \
            "ExecStart=/usr/bin/modbus-tcp --config-file /etc/modbus-tcp/agent.yaml"; do
  grep -qxF "$line" "$root/$unit" || fail "unit lacks '$line'"
done
for line in "Restart=always" "User=modbus-tcp" "EnvironmentFile=-/etc/modbus-tcp/%i.environment" \
            "ExecStart=/usr/bin/modbus-tcp --config-file /etc/modbus-tcp/%i.yaml"; do
  grep -qxF "$line" "$root/$template" || fail "template unit lacks '$line'"
done
for file in "$unit" "$template"; do
  grep -q "^RestartSec=[1-9]" "$root/$file" || fail "$file restarts without a pause"
done

if command -v systemd-analyze >/dev/null; then
  # The units' dependencies (sysinit.target, ...) come from this machine's systemd.
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null || true
  for name in "/$unit" modbus-tcp@plant-a.service; do
    complaints=$(systemd-analyze verify --man=no --root="$root" "$name" 2>&1) ||
      fail "systemd-analyze verify $name: $complaints"
    [[ -z $complaints ]] || fail "systemd-analyze verify $name: $complaints"
  done
  # The sandbox scores "OK" (an exposure of 3.0 or less of 10).
  for file in "$unit" "$template"; do
    exposure=$(systemd-analyze security --offline=true "$root/$file" 2>&1 |
      sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
      fail "$file: exposure ${exposure:-unknown} in systemd-analyze security, above 3.0"
  done
else
  echo "systemd-analyze not available: units not verified"
fi
# The manual pages carry this build's version.
for page in modbus-tcp gateway-sim modbus-sim; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | head -1 | grep -qF "\"modbus-tcp ${version%-*}\"" ||
    fail "manual page $page does not carry the version ${version%-*}"
done
if command -v man >/dev/null; then
  for page in modbus-tcp gateway-sim modbus-sim; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "manual page $page: $warnings"
  done
fi

# The commissioning walk-through from the installed paths: the simulator, the stand-in gateway
# with the installed scenario, and the agent. Each waits for the one before to be ready.
wait_for() {  # FILE PATTERN: up to 30 s for a line of FILE to match
  for _ in $(seq 300); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1: $(cat "$1")"
}
"$root/usr/bin/modbus-sim" --port 0 >"$scratch/sim.out" 2>&1 &
pids+=($!)
wait_for "$scratch/sim.out" "^listening on 127.0.0.1:[0-9]+$"
device_port=$(sed -n 's/^listening on 127.0.0.1://p' "$scratch/sim.out")
# The scenario waits long for the agent; the test does not.
timeout 120 "$root/usr/bin/gateway-sim" --listen 127.0.0.1:0 --exit-after-scenario \
  --scenario "$root/$scenarios/commission.yaml" --var port="$device_port" \
  >"$scratch/gateway.out" 2>&1 </dev/null &
gateway=$!
pids+=($gateway)
wait_for "$scratch/gateway.out" "^gateway-sim listening on 127.0.0.1:[0-9]+$"
gateway_address=$(sed -n 's/^gateway-sim listening on //p' "$scratch/gateway.out")
# Where systemd runs, the agent runs in the units' sandbox (a transient service with the unit's
# settings), so the walk-through shows that it still reaches its gateway and its device. Only its
# user differs from the unit's (one made for the run), and it runs from /run, since the sandbox's
# /tmp is its own.
if [[ -d /run/systemd/system && $(id -u) -eq 0 ]]; then
  sandboxed=/run/modbus-tcp-package-test-$$
  install -D -m 0755 "$root/usr/bin/modbus-tcp" "$sandboxed/modbus-tcp"
  sandbox=()
  while read -r setting; do sandbox+=(-p "$setting"); done < <(
    sed -n '/^# The sandbox/,/^\[Install\]/p' "$root/$unit" | grep -E '^[A-Za-z]+=')
  service=modbus-tcp-package-test-$$
  trap 'systemctl stop "$service" 2>/dev/null || true; rm -rf "$sandboxed"; cleanup' EXIT
  systemd-run --quiet --pipe --collect --unit="$service" "${sandbox[@]}" \
    -p DynamicUser=yes -E MODBUS_ID=commissioning -E MODBUS_TOKEN=x \
    -E MODBUS_GATEWAY="$gateway_address" "$sandboxed/modbus-tcp" >"$scratch/agent.out" 2>&1 &
else
  echo "package test: systemd is not running here: the walk-through's agent runs unsandboxed"
  env -i MODBUS_ID=commissioning MODBUS_TOKEN=x MODBUS_GATEWAY="$gateway_address" \
    "$root/usr/bin/modbus-tcp" >"$scratch/agent.out" 2>&1 &
fi
pids+=($!)
wait "$gateway" || fail "commissioning from the installed scenario: $(cat "$scratch/gateway.out")"
grep -q "^scenario: all [0-9]* steps succeeded" "$scratch/gateway.out" ||
  fail "commissioning: $(cat "$scratch/gateway.out")"

echo "package test: $(basename "$agent_deb") and $(basename "$tools_deb") ok"
