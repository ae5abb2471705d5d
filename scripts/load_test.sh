#!/usr/bin/env bash
# Load test of the installer's HTTP server, loopback only and bounded in count and time: a real
# installer, a local release service that holds its files back until the load is over (so the
# setup run lasts while the load goes on) and a fresh database on the PostgreSQL cluster of
# VX_TEST_PG_URL. While idle and slow-header connections are held open, normal requests must all
# succeed and the setup run must stream to its end and hand over; the installer's standard error
# must hold no sanitizer report.
#
#   scripts/load_test.sh BUILD_DIR [--idle N] [--slow N] [--requests N] [--threads N]
set -euo pipefail
build="$(cd "${1:?usage: scripts/load_test.sh BUILD_DIR [--idle N] [--slow N] [--requests N]}" && pwd)"
shift
: "${VX_TEST_PG_URL:?start PostgreSQL first: eval \"\$(scripts/pg_cluster.sh start)\"}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${LOAD_KEEP:-}" ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

. "$(dirname "$0")/installer_fixture.sh"
database="load_$$"
new_database "$database"
mkdir -p "$work/release" "$work/iot"
"$build/tests/sample_release" --out "$work/release" --standin "$build/tests/standin-system" \
  --tool "$build/vx-handoff" --with-migrations >/dev/null
serve_release load-access-key --hold-files-until "$work/load-done"
# The installer needs a descriptor for every connection held open.
ulimit -n "$(ulimit -Hn)"
start_installer load-access-key

status=0
mapfile -t fields < <(form_fields "$database")
"$build/tests/load_test" --port "$port" --pid "$installer" "$@" \
  --then-shutdown "127.0.0.1:$app_port" --when-done-create "$work/load-done" "${fields[@]}" \
  || status=$?

# After the hand-over the installer ends once the started system has stopped.
for _ in $(seq 150); do kill -0 "$installer" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$installer" 2>/dev/null; then
  echo "FAILED: the installer did not end after the hand-over"
  status=1
fi
if grep -q "Sanitizer" "$work/installer.err"; then
  echo "FAILED: sanitizer report from the installer:"
  cat "$work/installer.err"
  status=1
fi
psql -q "$VX_TEST_PG_URL" -c "DROP DATABASE $database" || true
if [[ $status -ne 0 ]]; then
  echo "--- installer standard error (last lines)"
  tail -n 20 "$work/installer.err"
fi
exit "$status"
