#!/usr/bin/env bash
# tools/test-results against CTest JUnit reports: each failed test with the lines that say why, each skipped test
# on a line of its own with its reason, the exit status telling whether any was skipped.
#   test_results_test.sh TOOL
set -uo pipefail
tool=$1
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

cat >"$dir/mixed.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="2" disabled="0" skipped="2">
  <testcase name="A.Runs" classname="A.Runs" status="run"><system-out>[ RUN      ] A.Runs
[       OK ] A.Runs (0 ms)
</system-out></testcase>
  <testcase name="A.NeedsDnsmasq" classname="A.NeedsDnsmasq" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] A.NeedsDnsmasq
/src/tests/a_test.cpp:22: Skipped
needs dnsmasq (tools/install-deps
installs it)
[  SKIPPED ] A.NeedsDnsmasq (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] A.NeedsDnsmasq
</system-out>
  </testcase>
  <testcase name="A.Silent" classname="A.Silent" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] A.Silent
/src/tests/a_test.cpp:30: Skipped

[  SKIPPED ] A.Silent (0 ms)
</system-out>
  </testcase>
  <testcase name="A.Fails" classname="A.Fails" status="fail"><failure message=""/><system-out>[ RUN      ] A.Fails
starting the appliance
/src/tests/a_test.cpp:40: Failure
Expected equality of these values:
  rate
[  FAILED  ] A.Fails (0 ms)
</system-out></testcase>
  <testcase name="A.Hangs" classname="A.Hangs" status="fail"><failure message="Timeout"/><system-out>[ RUN      ] A.Hangs
waiting for the peer
</system-out></testcase>
</testsuite>
XML
cat >"$dir/clean.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="1" failures="0" disabled="0" skipped="0">
  <testcase name="B.Runs" classname="B.Runs" status="run"><system-out>[       OK ] B.Runs (0 ms)
</system-out></testcase>
</testsuite>
XML

out=$("$tool" "$dir/clean.xml" "$dir/mixed.xml"); status=$?
check "status with skips" 1 "$status"
check "lines with skips" "failed: A.Fails ($dir/mixed.xml)
    /src/tests/a_test.cpp:40: Failure
    Expected equality of these values:
      rate
    [  FAILED  ] A.Fails (0 ms)
failed: A.Hangs ($dir/mixed.xml)
    [ RUN      ] A.Hangs
    waiting for the peer
skipped: A.NeedsDnsmasq ($dir/mixed.xml): needs dnsmasq (tools/install-deps installs it)
skipped: A.Silent ($dir/mixed.xml): no reason given" "$out"

out=$("$tool" "$dir/clean.xml"); status=$?
check "status without skips" 0 "$status"
check "lines without skips" "" "$out"

out=$("$tool" "$dir/clean.xml" "$dir/missing.xml" 2>/dev/null); status=$?
check "status with a report missing" 2 "$status"

[ $failures -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
