#!/usr/bin/env bash
# The whole tool on one machine, on loopback: a manifest naming this build, a game-server
# simulator that sends bursts of UDP to 127.0.0.1:27015, answers server-status queries there
# and falls silent for longer than the countdown, and a stand-in game client (the "steam" URI
# handler) that makes the simulator resume. Clicks Start, saves a screenshot of each state, and
# ends after one full cycle: Updater, main screen, Connected, the status line's tooltip,
# countdown, reconnect attempt, Connected again (scripts/demo.py).
# Run as root (live capture). Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "demo: live capture needs root; run it as root (or with sudo)" >&2
  exit 1
fi
bash scripts/setup.sh --linux

port=18319
build=build/demo
echo "demo: configuring a loopback build of the Linux program in $build"
cmake --preset linux -B "$build" -DZORV_TESTS=OFF -DZORV_VERSION=16 \
  -DZORV_VERSION_MANIFEST_URL=http://127.0.0.1:$port/zorv-desktop/version.json \
  -DZORV_GAME_SERVER_HOST=localhost -DZORV_GAME_SERVER_ADDRESS=127.0.0.1:27015 >/dev/null
echo "demo: building it (a minute or two the first time)"
cmake --build "$build" --target zorv-desktop -j2

source scripts/test-env.sh
work=$(mktemp -d)
trap 'zorv_stop_env; rm -rf "$work"' EXIT
zorv_start_display

shots=$PWD/$build/screenshots-$(date +%Y%m%d-%H%M%S)
mkdir -p "$shots" "$work/bin"
# The stand-in game client: notes each connect request; the simulator resumes on it.
cat > "$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >> "$work/connects.txt"
SH
chmod +x "$work/bin/xdg-open"

# The session runs in a network namespace of its own (its loopback only) where the system
# allows one, so nothing else on the machine that talks to port 27015 can disturb the cycle.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
fi
echo "demo: running one full cycle (about a minute); screenshots go to $shots"
PATH=$work/bin:$PATH TMPDIR=$work "${isolate[@]}" /usr/bin/python3 tests/steam/a2s_server.py --port 27015 -- \
  /usr/bin/python3 scripts/demo.py "$PWD/$build/zorv-desktop" "$port" "$work" "$shots" "$PWD/tests/support"
