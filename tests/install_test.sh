#!/usr/bin/env bash
# Installs devemu into a fresh prefix and runs the headless demo from an unrelated folder:
# the installed binary must find its images and scenarios beside itself, not in the source tree.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/prefix" >/dev/null
test -x "$root/prefix/bin/devemu"
test -f "$root/prefix/share/devemu/images/default/device.toml"
test -f "$root/prefix/share/devemu/scenarios/factory-all-yes.script"
mkdir "$root/elsewhere" "$root/tmp"
cd "$root/elsewhere"
out=$(env -u DEVEMU_HOME TMPDIR="$root/tmp" "$root/prefix/bin/devemu" demo --headless 2>&1) || {
  echo "$out"; echo "install test: the installed devemu failed"; exit 1; }
echo "$out"
home="$root/prefix/share/devemu"
grep -qF "running $home/scenarios/factory-all-yes.script headless on $home/images/default" <<<"$out" || {
  echo "install test: the installed devemu did not use the images installed beside it"; exit 1; }
grep -q "^devemu: ended: " <<<"$out" && grep -q "^Battery:OK" <<<"$out"
