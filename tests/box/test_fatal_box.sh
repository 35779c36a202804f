#!/bin/bash
# Runs base_test_fatal_box inside the test box; every case must run there.
set -u
. "$(dirname "$0")/lib.sh"
box_gtest base_test_fatal_box
