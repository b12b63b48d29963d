#!/usr/bin/env bash
# tools/install-deps while another apt-get holds the package system: it says that it waits, and installs once the
# lock is let go; a lock held past its time bound ends it with a message and apt's own error; a failure that is not
# about a lock ends it at once. apt-get, dpkg-query and sudo are stand-ins on PATH that log their calls: nothing is
# installed on this machine.
#   install_deps_test.sh TOOL
set -uo pipefail
tool=$1
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir "$dir/bin"
# One package missing, every other one installed.
cat >"$dir/bin/dpkg-query" <<'EOF'
#!/bin/sh
for last; do :; done
[ "$last" = curl ] && exit 1
printf installed
EOF
# Fails as apt-get does on a held lock while "$dir/held" exists, and to install an unknown package while "$dir/broken"
# does.
cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$dir/calls"
if [ -e "$dir/held" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
if [ -e "$dir/broken" ] && [ "\${*%% curl}" != "\$*" ]; then
  echo "E: Unable to locate package curl" >&2
  exit 100
fi
exit 0
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
chmod +x "$dir/bin/"*
run() {  # [NAME=VALUE...]: starts the tool in the background with that environment, its output in $dir/out
  : >"$dir/calls"
  env PATH="$dir/bin:$PATH" "$@" "$tool" >"$dir/out" 2>&1 &
  pid=$!
}
calls() { grep -c "$1" "$dir/calls"; }

# Held at first: the tool says that it waits, and goes on once the lock is free.
touch "$dir/held"
run
for _ in $(seq 1 600); do
  grep -q "waiting up to 900 s" "$dir/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "says that it waits" "install-deps: another apt-get or dpkg holds the package system; waiting up to 900 s" \
  "$(grep "waiting" "$dir/out")"
rm "$dir/held"
wait "$pid"
check "installs once the lock is free" 0 $?
check "the lists' update tried again" yes "$([ "$(calls ' update -qq$')" -ge 2 ] && echo yes)"
check "the package installed" 1 "$(calls 'install -y -qq --no-install-recommends curl$')"
check "apt waits for the dpkg lock itself" "$(wc -l <"$dir/calls")" "$(calls 'apt-get -o DPkg::Lock::Timeout=[0-9]')"
check "apt's lock errors of the tries not shown" 0 "$(grep -c 'Could not get lock' "$dir/out")"

# Held for good: the tool gives up after its bound, with apt's error.
touch "$dir/held"
run PVZ_APT_LOCK_WAIT=1
wait "$pid"
check "a lock held past the bound fails" 100 $?
check "says that it gives up" 1 "$(grep -c 'stayed locked for 1 s; giving up' "$dir/out")"
check "apt's error shown" 1 "$(grep -c 'Could not get lock /var/lib/apt/lists/lock' "$dir/out")"
check "no install tried" 0 "$(calls ' install ')"
rm "$dir/held"

# Another failure: no waiting, the error shown.
touch "$dir/broken"
run
wait "$pid"
check "an unknown package fails" 100 $?
check "tried once" 1 "$(calls ' install ')"
check "no waiting" 0 "$(grep -c 'waiting' "$dir/out")"
check "apt's error shown" 1 "$(grep -c 'Unable to locate package curl' "$dir/out")"

[ "$failures" -eq 0 ]
