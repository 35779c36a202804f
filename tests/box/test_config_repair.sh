#!/bin/bash
# The configuration manager's start-up repair at the box's own paths
# (/etc/conf/kxb/ and its MD5 sidecars), in the test box only.
set -u
. "$(dirname "$0")/lib.sh"
box_gtest base_test_config_manager_box --gtest_filter='BoxRepair.*'
