#!/usr/bin/env bash
# Soak: the service forwarding a busy bridge for a long time while something goes wrong every
# few seconds. The virtual driver, the bridge simulator (about 250 reports a second) and the
# helper in --service mode run as real processes; faults rotate through a bridge hang-up, a
# silent bridge, a driver restart, a failed driver command, the setup app's hold (taken and
# released, and flickered), and relay clients that flood the socket or never read.
#
# The helper's resident memory and open descriptors are sampled into a CSV. Exits non-zero
# when either grew beyond a small tolerance after the warm-up, when the helper ended by itself
# or not cleanly, or when anything is left held in the driver. Too slow for CI; run by hand:
#
#   ./scripts/soak.sh [--minutes N | --seconds N] [--build DIR] [--out DIR]
#                     [--fault-every S] [--sample-every S]
set -uo pipefail

cd "$(dirname "$0")/.." || exit 1

DURATION=600
BUILD=build
OUT=""
FAULT_EVERY=5
SAMPLE_EVERY=2
RATE=250

usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) DURATION=$(($2 * 60)); shift 2 ;;
    --seconds) DURATION=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --fault-every) FAULT_EVERY=$2; shift 2 ;;
    --sample-every) SAMPLE_EVERY=$2; shift 2 ;;
    *) usage ;;
    esac
done
[ "$DURATION" -gt 0 ] 2>/dev/null || usage

HELPER=$BUILD/CorvaneInput
VDRIVER=$BUILD/tools/virtual-driver/corvane-virtual-driver
BRIDGE=$BUILD/tools/bridge-sim/corvane-bridge-sim
SETUP=$BUILD/tools/setup-app/corvane-setup
for program in "$HELPER" "$VDRIVER" "$BRIDGE" "$SETUP"; do
    [ -x "$program" ] || { echo "soak: $program is missing; build first (cmake --build $BUILD)" >&2; exit 2; }
done
command -v socat >/dev/null 2>&1 || { echo "soak: socat is missing (apt-get install socat)" >&2; exit 2; }

# Sockets need a short path; the results stay after the run.
WORK=$(mktemp -d /tmp/corvane-soak-run.XXXXXX) || exit 1
[ -n "$OUT" ] || OUT=$(mktemp -d /tmp/corvane-soak.XXXXXX) || exit 1
mkdir -p "$OUT"
SOCKET=$WORK/iokit.sock
STATE=$WORK/state
CSV=$OUT/soak.csv
FAULT_LOG=$OUT/faults.log
export CORVANE_IOKIT_SOCKET=$SOCKET CORVANE_STATE_DIR=$STATE

helper_pid="" bridge_pid="" driver_pid="" sampler_pid="" bridges=0

# Whether the process PID is gone within SECONDS.
gone_within() {
    local tries=$(($2 * 10))
    while kill -0 "$1" 2>/dev/null; do
        [ $tries -gt 0 ] || return 1
        sleep 0.1
        tries=$((tries - 1))
    done
}
stop_process() {
    [ -n "$1" ] || return 0
    kill -CONT "$1" 2>/dev/null   # a frozen bridge must be able to end
    kill -TERM "$1" 2>/dev/null
    gone_within "$1" 5 || kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    stop_process "$sampler_pid"
    stop_process "$helper_pid"
    stop_process "$bridge_pid"
    stop_process "$driver_pid"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT TERM HUP

wait_for_text() {  # FILE TEXT SECONDS
    local tries=$(($3 * 10))
    while [ $tries -gt 0 ]; do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

query() { "$VDRIVER" --socket "$SOCKET" --query "$1" 2>/dev/null; }

# FIELD of DEVICE in a sim.state answer. The device objects come after the fault settings,
# which use the same names, so the last match is the device's.
device_field() {  # JSON DEVICE FIELD
    grep -o "\"$2\":{[^{}]*}" <<<"$1" | tail -n 1 | grep -o "\"$3\":[a-z0-9-]*" | cut -d: -f2
}

# Commands the driver accepted from both devices since it last started.
accepted() {
    echo $(($(device_field "$1" trackpad accepted) + $(device_field "$1" mouse accepted)))
}
accepted_before_restarts=0

start_bridge() {
    bridges=$((bridges + 1))
    local log=$OUT/bridge-$bridges.log
    "$BRIDGE" --publish-socket "$SOCKET" --gesture all --rate "$RATE" </dev/null >"$log" 2>&1 &
    bridge_pid=$!
    wait_for_text "$log" "console at" 5 || { echo "soak: the bridge simulator did not start" >&2; exit 1; }
}

# One CSV line every SAMPLE_EVERY seconds, until the helper is gone.
sample() {
    local started=$1 pid=$2 state answer
    echo "seconds,rss_kb,fds,cpu_ticks,state,trackpad_accepted,mouse_accepted,faults" >"$CSV"
    while kill -0 "$pid" 2>/dev/null; do
        local rss fds cpu
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
        cpu=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null)
        state=$(grep -o '"state":"[a-zA-Z]*"' "$STATE/input-helper.json" 2>/dev/null | cut -d'"' -f4)
        answer=$(query '{"op":"sim.state"}')
        [ -n "$rss" ] || break
        echo "$(($(date +%s) - started)),$rss,$fds,$cpu,${state:-none},$(device_field "$answer" trackpad accepted),$(device_field "$answer" mouse accepted),$(wc -l <"$FAULT_LOG")" >>"$CSV"
        sleep "$SAMPLE_EVERY"
    done
}

# --- the faults, one each turn, in this order ------------------------------------------------
FAULTS=(bridge-hangup bridge-silence driver-restart driver-command-failure hold relay-flood
        hold-flicker relay-idle-client)

fault() {
    echo "$(($(date +%s) - START)) $1" >>"$FAULT_LOG"
    case $1 in
    bridge-hangup)
        # Unplugged: the simulator closes its console and withdraws its serial entry.
        stop_process "$bridge_pid"
        start_bridge ;;
    bridge-silence)
        # Longer than the helper's 5 s silence limit, so the connection is given up.
        kill -STOP "$bridge_pid"
        sleep 6
        kill -CONT "$bridge_pid" ;;
    driver-restart)
        # The driver forgets its counters when it restarts; keep what it took until now.
        accepted_before_restarts=$((accepted_before_restarts + $(accepted "$(query '{"op":"sim.state"}')")))
        query '{"op":"sim.restart"}' >/dev/null ;;
    driver-command-failure)
        query '{"op":"sim.fault","call":{"selector":0,"result":"kIOReturnError","times":1}}' >/dev/null ;;
    hold)
        # The setup app's tool waits until the helper has let go, keeps the hold for a second
        # after that, and releases it when its standard input closes.
        { sleep 1; } | "$SETUP" hold --wait 3 >>"$OUT/setup.log" 2>&1 ;;
    hold-flicker)
        local i
        for i in $(seq 1 20); do
            echo $$ >"$STATE/console-hold.tmp" && mv "$STATE/console-hold.tmp" "$STATE/console-hold"
            sleep 0.0$((RANDOM % 5))
            rm -f "$STATE/console-hold"
            sleep 0.0$((RANDOM % 5))
        done ;;
    relay-flood)
        # Lines the relay refuses, commands for the bridge, and bytes of every kind.
        { yes 'input on 1' | head -n 20000; yes s | head -n 2000; head -c 200000 /dev/urandom; } |
            timeout 5 socat -u - "UNIX-CONNECT:$STATE/console.sock" >/dev/null 2>&1 ;;
    relay-idle-client)
        # Connects, never reads, and leaves after three seconds.
        timeout 3 socat -u "EXEC:sleep 5" "UNIX-CONNECT:$STATE/console.sock" >/dev/null 2>&1 ;;
    esac
}

# --- the run ------------------------------------------------------------------------------
echo "soak: results in $OUT"
"$VDRIVER" --socket "$SOCKET" --quiet --multitouch-delay 50 </dev/null >"$OUT/driver.log" 2>&1 &
driver_pid=$!
wait_for_text "$OUT/driver.log" "virtual driver listening on" 5 || { echo "soak: the virtual driver did not start" >&2; exit 1; }
start_bridge
: >"$FAULT_LOG"
"$HELPER" --service </dev/null >"$OUT/helper.out" 2>"$OUT/helper.err" &
helper_pid=$!
START=$(date +%s)
sample "$START" "$helper_pid" &
sampler_pid=$!
echo "soak: helper $helper_pid running for $DURATION s, a fault every $FAULT_EVERY s"

turn=0 ended_early=false
while [ $(($(date +%s) - START)) -lt "$DURATION" ]; do
    sleep "$FAULT_EVERY"
    kill -0 "$helper_pid" 2>/dev/null || { ended_early=true; break; }
    [ $(($(date +%s) - START)) -lt "$DURATION" ] || break
    fault "${FAULTS[$((turn % ${#FAULTS[@]}))]}"
    turn=$((turn + 1))
done

# Let the last fault settle, so that the end is judged on a helper that runs again.
sleep 3
kill -TERM "$helper_pid" 2>/dev/null
helper_alive=false
gone_within "$helper_pid" 5 || helper_alive=true
wait "$helper_pid"
helper_status=$?
helper_pid=""
wait "$sampler_pid" 2>/dev/null
sampler_pid=""

final=$(query '{"op":"sim.state"}')
trackpad_held=$(device_field "$final" trackpad held)
mouse_held=$(device_field "$final" mouse held)
taken=$((accepted_before_restarts + $(accepted "$final")))
open_clients=$(grep -o '"openClients":[0-9]*' <<<"$final" | cut -d: -f2)

# --- the summary ----------------------------------------------------------------------------
# Warm-up: the first minute, or the first fifth of a shorter run. Growth is judged on the
# last quarter of the samples against the highest value seen during the warm-up.
summary=$(awk -F, -v duration="$DURATION" '
    NR == 1 { next }
    {
        n++; t[n] = $1; rss[n] = $2; fds[n] = $3; cpu = $4
        if (n == 1) { firstRss = $2; firstFds = $3 }
        if ($2 > maxRss) maxRss = $2
        if ($3 > maxFds) maxFds = $3
        lastT = $1
    }
    END {
        warm = duration / 5 < 60 ? duration / 5 : 60
        for (i = 1; i <= n; i++) if (t[i] <= warm) { if (rss[i] > warmRss) warmRss = rss[i]; if (fds[i] > warmFds) warmFds = fds[i] }
        for (i = int(n * 3 / 4) + 1; i <= n; i++) { if (rss[i] > lateRss) lateRss = rss[i]; if (fds[i] > lateFds) lateFds = fds[i] }
        printf "%d %d %d %d %d %d %d %d %d %d %d\n", n, firstRss, rss[n], maxRss, firstFds, fds[n], maxFds, warmRss, lateRss, warmFds, lateFds
        printf "%s\n", (lastT > 0 ? cpu / lastT : 0)
    }' "$CSV")
read -r samples first_rss last_rss max_rss first_fds last_fds max_fds warm_rss late_rss warm_fds late_fds <<<"$(head -n 1 <<<"$summary")"
ticks_per_second=$(tail -n 1 <<<"$summary")
sent=$(grep '^Final reports: ' "$OUT/helper.out" | grep -o 'sent to the driver: [0-9]*' | awk '{ s += $5 } END { print s + 0 }')
final_lines=$(grep -c '^Final reports: ' "$OUT/helper.out")
rss_tolerance=$((warm_rss / 20 > 1024 ? warm_rss / 20 : 1024))
fd_tolerance=2

echo
echo "== Soak summary ($DURATION s, $samples samples every $SAMPLE_EVERY s; CSV $CSV)"
echo "faults injected: $(wc -l <"$FAULT_LOG") ($(awk '{ print $2 }' "$FAULT_LOG" | sort | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }'))"
echo "RSS kB:  first $first_rss, last $last_rss, max $max_rss; warm-up max $warm_rss, last-quarter max $late_rss (tolerance $rss_tolerance)"
echo "fds:     first $first_fds, last $last_fds, max $max_fds; warm-up max $warm_fds, last-quarter max $late_fds (tolerance $fd_tolerance)"
echo "CPU:     $ticks_per_second clock ticks a second on average"
echo "driver:  $taken commands accepted over the run (trackpad and mouse, summed across driver restarts)"
echo "helper:  $sent reports sent to the driver over $final_lines connections (its own final counts)"
echo "stop:    exit status $helper_status; held after the stop: trackpad $trackpad_held, mouse $mouse_held; open user clients $open_clients"

failed=0
complain() { echo "soak: FAILED: $*" >&2; failed=1; }
$ended_early && complain "the helper ended by itself"
$helper_alive && complain "the helper did not stop within 5 s of SIGTERM"
[ "$helper_status" = 0 ] || complain "the helper's exit status was $helper_status"
[ "$trackpad_held" = false ] && [ "$mouse_held" = false ] || complain "something is left held in the driver"
[ "${open_clients:-1}" = 0 ] || complain "the driver still has $open_clients open user clients"
[ "$late_rss" -le $((warm_rss + rss_tolerance)) ] || complain "resident memory grew from $warm_rss kB to $late_rss kB"
[ "$late_fds" -le $((warm_fds + fd_tolerance)) ] || complain "open descriptors grew from $warm_fds to $late_fds"
[ "$sent" -gt 0 ] || complain "no report reached the driver"
[ -e "$STATE/input-helper.json" ] && complain "the status file was left behind"
[ $failed = 0 ] && echo "soak: PASSED"
exit $failed
