#!/usr/bin/env bash
# Builds what an operator installs, for amd64 and arm64, into dist/ (or OUT_DIR):
#   vx-installer-<version>-linux-<arch>.tar.gz  a folder that runs where it is unpacked, on any
#                                               Linux of that architecture: the two programs
#                                               with the dynamic loader, the C library and every
#                                               other library they load (packaging/README.md)
#   vx-installer_<version>_<arch>.deb           the same folder in /usr/lib/vx-installer, with
#                                               /usr/bin/installer and /usr/bin/vx-handoff and
#                                               the man pages; depends only on ca-certificates,
#                                               so one package serves Debian 11, 12 and 13
#   vx-installer-dbgsym_<version>_<arch>.ddeb   the programs' debug information
#   SHA256SUMS                                  of all of them
# amd64 is built natively in BUILD_DIR (default build); arm64 is cross-built in BUILD_DIR-arm64
# against an unpacked arm64 Debian root (scripts/debian_root.sh --arm64-sysroot). Needs root
# for that root.
#   scripts/package.sh [--arch amd64|arm64|all] [BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
arches=(amd64 arm64)
if [[ "${1:-}" == "--arch" ]]; then
  [[ "$2" == all ]] || arches=("$2")
  shift 2
fi
build_dir="${1:-build}"
out_dir="${2:-dist}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
native="$(dpkg --print-architecture)"
version="$(sed -n 's/.*kVersion = "v\([0-9.]*\)".*/\1/p' src/version.hpp)"

scripts/deps.sh --package
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

# Builds the two programs and the man pages for an architecture; prints the build directory.
build_programs() {
  local arch="$1" dir="$build_dir"
  if [[ "$arch" == "$native" ]]; then
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
  else
    dir="$build_dir-$arch"
    local sysroot
    sysroot="$(scripts/debian_root.sh --arm64-sysroot)"
    # pkg-config reads the root's .pc files, with the root's paths.
    export PKG_CONFIG_SYSROOT_DIR="$sysroot"
    export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/usr/share/pkgconfig"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DVX_ARM64_SYSROOT="$sysroot" >/dev/null
  fi
  cmake --build "$dir" -j"$(nproc)" --target installer vx-handoff man_pages >&2
  (cd "$dir" && pwd)
}

# The folder that runs anywhere: launchers, programs in libexec/, the loader and libraries in lib/.
make_tree() {
  local arch="$1" programs="$2" tree="$3" triplet loader tools search=()
  case "$arch" in
    amd64) triplet=x86_64-linux-gnu loader=ld-linux-x86-64.so.2 tools="" ;;
    arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 tools=aarch64-linux-gnu- ;;
    *) echo "unknown architecture $arch" >&2; exit 1 ;;
  esac
  if [[ "$arch" == "$native" ]]; then
    search=(/usr/lib/"$triplet" /lib/"$triplet")
  else
    local sysroot
    sysroot="$(scripts/debian_root.sh --arm64-sysroot)"
    search=("$sysroot/usr/lib/$triplet" "$sysroot/lib/$triplet" "/usr/$triplet/lib")
  fi
  mkdir -p "$tree/libexec" "$tree/lib"
  for program in installer vx-handoff; do
    cp "$programs/$program" "$tree/libexec/"
    "${tools}objcopy" --only-keep-debug --compress-debug-sections "$tree/libexec/$program" \
      "$stage/$arch-$program.debug"
    "${tools}strip" --strip-unneeded "$tree/libexec/$program"
    "${tools}objcopy" --add-gnu-debuglink="$stage/$arch-$program.debug" "$tree/libexec/$program"
  done
  # Every library the programs need, and what those need in turn, found by name as the loader
  # would; the loader itself too.
  local queue=("$tree/libexec/installer" "$tree/libexec/vx-handoff") seen=" " name file dir
  while ((${#queue[@]} > 0)); do
    file="${queue[0]}"
    queue=("${queue[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') "$loader"; do
      [[ "$seen" == *" $name "* ]] && continue
      seen+="$name "
      for dir in "${search[@]}"; do
        if [[ -e "$dir/$name" ]]; then
          cp -L "$dir/$name" "$tree/lib/$name"
          queue+=("$tree/lib/$name")
          continue 2
        fi
      done
      echo "FAIL: $name (needed by $(basename "$file")) not found in ${search[*]}" >&2
      exit 1
    done
  done
  for program in installer vx-handoff; do
    sed -e "s/@PROGRAM@/$program/g" -e "s/@LOADER@/$loader/g" packaging/launcher.sh.in \
      >"$tree/$program"
    chmod 0755 "$tree/$program"
  done
}

# The oldest kernel the carried C library was built for (its ABI note).
kernel_floor() {
  readelf -n "$1/lib/libc.so.6" | sed -n 's/.*OS: Linux, ABI: *\([0-9.]*\).*/\1/p' | head -n 1
}

write_control() {
  local arch="$1" tree="$2" package="$3" depends="$4" description="$5"
  mkdir -p "$tree/DEBIAN"
  cat >"$tree/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: vx-installer maintainers <installer@velmora.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $depends
Section: admin
Priority: optional
Description: $description
CONTROL
}

for arch in "${arches[@]}"; do
  echo "== $arch: build"
  programs="$(build_programs "$arch")"
  name="vx-installer-$version-linux-$arch"
  tree="$stage/$name"
  make_tree "$arch" "$programs" "$tree"
  floor="$(kernel_floor "$tree")"
  glibc="$(strings "$tree/lib/libc.so.6" | sed -n 's/^GNU C Library.*release version \([0-9]*\.[0-9]*\).*/\1/p' | head -n 1)"

  echo "== $arch: bundle"
  cp packaging/copyright "$tree/COPYRIGHT"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@KERNEL@/$floor/g" \
    -e "s/@GLIBC@/$glibc/g" packaging/bundle-README.in >"$tree/README"
  tar -C "$stage" -czf "$out_dir/$name.tar.gz" --owner=0 --group=0 "$name"

  echo "== $arch: Debian package"
  deb="$stage/deb-$arch"
  mkdir -p "$deb/usr/lib" "$deb/usr/bin" "$deb/usr/share/man/man1" "$deb/usr/share/doc/vx-installer"
  cp -a "$tree" "$deb/usr/lib/vx-installer"
  rm "$deb/usr/lib/vx-installer/README" "$deb/usr/lib/vx-installer/COPYRIGHT"
  for program in installer vx-handoff; do
    ln -s "../lib/vx-installer/$program" "$deb/usr/bin/$program"
    cp "$programs/man/$program.1.gz" "$deb/usr/share/man/man1/"
  done
  cp packaging/copyright "$deb/usr/share/doc/vx-installer/copyright"
  write_control "$arch" "$deb" vx-installer ca-certificates \
    "web-based installer for the vx IoT server platform
 A setup wizard in the browser that installs the vx IoT server platform into a
 directory: it fetches a signed install manifest, downloads and verifies every
 file, unpacks the front ends, migrates the PostgreSQL database, creates the
 first administrator and starts the installed system. vx-handoff prepares and
 inspects its handoff files. It carries its own C library and libraries, so one
 package serves every Debian and Ubuntu release of its architecture."
  dpkg-deb --root-owner-group -Zxz --build "$deb" "$out_dir/vx-installer_${version}_$arch.deb" >/dev/null

  dbg="$stage/dbg-$arch"
  for program in installer vx-handoff; do
    id="$(readelf -n "$tree/libexec/$program" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')"
    mkdir -p "$dbg/usr/lib/debug/.build-id/${id:0:2}"
    cp "$stage/$arch-$program.debug" "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done
  write_control "$arch" "$dbg" vx-installer-dbgsym "vx-installer (= $version)" \
    "debug symbols for vx-installer"
  dpkg-deb --root-owner-group -Zxz --build "$dbg" \
    "$out_dir/vx-installer-dbgsym_${version}_$arch.ddeb" >/dev/null
  echo "$arch: kernel $floor or newer; carries GNU C Library $glibc (no floor on the system's)" \
    >"$out_dir/.floor-$arch"
done

(cd "$out_dir" && sha256sum -- *.tar.gz *.deb *.ddeb >SHA256SUMS)
echo "== built"
for file in "$out_dir"/*.tar.gz "$out_dir"/*.deb "$out_dir"/*.ddeb "$out_dir/SHA256SUMS"; do
  printf '%8s  %s\n' "$(du -h "$file" | cut -f1)" "${file#"$root"/}"
done
cat "$out_dir"/.floor-*
echo "Depends: $(dpkg-deb -f "$out_dir"/vx-installer_"$version"_"${arches[0]}".deb Depends)"
