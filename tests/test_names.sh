#!/bin/sh
# The suite's test names are what CI dashboards and `ctest -R` key on: a parameter
# that gtest can only print as bytes puts a memory dump, different on every build,
# into the name. Each parameterised case needs a PrintTo that names it.
#   tests/test_names.sh TEST_BINARY...
status=0
for bin in "$@"; do
  bad=$("$bin" --gtest_list_tests | grep -F "byte object")
  if [ -n "$bad" ]; then
    echo "$(basename "$bin"): test names hold a parameter's bytes (give its type a PrintTo):" >&2
    echo "$bad" | sed 's/^/  /' >&2
    status=1
  fi
done
exit $status
