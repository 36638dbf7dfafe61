# Sourced by the test and demo scripts: an Xvfb display (when none is given) and a Wine
# prefix of the project's own, under build/. zorv_stop_env ends only what these started.
zorv_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

zorv_start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    zorv_xvfb_pid=$!
    export DISPLAY=:$n
    for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
    kill "$zorv_xvfb_pid" 2>/dev/null || true
    unset zorv_xvfb_pid
  done
  echo "could not start Xvfb" >&2
  return 1
}

zorv_start_wine() {
  export WINEPREFIX=${WINEPREFIX:-$zorv_root/build/wine-prefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # One wine server for the whole run spares every test its start-up. A server that was
  # already running for this prefix is someone else's and is left alone at the end.
  if ! zorv_wineserver_running; then
    wineserver -p >/dev/null 2>&1 || true
    zorv_wine_started=1
  fi
  wineboot >/dev/null 2>&1 || true
}

# A wine server works in /tmp/.wine-<uid>/server-<dev>-<inode of the prefix> (in hex).
zorv_wineserver_running() {
  local dir pid
  dir=/tmp/.wine-$(id -u)/server-$(printf '%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX"))
  for pid in $(pgrep -u "$(id -u)" -x wineserver); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ] && return 0
  done
  return 1
}

zorv_stop_env() {
  [ -n "${zorv_wine_started:-}" ] && wineserver -k >/dev/null 2>&1 || true
  [ -n "${zorv_xvfb_pid:-}" ] && kill "$zorv_xvfb_pid" 2>/dev/null || true
}
