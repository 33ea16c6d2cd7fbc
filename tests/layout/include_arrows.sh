#!/usr/bin/env bash
# Keeps the include arrows one way: platform <- coprocessor/ <- biometrics/ <- tools/ <- sim/ <- device/,
# with tests, test support, benchmarks and fuzz harnesses above all of them.
#   include_arrows.sh <source root>
# Prints every include against the arrows and exits 1 if there is one.
set -euo pipefail
root="${1:?usage: include_arrows.sh <source root>}"
cd "$root"

status=0

# Files that stand above everything and may include anything.
above_all() {
  case "$1" in
    *_test.cpp | *_test.h | *_test_support.h | *_benchmark.cpp | *_fuzzer.cpp) return 0 ;;
  esac
  return 1
}

# check <pattern of forbidden include paths> <directories...>
check() {
  local forbidden="$1"
  shift
  local dir file
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' file; do
      above_all "$file" && continue
      if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($forbidden)/" "$file" \
           | sed "s|^|$file:|"; then
        status=1
      fi
    done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \) -print0)
  done
}

# The host platform stands on nothing of the project.
check 'sim|device|biometrics|coprocessor|tools|tests' platform
# The product never sees the simulation that runs it.
check 'sim|device|tests' biometrics coprocessor tools
# The simulated peers are put together by the simulated phone, never the other way.
check 'device|tests' sim

exit "$status"
