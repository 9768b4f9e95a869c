#!/bin/sh
# The demo upgrade on Windows: the Linux `zelhost serve` (dev build) on 127.0.0.1 and
# `wine zelhost.exe run --config` against it, in demo-windows/. Ends with the demo product at 2.0.0.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
serve="$root/build/dev/host/zelhost"
exe="$root/build/windows/host/zelhost.exe"
library="$root/build/windows/vq.dll"
folder="$root/demo-windows"
export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

rm -rf "$folder"
mkdir -p "$folder"
cd "$folder"
"$serve" serve --write-host-config host.json >serve.log 2>&1 &
server=$!
trap 'kill -INT $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
# The configuration is written once the port is bound.
tries=0
until grep -q '^serving ' serve.log; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 $server 2>/dev/null; then
    cat serve.log >&2
    exit 1
  fi
  sleep 0.1
done
cat serve.log
wine "$exe" run --config host.json --yes --library "$library"
echo "Demo Product in $folder/product: $(head -n 1 product/VERSION)"
test "$(head -n 1 product/VERSION)" = 2.0.0
