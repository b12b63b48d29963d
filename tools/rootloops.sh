# Sourced by the scripts that run the appliance outside the tests (tools/run-sim, bench/usb/run).
#
# make_root_reserved ROOT MAKE-ROOT-OPTION...: tools/make-root, whose loop devices for the ROM image (free ones, new
# ones when every one of this machine is taken) stay reserved until this shell ends: their lock files are held as
# the test fixture holds them, so that a test or another appliance started meanwhile cannot pick them too.
# release_root_loops ROOT: the kernel lets a loop device go with the image's mount; one still bound to an image
# under ROOT (an appliance killed between binding and mounting) is let go here, so that nothing stays taken.

make_root_reserved() {
  local root=$1 finder n held
  shift
  exec {finder}>/tmp/pvz-loop.lock
  flock "$finder"
  if ! PVZ_LOOP_LOCK_HELD=1 "$(dirname "${BASH_SOURCE[0]}")/make-root" "$@" "$root"; then
    exec {finder}>&-
    return 1
  fi
  while read -r n; do
    exec {held}>"/tmp/pvz-loop$n.lock"
    flock -n "$held" || true
  done < <(cat "$root/sim/loop-devices" 2>/dev/null)
  exec {finder}>&-
}

release_root_loops() {
  local root=$1 n
  while read -r n; do
    case $(cat "/sys/block/loop$n/loop/backing_file" 2>/dev/null) in
      "$root"/*) losetup -d "/dev/loop$n" 2>/dev/null || true ;;
    esac
  done < <(cat "$root/sim/loop-devices" 2>/dev/null)
}
