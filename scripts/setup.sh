#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 and fetches the sources that the
# builds compile (Dear ImGui; for Windows also GLFW, GoogleTest, libsodium) into third_party/
# (git-ignored). Safe to run again: it does nothing when everything is present.
#
#   setup.sh           everything: both builds and every test
#   setup.sh --linux   only what the Linux program and the demo need (no cross compiler,
#                      Wine or Windows libraries)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "setup: run it as root: it installs Debian packages and fetches sources with apt-get" >&2
  exit 1
fi
case ${1:-} in
  "") linux_only=0 ;;
  --linux) linux_only=1 ;;
  *) echo "setup: unknown option $1 (usage: setup.sh [--linux])" >&2; exit 2 ;;
esac
root=$PWD
tp=$root/third_party

# The Linux program, and the demo that runs it under Xvfb.
packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  libpcap0.8 libpcap-dev
  libglfw3-dev libgl-dev libgl1-mesa-dri libglx-mesa0 libpng-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev openssl ca-certificates libsodium-dev
  libsystemd-dev
  fonts-roboto-unhinted
  python3 python3-pil python3-xlib
  xvfb xauth xdotool x11-utils imagemagick procps iproute2
)
# The Windows build, the tests, the benchmarks and the release command.
if [ $linux_only = 0 ]; then
  packages+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine64 wine libwine
    libgtest-dev googletest
    python3-pefile tesseract-ocr tesseract-ocr-eng
    clang libclang-rt-14-dev tshark psmisc
    wixl
    minisign osslsigncode autoconf automake libtool clang-format
    mesa-utils
    dbus-daemon python3-dbus python3-gi
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections || true
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

need_src=()
[ -f "$tp/imgui/imgui.cpp" ] || need_src+=(imgui)
if [ $linux_only = 0 ]; then
  [ -f "$tp/glfw/CMakeLists.txt" ] || need_src+=(glfw3)
  [ -f "$tp/libsodium-mingw/lib/libsodium.a" ] || need_src+=(libsodium)
fi
if [ ${#need_src[@]} -gt 0 ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    src_list=/etc/apt/sources.list.d/zorv-deb-src.sources
    echo "setup: apt-get source needs a deb-src entry, which this system lacks: adding $src_list" \
      "(Debian bookworm main, source packages only)"
    cat > $src_list <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get update -q
  fi
  mkdir -p "$tp/src"
  for s in "${need_src[@]}"; do
    echo "setup: fetching the source package $s"
    rm -rf "$tp/src/$s"
    mkdir -p "$tp/src/$s"
    (cd "$tp/src/$s" && apt-get source -q "$s" >/dev/null)
  done
  if [ ! -f "$tp/imgui/imgui.cpp" ]; then
    d=$(find "$tp/src/imgui" -maxdepth 1 -mindepth 1 -type d -name 'imgui-*' | head -n1)
    rm -rf "$tp/imgui"; cp -r "$d" "$tp/imgui"
  fi
  if [ $linux_only = 0 ] && [ ! -f "$tp/glfw/CMakeLists.txt" ]; then
    d=$(find "$tp/src/glfw3" -maxdepth 1 -mindepth 1 -type d -name 'glfw3-*' | head -n1)
    rm -rf "$tp/glfw"; cp -r "$d" "$tp/glfw"
  fi
  if [ $linux_only = 0 ] && [ ! -f "$tp/libsodium-mingw/lib/libsodium.a" ]; then
    # A static library for the Windows build (signed update manifests); the Linux build
    # links Debian's libsodium-dev.
    echo "setup: building libsodium for Windows (about 2 minutes; log in $tp/src/libsodium-build.log)"
    d=$(find "$tp/src/libsodium" -maxdepth 1 -mindepth 1 -type d -name 'libsodium-*' | head -n1)
    rm -rf "$tp/src/libsodium-build" "$tp/libsodium-mingw"
    cp -r "$d" "$tp/src/libsodium-build"
    if ! (cd "$tp/src/libsodium-build" && autoreconf -fi &&
      ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
        --prefix="$tp/libsodium-mingw" --enable-static --disable-shared --enable-minimal --disable-ssp &&
      make -j"$(nproc)" && make install) >"$tp/src/libsodium-build.log" 2>&1; then
      echo "setup: building libsodium for Windows failed, see $tp/src/libsodium-build.log" >&2
      exit 1
    fi
    rm -rf "$tp/src/libsodium-build"
  fi
fi
if [ $linux_only = 0 ]; then
  [ -f "$tp/googletest/CMakeLists.txt" ] || { rm -rf "$tp/googletest"; cp -r /usr/src/googletest "$tp/googletest"; }
fi
[ -f "$tp/include/nlohmann/json.hpp" ] || { mkdir -p "$tp/include"; cp -r /usr/include/nlohmann "$tp/include/"; }
echo "setup: ready"
