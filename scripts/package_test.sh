#!/usr/bin/env bash
# Builds the four artifacts (scripts/package.sh: amd64 and arm64, .deb and bundle) and proves them
# where operators run them:
#   - on minimal roots of Debian 11 (bullseye), 12 (bookworm) and 13 (trixie), made by
#     debootstrap --variant=minbase and cached (scripts/debian_root.sh): in a fresh copy, the
#     amd64 .deb installed by apt-get (nothing for development pulled in, ca-certificates
#     pulled in); in another, the amd64 bundle unpacked with nothing installed;
#   - the arm64 bundle on this machine under qemu-aarch64-static, through the loader it carries.
# Each prints the usage, seeds a directory with vx-handoff, serves the configuration page, and
# completes one whole unattended installation against the release-service fixture and the test
# PostgreSQL (VX_TEST_PG_URL) over the loopback. Each root runs in its own mount and PID
# namespace, so its mounts and processes end with it. Prints every stage's time. Needs root.
#   scripts/package_test.sh [BUILD_DIR (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# The checks, with `installer` and `handoff` functions that run the programs under test. DIR is
# a scratch folder as the programs see it, OUTER the same folder as this script sees it (they
# differ inside a root).
#   prove DIR OUTER PORT RELEASE_URL KEY DB_PORT DB_NAME APP_PORT
prove() {
  local dir="$1" tmp="$2" port="$3" url="$4" key="$5" db_port="$6" db_name="$7" app_port="$8"
  local usage
  usage="$(installer -h 2>&1 || true)"
  if [[ "$usage" != *"Usage of vx-installer:"* ]]; then
    printf 'FAIL: installer -h printed:\n%s\n' "$usage"
    return 1
  fi
  echo "installer -h: usage printed"

  printf 'secret' | handoff seed -dir "$dir/page" -server-url http://127.0.0.1:9 -access-key AK \
    -secret-stdin
  [[ -s "$tmp/page/.installer/handoff" ]] || { echo "FAIL: no progress file"; return 1; }
  echo "vx-handoff seed: $(stat -c '%s bytes, mode %a' "$tmp/page/.installer/handoff")"

  installer -addr "127.0.0.1:$port" -target-dir "$dir/page" >"$tmp/page.log" 2>&1 &
  local pid=$! page=""
  for _ in $(seq 1 200); do
    page="$(curl -sfL "http://127.0.0.1:$port/" 2>/dev/null || true)"
    [[ "$page" == *'id="configForm"'* ]] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ "$page" != *'id="configForm"'* ]]; then
    echo "FAIL: GET / did not give the configuration page; the installer wrote:"
    cat "$tmp/page.log"
    return 1
  fi
  echo "installer: GET / answered with the configuration page"

  printf '%s-secret' "$key" | handoff seed -dir "$dir/iot" -server-url "$url" -access-key "$key" \
    -secret-stdin >/dev/null
  (umask 077 && cat >"$tmp/answers.json" <<JSON)
{"AppAddr": "127.0.0.1:$app_port", "AdminName": "Admin", "AdminUsername": "admin",
 "AdminPassword": "secret123", "AdminConfirmPassword": "secret123", "DbHost": "127.0.0.1",
 "DbPort": "$db_port", "DbName": "$db_name", "DbUsername": "postgres", "DbPassword": "",
 "DbSchema": "public", "DbSslmode": "disable", "MQTTAddr": ":1883", "RedisHost": "localhost",
 "RedisPort": "6379", "RedisUsername": "", "RedisDatabase": "1", "RedisPassword": ""}
JSON
  if ! installer -answers "$dir/answers.json" -target-dir "$dir/iot" >"$tmp/run.log" 2>&1; then
    echo "FAIL: the unattended installation failed:"
    tail -n 20 "$tmp/run.log"
    return 1
  fi
  [[ -s "$tmp/iot/.handoff" && -x "$tmp/iot/start.sh" ]] || {
    echo "FAIL: no handoff file or start script after the installation"
    return 1
  }
  echo "installer -answers: installed ($(grep -c '下载' "$tmp/run.log") download lines), handoff written"
}

# --- inside a copy of a root, in a new mount and PID namespace --------------------------------
if [[ "${1:-}" == "--inside" ]]; then
  kind="$2" system="$3" artifact="$4"
  shift 4
  mount -t proc proc "$system/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$system/dev/pts"
  cp /etc/resolv.conf "$system/etc/resolv.conf"
  in_root() { chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
  if [[ "$kind" == deb ]]; then
    cp "$artifact" "$system/tmp/"
    in_root dpkg-query -W -f='${Package}\n' | sort >"$system/tmp/before"
    in_root apt-get update -qq
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "/tmp/$(basename "$artifact")" >"$system/tmp/apt.log" || { cat "$system/tmp/apt.log"; exit 1; }
    in_root dpkg-query -W -f='${Package}\n' | sort >"$system/tmp/after"
    added="$(comm -13 "$system/tmp/before" "$system/tmp/after" | tr '\n' ' ')"
    echo "apt-get installed: $added"
    if grep -qE -- '-dev( |$)' <<<"$added"; then
      echo "FAIL: a development package was pulled in"
      exit 1
    fi
    if ! grep -q 'ca-certificates' <<<"$added"; then
      echo "FAIL: ca-certificates was not pulled in"
      exit 1
    fi
    programs=/usr/bin
  else
    mkdir -p "$system/opt"
    tar -C "$system/opt" -xzf "$artifact"
    programs="/opt/$(basename "$artifact" .tar.gz)"
    echo "bundle unpacked in $programs; nothing installed"
  fi
  installer() { in_root "$programs/installer" "$@"; }
  handoff() { in_root "$programs/vx-handoff" "$@"; }
  mkdir -p "$system/srv"
  status=0
  prove /srv "$system/srv" "$@" || status=$?
  umount "$system/dev/pts" "$system/proc" 2>/dev/null || true
  exit "$status"
fi

# --- outside ------------------------------------------------------------------------------------
build_dir="${1:-build}"
if [[ "$(id -u)" != 0 ]]; then
  echo "package test: needs root (debootstrap, chroot, namespaces)"
  exit 1
fi
: "${VX_TEST_PG_URL:?start PostgreSQL first: eval \"\$(scripts/pg_cluster.sh start)\"}"
build="$(cd "$build_dir" && pwd)"
times=()
stage_started=$SECONDS
stage_done() {
  times+=("$(printf '%5d s  %s' $((SECONDS - stage_started)) "$1")")
  stage_started=$SECONDS
}

scripts/package.sh --arch all "$build_dir" dist
stage_done "package.sh: amd64 and arm64 (.deb, bundle)"
version="$(sed -n 's/.*kVersion = "v\([0-9.]*\)".*/\1/p' src/version.hpp)"
arch="$(dpkg --print-architecture)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A release whose start script runs anywhere: the stand-in system and the tool are shell scripts.
. scripts/installer_fixture.sh
mkdir -p "$work/release"
printf '#!/bin/sh\necho "stand-in system started"\n' >"$work/standin.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/tool.sh"
"$build/tests/sample_release" --out "$work/release" --standin "$work/standin.sh" \
  --tool "$work/tool.sh" --with-migrations >/dev/null
key=package-access-key
serve_release "$key"
pg_port="${VX_TEST_PG_URL##*:}"
pg_port="${pg_port%%/*}"
free_port() { "$build/tests/load_test" --free-port; }
new_db() {
  export PGOPTIONS='-c client_min_messages=warning'
  psql -q "$VX_TEST_PG_URL" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
}
check_db() {
  local version
  version="$(psql -qAt "${VX_TEST_PG_URL%/*}/$1" -c "SELECT version || '|' || CASE WHEN dirty THEN 't' ELSE 'f' END FROM iot_migrations")"
  [[ "$version" == "2|f" ]] || { echo "FAIL: database $1 holds version '$version'"; exit 1; }
  psql -q "$VX_TEST_PG_URL" -c "DROP DATABASE $1"
}

for release in bullseye bookworm trixie; do
  base="$(scripts/debian_root.sh "$release")"
  stage_done "debootstrap $release (cached after the first run)"
  for kind in deb bundle; do
    echo "== $arch $kind on a fresh minimal Debian $release root"
    system="$work/$release-$kind"
    cp -a "$base" "$system"
    artifact="$root/dist/vx-installer_${version}_${arch}.deb"
    [[ "$kind" == bundle ]] && artifact="$root/dist/vx-installer-$version-linux-$arch.tar.gz"
    database="pkg_${release}_$kind"
    new_db "$database"
    unshare --mount --pid --fork --kill-child --propagation private \
      "$root/scripts/package_test.sh" --inside "$kind" "$system" "$artifact" "$(free_port)" \
      "$release_url" "$key" "$pg_port" "$database" "$(free_port)"
    check_db "$database"
    rm -rf "$system"
    stage_done "$arch $kind on $release: install, usage, seed, page, unattended installation"
  done
done

echo "== arm64 bundle under qemu-aarch64-static"
bundle="$work/arm64"
mkdir -p "$bundle"
tar -C "$bundle" -xzf "dist/vx-installer-$version-linux-arm64.tar.gz"
folder="$bundle/vx-installer-$version-linux-arm64"
# No binfmt registration: the emulator runs the loader the bundle carries, as its launcher would.
installer() {
  qemu-aarch64-static "$folder/lib/ld-linux-aarch64.so.1" --library-path "$folder/lib" \
    --argv0 installer "$folder/libexec/installer" "$@"
}
handoff() {
  qemu-aarch64-static "$folder/lib/ld-linux-aarch64.so.1" --library-path "$folder/lib" \
    --argv0 vx-handoff "$folder/libexec/vx-handoff" "$@"
}
new_db pkg_arm64_bundle
mkdir -p "$work/arm64-run"
prove "$work/arm64-run" "$work/arm64-run" "$(free_port)" "$release_url" "$key" "$pg_port" pkg_arm64_bundle "$(free_port)"
check_db pkg_arm64_bundle
stage_done "arm64 bundle under qemu: usage, seed, page, unattended installation"

echo "== package test passed; stage times:"
printf '%s\n' "${times[@]}"
