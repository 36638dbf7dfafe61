#!/bin/sh
# in_netns.sh [--wine] COMMAND...: runs COMMAND in a network namespace of its own, with only
# loopback, up, so that nothing else on the machine sees its traffic on port 27015 or sends it any.
# Under Wine the wine server makes the sockets, so with --wine the command gets a wine server of
# its own in there: a private /tmp/.wine-<uid> (a mount namespace) and the prefix seen through a
# copy-on-write overlay, so that the shared prefix is never written. That server is ended after.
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
  mkdir "$scratch/upper" "$scratch/work" "$scratch/server"
  mount -t overlay overlay -o "lowerdir=$prefix,upperdir=$scratch/upper,workdir=$scratch/work" "$prefix"
  mkdir -p "/tmp/.wine-$(id -u)"
  mount --bind "$scratch/server" "/tmp/.wine-$(id -u)"
  status=0
  "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  umount "/tmp/.wine-$(id -u)" "$prefix"
  rm -rf "$scratch"
  exit $status
' sh "$@"
