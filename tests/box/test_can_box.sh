#!/bin/bash
# The CAN socket layer and the interface commands against the guest kernel's
# CAN stack on can0 and can1, with the python-can peer of tests/peers.
set -u
[ -e /run/testbox ] || { echo "not in the test box: refusing to run"; exit 1; }
prog="$KXB_BINARY_DIR/tests/vehicle_test_can_box"
[ -x "$prog" ] || { echo "missing $prog (build the target vehicle_test_can_box)"; exit 1; }
out=$("$prog" "$@" 2>&1)
rc=$?
echo "$out"
if echo "$out" | grep -q "SKIPPED"; then
    echo "FAIL: cases were skipped inside the box"
    exit 1
fi
exit $rc
