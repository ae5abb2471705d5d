#!/usr/bin/env bash
# Checks the include graph of src/ unit by unit (a unit is a .hpp with its .cpp; the handoff unit
# also has its field table and JSON view): no two units depend on each other, directly or around
# a loop, and no unit of the lower layer (src/lib) includes an installer unit (which the build
# refuses as well).
set -euo pipefail
cd "$(dirname "$0")/../src"

unitOf() {
  local name
  name="$(basename "${1%.*}")"
  case "$name" in
    handoff_fields | handoff_json) name=handoff ;;
  esac
  echo "$name"
}

edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT
status=0
shopt -s nullglob
for file in *.hpp *.cpp lib/*.hpp lib/*.cpp; do
  while read -r included; do
    [[ -z "$included" ]] && continue
    if [[ "$file" == lib/* && ! -e "lib/$included" ]]; then
      echo "upward include: $file includes $included" >&2
      status=1
    fi
    unit="$(unitOf "$file")"
    target="$(unitOf "$included")"
    [[ "$unit" != "$target" ]] && echo "$unit $target" >>"$edges"
  done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$file")
done

if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
  echo "include cycle:" >&2
  cat "$edges.err" >&2
  status=1
fi
rm -f "$edges.err"
if ((status == 0)); then echo "include graph: layered, no cycles"; fi
exit "$status"
