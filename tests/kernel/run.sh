#!/usr/bin/env bash
# The kernel as the judge: boots Debian's current kernel under QEMU's software emulation in an
# initramfs of busybox, the kernel's HID modules, the helper, the bridge simulator and the evdev
# reader, runs guest-init's scenarios there and passes when the guest says each one passed.
#   run.sh BUILD_DIR HELPER BRIDGE_SIM EVDEV_WATCH
# Kernel and busybox come from Debian's packages (apt-get download, dpkg-deb -x) into a cache
# in the build directory; nothing is installed on this machine. Exit status 77 (skipped) when
# QEMU or the packages are not to be had, unless CORVANE_KERNEL_RIG=required (CI).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: run.sh BUILD_DIR HELPER BRIDGE_SIM EVDEV_WATCH" >&2; exit 2; }
build=$1 helper=$2 sim=$3 watch=$4
here=$(cd "$(dirname "$0")" && pwd)
rig=$build/kernel-rig
cache=$rig/cache
boot_limit=${CORVANE_KERNEL_BOOT_LIMIT:-240}  # seconds; one boot takes well under a minute

unavailable() {
  if [ "${CORVANE_KERNEL_RIG:-}" = required ]; then
    echo "kernel rig: $1" >&2
    exit 1
  fi
  echo "kernel rig skipped: $1"
  exit 77
}

# The sanitizers' runtime has no place in the guest; the sanitized suite has its own step.
if ldd "$helper" | grep -q 'libasan\|libubsan'; then
  echo "kernel rig skipped: a sanitized build (the rig judges the plain one)"
  exit 77
fi
command -v qemu-system-x86_64 >/dev/null || unavailable "qemu-system-x86_64 is missing (apt-get install qemu-system-x86)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || unavailable "apt-get and dpkg-deb are missing"

# The kernel package moves with security updates: the one linux-image-amd64 depends on today.
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$package" ] || unavailable "apt-cache knows no linux-image-amd64 (run apt-get update)"
root=$cache/$package
if [ ! -e "$root/.complete" ]; then
  rm -rf "$cache" && mkdir -p "$root/debs"
  (cd "$root/debs" && apt-get download -q "$package" busybox-static >"$root/download.log" 2>&1) ||
    { cat "$root/download.log" >&2; unavailable "apt-get download $package busybox-static failed"; }
  for deb in "$root"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$root/debs"
  touch "$root/.complete"
fi
version=${package#linux-image-}
modules=$root/lib/modules/$version
kernel=$root/boot/vmlinuz-$version
[ -f "$kernel" ] && [ -d "$modules" ] || { echo "kernel rig: $package has no kernel or modules" >&2; exit 1; }

initramfs=$rig/initramfs
rm -rf "$initramfs" && mkdir -p "$initramfs"/{bin,modules,proc,sys,dev,tmp,rig}
cp "$root/bin/busybox" "$initramfs/bin/busybox"
ln -s busybox "$initramfs/bin/sh"
install -m 755 "$here/guest-init.sh" "$initramfs/init"
cp "$here"/*.trace "$initramfs/rig/" 2>/dev/null || true

# The modules with what they depend on, dependencies first. The package carries no
# modules.dep (depmod makes it on installation), so each module's own depends= is read.
declare -A loaded=()
module_file() { find "$modules/kernel" -name "$1.ko" -o -name "${1//_/-}.ko" | head -n 1; }
add_module() {
  local name=${1//-/_} file dep
  [ -n "${loaded[$name]:-}" ] && return
  file=$(module_file "$1")
  [ -n "$file" ] || { echo "kernel rig: $package has no module $1" >&2; exit 1; }
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do add_module "$dep"; done
  loaded[$name]=1
  cp "$file" "$initramfs/modules/$name.ko"
  echo "$name" >>"$initramfs/modules/order"
}
for module in evdev hid uhid hid-magicmouse hid-generic; do add_module "$module"; done

# The programs, stripped, with the shared libraries they load, at the paths they name.
# lsof is the helper's: it asks who else has the console open.
lsof=$(command -v lsof) || unavailable "lsof is missing (apt-get install lsof)"
mkdir -p "$initramfs/usr/bin"
for program in "$helper" "$sim" "$watch" "$lsof"; do
  destination=$initramfs/bin/$(basename "$program")
  [ "$program" = "$lsof" ] && destination=$initramfs/usr/bin/lsof
  strip -o "$destination" "$program"
  for library in $(ldd "$program" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }'); do
    mkdir -p "$initramfs$(dirname "$library")"
    cp -L "$library" "$initramfs$library"
  done
done

(cd "$initramfs" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null) >"$rig/initramfs.cpio"

# Software emulation always: /dev/kvm may be there and still not work. One processor: the
# evdev reader runs in real time and so reads each event before the helper goes on.
raw=$rig/console.raw
log=$rig/console.log
status=0
timeout --signal=KILL "$boot_limit" qemu-system-x86_64 -accel tcg -cpu max -m 768 -smp 1 \
  -nographic -no-reboot -nic none -monitor none -serial stdio \
  -kernel "$kernel" -initrd "$rig/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=3 rdinit=/init" </dev/null >"$raw" 2>&1 || status=$?
tr -d '\r' <"$raw" >"$log"
grep -E '^(kernel-rig|evdev-watch|helper|bridge-sim)' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "kernel rig: QEMU ended with status $status (137: killed after $boot_limit s); the console:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
grep -q '^kernel-rig: FAIL' "$log" && { echo "kernel rig: a scenario failed (above; whole console in $log)" >&2; exit 1; }
grep -q '^kernel-rig: all scenarios passed' "$log" || {
  echo "kernel rig: the guest never said it finished; the console's end:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
echo "kernel rig: passed on $package"
