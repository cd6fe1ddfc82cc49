#!/bin/bash
# Peak resident memory of dcd_tracker in its steady loop against the least
# C program doing the same sleep-and-ioctl loop, side by side on one port.
#
#   bench/rss/compare.sh BUILD_DIR [PORT] [SECONDS]
set -euo pipefail

build=${1:?usage: compare.sh BUILD_DIR [PORT] [SECONDS]}
port=${2:-/dev/ttyS0}
seconds=${3:-5}
tracker=$build/dcd_tracker
minimal=$build/bench/minimal_loop

"$minimal" "$port" 2>/dev/null &
probe=$!
sleep 1.5
if ! kill -0 "$probe" 2>/dev/null; then
    echo "compare.sh: $port has no modem lines to read; give a serial port" >&2
    exit 77
fi
kill "$probe"; wait "$probe" 2>/dev/null || true

"$tracker" "$port" >/dev/null &
a=$!
"$minimal" "$port" &
b=$!
trap 'kill $a $b 2>/dev/null || true' EXIT
sleep "$seconds"

hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
ours=$(hwm $a)
floor=$(hwm $b)
echo "dcd_tracker peak RSS: $ours kB"
echo "minimal C loop peak RSS: $floor kB"
awk -v a="$ours" -v b="$floor" 'BEGIN { printf "ratio: %.2fx (target <= 1.50x)\n", a / b }'
