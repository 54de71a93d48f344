#!/usr/bin/env bash
# Runs the agent against the gateway at the default address (127.0.0.1:9090) with a demo
# identity. Override with MODBUS_ID, MODBUS_TOKEN and MODBUS_GATEWAY.
set -euo pipefail
build_dir=${1:-build}
export MODBUS_ID=${MODBUS_ID:-demo-agent}
export MODBUS_TOKEN=${MODBUS_TOKEN:-demo-token}
exec "$build_dir/modbus-tcp" "${@:2}"
