#!/bin/bash
# The CAN socket layer and the interface commands against the guest kernel's
# CAN stack on can0 and can1, with the python-can peer of tests/peers.
set -u
. "$(dirname "$0")/lib.sh"
box_gtest vehicle_test_can_box "$@"
