#!/usr/bin/env bash
# Minimal Debian roots for the package test and the arm64 build, made with debootstrap once and
# cached in $VX_ROOTFS_CACHE (default /var/cache/vx-installer-test). Prints the root's path.
#   scripts/debian_root.sh RELEASE            a minbase root of this machine's architecture
#   scripts/debian_root.sh --arm64-sysroot    bookworm for arm64, unpacked only (debootstrap's
#                                             first stage), with the -dev packages the installer
#                                             links against: the sysroot of the arm64 build
# Needs root.
set -euo pipefail
cache="${VX_ROOTFS_CACHE:-/var/cache/vx-installer-test}"

# The Debian mirror apt already uses.
mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v security | head -n 1)"
if [[ -z "$mirror" ]]; then
  mirror="$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

arm64_dev=(libc6-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libcrypt-dev libzip-dev libisal-dev libpq-dev
  libfmt-dev nlohmann-json3-dev libkainjow-mustache-dev libexpected-dev)

if [[ "${1:-}" == "--arm64-sysroot" ]]; then
  release=bookworm
  # The name changes with the package list, so a cached root never lacks a library.
  root="$cache/$release-arm64-sysroot-isal"
  options=(--arch=arm64 --foreign --variant=minbase "--include=$(IFS=,; echo "${arm64_dev[*]}")")
else
  release="${1:?usage: scripts/debian_root.sh RELEASE | --arm64-sysroot}"
  root="$cache/$release-minbase-$(dpkg --print-architecture)"
  options=(--variant=minbase)
fi

if [[ ! -f "$root/.complete" ]]; then
  echo "debootstrap ${options[*]} $release from $mirror (cached in $root)" >&2
  rm -rf "$root"
  mkdir -p "$cache"
  log="$cache/debootstrap-$(basename "$root").log"
  if ! debootstrap "${options[@]}" "$release" "$root" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "FAIL: debootstrap could not make $root from $mirror" >&2
    rm -rf "$root"
    exit 1
  fi
  if [[ "${1:-}" == "--arm64-sysroot" ]]; then
    # The first stage unpacks only the essential packages; the rest wait for a second stage
    # that would run on arm64. A sysroot needs their files only.
    for deb in "$root/var/cache/apt/archives/"*.deb; do dpkg-deb -x "$deb" "$root"; done
  fi
  rm -rf "$root/var/cache/apt/archives/"*.deb
  touch "$root/.complete"
fi
echo "$root"
