#!/usr/bin/env bash
# Checks the include graph of src/ unit by unit (a unit is a .hpp with its .cpp; the handoff unit
# also has its field table and JSON view, the configuration its field tables): no two units depend on each other, directly or around
# a loop; no unit of the lower layer (src/lib) includes an installer unit (which the build
# refuses as well); and the lower layer's folders include only downwards:
#
#   base     text, paths, URLs, errors, digests, synchronisation: nothing below it
#   fs       files and descriptors                        -> base
#   store    the typed record stream of the handoff file  -> base
#   db       PostgreSQL and the migration runner          -> base, fs
#   archive  gzip, tar, zip and placing what they hold    -> base, fs
#   net      HTTP client, server, framing, downloads      -> base, fs
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [base]="base"
  [fs]="base fs"
  [store]="base store"
  [db]="base fs db"
  [archive]="base fs archive"
  [net]="base fs net"
)

unitOf() {
  local name
  name="$(basename "${1%.*}")"
  case "$name" in
    handoff_fields | handoff_json) name=handoff ;;
    config_fields) name=config ;;
  esac
  echo "$name"
}

edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT
status=0
shopt -s nullglob
for file in *.hpp *.cpp lib/*/*.hpp lib/*/*.cpp; do
  folder=""
  if [[ "$file" == lib/* ]]; then
    folder="${file#lib/}"
    folder="${folder%%/*}"
    if [[ -z "${allowed[$folder]:-}" ]]; then
      echo "unknown folder of the lower layer: $file (add it to this script's table)" >&2
      status=1
    fi
  fi
  while read -r included; do
    [[ -z "$included" ]] && continue
    if [[ -n "$folder" ]]; then
      if [[ ! -e "lib/$included" ]]; then
        echo "upward include: $file includes $included" >&2
        status=1
      elif [[ " ${allowed[$folder]:-} " != *" ${included%%/*} "* ]]; then
        echo "include against the folder directions: $file ($folder) includes $included" >&2
        status=1
      fi
    fi
    unit="$(unitOf "$file")"
    target="$(unitOf "$included")"
    [[ "$unit" != "$target" ]] && echo "$unit $target" >>"$edges"
  done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$file")
done
if compgen -G "lib/*.[ch]pp" >/dev/null; then
  echo "files directly in src/lib: put them in one of its folders" >&2
  status=1
fi

if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
  echo "include cycle:" >&2
  cat "$edges.err" >&2
  status=1
fi
rm -f "$edges.err"
if ((status == 0)); then echo "include graph: layered, folders include downwards, no cycles"; fi
exit "$status"
