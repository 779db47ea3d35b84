#!/usr/bin/env bash
# Installs with apt-get what building and testing need on Debian; silent when
# everything is already there. The packages for building the server are always
# included; each group adds what one kind of run needs.
#
# Usage: scripts/deps.sh [GROUP]...
#   tests    GoogleTest for the native unit and wire tests
#   windows  the mingw-w64 cross compiler and GoogleTest's sources for the Windows build
#   wine     Wine, which runs the Windows build in the tests
#   browser  Chromium (headless page check) and python3 (the check's free-port helper)
#   bench    Google Benchmark for the micro-benchmarks; wrk, lighttpd and nginx for the
#            side-by-side run; valgrind and strace for bench/profile.py
#   fuzz     clang 14 and its libFuzzer and sanitizer runtimes for the fuzz targets
#   test     tests + windows + wine (everything `make test` builds, except the browser)
set -euo pipefail

want=(g++ cmake make libasio-dev)
for group in "$@"; do
  case "$group" in
    build) ;;
    tests) want+=(libgtest-dev) ;;
    windows) want+=(g++-mingw-w64-x86-64-posix googletest) ;;
    wine) want+=(wine wine64) ;;
    browser) want+=(chromium python3) ;;
    bench) want+=(libbenchmark-dev python3 wrk lighttpd nginx valgrind strace) ;;
    fuzz) want+=(clang-14 libclang-rt-14-dev) ;;
    test) want+=(libgtest-dev g++-mingw-w64-x86-64-posix googletest wine wine64) ;;
    *) echo "deps.sh: unknown group: $group" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "deps.sh: not a Debian system; make sure these (or your system's equivalents) are installed:" >&2
  echo "  ${want[*]}" >&2
  exit 0
fi

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: these packages are missing: ${missing[*]}" >&2
    echo "deps.sh: install them as root, then run this again:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "deps.sh: installing ${missing[*]} with apt-get (this can take a few minutes)" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A fresh machine often runs its automatic updates at boot and holds apt's
# lock: apt waits for it, and so does this loop for the locks apt does not
# wait on, up to lock_wait seconds in all.
lock_wait=${DEPS_LOCK_WAIT:-600}
started=$SECONDS
said_waiting=
run_apt() {
  while :; do
    # No terminal input: started in the background from a shell, apt-get would
    # otherwise be stopped by job control the first time it touches the terminal.
    if "${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" </dev/null >"$log" 2>&1; then
      return 0
    fi
    if ! grep -q -E 'Could not get lock|Unable to acquire|Unable to lock' "$log"; then
      return 1
    fi
    if [ $((SECONDS - started)) -ge "$lock_wait" ]; then
      cat "$log" >&2
      echo "deps.sh: apt's lock was still held after ${lock_wait}s (another apt or dpkg is running); try again once it is done" >&2
      exit 1
    fi
    if [ -z "$said_waiting" ]; then
      echo "deps.sh: another apt or dpkg holds apt's lock; waiting for it (at most ${lock_wait}s)" >&2
      said_waiting=1
    fi
    sleep 5
  done
}
# apt's output is kept quiet unless a step fails; then it is shown as it was.
if ! run_apt update; then
  cat "$log" >&2
  echo "deps.sh: apt-get update failed (above)" >&2
  exit 1
fi
if ! run_apt install -y --no-install-recommends "${missing[@]}"; then
  cat "$log" >&2
  echo "deps.sh: installing ${missing[*]} failed (above)" >&2
  exit 1
fi
echo "deps.sh: done" >&2
