#!/bin/bash
# The configuration manager's start-up repair at the box's own paths
# (/etc/conf/kxb/ and its MD5 sidecars), in the test box only.
set -u
[ -e /run/testbox ] || { echo "not in the test box: refusing to run"; exit 1; }
prog="$KXB_BINARY_DIR/tests/base_test_config_manager_box"
[ -x "$prog" ] || { echo "missing $prog (build the target base_test_config_manager_box)"; exit 1; }
out=$("$prog" --gtest_filter='BoxRepair.*' 2>&1)
rc=$?
echo "$out"
# a run that skipped everything proves nothing
if echo "$out" | grep -q "SKIPPED"; then
    echo "FAIL: cases were skipped inside the box"
    exit 1
fi
exit $rc
