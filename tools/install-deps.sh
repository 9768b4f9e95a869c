#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
#   --windows  the 32-bit Windows cross toolchain and Wine instead (adds the i386 architecture)
#   --fuzz     clang-14 and its libFuzzer runtime instead (make fuzz)
set -euo pipefail

windows=0
fuzz=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--windows | --fuzz]" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ "$fuzz" -eq 1 ]; then
  packages=(clang-14 libclang-rt-14-dev)
elif [ "$windows" -eq 1 ]; then
  # GoogleTest sources (/usr/src/googletest) are built inside the cross build. Wine's TLS needs
  # GnuTLS (only recommended by Wine); the WinHTTP engine's https tests make their certificates and
  # serve them with the openssl command line. python3 drives zelhost.exe's end-to-end runs.
  packages=(cmake ninja-build googletest g++-mingw-w64-i686 wine wine32:i386 libgnutls30:i386 openssl python3)
else
  packages=(
    build-essential cmake ninja-build pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev nlohmann-json3-dev
    libcurl4-openssl-dev libssl-dev libcpp-httplib-dev openssl curl
    python3 strace
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$windows" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
