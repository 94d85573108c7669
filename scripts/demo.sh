#!/usr/bin/env bash
# The helper's main job with no hardware: the virtual driver stands in for the input driver,
# the bridge simulator for the Pico (playing finger, scroll, click and mouse gestures), and the
# helper runs as the background service that finds the bridge by itself. Shows what flows,
# then stops everything and sums up. Exits 0 only when reports reached the driver, the helper
# stopped cleanly, and nothing is left held.
#
#   ./scripts/demo.sh            (CORVANE_DEMO_SECONDS sets how long the gestures play; 12)
set -uo pipefail

cd "$(dirname "$0")/.." || exit 1
PLAY_SECONDS=${CORVANE_DEMO_SECONDS:-12}
TICK=0.25          # seconds between looks at the logs
TICKS_PER_LINE=4   # one line of driver counters a second

BUILD=build
HELPER=$BUILD/CorvaneInput
VDRIVER=$BUILD/tools/virtual-driver/corvane-virtual-driver
BRIDGE=$BUILD/tools/bridge-sim/corvane-bridge-sim
SETUP=$BUILD/tools/setup-app/corvane-setup

helper_pid="" bridge_pid="" driver_pid=""

# Stops whatever still runs, helper first so that it can still let go in the driver, and
# removes the temporary files. Runs on every way out.
stop_process() {
    local pid=$1 tries=0
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 20 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}
cleanup() {
    stop_process "$helper_pid"
    stop_process "$bridge_pid"
    stop_process "$driver_pid"
    [ -n "${WORK:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "demo: interrupted; stopping everything" >&2; exit 130' INT
trap 'echo "demo: interrupted; stopping everything" >&2; exit 143' TERM HUP

fail() {
    printf 'demo: FAILED: %s\n' "$*" >&2
    exit 1
}

./scripts/install-dependencies.sh || fail "the build's dependencies could not be installed; see README.md (On a fresh machine)"

# A short path: the driver's socket name must fit a Unix socket address.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX" 2>/dev/null)
if [ -z "$WORK" ] || [ ${#WORK} -gt 80 ]; then
    [ -n "$WORK" ] && rm -rf "$WORK"
    WORK=$(mktemp -d /tmp/corvane-demo.XXXXXX) || fail "cannot make a temporary directory"
fi
SOCKET=$WORK/iokit.sock
export CORVANE_IOKIT_SOCKET=$SOCKET
export CORVANE_STATE_DIR=$WORK/state

# Shows the build's own progress lines ("[12/40] Building CXX object ...") as they come: on a
# terminal as one line rewritten in place, elsewhere one line each. The rest goes to the log.
show_progress() {
    if [ -t 1 ]; then
        local width line
        width=$(tput cols 2>/dev/null || echo 80)
        while IFS= read -r line; do
            [[ $line =~ ^\[[0-9]+/[0-9]+\] ]] && printf '\r\033[K%s' "${line:0:$((width - 1))}"
        done
        printf '\r\033[K'
    else
        awk '/^\[[0-9]+\/[0-9]+\]/ { print; fflush() }'
    fi
}

echo "== Building the helper and the simulators in $BUILD/ (the first build takes a few minutes)"
if ! { cmake -S . -B "$BUILD" -G Ninja &&
       cmake --build "$BUILD" --target CorvaneInput corvane-virtual-driver corvane-bridge-sim corvane-setup; } \
       2>&1 | tee "$WORK/build.log" | show_progress; then
    tail -n 40 "$WORK/build.log" >&2
    fail "the build failed"
fi

# Prints the lines of $WORK/$1.log that arrived since the last look, each behind the tag $1.
# A line still being written waits for the next look.
shown_driver=0 shown_bridge=0 shown_helper=0
show_new() {
    local tag=$1 file=$WORK/$1.log seen_name=shown_$1 total
    [ -f "$file" ] || return 0
    total=$(wc -l <"$file")
    total=$((total))
    if [ "$total" -gt "${!seen_name}" ]; then
        sed -n "$((${!seen_name} + 1)),${total}p" "$file" | sed "s|^|[$tag] |"
        printf -v "$seen_name" '%d' "$total"
    fi
}
show_all_new() {
    show_new driver
    show_new bridge
    show_new helper
}

# Whether the file $1 holds the text $2.
holds() {
    [ -f "$1" ] && [[ "$(cat "$1")" == *"$2"* ]]
}

# Waits up to $3 seconds for the file $1 to hold the text $2.
wait_for_text() {
    local tries=$(($3 * 10))
    while [ $tries -gt 0 ]; do
        holds "$1" "$2" && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# The driver's own view, from its sim.state answer, as shell words:
#   trackpadFrames trackpadHeld mouseFrames mouseHeld pointerX pointerY trackpadWatchdog mouseWatchdog
# The device objects are the ones that carry "held" (the fault settings use the same names).
driver_state() {
    "$VDRIVER" --socket "$SOCKET" --query '{"op":"sim.state"}' 2>/dev/null | awk '
        function object(json, key, marker,    rest, found) {
            rest = json
            while (match(rest, "\"" key "\":[{][^{}]*[}]")) {
                found = substr(rest, RSTART, RLENGTH)
                if (index(found, marker)) return found
                rest = substr(rest, RSTART + RLENGTH)
            }
            return ""
        }
        function field(json, name,    start) {
            if (!match(json, "\"" name "\":[^,}]*")) return "?"
            start = length(name) + 4
            return substr(json, RSTART + start - 1, RLENGTH - start + 1)
        }
        {
            trackpad = object($0, "trackpad", "\"held\"")
            mouse = object($0, "mouse", "\"held\"")
            pointer = object($0, "pointer", "\"x\"")
            if (trackpad == "" || mouse == "" || pointer == "") exit 1
            print field(trackpad, "frames"), field(trackpad, "held"), field(mouse, "frames"), field(mouse, "held"),
                  field(pointer, "x"), field(pointer, "y"), field(trackpad, "watchdogReleases"),
                  field(mouse, "watchdogReleases")
        }'
}

# "trackpad, mouse" or "nothing", from the two held flags.
held_list() {
    local list=""
    [ "$1" = true ] && list="trackpad"
    [ "$2" = true ] && list="${list:+$list, }mouse"
    printf '%s' "${list:-nothing}"
}

echo "== Starting the virtual driver on $SOCKET"
"$VDRIVER" --socket "$SOCKET" </dev/null >"$WORK/driver.log" 2>&1 &
driver_pid=$!
wait_for_text "$WORK/driver.log" "virtual driver listening on" 5 || { cat "$WORK/driver.log" >&2; fail "the virtual driver did not start"; }
show_new driver

echo "== Starting the bridge simulator; it publishes itself as a bridge serial port"
"$BRIDGE" --publish-socket "$SOCKET" --gesture all </dev/null >"$WORK/bridge.log" 2>&1 &
bridge_pid=$!
wait_for_text "$WORK/bridge.log" "console at" 5 || { cat "$WORK/bridge.log" >&2; fail "the bridge simulator did not start"; }
show_new bridge

echo "== Starting CorvaneInput --service (state directory $CORVANE_STATE_DIR)"
"$HELPER" --service </dev/null >"$WORK/helper.log" 2>&1 &
helper_pid=$!

status_shown=false
ticks=0
total_ticks=$(awk -v s="$PLAY_SECONDS" -v t="$TICK" 'BEGIN { printf "%d", s / t }')
while [ $ticks -lt "$total_ticks" ]; do
    sleep "$TICK"
    ticks=$((ticks + 1))
    show_all_new
    kill -0 "$helper_pid" 2>/dev/null || fail "the helper ended by itself"
    if [ $((ticks % TICKS_PER_LINE)) -eq 0 ]; then
        if read -r tp_frames tp_held mouse_frames mouse_held x y _ _ < <(driver_state); then
            printf '[driver state %3ss] frames: trackpad %5s, mouse %5s | pointer at (%4s, %4s) | held: %s\n' \
                $((ticks / TICKS_PER_LINE)) "$tp_frames" "$mouse_frames" "$x" "$y" "$(held_list "$tp_held" "$mouse_held")"
        else
            echo "[driver] no answer to sim.state"
        fi
        if ! $status_shown && "$SETUP" status >"$WORK/status.out" 2>&1 && holds "$WORK/status.out" '"state":"running"'; then
            echo "[setup] corvane-setup status: $(cat "$WORK/status.out")"
            status_shown=true
        fi
    fi
done

echo "== Stopping: SIGTERM to the helper"
kill -TERM "$helper_pid"
tries=0
while kill -0 "$helper_pid" 2>/dev/null && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill -0 "$helper_pid" 2>/dev/null && fail "the helper did not stop within 5 s of SIGTERM"
wait "$helper_pid"
helper_status=$?
helper_pid=""
show_all_new

final=$(driver_state) || fail "the virtual driver did not answer after the helper stopped"
read -r tp_frames tp_held mouse_frames mouse_held x y tp_watchdog mouse_watchdog <<<"$final"

echo "== Stopping the simulators"
stop_process "$bridge_pid"
bridge_pid=""
stop_process "$driver_pid"
driver_pid=""

sent=$(sed -n 's/^Final reports: [0-9]*; sent to the driver: \([0-9]*\);.*/\1/p' "$WORK/helper.log" | tail -n 1)
forwarded=$((tp_frames + mouse_frames))
held=$(held_list "$tp_held" "$mouse_held")

echo
echo "Summary"
echo "  helper exit status after SIGTERM: $helper_status"
echo "  reports forwarded: $forwarded frames accepted by the driver (trackpad $tp_frames, mouse $mouse_frames)"
echo "  the helper counted ${sent:-no} reports sent; the other frames are its own lifts when a gesture ends"
echo "  pointer ended at ($x, $y); held: $held; watchdog releases: $((tp_watchdog + mouse_watchdog))"

problems=()
[ "$helper_status" -eq 0 ] || problems+=("the helper exited with $helper_status")
[ "$forwarded" -gt 0 ] || problems+=("no report reached the driver")
[ "$held" = nothing ] || problems+=("still held: $held")
awk '$0 == "Helper stopped; nothing is held." { clean = 1 } END { exit !clean }' "$WORK/helper.log" ||
    problems+=("the helper did not report a clean stop")
if [ ${#problems[@]} -gt 0 ]; then
    for problem in "${problems[@]}"; do echo "demo: FAILED: $problem" >&2; done
    exit 1
fi
echo "Demo passed."
exit 0
