#!/usr/bin/env bash
# The installed CMake package from a project outside the tree: devemu_add_test registers
# runs that pass and fail by the stated rule (exit code, result lines), with their outputs
# in a folder named for the test.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/prefix" >/dev/null
mkdir "$root/project"
cat >"$root/project/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(unit_tests NONE)
enable_testing()
find_package(devemu CONFIG REQUIRED)
devemu_add_test(healthy IMAGE ${DEVEMU_IMAGES_DIR}/default OPERATOR observe
                EXPECT_LOG "Calibration:OK" "SD:OK" "Battery:OK" LABELS unit)
devemu_add_test(green_missing IMAGE ${DEVEMU_IMAGES_DIR}/default OPERATOR observe
                FAULTS "display channel green" EXPECT_LOG "Display:FAIL" "Key:OK" LABELS unit)
# Wrong on purpose: the unit is healthy, so this expectation must fail the test.
devemu_add_test(expects_too_much IMAGE ${DEVEMU_IMAGES_DIR}/default OPERATOR observe
                EXPECT_LOG "Display:FAIL" LABELS wrong)
# A bad fault is bad input: devemu exits 2 and the test says so.
devemu_add_test(bad_fault IMAGE ${DEVEMU_IMAGES_DIR}/default FAULTS "display flicker" EXPECT_EXIT 2 LABELS unit)
CM
cmake -S "$root/project" -B "$root/project/build" -DCMAKE_PREFIX_PATH="$root/prefix" >/dev/null
cd "$root/project/build"
ctest -L unit -j2 --output-on-failure
test -s devemu-tests/healthy/junit.xml && test -s devemu-tests/healthy/report.json
ls devemu-tests/green_missing/screenshots | grep -q '\.png$'
if ctest -L wrong --output-on-failure >"$root/wrong.log" 2>&1; then
  echo "sdk test: a run that lacks an expected result line passed"; exit 1
fi
grep -q 'the result log lacks the line "Display:FAIL"' "$root/wrong.log" || {
  cat "$root/wrong.log"
  echo "sdk test: the failing run does not say which line it lacked"; exit 1; }

# A program of your own: examples/hello built against the installed SDK alone, copied
# into a copy of the default image as its application, booted, answered and checked.
src=$(cd "$(dirname "$0")/.." && pwd)
cp -r "$src/examples/hello" "$root/hello"
cmake -S "$root/hello" -B "$root/hello/build" -DCMAKE_PREFIX_PATH="$root/prefix" >/dev/null
cmake --build "$root/hello/build" >/dev/null
test -f "$root/hello/build/Hello.exe"
cp -r "$root/prefix/share/devemu/images/default" "$root/image"
mkdir -p "$root/image/fs/AppDisk/KVAP01"
cp "$root/hello/build/Hello.exe" "$root/image/fs/AppDisk/KVAP01/Shell.exe"
"$root/prefix/bin/devemu" boot --headless --image "$root/image" --script "$root/hello/hello.script" \
    --trace "$root/hello.jsonl" >"$root/hello.log" 2>&1 || {
  cat "$root/hello.log"; echo "sdk test: Hello did not run as its script expects"; exit 1; }
grep -q '"call":"MessageBoxW","text":"Hello from your own program!"' "$root/hello.jsonl" || {
  cat "$root/hello.log"; echo "sdk test: the trace has no message box of Hello's"; exit 1; }
echo "sdk test: the installed package registers, runs and judges devemu tests, and builds a program that runs"
