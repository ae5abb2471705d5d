#!/usr/bin/env bash
# The whole installer in the benchmark: a release with a 1 GiB system file and the zip and
# tar.gz front ends, served by the local release service, installed through POST /setup into a
# fresh database of the PostgreSQL cluster of VX_TEST_PG_URL. Prints every event of the run with
# its time, the installer's peak memory, and the whole run (POST /setup to its "complete" event)
# beside the sum of its anchors measured in the same run: `openssl dgst -sha256` of the system
# file plus `bsdtar -xf` of every archive of the release, as one ratio, and how fast the
# release service alone sends the system file (the test fixture's pace bounds the run).
#
#   VX_TEST_PG_URL=postgres://... bench/installer_run.sh BUILD_DIR [BIG_FILE_MIB]
set -euo pipefail
build="$(cd "${1:?usage: bench/installer_run.sh BUILD_DIR [BIG_FILE_MIB]}" && pwd)"
big_mib="${2:-1024}"
: "${VX_TEST_PG_URL:?start PostgreSQL first: eval \"\$(scripts/pg_cluster.sh start)\"}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../scripts/installer_fixture.sh"
database="bench_run_$$"
new_database "$database"
mkdir -p "$work/release" "$work/iot"
"$build/tests/sample_release" --out "$work/release" --standin "$build/tests/standin-system" \
  --tool "$build/vx-handoff" --with-migrations --big-file-mib "$big_mib" >/dev/null
cat "$work/release/files/big.bin" >/dev/null
serve_release bench-access-key
start_installer bench-access-key

echo "installing a release with a ${big_mib} MiB system file"
mapfile -t fields < <(form_fields "$database")
"$build/tests/load_test" --port "$port" --pid "$installer" --idle 0 --slow 0 --requests 0 \
  --never-read 0 --fill 0 --print-events --then-shutdown "127.0.0.1:$app_port" "${fields[@]}" |
  grep -v '^requests:\|^latency\|^held open\|^never reading\|^full table' | tee "$work/events"
for _ in $(seq 150); do kill -0 "$installer" 2>/dev/null || break; sleep 0.1; done
psql -q "$VX_TEST_PG_URL" -c "DROP DATABASE $database" || true

# The anchors, on the same files, now that the run is over.
seconds_of() {
  local started ended
  started=$(date +%s.%N)
  "$@" >/dev/null
  ended=$(date +%s.%N)
  echo "$ended - $started" | bc -l
}
anchors=$(seconds_of openssl dgst -sha256 "$work/release/files/big.bin")
for archive in "$work"/release/files/*.zip "$work"/release/files/*.tar.gz; do
  rm -rf "$work/anchor" && mkdir -p "$work/anchor"
  anchors=$(echo "$anchors + $(seconds_of bsdtar -xf "$archive" -C "$work/anchor")" | bc -l)
done
# The release service's own pace for the system file: the run cannot download it faster.
served=$(seconds_of curl -s -o /dev/null "$release_url/files/big.bin")
run=$(awk '$3 == "complete" { print $1 }' "$work/events")
if [[ -z "$run" ]]; then
  echo "the run did not complete" >&2
  exit 1
fi
printf 'whole run: %.2f s from POST /setup to complete; anchors %.2f s (openssl dgst + bsdtar -xf of the archives); ratio %.2f\n' \
  "$run" "$anchors" "$(echo "$run / $anchors" | bc -l)"
printf '  (the release service alone sends the system file in %.2f s: curl -o /dev/null)\n' "$served"
