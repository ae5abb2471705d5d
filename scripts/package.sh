#!/usr/bin/env bash
# Builds what an operator installs, into dist/ (or $2), from the build directory build/ (or $1):
#   vx-installer_<version>_<arch>.deb         installer and vx-handoff in /usr/bin, stripped,
#                                             Depends read off the binaries by dpkg-shlibdeps
#   vx-installer-dbgsym_<version>_<arch>.ddeb their debug information
#   vx-installer-<version>-linux-<arch>.tar.gz a folder that runs where it is unpacked: the two
#                                             programs and private copies of every library they
#                                             load except the C library's own
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build_dir="${1:-build}"
out_dir="${2:-dist}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

scripts/deps.sh --package

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)" --target installer vx-handoff man_pages
build_dir="$(cd "$build_dir" && pwd)"

echo "== Debian package"
(cd "$build_dir" && cpack -G DEB -B "$out_dir/cpack" >/dev/null)
find "$out_dir/cpack" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) -exec mv -f {} "$out_dir"/ \;
rm -rf "$out_dir/cpack"

echo "== self-contained bundle"
version="$(sed -n 's/.*kVersion = "v\([0-9.]*\)".*/\1/p' src/version.hpp)"
arch="$(dpkg --print-architecture)"
name="vx-installer-$version-linux-$arch"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
bundle="$stage/$name"
mkdir -p "$bundle/lib"
cp "$build_dir/installer" "$build_dir/vx-handoff" "$bundle/"
# Every library the programs load, but the C library's own: it comes with the dynamic loader,
# which is always the system's.
ldd "$bundle/installer" "$bundle/vx-handoff" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' |
  sort -u | while read -r library; do
  case "$(basename "$library")" in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libresolv.so.* | \
      libutil.so.* | ld-linux*) continue ;;
  esac
  cp -L "$library" "$bundle/lib/"
done
for program in installer vx-handoff; do
  strip --strip-unneeded "$bundle/$program"
  # DT_RPATH, not DT_RUNPATH: it also finds the libraries' own dependencies in lib/.
  patchelf --force-rpath --set-rpath '$ORIGIN/lib' "$bundle/$program"
done
glibc="$(find "$bundle" -type f -exec objdump -T {} + 2>/dev/null | grep -o 'GLIBC_[0-9.]*' |
  sort -V | tail -n 1)"
cp packaging/copyright "$bundle/COPYRIGHT"
cat >"$bundle/README" <<TEXT
vx-installer $version, self-contained ($arch)

Runs from this folder on a Linux system ($arch) with the GNU C library ${glibc#GLIBC_} or newer,
such as Debian 12. Check with: ldd --version
Nothing needs to be installed; the libraries in lib/ are found through the programs' run path.
HTTPS to the release service uses the system's CA certificates (/etc/ssl/certs).

  ./vx-handoff seed -dir /opt/iot -server-url https://release.example -access-key AK -secret-stdin
  ./installer -target-dir /opt/iot

Man pages: installer(1), vx-handoff(1) in the Debian package.
TEXT
tar -C "$stage" -czf "$out_dir/$name.tar.gz" --owner=0 --group=0 "$name"

echo "== built"
for file in "$out_dir"/*.deb "$out_dir"/*.ddeb "$out_dir/$name.tar.gz"; do
  printf '%8s  %s\n' "$(du -h "$file" | cut -f1)" "${file#"$root"/}"
done
echo "Depends: $(dpkg-deb -f "$out_dir"/vx-installer_"$version"_"$arch".deb Depends)"
echo "bundle needs: $glibc; lib/: $(ls "$bundle/lib" | tr '\n' ' ')"
