#!/bin/bash
# Runs the socket unit tests inside the test box too, against the guest's own
# kernel (its pseudo-terminals and loopback).
set -u
. "$(dirname "$0")/lib.sh"
box_gtest base_test_socket
