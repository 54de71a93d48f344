#!/usr/bin/env bash
# The demo: a simulated Modbus TCP device, the stand-in gateway playing the bundled scenario, and
# the agent between them. The terminal shows what the gateway receives, live; the agent's own
# log goes to a file. Ctrl-C stops all three.
#
# Ports: DEMO_GATEWAY_PORT (default 9090) and DEMO_DEVICE_PORT (default 5020).
set -euo pipefail
build_dir=${1:-build}
gateway_port=${DEMO_GATEWAY_PORT:-9090}
device_port=${DEMO_DEVICE_PORT:-5020}
agent_log="$build_dir/demo-agent.log"

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "demo stopped; the agent's log is in $agent_log"
}
trap stop INT TERM EXIT

# The device must listen before the scenario connects the agent to it.
device_log=$(mktemp)
"$build_dir/tools/modbus-sim/modbus-sim" --port "$device_port" >"$device_log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on" "$device_log" && break
  sleep 0.1
done
cat "$device_log"
if ! grep -q "listening on" "$device_log"; then
  rm -f "$device_log"
  echo "the simulated device did not start (is port $device_port free?)" >&2
  exit 1
fi
rm -f "$device_log"

"$build_dir/tools/gateway-sim/gateway-sim" --listen "127.0.0.1:$gateway_port" \
  --scenario tools/gateway-sim/scenarios/demo.yaml --var "port=$device_port" &
pids+=($!)

MODBUS_ID=${MODBUS_ID:-demo-agent} MODBUS_TOKEN=${MODBUS_TOKEN:-demo-token} \
  MODBUS_GATEWAY="127.0.0.1:$gateway_port" "$build_dir/modbus-tcp" >"$agent_log" 2>&1 &
pids+=($!)

echo "demo running: device on 127.0.0.1:$device_port, gateway on 127.0.0.1:$gateway_port" \
  "(Ctrl-C to stop)"
wait
