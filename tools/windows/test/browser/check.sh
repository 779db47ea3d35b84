#!/usr/bin/env bash
# Loads the app page and the test page of a running server in headless
# Chromium and fails unless the page scripts report success.
# Usage: check.sh SERVER_EXECUTABLE PROJECT_SOURCE_DIR
set -euo pipefail
exe=$1
source_dir=$2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of the project with the executable in its place, two levels down.
mkdir -p "$work/project/tools/windows" "$work/stub" "$work/profile"
cp -R "$source_dir/public" "$source_dir/tests" "$work/project/"
cp "$exe" "$work/project/tools/windows/server"
# The server opens a browser at start; this stub stands in for it.
printf '#!/bin/sh\nexit 0\n' > "$work/stub/xdg-open"
chmod +x "$work/stub/xdg-open"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start_server() {  # port, extra options
  local port=$1
  shift
  PATH="$work/stub:$PATH" "$work/project/tools/windows/server" -port "$port" "$@" \
    > "$work/server-$port.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server on port $port did not start" >&2
  cat "$work/server-$port.log" >&2
  return 1
}

# Chromium will not start as root with its sandbox; an ordinary user keeps it.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)

dump() {  # url
  timeout 60 chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-quic \
    --user-data-dir="$work/profile" --virtual-time-budget=10000 --dump-dom "$1" 2>/dev/null
}

app_port=$(free_port)
start_server "$app_port"
test_port=$(free_port)
start_server "$test_port" -test

status=0
app=$(dump "http://localhost:$app_port/")
if grep -q 'class="ready"' <<<"$app" && grep -q 'data-styled="yes"' <<<"$app"; then
  echo "app page: script and style applied"
else
  echo "app page: FAILED"
  echo "$app"
  status=1
fi

page=$(dump "http://localhost:$test_port/")
if grep -q 'data-result="pass"' <<<"$page"; then
  echo "test page: every check passed"
else
  echo "test page: FAILED"
  echo "$page"
  status=1
fi
exit $status
