#!/usr/bin/env bash
# The whole path, from a report line written on the bridge's console to the frame the driver
# receives, measured around the real helper by corvane-whole-path (which plays both ends).
#
#   bench/whole_path.sh [BUILD_DIR] [RESULTS_FILE]
#
# BUILD_DIR (default build-bench) must hold CorvaneInput and bench/corvane-whole-path.
# Every figure goes to RESULTS_FILE (default BUILD_DIR/whole-path.txt) as key=value lines; a
# summary against the targets is printed at the end.
#
# Environment:
#   WHOLE_PATH_REPORTS   closed-loop reports per route for the latency figures (10000)
#   WHOLE_PATH_LOAD_S    seconds of forwarding 250 reports/s (30)
#   WHOLE_PATH_IDLE_S    seconds of the idle service (30)
#   WHOLE_PATH_QUIET_S   how long to wait for the machine to calm down before each part (120)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
results=${2:-$build/whole-path.txt}
helper=$build/CorvaneInput
rig=$build/bench/corvane-whole-path
socat=$(command -v socat || true)
reports=${WHOLE_PATH_REPORTS:-10000}
load_s=${WHOLE_PATH_LOAD_S:-30}
idle_s=${WHOLE_PATH_IDLE_S:-30}
quiet_s=${WHOLE_PATH_QUIET_S:-120}

for file in "$helper" "$rig"; do
    [[ -x $file ]] || { echo "missing $file; build it first (bench/run.sh does)" >&2; exit 1; }
done
[[ -n $socat ]] || { echo "socat is needed for the relay floor" >&2; exit 1; }

# Share of both cores busy over one second, from /proc/stat (all processes, ours included).
busy_pct() {
    local a b
    read -r -a a < /proc/stat
    sleep 1
    read -r -a b < /proc/stat
    local total=0 i
    for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
    local idle=$(((b[4] + b[5]) - (a[4] + a[5])))
    echo $((total > 0 ? 100 * (total - idle) / total : 0))
}

# The machine is shared: wait (up to quiet_s) until others leave at least most of it free, and
# record how busy it was when the part started.
settle() {
    local part=$1 waited=0 busy
    busy=$(busy_pct)
    while ((busy > 25 && waited < quiet_s)); do
        ((waited == 0)) && echo "  waiting for a quieter machine (${busy}% busy)..." >&2
        sleep 4
        waited=$((waited + 5))
        busy=$(busy_pct)
    done
    echo "$part.background_busy_pct=$busy" >> "$results"
}

# run LABEL SCENARIO [OPTIONS...]
run() {
    local label=$1 scenario=$2
    shift 2
    settle "$label"
    echo "  $label..." >&2
    "$rig" "$scenario" --helper "$helper" "$@" >> "$results"
}

: > "$results"
echo "whole path: results in $results" >&2
run latency latency --socat "$socat" --reports "$reports"
run rate rate
run rate.pinned rate --pin 0
run load load --rate 250 --seconds "$load_s"
run idle idle --seconds "$idle_s"

value() { grep -m1 "^$1=" "$results" | cut -d= -f2; }
# check LABEL VALUE OP LIMIT: prints "met" or "MISSED" by awk's arithmetic.
check() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = op == "<=" ? v <= l : op == "<" ? v < l : v >= l; print ok ? "met" : "MISSED" }'; }

p50=$(value latency.helper.p50_us) p99=$(value latency.helper.p99_us)
r50=$(value latency.relay.p50_us) r99=$(value latency.relay.p99_us)
ratio50=$(value latency.ratio.p50) ratio99=$(value latency.ratio.p99)
best=$(value rate.helper.sustained_max) relay_best=$(value rate.relay.sustained_max)
cross_calls=$(value rate.transport_cross_core_calls_per_s) one_core_calls=$(value rate.transport_one_core_calls_per_s)
pinned=$(value rate.pinned.helper.sustained_max)
load_cpu=$(value load.helper_cpu_pct) load_rss=$(value load.helper_peak_rss_kb)
idle_cpu=$(value idle.service_cpu_pct) idle_rss=$(value idle.service_peak_rss_kb)
peak_rss=$((load_rss > idle_rss ? load_rss : idle_rss))

cat <<EOF

| Whole path | Figure | Floor (plain relay) | Target | |
|---|---|---|---|---|
| latency median, $reports reports | ${p50} µs | ${r50} µs | within 1.5x relay (${ratio50}x) | $(check "$ratio50" "<=" 1.5) |
| latency 99th percentile | ${p99} µs | ${r99} µs | within 1.5x relay (${ratio99}x) | $(check "$ratio99" "<=" 1.5) |
| highest sustained rate without loss, placed by the scheduler | ${best} reports/s | relay ${relay_best} lines/s; bare driver calls across cores ${cross_calls}/s | at least 20000 | $(check "$best" ">=" 20000) |
| the same, every process on one core | ${pinned} reports/s | bare driver calls on one core ${one_core_calls}/s | at least 20000 | $(check "$pinned" ">=" 20000) |
| helper CPU at 250 reports/s for ${load_s} s | ${load_cpu} % of a core | | under 2 % | $(check "$load_cpu" "<" 2) |
| helper peak memory (VmHWM) | $((load_rss / 1024)).$(((load_rss % 1024) * 10 / 1024)) MB forwarding, $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MB service | | under 8 MB | $(check "$peak_rss" "<" 8192) |
| idle service CPU, no bridge, ${idle_s} s | ${idle_cpu} % of a core | | under 0.5 % | $(check "$idle_cpu" "<" 0.5) |

Rate steps (lag = arrival minus due time):

EOF
grep '^rate\.\(pinned\.\)\?\(helper\|relay\)\.step' "$results" | sed 's/^/    /'
echo
echo "Machine load when each part began: $(grep background_busy_pct "$results" | tr '\n' ' ')"
