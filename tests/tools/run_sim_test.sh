#!/usr/bin/env bash
# tools/run-sim as a user meets it: started as a background job (SIGINT ignored, as nohup and scripts start it),
# it prints where things are only once the appliance answers; a second one beside it gets addresses of its own;
# the interrupt that Ctrl-C sends reaches each appliance once; run-sim exits with the appliance's status and leaves
# nothing behind. A restart from the web page starts the appliance again, as the device's start script does, warm
# and then cold, at the same address.
#   run_sim_test.sh RUN_SIM BUILD_DIR
set -uo pipefail
run_sim=$1
build=$2
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
  echo "[  SKIPPED ] run-sim: needs root and network namespaces"
  exit 0
fi

# Waits up to five minutes (a loaded machine starts slowly) for the line in the log, or for the script's end.
await() {  # log pid text
  local i
  for i in $(seq 1 1500); do
    grep -q "$3" "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# Whether the page at the address names the model; a loaded machine may take its time to answer.
serves() {  # url model
  local i
  for i in 1 2 3 4 5; do
    # Read whole first: grep -q ending early would make curl fail on its next write, and pipefail take that.
    grep -q "$2" <<<"$(curl -s -m 20 "$1start.html")" && { echo yes; return; }
    sleep 1
  done
}
field() { sed -n "s/^$2: *\\([^ ]*\\).*/\\1/p" "$1" | head -n 1; }

# The tree the tests run from is used as it is: a build in it while other tests read it would pull their programs
# from under them.
tree_state() { stat -c '%n %Y' "$build/CMakeCache.txt" "$build/src/pvz-sim" "$build/romfs/pvz-sim.romfs"; }
tree_before=$(tree_state)
check "a tree without the appliance is refused without a build" 1 \
  "$("$run_sim" --build "$dir/no-tree" --no-build >"$dir/refused.log" 2>&1; echo $?)"
check "the refusal names what is missing" yes "$(grep -q 'src/pvz-sim is missing' "$dir/refused.log" && echo yes)"

# Each in a process group of its own, as a terminal runs a command: Ctrl-C's signal goes to the whole group.
setsid "$run_sim" --build "$build" --no-build --model Juniper >"$dir/first.log" 2>&1 &
first=$!
check "the first appliance is ready" 0 "$(await "$dir/first.log" $first "stop with Ctrl-C"; echo $?)"
setsid "$run_sim" --build "$build" --no-build --model Maple >"$dir/second.log" 2>&1 &
second=$!
check "the second appliance is ready" 0 "$(await "$dir/second.log" $second "stop with Ctrl-C"; echo $?)"

web1=$(field "$dir/first.log" "web address")
web2=$(field "$dir/second.log" "web address")
check "the two have addresses of their own" yes "$([ -n "$web1" ] && [ -n "$web2" ] && [ "$web1" != "$web2" ] && echo yes)"
check "the first address serves the first model" yes "$(serves "$web1" Juniper)"
check "the second address serves the second model" yes "$(serves "$web2" Maple)"
# Printed once the USB server listens: the printed command works at once.
usb=$(sed -n 's/^USB server: *\([^ ]*\) \([^ ]*\) list.*/\1 \2/p' "$dir/second.log")
check "the printed USB command lists at once" 0 "$($usb list >"$dir/list.out" 2>&1; echo $?)"
monitor=$(field "$dir/first.log" "monitor log")
check "the monitor log line names a file" yes "$([ -f "$monitor" ] && echo yes)"
ns1=$(field "$dir/first.log" "namespace")

# Each restart ends the program with its status; run-sim starts it again and says so once it answers.
restart() {  # form fields, the count of restarts so far
  curl -s -m 20 -H "Origin: ${web1%/}" --data "$1" "${web1}maintenance/restart.cgi" >/dev/null
  local i
  for i in $(seq 1 1500); do
    [ "$(grep -c 'the appliance answers again' "$dir/first.log")" -ge "$2" ] && return 0
    kill -0 $first 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
check "a restart from the web page starts the appliance again" 0 "$(restart action=restart 1; echo $?)"
check "the restart is a warm start" "KickOff=1" "$(grep -o 'status 0: starting it again (KickOff=[0-9]*' "$dir/first.log" | grep -o 'KickOff=.*')"
check "the restarted appliance serves its page" yes "$(serves "$web1" Juniper)"
check "a cold restart starts it again too" 0 "$(restart cold=1 2; echo $?)"
check "the cold restart is a cold start" "KickOff=0" "$(grep -o 'status 2: starting it again (KickOff=[0-9]*' "$dir/first.log" | grep -o 'KickOff=.*')"
check "the appliance serves its page after the cold restart" yes "$(serves "$web1" Juniper)"

kill -INT -- -$first -$second
wait $first
status1=$?
wait $second
status2=$?
check "the first run-sim exits with its appliance's status" \
  "$(sed -n 's/^pvz-sim exited with status \([0-9]*\)$/\1/p' "$dir/first.log")" "$status1"
check "the second run-sim exits with its appliance's status" \
  "$(sed -n 's/^pvz-sim exited with status \([0-9]*\)$/\1/p' "$dir/second.log")" "$status2"
check "the first appliance stopped cleanly" 0 "$status1"
check "the interrupt reached the first appliance once" "sigInts:1" "$(grep -o 'sigInts:[0-9]*' "$dir/first.log" | tail -n 1)"
check "the interrupt reached the second appliance once" "sigInts:1" "$(grep -o 'sigInts:[0-9]*' "$dir/second.log" | tail -n 1)"
check "the namespace is gone" "" "$(ip netns list | grep -w "$ns1")"
check "the build tree was left as it was" "$tree_before" "$(tree_state)"
for log in first second; do
  host_if=$(sed -n 's/^namespace:.*(host side \([^,]*\),.*/\1/p' "$dir/$log.log")
  check "the $log host side is named" yes "$([ -n "$host_if" ] && echo yes)"
  check "the $log host side is gone" 1 "$(ip link show "$host_if" >/dev/null 2>&1; echo $?)"
done

if [ $failures -ne 0 ]; then
  for log in first second; do echo "--- $log run-sim"; cat "$dir/$log.log"; done
fi
[ $failures -eq 0 ] && echo "run-sim: all checks passed"
exit $((failures > 0))
