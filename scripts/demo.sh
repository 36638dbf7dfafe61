#!/usr/bin/env bash
# Builds the program and opens its window (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux
cmake --build --preset linux --target zorv-desktop
source scripts/test-env.sh
trap zorv_stop_env EXIT
zorv_start_display
./build/linux/zorv-desktop
