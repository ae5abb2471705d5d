#!/usr/bin/env bash
# Sets up and starts the installer on a local demo directory. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
demo_dir="$PWD/demo/iot"
mkdir -p "$demo_dir"
echo "demo installation directory: $demo_dir"
exec build/installer -addr :1324 -target-dir "$demo_dir"
