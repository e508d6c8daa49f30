#!/usr/bin/env bash
# The device build as a check: every source file of the device programs compiles as
# C++03 for a 32-bit Windows target, with the cross compiler's Win32 headers, our CE
# headers and our afxwin.h (the include folders docs/architecture.md names), and every
# resource script compiles with the cross resource compiler.
# Usage: tests/portable_check.sh SOURCE_DIR
set -uo pipefail
src="${1:?usage: portable_check.sh SOURCE_DIR}"
cxx=i686-w64-mingw32-g++
rc=i686-w64-mingw32-windres
for tool in "$cxx" "$rc"; do
  command -v "$tool" >/dev/null || { echo "portable: $tool not found (scripts/setup.sh installs it)"; exit 1; }
done
includes=(-I "$src/platform/device/include" -I "$src/platform/ce/include" -I "$src/platform/afx/include" -I "$src")
failed=0
count=0
while IFS= read -r f; do
  count=$((count + 1))
  if ! "$cxx" -std=c++03 -fsyntax-only -DUNICODE -D_UNICODE -Wall "${includes[@]}" "$f"; then
    echo "portable: ${f#$src/} does not compile for the device"
    failed=$((failed + 1))
  fi
done < <(find "$src/launcher" "$src/station" "$src/examples" -name '*.cpp' | sort)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
while IFS= read -r f; do
  count=$((count + 1))
  if ! "$rc" -DUNICODE -D_UNICODE "${includes[@]}" -I "$(dirname "$f")" -O res -o "$out/check.res" "$f"; then
    echo "portable: ${f#$src/} does not compile with the resource compiler"
    failed=$((failed + 1))
  fi
done < <(find "$src/launcher" "$src/station" "$src/examples" -name '*.rc' | sort)
echo "portable: $((count - failed)) of $count files compile for the device"
[ "$failed" -eq 0 ]
