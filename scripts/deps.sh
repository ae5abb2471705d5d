#!/usr/bin/env bash
# Installs the Debian packages the installer and its tests need (as root, Debian 12).
# apt is skipped entirely when every package is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev zlib1g-dev libcrypt-dev
  libzip-dev libisal-dev libarchive-dev libpq-dev libkainjow-mustache-dev libexpected-dev
  libfmt-dev libcurl4-openssl-dev unicode-data
)
if [[ "${1:-}" == "--demo" ]]; then
  packages+=(googletest libgtest-dev postgresql)
fi
# Building the Debian packages and the bundles, amd64 and cross-built arm64 (scripts/package.sh),
# and running the arm64 ones under emulation (scripts/package_test.sh).
package_tools=(dpkg-dev binutils debootstrap crossbuild-essential-arm64 qemu-user-static)
if [[ "${1:-}" == "--package" ]]; then
  packages+=("${package_tools[@]}")
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=(googletest libgtest-dev libbenchmark-dev postgresql chromium nodejs npm
             libclang-rt-14-dev clang-tidy ca-certificates procps iproute2 isal
             "${package_tools[@]}" debootstrap curl)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# nodejs from another source may provide npm itself.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
