#!/bin/bash
# The power modules in-process (tests/vehicle/test_power_box.cpp): each case
# in a process of its own, since a process boots the framework once; the
# power-hold line's cases once per state of the line.
set -u
. "$(dirname "$0")/lib.sh"
box_only
prog="$KXB_BINARY_DIR/tests/vehicle_test_power_box"
[ -x "$prog" ] || { echo "missing $prog"; exit 1; }
fails=0
run() { # run CASE [ENV...]
    local c=$1 out rc
    shift
    out=$(env "$@" "$prog" --gtest_filter="$c" 2>&1)
    rc=$?
    echo "$out" | grep -E '^\[ +(OK|FAILED) '
    [ -z "${POWER_BOX_VERBOSE:-}" ] || echo "$out"
    if [ $rc -ne 0 ] || echo "$out" | grep -q "SKIPPED"; then
        echo "$out" | grep -v ' debug: \| info: '
        echo "FAIL: $c $*"
        fails=$((fails + 1))
    fi
}
for c in $("$prog" --gtest_list_tests | awk '/^[^ ]/ { s = $1 } /^  / { print s $1 }'); do
    case "$c" in
        Creation.PowerHoldLineInOutAndMissing)
            for st in in out missing; do run "$c" POWER_CASE=$st; done ;;
        *) run "$c" ;;
    esac
done
exit $fails
