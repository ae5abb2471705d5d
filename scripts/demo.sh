#!/usr/bin/env bash
# Sets up and starts the installer on a local demo directory. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
demo_dir="$PWD/demo/iot"
mkdir -p "$demo_dir"
echo "demo installation directory: $demo_dir"
# The release-service settings reach the installer only through a handoff record.
if [[ ! -e "$demo_dir/.installer/handoff" && ! -e "$demo_dir/.handoff" ]]; then
  printf 'demo-secret-key' | build/vx-handoff seed -dir "$demo_dir" \
    -server-url http://127.0.0.1:8443 -access-key demo-access-key -secret-stdin
fi
exec build/installer -addr :1324 -target-dir "$demo_dir"
