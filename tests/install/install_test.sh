#!/usr/bin/env bash
# The installed layout: `cmake --install` into a fresh prefix, then the
# installed console entry finds its pages and writes data/ beside itself.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
root="$prefix/lib/ovrin-studio"
test -x "$root/ovrin-studio"
test -f "$root/resources/web/login.html"
test ! -e "$root/web"

cd /  # any working directory will do
OVRIN_NO_BROWSER=1 OVRIN_PORT=0 ACCOUNT_API_BASE=http://127.0.0.1:9/api \
  "$root/ovrin-studio" >"$prefix/out" 2>"$prefix/err" &
pid=$!
for _ in $(seq 100); do grep -q 登录地址 "$prefix/out" 2>/dev/null && break; sleep 0.05; done
port=$(grep 登录地址 "$prefix/out" | grep -o '127\.0\.0\.1:[0-9]*' | cut -d: -f2)
code=$(curl -s --noproxy '*' -o "$prefix/login.html" -w '%{http_code}' "http://127.0.0.1:$port/login")
test "$code" = 200
cmp "$prefix/login.html" "$root/resources/web/login.html"
test -d "$root/data/uploads" && test -d "$root/data/outputs"
grep -q "输出目录 $root/data/outputs" "$prefix/out"
echo "installed layout serves from $root"
