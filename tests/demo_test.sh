#!/usr/bin/env bash
# The demo as a user runs it: live values must appear, and Ctrl-C must stop all three programs.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp)
demo=
# However this script ends, the demo's process group ends with it.
trap '[[ -n $demo ]] && kill -KILL -- "-$demo" 2>/dev/null; rm -f "$out"' EXIT
trap 'exit 1' INT TERM HUP

# Below the kernel's ephemeral range (32768 and up), where outgoing connections of other tests
# take their ports, and on ports nothing listens on.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do
  DEMO_GATEWAY_PORT=$((10000 + RANDOM % 20000))
  DEMO_DEVICE_PORT=$((DEMO_GATEWAY_PORT + 1))
  listening "$DEMO_GATEWAY_PORT" || listening "$DEMO_DEVICE_PORT" || break
done
export DEMO_GATEWAY_PORT DEMO_DEVICE_PORT
cd "$source_dir"
setsid bash scripts/demo.sh "$build_dir" >"$out" 2>&1 &
demo=$!

seen=no
for _ in $(seq 1 300); do
  if grep -q "value  thing 1  AO:0 = " "$out" && grep -q "online  \"Active poll\"" "$out"; then
    seen=yes
    break
  fi
  sleep 0.1
done

kill -INT -- "-$demo" 2>/dev/null
for _ in $(seq 1 100); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done

status=0
if [[ $seen != yes ]]; then
  echo "FAIL: no live values within 30 s"
  status=1
fi
if kill -0 "$demo" 2>/dev/null; then
  echo "FAIL: the demo did not stop on SIGINT"
  kill -KILL -- "-$demo" 2>/dev/null
  status=1
fi
if pgrep -f "modbus-sim --port $DEMO_DEVICE_PORT|127.0.0.1:$DEMO_GATEWAY_PORT" >/dev/null; then
  echo "FAIL: a demo program survived SIGINT"
  status=1
fi
grep -q "demo stopped" "$out" || { echo "FAIL: no clean stop"; status=1; }

# A port that is taken stops the demo at once, naming it and the variable that moves it.
"$build_dir/tools/modbus-sim/modbus-sim" --port "$DEMO_GATEWAY_PORT" >/dev/null 2>&1 &
occupier=$!
for _ in $(seq 1 100); do
  listening "$DEMO_GATEWAY_PORT" && break
  sleep 0.1
done
taken=$(timeout 30 bash scripts/demo.sh "$build_dir" 2>&1)
taken_status=$?
kill "$occupier" 2>/dev/null
wait "$occupier" 2>/dev/null
if [[ $taken_status != 1 ]]; then
  echo "FAIL: with port $DEMO_GATEWAY_PORT taken the demo ended with status $taken_status"
  status=1
fi
if [[ $taken != "demo: port $DEMO_GATEWAY_PORT is taken; choose a free one with DEMO_GATEWAY_PORT"* ]]; then
  echo "FAIL: with a port taken the demo said: $taken"
  status=1
fi
if pgrep -f "127.0.0.1:$DEMO_GATEWAY_PORT|modbus-sim --port $DEMO_DEVICE_PORT" >/dev/null; then
  echo "FAIL: a demo program runs although the port was taken"
  status=1
fi
[[ $status == 0 ]] && echo "demo: live values seen, stopped cleanly" || true
grep -m3 "value  thing 1" "$out"
[[ $status == 0 ]] || cat "$out"
exit $status
