#!/usr/bin/env bash
# tools/make-root as a user meets it: --help prints the usage with every model and makes nothing, the flash is as
# a delivered device has it (the running system's boot confirmed, the rest erased), and with a ROM image, run as
# root, the two loop devices are free ones even when every loop device this machine has is taken by others, and
# stay reserved for the caller (tools/rootloops.sh, as run-sim makes its root) until it lets them go.
#   make_root_test.sh TOOL IMAGE
set -uo pipefail
tool=$1
image=$2
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

help=$(cd "$dir" && "$tool" --help 2>&1)
check "--help exit status" 0 $?
check "--help usage line" "usage: tools/make-root" "$(head -c 22 <<<"$help")"
for model in Alder Elm Juniper Maple Walnut; do
  check "--help lists $model" yes "$(grep -qw "$model" <<<"$help" && echo yes)"
done
check "--help makes nothing" "" "$(ls -A "$dir")"
"$tool" --model Nonesuch "$dir/unknown" >/dev/null 2>&1
check "an unknown model fails" 2 $?

"$tool" --model Maple "$dir/root" >/dev/null
check "running system's boot status BS_OK" "a0fff000ffffffff" "$(od -An -tx1 -N8 "$dir/root/dev/mtdblock0" | tr -d ' \n')"
check "update partition erased" "" "$(tr -d '\377' <"$dir/root/dev/mtdblock1" | head -c 1 | od -An -tx1)"
check "third partition erased" "" "$(tr -d '\377' <"$dir/root/dev/mtdblock2" | head -c 1 | od -An -tx1)"

if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/loop-control ] || [ ! -f "$image" ]; then
  echo "[  SKIPPED ] the loop devices: needs root, /dev/loop-control and the ROM image"
else
  # Every loop device this machine has that nothing is bound to is taken as a running test takes one (its lock
  # file held); the bound ones are in use anyway.
  held=()
  for block in /sys/block/loop*; do
    n=${block##*/loop}
    losetup "/dev/loop$n" >/dev/null 2>&1 && continue
    exec {fd}>"/tmp/pvz-loop$n.lock"
    flock -n "$fd" && held+=("$n") || exec {fd}>&-
  done
  . "$(dirname "$tool")/rootloops.sh"
  make_root_reserved "$dir/loops" --romfs "$image" >"$dir/made" 2>&1
  check "make-root with every loop device taken" 0 $?
  mapfile -t chosen <"$dir/loops/sim/loop-devices" 2>/dev/null
  check "two devices chosen" 2 "${#chosen[@]}"
  for i in 0 1; do
    n=${chosen[$i]:-none}
    taken=0
    for h in "${held[@]}"; do [ "$h" = "$n" ] && taken=1; done
    check "dev/loop$i is no device held by another" 0 $taken
    check "dev/loop$i is the chosen device" "7:$n" \
      "$(stat -c '%t:%T' "$dir/loops/dev/loop$i" 2>/dev/null | { IFS=: read -r a b; [ -n "$a" ] && echo $((0x$a)):$((0x$b)); })"
    check "loop$n is free" 1 "$(losetup "/dev/loop$n" >/dev/null 2>&1; echo $?)"
    check "loop$n stays reserved" 1 "$(flock -n "/tmp/pvz-loop$n.lock" true 2>/dev/null; echo $?)"
  done
  [ $failures -eq 0 ] || cat "$dir/made"
fi

[ $failures -eq 0 ] && echo "make-root: all checks passed"
exit $((failures > 0))
