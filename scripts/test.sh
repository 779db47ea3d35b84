#!/usr/bin/env bash
# Every leg of `make test`, each run whatever became of the ones before it:
# the release build with server.exe under Wine, the Windows build's unit tests
# under Wine, the address and undefined-behaviour sanitizers, then the thread
# sanitizer. Ends with one line per leg and exits non-zero when any leg failed
# or could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

scripts/deps.sh tests windows wine browser || exit 1

summary=()
failed=0
leg() {  # name, outcome
  summary+=("$(printf '  %-22s %s' "$1" "$2")")
  [ "$2" = passed ] || failed=1
}
build() {  # preset
  echo "== building $1"
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}
run_tests() {  # leg name, ctest arguments...
  local name=$1
  shift
  echo "== testing $name"
  if ctest "$@"; then leg "$name" passed; else leg "$name" failed; fi
}

# The Windows build comes first: the release tests run its server.exe under Wine.
windows_built=1
build windows || windows_built=0
if ! build release; then
  leg release "not run: its build failed"
  [ "$windows_built" = 1 ] || leg "release (Wine)" "not run: the Windows build failed"
elif [ "$windows_built" = 1 ]; then
  run_tests "release (with Wine)" --preset release -j 2
else
  run_tests "release (native)" --preset release -j 2 -LE wine
  leg "release (Wine)" "not run: the Windows build failed"
fi
if [ "$windows_built" = 1 ]; then
  run_tests "windows (unit, Wine)" --preset windows -j 2
else
  leg windows "not run: its build failed"
fi

if build asan; then
  run_tests asan --preset asan -j 2
else
  leg asan "not run: its build failed"
fi

if build tsan; then
  run_tests tsan --preset tsan
else
  leg tsan "not run: its build failed"
fi

echo
echo "make test:"
printf '%s\n' "${summary[@]}"
exit "$failed"
