#!/usr/bin/env bash
# The shipped alert rules against their unit tests (alerts_test.yml beside them), with promtool:
# each alert fires where it should and stays silent on its near misses. Skips (status 77) where
# promtool is not installed, saying so.
set -euo pipefail
rules=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool is not installed: scripts/setup.sh installs Debian's package prometheus"
  exit 77
fi
promtool check rules "$rules/alerts.yml"
promtool test rules "$rules/alerts_test.yml"
