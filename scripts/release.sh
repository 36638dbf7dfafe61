#!/usr/bin/env bash
# Builds a release of ZORV Desktop for the maker's web server: the Windows .exe (optionally
# signed with Authenticode), the Linux program, and the update manifest version.json that
# names both (optionally signed with minisign). See "Building a release" in README.md.
#
#   bash scripts/release.sh --version N --base-url URL --manifest-url URL \
#     --server-host HOST --server-address ADDRESS:PORT --msi FILE \
#     [--pfx FILE --pfx-password-file FILE] [--timestamp-url URL] \
#     [--minisign-key FILE] [--mirror BASE_URL]... [--rollout PERCENT] \
#     [--reconnect-waits-for-server on|off] [--any-msi] [--out DIR] [--build-dir DIR]
#
# Each --mirror is a further host that serves the whole release under BASE_URL: the builds try
# its BASE_URL/version.json when the manifest URL gives no manifest, and the manifest names its
# executables after those under --base-url. --rollout offers the version to that share of the
# machines (1-100; all when not given). --reconnect-waits-for-server sets the build setting
# ZORV_RECONNECT_WAITS_FOR_SERVER (on when not given).
#
# Exit status: 0 done, 2 refused before building (one line says why), 1 a later step failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The capture driver package that players' machines install: Win10Pcap 10.2, build 5002.
msi_size=1421312
msi_sha256=ce1169c7cac4bc9bc45e159cec069f0ab57c42fc3f636456a2e404cc6b91e855

refuse() {
  echo "release: $*" >&2
  exit 2
}
fail() {
  echo "release: $*" >&2
  exit 1
}

# --- flags -----------------------------------------------------------------------------
declare -A value=()
any_msi=0
mirrors=()
while [ $# -gt 0 ]; do
  flag=$1
  case $flag in
    --help | -h) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    --any-msi) any_msi=1; shift; continue ;;
    --mirror)
      [ $# -ge 2 ] || refuse "$flag needs a value"
      [ -n "$2" ] || refuse "$flag is empty"
      mirrors+=("${2%/}")
      shift 2
      continue
      ;;
    --version | --base-url | --manifest-url | --server-host | --server-address | --msi | --pfx | \
      --pfx-password-file | --timestamp-url | --minisign-key | --rollout | --reconnect-waits-for-server | --out | \
      --build-dir) ;;
    --*=*) refuse "write flags and values apart: ${flag%%=*} VALUE" ;;
    *) refuse "unknown flag: $flag (see scripts/release.sh --help)" ;;
  esac
  [ $# -ge 2 ] || refuse "$flag needs a value"
  [ -z "${value[$flag]+set}" ] || refuse "$flag is given twice"
  [ -n "$2" ] || refuse "$flag is empty"
  value[$flag]=$2
  shift 2
done
for flag in --version --base-url --manifest-url --server-host --server-address --msi; do
  [ -n "${value[$flag]+set}" ] || refuse "$flag is missing"
done

version=${value[--version]}
base_url=${value[--base-url]%/}
manifest_url=${value[--manifest-url]}
server_host=${value[--server-host]}
server_address=${value[--server-address]}
msi=${value[--msi]}
pfx=${value[--pfx]:-}
pfx_password_file=${value[--pfx-password-file]:-}
timestamp_url=${value[--timestamp-url]:-}
minisign_key=${value[--minisign-key]:-}
rollout=${value[--rollout]:-}
reconnect_waits=${value[--reconnect-waits-for-server]:-on}
out=${value[--out]:-$root/dist}
build=${value[--build-dir]:-$root/build/release}

# --- checks, all before building --------------------------------------------------------
# A positive integer that C++ reads as written: no sign, no leading zero, within 64 bits.
[[ $version =~ ^[1-9][0-9]{0,17}$ ]] || refuse "--version must be a positive integer, not \"$version\""

ipv4_ok() { # dotted quad with every part 0..255
  [[ $1 =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || return 1
  local part
  for part in "${BASH_REMATCH[@]:1}"; do [ $((10#$part)) -le 255 ] || return 1; done
}
# Names and addresses that documentation uses as stand-ins; a release carrying one of them
# can never reach the maker's server (the build's own defaults are such stand-ins).
placeholder() {
  local host=${1,,}
  host=${host%.}
  [[ $host == invalid || $host == *.invalid || $host == example || $host == *.example ]] && return 0
  [[ $host =~ ^(.*\.)?example\.(com|net|org)$ ]] && return 0
  [[ $host =~ ^(192\.0\.2|198\.51\.100|203\.0\.113)\.[0-9]+$ ]] && return 0
  return 1
}
loopback() {
  [ "$1" = "[::1]" ] || { ipv4_ok "$1" && [[ $1 == 127.* ]]; }
}
# check_url FLAG URL: https, or http to loopback only; no credentials, query or fragment.
check_url() {
  local flag=$1 url=$2
  [[ $url =~ ^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)$ ]] ||
    refuse "$flag must be an absolute URL without query or fragment: $url"
  local scheme=${BASH_REMATCH[1],,} authority=${BASH_REMATCH[2]} path=${BASH_REMATCH[3]}
  local unsafe='[[:space:][:cntrl:]"\\]'
  [[ $url =~ $unsafe ]] && refuse "$flag holds a blank, quote or backslash: $url"
  # The URL reaches the builds through CMake (where ';' splits a value into a list) and a C++
  # string, and the program's HTTP client: only characters that all of them keep as written.
  local kept='^[][A-Za-z0-9._~:/@!&()*+,=%-]*$' escape='%[0-9A-Fa-f][0-9A-Fa-f]'
  [[ $url =~ $kept ]] || refuse "$flag holds a character that the build or the URL would split or change: $url"
  local unescaped=${url//$escape/}
  [[ $unescaped == *%* ]] && refuse "$flag holds a % that is not followed by two hex digits: $url"
  [[ /$path/ == */./* || /$path/ == */../* ]] && refuse "$flag has a . or .. segment, which the URL would drop: $url"
  [[ $authority == *@* ]] && refuse "$flag must not carry a user name or password: $url"
  local host port
  if [[ $authority =~ ^(\[[0-9A-Fa-f:.]+\])(:([0-9]+))?$ || $authority =~ ^([A-Za-z0-9.-]+)(:([0-9]+))?$ ]]; then
    host=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]}
  else
    refuse "$flag has no valid host: $url"
  fi
  [[ -z $port || ($port =~ ^[0-9]{1,5}$ && $((10#$port)) -ge 1 && $((10#$port)) -le 65535) ]] ||
    refuse "$flag has a port outside 1-65535: $url"
  placeholder "$host" && refuse "$flag names a placeholder host ($host): $url"
  case $scheme in
    https) ;;
    http) loopback "$host" || refuse "$flag must be https (http only to 127.0.0.0/8 or [::1]): $url" ;;
    *) refuse "$flag must be https: $url" ;;
  esac
  url_path=$path
}

check_url --manifest-url "$manifest_url"
[[ $url_path == */version.json ]] || refuse "--manifest-url must name the file version.json: $manifest_url"
check_url --base-url "$base_url"
mirror_manifests=()
for ((i = 0; i < ${#mirrors[@]}; i++)); do
  mirror=${mirrors[i]}
  check_url --mirror "$mirror"
  [ "$mirror" != "$base_url" ] || refuse "--mirror repeats --base-url: $mirror"
  for earlier in "${mirrors[@]:0:i}"; do
    [ "$mirror" != "$earlier" ] || refuse "--mirror is given twice: $mirror"
  done
  mirror_manifests+=("$mirror/version.json")
done
# The builds read no other value: any other would make the manifest one that does not decode.
# To stop a rollout, publish the old version number again.
[ -z "$rollout" ] || [[ $rollout =~ ^([1-9][0-9]?|100)$ ]] ||
  refuse "--rollout must be a whole percentage from 1 to 100, not \"$rollout\" (to stop a rollout, publish the previous version number again)"
case $reconnect_waits in
  on | off) ;;
  *) refuse "--reconnect-waits-for-server must be on or off, not \"$reconnect_waits\"" ;;
esac

[[ $server_host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] ||
  refuse "--server-host must be a host name, not \"$server_host\""
placeholder "$server_host" && refuse "--server-host is a placeholder: $server_host"
[[ $server_address =~ ^([0-9.]+):([0-9]+)$ ]] ||
  refuse "--server-address must be a numeric IPv4 address and a port, like a.b.c.d:27015, not \"$server_address\""
server_ip=${BASH_REMATCH[1]} server_port=${BASH_REMATCH[2]}
ipv4_ok "$server_ip" || refuse "--server-address must be a numeric IPv4 address and a port, not \"$server_address\""
placeholder "$server_ip" && refuse "--server-address is a placeholder: $server_address"
# The program watches and connects to this one port; any other could never work.
[ "$server_port" = 27015 ] || refuse "--server-address must use the game server's port 27015: $server_address"

# CMake splits a value at ';' into a list and keeps no control character as written.
cmake_safe() {
  [[ $2 != *';'* && ! $2 =~ [[:cntrl:]] ]] ||
    refuse "$1 holds a ';' or a control character, which CMake would split or change: $2"
}
[ -f "$msi" ] && [ -r "$msi" ] || refuse "--msi is not a readable file: $msi"
msi=$(realpath "$msi")
cmake_safe --msi "$msi"
[ -s "$msi" ] || refuse "--msi is an empty file: $msi"
if [ "$(stat -c %s "$msi")" != $msi_size ] || [ "$(sha256sum <"$msi" | cut -d' ' -f1)" != $msi_sha256 ]; then
  [ $any_msi = 1 ] || refuse "--msi is not the Win10Pcap 10.2 package (build 5002: $msi_size bytes, SHA-256 $msi_sha256): $msi"
  echo "release: warning: --msi is not the Win10Pcap 10.2 package (build 5002); carried anyway because of --any-msi: $msi" >&2
fi

need() { command -v "$1" >/dev/null || refuse "$1 is missing (Debian package $2; scripts/setup.sh installs it)"; }
need cmake cmake
need ninja ninja-build
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need sha256sum coreutils
# The release is put in place by one rename that only a system call offers (see the end).
need /usr/bin/python3 python3

if [ -n "$pfx" ] || [ -n "$pfx_password_file" ]; then
  [ -n "$pfx" ] || refuse "--pfx-password-file needs --pfx"
  [ -n "$pfx_password_file" ] || refuse "--pfx needs --pfx-password-file"
  [ -f "$pfx" ] && [ -r "$pfx" ] || refuse "--pfx is not a readable file: $pfx"
  [ -f "$pfx_password_file" ] && [ -r "$pfx_password_file" ] ||
    refuse "--pfx-password-file is not a readable file: $pfx_password_file"
  need osslsigncode osslsigncode
  need openssl openssl
  # A wrong password or a damaged file is found now rather than after the build.
  openssl pkcs12 -in "$pfx" -passin file:"$pfx_password_file" -noout 2>/dev/null ||
    openssl pkcs12 -legacy -in "$pfx" -passin file:"$pfx_password_file" -noout 2>/dev/null ||
    refuse "--pfx cannot be opened with the password in --pfx-password-file: $pfx"
fi
if [ -n "$timestamp_url" ]; then
  [ -n "$pfx" ] || refuse "--timestamp-url needs --pfx: only a signed .exe is timestamped"
  [[ $timestamp_url =~ ^https?://[^[:space:]]+$ ]] || refuse "--timestamp-url must be an http or https URL: $timestamp_url"
fi

build=$(realpath -m -- "$build")
cmake_safe --build-dir "$build"
[ ! -e "$build" ] || [ -d "$build" ] || refuse "--build-dir is not a folder: $build"
out=$(realpath -m -- "$out")
[ ! -e "$out" ] || [ -d "$out" ] || refuse "--out is not a folder: $out"
# The release takes the place of --out as a whole, so --out may hold nothing but a release:
# anything else would go with it, and a folder at a file's name would have taken the file.
release_files=(zorv-desktop.exe zorv-desktop version.json.minisig version.json)
check_out() { # check_out REPORT: REPORT (refuse or fail) says what --out holds beyond a release
  local report=$1 entry name
  [ -d "$out" ] || return 0
  for entry in "$out"/* "$out"/.[!.]* "$out"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if [[ " ${release_files[*]} " != *" $name "* ]]; then
      $report "--out holds $name, which is no part of a release; the release replaces the whole folder, so move it away or choose another --out: $out"
    elif [ ! -f "$entry" ] || [ -L "$entry" ]; then
      $report "--out holds something other than a file at $name: $entry"
    fi
  done
}
check_out refuse

# Everything is built and signed into a staging folder beside --out (the same file system, so
# that one rename can put it in --out's place); --out changes only once the whole set is there,
# and a release that fails on the way leaves the previous one as it was.
work="" staging=""
trap 'rm -rf "$work" "$staging"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
work=$(mktemp -d)
mkdir -p -- "$(dirname "$out")" 2>/dev/null &&
  staging=$(mktemp -d "$(dirname "$out")/.$(basename "$out").staging-XXXXXX" 2>/dev/null) ||
  refuse "--out cannot be written: no folder could be made beside it: $out"
public_key=
if [ -n "$minisign_key" ]; then
  [ -f "$minisign_key" ] && [ -r "$minisign_key" ] || refuse "--minisign-key is not a readable file: $minisign_key"
  need minisign minisign
  # A minisign secret key's second line holds 158 bytes that begin with "Ed".
  [ "$(sed -n 2p "$minisign_key" | base64 -d 2>/dev/null | head -c 2)" = Ed ] &&
    [ "$(sed -n 2p "$minisign_key" | base64 -d 2>/dev/null | wc -c)" = 158 ] ||
    refuse "--minisign-key is not a minisign secret key: $minisign_key"
  # The builds carry the public half; minisign recreates it from the secret key (asking for
  # the key's password when it has one).
  minisign -R -s "$minisign_key" -p "$work/minisign.pub" >/dev/null ||
    refuse "--minisign-key could not be opened (wrong password?): $minisign_key"
  public_key=$(sed -n 2p "$work/minisign.pub")
  [[ $public_key =~ ^RW[A-Za-z0-9+/]{54}$ ]] || refuse "--minisign-key gave no minisign public key: $minisign_key"
fi

# --- build ------------------------------------------------------------------------------
# The builds carry the moment this release began; they accept only a manifest signed since
# then, so an older signed manifest served again cannot move players to the build it names.
release_time=$(date +%s)
settings=(
  -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF
  "-DZORV_VERSION=$version"
  "-DZORV_VERSION_MANIFEST_URL=$manifest_url"
  # Always given, also empty: the build folder keeps the last release's settings otherwise.
  "-DZORV_VERSION_MANIFEST_MIRRORS=$(IFS=';' && echo "${mirror_manifests[*]}")"
  "-DZORV_GAME_SERVER_HOST=$server_host"
  "-DZORV_GAME_SERVER_ADDRESS=$server_address"
  "-DZORV_WINPCAP_MSI=$msi"
  "-DZORV_UPDATE_PUBLIC_KEY=$public_key"
  "-DZORV_RELEASE_TIME=$release_time"
  "-DZORV_RECONNECT_WAITS_FOR_SERVER=${reconnect_waits^^}"
)
mkdir -p "$build"
# build_one NAME [cmake options]: configures and builds only the program, logging to a file.
build_one() {
  local name=$1 log=$build/$1.log
  shift
  echo "release: building the $name program in $build/$name"
  if ! { cmake -S "$root" -B "$build/$name" -G Ninja "$@" "${settings[@]}" &&
    cmake --build "$build/$name" --target zorv-desktop; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    fail "building the $name program failed; the whole log is $log"
  fi
}
build_one windows --toolchain "$root/cmake/mingw-w64-x86_64.cmake"
build_one linux

# --- write the release into the staging folder -------------------------------------------
if [ -n "$pfx" ]; then
  echo "release: signing zorv-desktop.exe with Authenticode (SHA-256${timestamp_url:+, timestamped})"
  # osslsigncode would take the whole file as the password; the first line is the password,
  # as for openssl above.
  head -n 1 -- "$pfx_password_file" >"$work/pfx-password"
  sign=(osslsigncode sign -pkcs12 "$pfx" -readpass "$work/pfx-password" -h sha256 -n "ZORV Desktop")
  [ -z "$timestamp_url" ] || sign+=(-ts "$timestamp_url")
  "${sign[@]}" -in "$build/windows/zorv-desktop.exe" -out "$staging/zorv-desktop.exe" >"$work/sign.log" 2>&1 ||
    { cat "$work/sign.log" >&2; fail "signing zorv-desktop.exe failed"; }
else
  cp "$build/windows/zorv-desktop.exe" "$staging/zorv-desktop.exe"
fi
cp "$build/linux/zorv-desktop" "$staging/zorv-desktop"
chmod 755 "$staging/zorv-desktop"

digest() { sha256sum <"$1" | cut -d' ' -f1; }
# entry FILE: a platform's download entry: "url" first, which every build reads, then "urls",
# which builds that know mirrors try after it.
entry() {
  local urls="" mirror
  for mirror in "${mirrors[@]}"; do urls+="${urls:+, }\"$mirror/$1\""; done
  printf '{"url": "%s", %s"checksum": "%s"}' "$base_url/$1" "${urls:+\"urls\": [$urls], }" "$(digest "$staging/$1")"
}
rollout_member=""
[ -z "$rollout" ] || rollout_member=$'\n  "rollout": '"$rollout,"
# The digests are those of the files as written, after signing.
cat >"$staging/version.json" <<EOF
{
  "version": $version,$rollout_member
  "download": {
    "windows": $(entry zorv-desktop.exe),
    "linux": $(entry zorv-desktop)
  }
}
EOF
if [ -n "$minisign_key" ]; then
  echo "release: signing version.json with minisign"
  # The trusted comment, signed with the manifest, binds it to its version and signing time:
  # "version:N time:UNIX-SECONDS", fields apart by blanks, in any order; the builds ignore
  # fields of other names and refuse version or time given twice.
  signing_time=$(date +%s)
  [ "$signing_time" -ge "$release_time" ] || fail "the clock went back during the build; sign again"
  minisign -S -s "$minisign_key" -m "$staging/version.json" -x "$staging/version.json.minisig" \
    -t "version:$version time:$signing_time" >/dev/null || fail "signing version.json failed"
fi

# --- put the release in place ------------------------------------------------------------
# One rename swaps the finished staging folder with --out (renameat2 with RENAME_EXCHANGE, which
# Debian 12's mv lacks), so --out holds the whole previous release or the whole new one at every
# moment, whatever stops this command; the previous one is then at the staging name, and goes.
trap '' INT TERM HUP
check_out fail
if [ -d "$out" ]; then
  chmod --reference="$out" -- "$staging"
  chown --reference="$out" -- "$staging" 2>/dev/null || :
else
  chmod "$(printf '%o' $((0777 & ~0$(umask))))" -- "$staging"
fi
/usr/bin/python3 - "$staging" "$out" <<'EOF' || fail "the release could not be put in place; $out is as it was"
import ctypes, errno, os, sys

staging, out = (os.fsencode(arg) for arg in sys.argv[1:])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
try:
    if not os.path.lexists(out):
        os.rename(staging, out)
    elif ctypes.CDLL(None, use_errno=True).renameat2(AT_FDCWD, staging, AT_FDCWD, out, RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        if code not in (errno.EINVAL, errno.ENOSYS):
            raise OSError(code, os.strerror(code))
        # A file system without the exchange: two renames, --out missing for a moment between
        # them, and the previous release at the staging name afterwards as with the exchange.
        aside = staging + b".previous"
        os.rename(out, aside)
        try:
            os.rename(staging, out)
        except OSError:
            os.rename(aside, out)
            raise
        os.rename(aside, staging)
except OSError as error:
    sys.exit("release: %s" % error)
EOF
rm -rf -- "$staging"

# --- what to upload where ---------------------------------------------------------------
echo "release: version $version written to $out${rollout:+, offered to $rollout % of the machines}"
# row FILE URL...: the file's digest and every URL it must be uploaded to.
row() {
  printf '  %-21s sha256 %s\n' "$1" "$(digest "$out/$1")"
  local url
  shift
  for url in "$@"; do printf '  %-21s upload to %s\n' "" "$url"; done
}
row zorv-desktop.exe "$base_url/zorv-desktop.exe" "${mirrors[@]/%//zorv-desktop.exe}"
row zorv-desktop "$base_url/zorv-desktop" "${mirrors[@]/%//zorv-desktop}"
[ -z "$minisign_key" ] || row version.json.minisig "${manifest_url}.minisig" "${mirror_manifests[@]/%/.minisig}"
row version.json "$manifest_url" "${mirror_manifests[@]}"
echo "release: upload in this order: players start updating as soon as a version.json changes, so"
echo "release: the executables must be in place${mirrors:+ on every host} before it${minisign_key:+, and its signature file with it}."
