#!/usr/bin/env bash
# Sets up and runs every test: unit and integration tests built with GCC, the same tests built
# with clang under AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer, a
# load test of the installer (GCC and ThreadSanitizer builds), the Debian packages and the bundles
# for amd64 and arm64 proved on minimal Debian 11, 12 and 13 roots and under qemu, short fuzz
# runs, and the browser tests. Prints every stage's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# Every stage's time, printed at the end.
stage_times=()
stage_name=""
stage_started=$SECONDS
stage() {
  if [[ -n "$stage_name" ]]; then
    stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_started)) "$stage_name")")
  fi
  stage_name="$1"
  stage_started=$SECONDS
  if [[ -n "$1" ]]; then echo "== $1"; fi
}

stage "packages"
scripts/deps.sh --test

stage "start PostgreSQL"
eval "$(scripts/pg_cluster.sh start)"
cleanup() {
  "$root/scripts/pg_cluster.sh" stop "$VX_TEST_PG_DIR"
  if [[ -n "${corpus:-}" ]]; then rm -rf "$corpus"; fi
}
trap cleanup EXIT
echo "PostgreSQL at $VX_TEST_PG_URL"

stage "include graph"
scripts/check_includes.sh

stage "build (gcc)"
CC=gcc CXX=g++ scripts/build.sh build -DVX_WERROR=ON
stage "clang-tidy"
scripts/tidy.sh build
stage "tests (gcc)"
(cd build && ctest --output-on-failure -j2 --timeout 300)
stage "load test (500 idle and 200 slow-header connections, 34 never-reading pipeliners, 1000 requests, a connection table filled past its size, one setup run)"
timeout 300 scripts/load_test.sh build

stage "the demo: an installation through it, then SIGINT stops everything it started"
timeout 300 scripts/demo_test.sh build

stage "package: amd64 and arm64 .deb and bundle, proved on Debian 11, 12 and 13 roots and under qemu"
timeout 1500 scripts/package_test.sh build

stage "build (clang, ASan+UBSan)"
CC=clang CXX=clang++ scripts/build.sh build-asan -DVX_WERROR=ON -DVX_SANITIZE=ON
stage "tests (clang, ASan+UBSan)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 --timeout 300)

stage "build (clang, ThreadSanitizer)"
CC=clang CXX=clang++ scripts/build.sh build-tsan -DVX_WERROR=ON -DVX_TSAN=ON
stage "tests (clang, ThreadSanitizer)"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j2 --timeout 300)
stage "load test of the installer under ThreadSanitizer (POST /config, /setup, /shutdown during a run)"
TSAN_OPTIONS="halt_on_error=1" timeout 300 scripts/load_test.sh build-tsan --idle 100 --slow 50 --requests 300

stage "fuzz the handoff decoder, archive extraction and form handling (short runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target handoff_fuzz archive_fuzz form_fuzz
corpus="$(mktemp -d)"
mkdir -p "$corpus/handoff" "$corpus/archive" "$corpus/form"
cp "$root"/../shared/fixtures/handoff/*.handoff "$corpus/handoff"/
cp "$root"/tests/fuzz/archive_seeds/* "$corpus/archive"/
build-fuzz/handoff_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "$corpus/handoff" 2>&1 | tail -n 3
build-fuzz/archive_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "$corpus/archive" 2>&1 | tail -n 3
build-fuzz/form_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "$corpus/form" 2>&1 | tail -n 3

stage "browser tests"
cd "$root/tests/browser"
if [[ ! -d node_modules/playwright-core ]]; then
  npm install --no-audit --no-fund
fi
BUILD_DIR="$root/build" timeout 1200 node --test --test-concurrency=1 ./*.test.mjs

stage ""
echo "== all tests passed; stage times:"
printf '%s\n' "${stage_times[@]}"
