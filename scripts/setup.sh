#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 and fetches the sources that the
# Windows build compiles (Dear ImGui, GLFW, GoogleTest, libsodium) into third_party/ (git-ignored).
# Safe to run again: it does nothing when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "setup: run it as root: it installs Debian packages and fetches sources with apt-get" >&2
  exit 1
fi
root=$PWD
tp=$root/third_party

packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 wine libwine libpcap0.8 libpcap-dev
  libglfw3-dev libgl-dev libgl1-mesa-dri libglx-mesa0 libpng-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev openssl ca-certificates
  libgtest-dev googletest
  fonts-roboto-unhinted
  python3 python3-pefile python3-pil python3-xlib
  xvfb xauth xdotool x11-utils imagemagick tesseract-ocr tesseract-ocr-eng
  clang libclang-rt-14-dev tshark procps iproute2 psmisc
  wixl
  libsodium-dev minisign osslsigncode autoconf automake libtool
)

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
[ -f "$tp/glfw/CMakeLists.txt" ] || need_src+=(glfw3)
[ -f "$tp/libsodium-mingw/lib/libsodium.a" ] || need_src+=(libsodium)
if [ ${#need_src[@]} -gt 0 ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    cat > /etc/apt/sources.list.d/zorv-deb-src.sources <<'SRC'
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
    rm -rf "$tp/src/$s"
    mkdir -p "$tp/src/$s"
    (cd "$tp/src/$s" && apt-get source -q "$s" >/dev/null)
  done
  if [ ! -f "$tp/imgui/imgui.cpp" ]; then
    d=$(find "$tp/src/imgui" -maxdepth 1 -mindepth 1 -type d -name 'imgui-*' | head -n1)
    rm -rf "$tp/imgui"; cp -r "$d" "$tp/imgui"
  fi
  if [ ! -f "$tp/glfw/CMakeLists.txt" ]; then
    d=$(find "$tp/src/glfw3" -maxdepth 1 -mindepth 1 -type d -name 'glfw3-*' | head -n1)
    rm -rf "$tp/glfw"; cp -r "$d" "$tp/glfw"
  fi
  if [ ! -f "$tp/libsodium-mingw/lib/libsodium.a" ]; then
    # A static library for the Windows build (signed update manifests); the Linux build
    # links Debian's libsodium-dev.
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
[ -f "$tp/googletest/CMakeLists.txt" ] || { rm -rf "$tp/googletest"; cp -r /usr/src/googletest "$tp/googletest"; }
[ -f "$tp/include/nlohmann/json.hpp" ] || { mkdir -p "$tp/include"; cp -r /usr/include/nlohmann "$tp/include/"; }
echo "setup: ready"
