#!/bin/sh
# in_netns.sh [--wine] COMMAND...: runs COMMAND in a network namespace of its own, with only
# loopback, up, so that nothing else on the machine sees its traffic on port 27015 or sends it any.
# Under Wine the wine server makes the sockets, so with --wine the command gets a wine server of
# its own in there: the prefix seen through a copy-on-write overlay (so the shared prefix is never
# written, and the server found for it is a new one) and a private server folder (a mount
# namespace) where Wine 8 names it, in the prefix's "wineserver" file. That server is ended after.
set -eu
if [ "${1:-}" != "--wine" ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
shift
exec unshare --net --mount sh -eu -c '
  ip link set lo up
  mount --make-rprivate /
  prefix=${WINEPREFIX:-$HOME/.wine}
  scratch=$(mktemp -d)
  mkdir "$scratch/upper" "$scratch/work"
  mkdir -m 700 "$scratch/server"
  mount -t overlay overlay -o "lowerdir=$prefix,upperdir=$scratch/upper,workdir=$scratch/work" "$prefix"
  servers=
  if [ -f "$prefix/wineserver" ]; then
    servers=${TMPDIR:-/tmp}/$(cat "$prefix/wineserver")
    mkdir -p "$servers"
    mount --bind "$scratch/server" "$servers"
  fi
  status=0
  "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  umount -l $servers "$prefix" || true
  rm -rf "$scratch"
  exit $status
' sh "$@"
