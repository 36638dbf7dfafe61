#!/usr/bin/env bash
# Installs what is needed, builds the Linux and the Windows program, and runs every test:
# unit tests, live capture on loopback (as root), the window under Xvfb, the .exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "test: run it as root: it installs packages, and the capture tests need live capture" >&2
  exit 1
fi
bash scripts/setup.sh

cmake --preset linux
cmake --build --preset linux
cmake --preset windows
cmake --build --preset windows
# The threaded parts once more under ThreadSanitizer (only the tests labelled tsan-ok).
cmake --preset linux-tsan
cmake --build --preset linux-tsan --target base_test steam_unit_test steam_capture_test steam_launcher_test

source scripts/test-env.sh
trap zorv_stop_env EXIT
zorv_start_display
zorv_start_wine

status=0
for preset in linux windows; do
  ctest --preset $preset -j2 -LE e2e || status=1
  ctest --preset $preset -j2 -L e2e --output-on-failure || status=1
done
TSAN_OPTIONS=halt_on_error=1 ctest --preset linux-tsan -L tsan-ok -j2 || status=1
exit $status
