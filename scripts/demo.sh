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

# A port something already listens on stops the demo before anything starts, with the variable
# that moves it.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for taken in "DEMO_GATEWAY_PORT $gateway_port" "DEMO_DEVICE_PORT $device_port"; do
  set -- $taken
  if listening "$2"; then
    echo "demo: port $2 is taken; choose a free one with $1" \
      "(for example $1=$(($2 + 1000)) make demo)" >&2
    exit 1
  fi
done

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
  echo "demo: the simulated device did not start on port $device_port; choose another with DEMO_DEVICE_PORT" >&2
  exit 1
fi
rm -f "$device_log"

# gRPC's own log lines are for developers, not for the demo's terminal.
GRPC_VERBOSITY=NONE "$build_dir/tools/gateway-sim/gateway-sim" --listen "127.0.0.1:$gateway_port" \
  --scenario tools/gateway-sim/scenarios/demo.yaml --var "port=$device_port" &
pids+=($!)

MODBUS_ID=${MODBUS_ID:-demo-agent} MODBUS_TOKEN=${MODBUS_TOKEN:-demo-token} \
  MODBUS_GATEWAY="127.0.0.1:$gateway_port" "$build_dir/modbus-tcp" >"$agent_log" 2>&1 &
pids+=($!)

echo "demo running: device on 127.0.0.1:$device_port, gateway on 127.0.0.1:$gateway_port" \
  "(Ctrl-C to stop)"
wait
