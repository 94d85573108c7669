#!/bin/sh
# The speed of `CorvaneInput --analyze`: writes a recording of MINUTES minutes (default 80,
# about 100 MB) of a trackpad streaming 250 reports a second with a ready record every 100 ms,
# as a live dry run records it, then times the analysis of it on one core.
#   bench/analyze.sh [BUILD_DIR] [MINUTES]
set -eu
build=${1:-build}
minutes=${2:-80}
file=$(mktemp /tmp/corvane-analyze-bench.XXXXXX)
trap 'rm -f "$file"' EXIT INT TERM
awk -v minutes="$minutes" 'BEGIN {
    print "# corvane console recording 1"
    print "0 @ open /dev/cu.usbmodem-bench"
    print "100 > s"
    print "5000 < EVT capabilities combined=1 version=2.1 devices=trackpad,mouse"
    token = 123456789; base = 1700000000000; seq = 0; ready = 0
    end = minutes * 60 * 1000000
    for (t = 8000; t < end; t += 4000) {
        if (t % 250000 < 4000) printf "%.0f > input on %d\n", t, token
        if (t % 100000 < 4000) { printf "%.0f < EVT input.ready 1 %d %.0f %d\n", t + 1000, token, base + t, seq }
        printf "%.0f < EVT input 1 %d %d %.0f 2 49 %04x0040dab6033028204021\n", t + 2000, token, seq, base + t + 1000, seq % 65536
        seq++
    }
    printf "%.0f > input off %d\n", end, token
    printf "%.0f @ close\n", end
}' > "$file"
lines=$(wc -l < "$file")
bytes=$(wc -c < "$file")
start=$(date +%s.%N)
taskset -c 0 "$build/CorvaneInput" --analyze "$file" > /dev/null 2>&1 || true
end=$(date +%s.%N)
awk -v l="$lines" -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {
    printf "%d lines, %.1f MB, analysed in %.2f s: %.0f lines/s\n", l, b / 1e6, e - s, l / (e - s) }'
"$build/CorvaneInput" --analyze "$file" 2>&1 | tail -3
