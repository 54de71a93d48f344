#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the demo need.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libasio-dev libspdlog-dev libfmt-dev libcli11-dev libexpected-dev
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev mbpoll procps openssl libssl-dev
  prometheus-cpp-dev
  # the agent's allocator
  libjemalloc-dev
  # the function-length check reads function extents from ctags
  universal-ctags
  dpkg-dev
  # the package test: Debian's package checker
  lintian
  # the monitoring tests: a real Prometheus server scrapes the agent; promtool checks the page
  # and runs the alert rules' unit tests
  prometheus
  # make fuzz: libFuzzer and clang's sanitizer runtimes; llvm-symbolizer for readable reports
  libclang-rt-14-dev llvm
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n bash -c "$command"
  fi
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root: $command" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

# Debian starts the Prometheus service it installs, on port 9090: the gateway's default port,
# which the demo listens on. The tests start Prometheus servers of their own, so the service is
# stopped and left disabled.
if [[ " ${missing[*]} " == *" prometheus "* ]]; then
  if [[ -d /run/systemd/system ]]; then
    systemctl disable --now prometheus.service
  elif [[ -x /etc/init.d/prometheus ]]; then
    # Without systemd the package's init script may have started it (unless policy-rc.d forbade).
    /etc/init.d/prometheus stop >/dev/null 2>&1 || true
    update-rc.d prometheus disable >/dev/null 2>&1 || true
  fi
fi
