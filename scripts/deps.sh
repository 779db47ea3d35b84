#!/usr/bin/env bash
# Installs what building and testing need on Debian. Idempotent and quiet when
# everything is already present. Usage: scripts/deps.sh [build|test|bench|browser]...
set -euo pipefail

want=(libasio-dev g++-mingw-w64-x86-64-posix cmake make g++ libgtest-dev googletest)
for extra in "$@"; do
  case "$extra" in
    build) ;;
    test) want+=(wine wine64) ;;
    bench) want+=(libbenchmark-dev) ;;
    browser) want+=(chromium) ;;
    *) echo "deps.sh: unknown group: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
