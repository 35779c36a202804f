#!/bin/bash
# The modem's power layer against the simulated module of tests/peers, powered
# through the box's GPIO files and making its ports under /dev and /sys.
set -u
. "$(dirname "$0")/lib.sh"
box_gtest vehicle_test_rild_box "$@"
