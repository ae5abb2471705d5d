#!/usr/bin/env bash
# Builds the Debian package and the bundle (scripts/package.sh) and proves both on a clean minimal
# Debian 12 root (debootstrap's minbase variant, cached in $VX_ROOTFS_CACHE between runs):
#   1. a fresh copy of the root: apt-get install ./<package>.deb pulls only runtime packages;
#   2. another fresh copy: the unpacked bundle, with nothing installed.
# In each, `installer -h` prints the usage, `vx-handoff seed` writes a progress file, and the
# installer answers GET / on a free port with the configuration page. Each copy runs in its own
# mount and PID namespace, so its mounts and processes end with it. Needs root.
#   scripts/package_test.sh [BUILD_DIR (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# --- inside a copy of the root, in a new mount and PID namespace --------------------------------
if [[ "${1:-}" == "--inside" ]]; then
  kind="$2" system="$3" artifact="$4" port="$5"
  mount -t proc proc "$system/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$system/dev/pts"
  cp /etc/resolv.conf "$system/etc/resolv.conf"
  in_root() { chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
  if [[ "$kind" == deb ]]; then
    cp "$artifact" "$system/tmp/"
    in_root dpkg-query -W -f='${Package}\n' | sort >"$system/tmp/before"
    in_root apt-get update -qq
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/tmp/$(basename "$artifact")" \
      >"$system/tmp/apt.log" || { cat "$system/tmp/apt.log"; exit 1; }
    in_root dpkg-query -W -f='${Package}\n' | sort >"$system/tmp/after"
    added="$(comm -13 "$system/tmp/before" "$system/tmp/after" | tr '\n' ' ')"
    echo "apt-get installed: $added"
    if grep -qE -- '-dev( |$)' <<<"$added"; then
      echo "FAIL: a development package was pulled in"
      exit 1
    fi
    programs=/usr/bin
  else
    mkdir -p "$system/opt"
    tar -C "$system/opt" -xzf "$artifact"
    programs="/opt/$(basename "$artifact" .tar.gz)"
    echo "bundle unpacked in $programs; nothing installed"
  fi

  usage="$(in_root "$programs/installer" -h 2>&1 || true)"
  if [[ "$usage" != *"Usage of vx-installer:"* ]]; then
    printf 'FAIL: installer -h printed:\n%s\n' "$usage"
    exit 1
  fi
  echo "installer -h: usage printed"
  printf 'secret' | in_root "$programs/vx-handoff" seed -dir /srv/iot \
    -server-url http://127.0.0.1:9 -access-key AK -secret-stdin
  [[ -s "$system/srv/iot/.installer/handoff" ]] || { echo "FAIL: no progress file"; exit 1; }
  echo "vx-handoff seed: $(stat -c '%s bytes, mode %a' "$system/srv/iot/.installer/handoff")"

  in_root "$programs/installer" -addr "127.0.0.1:$port" -target-dir /srv/iot \
    >"$system/tmp/installer.log" 2>&1 &
  installer=$!
  page=""
  for _ in $(seq 1 100); do
    page="$(curl -sfL "http://127.0.0.1:$port/" 2>/dev/null || true)"
    [[ "$page" == *'id="configForm"'* ]] && break
    sleep 0.1
  done
  kill "$installer" 2>/dev/null || true
  wait "$installer" 2>/dev/null || true
  if [[ "$page" != *'id="configForm"'* ]]; then
    echo "FAIL: GET / did not give the configuration page; the installer wrote:"
    cat "$system/tmp/installer.log"
    exit 1
  fi
  echo "installer: GET / answered with the configuration page"
  umount "$system/dev/pts" "$system/proc"
  exit 0
fi

# --- outside ------------------------------------------------------------------------------------
build_dir="${1:-build}"
if [[ "$(id -u)" != 0 ]]; then
  echo "package test: needs root (debootstrap, chroot, namespaces)"
  exit 1
fi
started=$SECONDS
scripts/package.sh "$build_dir" dist
version="$(sed -n 's/.*kVersion = "v\([0-9.]*\)".*/\1/p' src/version.hpp)"
arch="$(dpkg --print-architecture)"
deb="$root/dist/vx-installer_${version}_${arch}.deb"
bundle="$root/dist/vx-installer-$version-linux-$arch.tar.gz"

# The Debian mirror apt already uses.
mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v security | head -n 1)"
if [[ -z "$mirror" ]]; then
  mirror="$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

cache="${VX_ROOTFS_CACHE:-/var/cache/vx-installer-test}"
base="$cache/bookworm-minbase-$arch"
if [[ ! -f "$base/.complete" ]]; then
  echo "== debootstrap --variant=minbase bookworm from $mirror (cached in $base)"
  rm -rf "$base"
  mkdir -p "$cache"
  if ! debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    echo "FAIL: debootstrap could not make a minimal Debian 12 root from $mirror"
    rm -rf "$base"
    exit 1
  fi
  rm -rf "$base/var/cache/apt/archives/"*.deb
  touch "$base/.complete"
fi

work="$(mktemp -d)"
cleanup() {
  # The namespaces took their mounts with them; this only removes the copies.
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { "$build_dir/tests/load_test" --free-port; }

for kind in deb bundle; do
  echo "== $kind on a fresh minimal Debian 12 root"
  system="$work/$kind"
  cp -a "$base" "$system"
  artifact="$deb"
  [[ "$kind" == bundle ]] && artifact="$bundle"
  unshare --mount --pid --fork --kill-child --propagation private \
    "$root/scripts/package_test.sh" --inside "$kind" "$system" "$artifact" "$(free_port)"
  rm -rf "$system"
done
echo "== package test passed in $((SECONDS - started)) s"
