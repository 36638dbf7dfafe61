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
    # The boot's own server ends a few seconds after its last client; ours replaces it.
    timeout 120 wineserver -w >/dev/null 2>&1 || true
  fi
  # One wine server for the whole run spares every test its start-up. A server that was
  # already running for this prefix is someone else's and is left alone at the end.
  if ! zorv_wineserver_running; then
    wineserver -p >/dev/null 2>&1 || true
    zorv_wine_started=1
  fi
  wineboot >/dev/null 2>&1 || true
}

# Debian's Wine 8 keeps a running server's socket in <temp>/wine-XXXXXX/server-<dev>-<inode of
# the prefix> (in hex), where <temp> is TMPDIR or /tmp and the prefix's file "wineserver" names
# the wine-XXXXXX folder. Older Wine used /tmp/.wine-<uid> instead.
zorv_wineserver_dirs() {
  local server name
  server=server-$(printf '%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX"))
  if name=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) && [ -n "$name" ]; then
    echo "${TMPDIR:-/tmp}/$name/$server"
    [ "${TMPDIR:-/tmp}" = /tmp ] || echo "/tmp/$name/$server"
  fi
  echo "/tmp/.wine-$(id -u)/$server"
}

# The prefix's running server: wineserver64 (the 64-bit server) or wineserver, in its folder.
zorv_wineserver_pid() {
  local dir pid cwd
  for pid in $(pgrep -u "$(id -u)" -x 'wineserver(64)?'); do
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
    for dir in $(zorv_wineserver_dirs); do
      [ "$cwd" = "$dir" ] && echo "$pid" && return 0
    done
  done
  return 1
}

zorv_wineserver_running() { zorv_wineserver_pid >/dev/null; }

# The wine server makes the sockets of the programs it runs: they live in its network namespace.
zorv_wineserver_in_this_namespace() {
  local pid
  pid=$(zorv_wineserver_pid) || return 1
  [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/$$/ns/net)" ]
}

# Ends the prefix's server and removes the wine-XXXXXX folders that it and its clients made.
zorv_end_wineserver() {
  local dir
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  zorv_wineserver_running && return 0
  for dir in $(zorv_wineserver_dirs); do
    case $dir in */wine-??????/server-*) rm -rf "${dir%/*}" ;; esac
  done
}

zorv_stop_env() {
  if [ -n "${zorv_wine_started:-}" ]; then zorv_end_wineserver; fi
  if [ -n "${zorv_xvfb_pid:-}" ]; then kill "$zorv_xvfb_pid" 2>/dev/null || true; fi
}
