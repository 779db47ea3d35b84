#!/usr/bin/env bash
# Installs with apt-get what building and testing need on Debian; silent when
# everything is already there. The packages for building the server are always
# included; each group adds what one kind of run needs.
#
# Usage: scripts/deps.sh [GROUP]...
#   tests    GoogleTest for the native unit and wire tests
#   windows  the mingw-w64 cross compiler and GoogleTest's sources for the Windows build
#   wine     Wine, which runs the Windows build in the tests
#   browser  Chromium (headless page check, page-load benchmark) and python3 (the check's
#            free-port helper)
#   bench    Google Benchmark for the micro-benchmarks; wrk, lighttpd and nginx for the
#            side-by-side run; valgrind and strace for bench/profile.py
#   fuzz     clang 14 and its libFuzzer and sanitizer runtimes for the fuzz targets
#   test     tests + windows + wine (everything `make test` builds, except the browser)
set -euo pipefail

# netbase: /etc/services, through which `-port http` finds its number.
want=(g++ cmake make libasio-dev netbase)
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
ticker=
trap '[ -z "$ticker" ] || kill "$ticker" 2>/dev/null; rm -f "$log"' EXIT
# A fresh machine often runs its automatic updates at boot and holds apt's
# locks: this waits for them, up to lock_wait seconds in all, and says every
# 15 s which lock it waits for and which process holds it.
lock_wait=${DEPS_LOCK_WAIT:-600}
started=$SECONDS
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)
# The first of apt's locks that a process holds, as "FILE (held by process PID NAME)";
# nothing when none is held. apt and dpkg lock with fcntl, which /proc/locks lists.
lock_holder() {
  local file inode pid name
  [ -r /proc/locks ] || return 0
  for file in "${apt_locks[@]}"; do
    inode=$(stat -c %i "$file" 2>/dev/null) || continue
    pid=$(awk -v inode="$inode" '$2 != "->" { n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' /proc/locks)
    [ -n "$pid" ] || continue
    name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
    echo "$file (held by process $pid $name)"
    return 0
  done
}
wait_for_locks() {
  local holder said=-15
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    local waited=$((SECONDS - started))
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "deps.sh: apt's lock $holder was still held after ${lock_wait}s; try again once it is done" >&2
      exit 1
    fi
    if [ $((waited - said)) -ge 15 ]; then
      echo "deps.sh: waiting for apt's lock $holder, ${waited}s so far (at most ${lock_wait}s)" >&2
      said=$waited
    fi
    sleep 1
  done
}
# While apt works, a line every 15 s with what it is at (its output is kept
# in the log, and shown whole only when a step fails).
tick() {  # step
  local begun=$SECONDS last
  while sleep 15; do
    last=$(tr '\r' '\n' <"$log" | grep -v '^[[:space:]]*$' | tail -n 1 | cut -c 1-100) || last=
    echo "deps.sh: apt-get $1: $((SECONDS - begun))s so far${last:+; last: $last}" >&2
  done
}
run_apt() {
  while :; do
    wait_for_locks
    tick "$1" &
    ticker=$!
    # No terminal input: started in the background from a shell, apt-get would
    # otherwise be stopped by job control the first time it touches the terminal.
    # apt waits itself for a lock taken between the check above and its start.
    local ok=0
    "${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" </dev/null >"$log" 2>&1 || ok=$?
    kill "$ticker" 2>/dev/null
    wait "$ticker" 2>/dev/null
    ticker=
    [ "$ok" -eq 0 ] && return 0
    if ! grep -q -E 'Could not get lock|Unable to acquire|Unable to lock' "$log"; then
      return 1
    fi
    if [ $((SECONDS - started)) -ge "$lock_wait" ]; then
      cat "$log" >&2
      echo "deps.sh: apt's lock was still held after ${lock_wait}s (another apt or dpkg is running); try again once it is done" >&2
      exit 1
    fi
    sleep 1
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
