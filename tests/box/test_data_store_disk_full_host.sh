#!/bin/bash
# Data store on a full disk: the store lives on a small ext4 disk image that
# the guest fills up under it; every record saved before the disk filled is
# read back, and the store goes on once there is space again. Everything
# that acts runs in the guest.
set -u
. "$(dirname "$0")/lib.sh"
BIN=${KXB_BINARY_DIR:?}/tests/base_test_data_store_faults
[ -x "$BIN" ] || { echo "FAIL: $BIN not built"; exit 1; }
host_start ds-disk-full

img=$tmp/small.img
truncate -s 4M "$img"
mkfs.ext4 -q -F -m 0 "$img"

"$RUN" --disk "$img" --mount /data --env KXB_DS_FULL_DIR=/data/store/ \
    -- "$BIN" --gtest_filter='BoxDiskFull.*' > "$tmp/out" 2>&1
check "guest status" "0" "$?"
grep -q '\[  PASSED  \] 1 test' "$tmp/out"
check "the case ran and passed" "0" "$?"
grep 'DS_FULL' "$tmp/out"
[ "$fails" -eq 0 ] || cat "$tmp/out"
e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
check "image clean afterwards" "0" "$?"
echo "$fails failed"
[ "$fails" -eq 0 ]
