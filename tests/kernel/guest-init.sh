#!/bin/sh
# The booted kernel's first process: loads the HID modules, runs each scenario of the helper on
# the bridge simulator while corvane-evdev-watch judges what the kernel makes of it, prints
# every verdict on the serial console and powers off.
export PATH=/bin HOME=/tmp CORVANE_STATE_DIR=/tmp/state
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /tmp/state
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/state

say() { echo "kernel-rig: $*"; }
failed=0
fail() { say "FAIL $*"; failed=1; }

for module in $(cat /modules/order); do insmod "/modules/$module.ko" || fail "insmod $module"; done
[ -c /dev/uhid ] || fail "no /dev/uhid after loading uhid"

# Waits for a file to have something in it, for at most $2 seconds.
await() {
  tries=$(($2 * 20))
  while [ ! -s "$1" ] && [ "$tries" -gt 0 ]; do
    sleep 0.05
    tries=$((tries - 1))
  done
  [ -s "$1" ]
}

# A finger resting on the trackpad and one on the mouse, reported every 10 ms for 20 s. The
# trackpad's contact has byte 3's top bits at 10, as the device sends them: the kernel's touch.
held_trace() {
  echo "0 trackpad 0x31 000000"
  echo "0 mouse 0x12 00000000000000000000000000"
  i=0
  while [ $i -lt 2000 ]; do
    echo "10000 trackpad 0x31 000000000000803028204024"
    echo "0 mouse 0x12 00000000000000000000000000307550c318600140"
    i=$((i + 1))
  done
}

# scenario NAME WATCH-MODE BRIDGE-SIM-ARGUMENTS...: the helper gets SIGTERM once the reader
# has seen what the mode waits for.
scenario() {
  name=$1 mode=$2
  shift 2
  rm -f /tmp/ready /tmp/ready.go /tmp/port
  corvane-evdev-watch "$mode" /tmp/ready 60 >/tmp/watch.log 2>&1 &
  watcher=$!
  await /tmp/ready 20 || fail "$name: the evdev reader did not start"
  corvane-bridge-sim --path-file /tmp/port "$@" >/tmp/sim.log 2>&1 &
  sim=$!
  await /tmp/port 20 || fail "$name: the bridge simulator gave no console"
  CorvaneInput --port "$(cat /tmp/port)" </dev/null >/tmp/helper.log 2>&1 &
  helper=$!
  await /tmp/ready.go 45 || fail "$name: the kernel did not show what the scenario waits for"
  kill -TERM "$helper"
  wait "$helper"
  helper_status=$?
  kill -TERM "$sim" 2>/dev/null
  wait "$sim"
  wait "$watcher" || fail "$name: the kernel's devices disagree (evdev-watch above)"
  sed 's/^/helper: /' /tmp/helper.log
  grep -v '^bridge-sim:' /tmp/sim.log | sed 's/^/bridge-sim: /'
  grep '^bridge-sim:' /tmp/sim.log
  cat /tmp/watch.log
  grep -q "reports go to the kernel's hid-magicmouse through /dev/uhid" /tmp/helper.log ||
    fail "$name: the start line does not say the kernel forwards"
  grep -q "Helper stopped; nothing is held." /tmp/helper.log || fail "$name: the helper did not end with nothing held"
  for driver in /sys/bus/hid/devices/*/driver; do
    [ -e "$driver" ] && fail "$name: a HID device outlived the helper ($driver)"
  done
  say "scenario $name done (helper exit status $helper_status)"
}

scenario gestures gestures --gesture all --duration 0.5

held_trace >/tmp/held.trace
scenario sigterm held --trace /tmp/held.trace

# The neutral resets while the helper runs: a stall (the bridge writes nothing for 1 s) and a
# stream renewal (the bridge closes the stream) must let both resting fingers go.
scenario stall released --trace /tmp/held.trace --fault stall:1.5:3
scenario renewal released --trace /tmp/held.trace --fault close-stream:1.5:3

# Every payload of the frame checks that the helper passes, as the kernel decodes it.
corvane-evdev-watch table-trace >/tmp/table.trace
scenario table table --trace /tmp/table.trace

# Inspection examines the product's driver, which is not the one here.
if CorvaneInput --driver-status >/tmp/inspect.log 2>&1; then
  fail "inspection: --driver-status passed where the kernel drives the devices"
fi
sed 's/^/helper: /' /tmp/inspect.log
grep -q "The kernel's hid-magicmouse drives the virtual trackpad and mouse here" /tmp/inspect.log ||
  fail "inspection: --driver-status does not say that the kernel drives the devices"

# Without access to /dev/uhid the helper names the device and the udev rule that grants it.
mkdir -p /etc /tmp/nobody && chmod 777 /tmp/nobody
echo "nobody:x:65534:65534:nobody:/tmp/nobody:/bin/sh" >/etc/passwd
echo "nogroup:x:65534:" >/etc/group
su -s /bin/sh -c "CORVANE_STATE_DIR=/tmp/nobody CorvaneInput --port /dev/null" nobody >/tmp/refused.log 2>&1
sed 's/^/helper: /' /tmp/refused.log
grep -q "/dev/uhid cannot be opened (Permission denied): the udev rule 70-corvane-input.rules" /tmp/refused.log ||
  fail "access: a refused /dev/uhid is not named with the udev rule"

[ "$failed" = 0 ] && say "all scenarios passed"
poweroff -f
