#!/bin/sh
# Measures this program beside the peers installed here (lighttpd, nginx) with
# run.py, in one run, and prints the table with the ratios.
#
#   bench/side_by_side.sh SERVER_EXECUTABLE [run.py options, e.g. --runs 5 --markdown out.md]
#
# The program serves the folder two levels above its own, so a copy is put at
# tools/windows/ inside the fixture tree; a stand-in xdg-open first on PATH
# keeps it from opening a browser at each start.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 SERVER_EXECUTABLE [run.py options]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
shift
root=${BENCH_ROOT:-${TMPDIR:-/tmp}/bench-fixture}
mkdir -p "$root/tools/windows"
cp "$exe" "$root/tools/windows/server"

stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT INT TERM
printf '#!/bin/sh\nexit 0\n' >"$stub/xdg-open"
chmod +x "$stub/xdg-open"

peers=""
for peer in lighttpd nginx; do
  if [ -x "/usr/sbin/$peer" ]; then peers="$peers${peers:+,}$peer"; fi
done
[ -n "$peers" ] || echo "side_by_side.sh: no peer installed (scripts/deps.sh bench installs them)" >&2

PATH="$stub:$PATH" python3 "$here/run.py" --root "$root" \
  --server "dev={root}/tools/windows/server -port {port}" ${peers:+--peers "$peers"} "$@"
