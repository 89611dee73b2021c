#!/usr/bin/env bash
# The build's own layout: a module's unit-test executable links that module
# and what it needs, not the service; and a configure that asks for neither
# tests nor benchmarks builds the program alone, while still declaring the
# stand-ins that scripts/run starts.
#   build_layout_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Each row: a test executable and the libraries of ours it must not link.
service="libapp_routes.a libapp_startup.a libapp_jobs.a libapp_channel.a libapp_http.a"
rows=(
  "core_test|$service libservers.a libtavrel.a libgateway.a liblocal_engine.a libplatform.a libnetio.a"
  "netio_test|$service libservers.a libtavrel.a libplatform.a"
  "codec_test|$service libservers.a libtavrel.a libgateway.a"
  "platform_test|$service libservers.a libtavrel.a libgateway.a liblocal_engine.a"
  "tavrel_test|$service libservers.a libgateway.a liblocal_engine.a"
  "gateway_test|$service libservers.a libtavrel.a liblocal_engine.a"
  "local_engine_test|$service libservers.a libtavrel.a libgateway.a"
  "app_session_test|$service libapp_store.a libservers.a libtavrel.a libgateway.a liblocal_engine.a"
  "upload_memory_probe|$service libservers.a libtavrel.a"
  "app_gallery_test|$service libservers.a libtavrel.a libgateway.a liblocal_engine.a"
)
for row in "${rows[@]}"; do
  target="${row%%|*}"
  link="$build/tests/CMakeFiles/$target.dir/link.txt"
  if [ ! -f "$link" ]; then
    fail "$target: no link line at $link"
    continue
  fi
  for lib in ${row#*|}; do
    grep -q "/$lib\b" "$link" && fail "$target links $lib"
  done
done
# The store knows nothing of the channels.
grep -q 'libapp_channel.a' "$build/tests/CMakeFiles/upload_memory_probe.dir/link.txt" &&
  fail "upload_memory_probe (the store alone) links libapp_channel.a"

# The program alone: `all` reaches no test, benchmark, fuzz target or stand-in.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake -S "$src" -B "$tmp" -G "Unix Makefiles" -DOVRIN_BUILD_TESTS=OFF -DOVRIN_BUILD_BENCH=OFF \
  >"$tmp/configure.log" 2>&1; then
  cat "$tmp/configure.log" >&2
  fail "configure without tests and benchmarks"
else
  all=$(sed -n 's/^all: //p' "$tmp/CMakeFiles/Makefile2" | tr '\n' ' ')
  for dir in tests sandbox bench fuzz; do
    case " $all " in *" $dir/all "*) fail "without tests and benchmarks, 'all' still builds $dir/" ;; esac
  done
  for dir in src/app src/desktop src/codec; do
    case " $all " in *" $dir/all "*) ;; *) fail "'all' no longer builds $dir/" ;; esac
  done
  help=$(cmake --build "$tmp" --target help)
  for target in ovrin-studio ovrin-studio-desktop ovrin-codec resources tavrel-sandbox; do
    grep -qx "\.\.\. $target" <<<"$help" || fail "target $target is not declared for scripts/run"
  done
  grep -q '_test$' <<<"$help" && fail "test targets are declared without OVRIN_BUILD_TESTS"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "build layout as expected"
