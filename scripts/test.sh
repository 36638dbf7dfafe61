#!/usr/bin/env bash
# Installs what is needed, builds the Linux and the Windows program, and runs every test:
# unit tests, live capture on loopback (as root), the window under Xvfb, the .exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --in-namespace ]; then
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
  cmake --build --preset linux-tsan --target base_test steam_unit_test steam_capture_test steam_launcher_test steam_reconnect_test \
    notify_probe

  # The tests run in a network namespace of their own, with only its loopback up: nothing else
  # on the machine that uses port 27015 (a running program, another test run) reaches them, nor
  # they it. Under Wine this takes the wine server in too, which makes the sockets of every
  # program it runs.
  exec unshare --net bash scripts/test.sh --in-namespace
fi
ip link set lo up

source scripts/test-env.sh
trap zorv_stop_env EXIT
zorv_start_display
zorv_start_wine
if ! zorv_wineserver_in_this_namespace; then
  echo "test: a wine server for $WINEPREFIX runs outside this run's network namespace;" \
    "end it first: WINEPREFIX=$WINEPREFIX wineserver -k" >&2
  exit 1
fi

# Each CTest run writes its results as JUnit; test_summary.py closes the run with every failed
# test named with its platform and one count over all of them (GoogleTest cases included).
results=$PWD/build/test-results
rm -rf "$results"
mkdir -p "$results"
runs=()
run_ctest() { # <platform> <ctest arguments...>
  local platform=$1 file rc=0
  shift
  file=$results/$platform-${#runs[@]}.xml
  # The whole output of a passing test is kept too: GoogleTest's own count is at its end.
  ctest --output-junit "$file" --test-output-size-passed 10000000 --test-output-size-failed 10000000 \
    --test-output-truncation head "$@" || rc=$?
  runs+=("$platform=$file=$rc")
}
for preset in linux windows; do
  run_ctest $preset --preset $preset -j2 -LE e2e
  run_ctest $preset --preset $preset -j2 -L e2e --output-on-failure
done
TSAN_OPTIONS=halt_on_error=1 run_ctest linux-tsan --preset linux-tsan -L tsan-ok -j2
echo
/usr/bin/python3 scripts/test_summary.py "${runs[@]}"
