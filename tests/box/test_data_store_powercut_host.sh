#!/bin/bash
# Data store against real power cuts: the store lives on an ext4 disk image
# attached to a guest that writes, reads, removes and saves until the whole
# guest is killed from outside; the next boot on the same image checks that
# every saved record came back intact and in order and that no file is
# damaged, then writes again. Everything that acts runs in the guest. Each
# round prints its cut's delay; KXB_POWERCUT_DELAYS="D1 D2 ..." replays them.
set -u
. "$(dirname "$0")/lib.sh"
BIN=${KXB_BINARY_DIR:?}/tests/base_test_data_store_crash
ROUNDS=${KXB_DS_POWERCUT_ROUNDS:-6}
[ -x "$BIN" ] || { echo "FAIL: $BIN not built"; exit 1; }
host_start ds-powercut

boot() { # boot ROUND: the guest's command, output in $tmp/out.ROUND
    "$RUN" --disk "$img" --mount /data --pidfile "$tmp/qemu.pid" \
        --env KXB_DS_POWERCUT_DIR=/data/store/ --env KXB_DS_ROUND="$1" \
        -- "$BIN" --gtest_filter='DataStorePowerCut.*' > "$tmp/out.$1" 2>&1
}

img=$tmp/data.img
new_ext4_image "$img"

for round in $(seq 1 "$ROUNDS"); do
    boot "$round" &
    runner=$!
    if wait_for "$tmp/out.$round" DS_WRITING 300; then
        # the cut falls anywhere from the first appends to a few seconds in
        delay=$(cut_delay "$round")
        echo "round $round: cutting the power $delay s after DS_WRITING (KXB_POWERCUT_DELAYS replays it)"
        sleep "$delay"
        kill_own_qemu "$tmp/qemu.pid" "$img"
        wait "$runner"
        check "round $round: guest cut off" "137" "$?"
    else
        # the guest never got going: cut it off (its runner would hold the
        # image until its own time-out)
        kill_own_qemu "$tmp/qemu.pid" "$img" 2>/dev/null
        wait "$runner"
        echo "--- guest output of round $round"; cat "$tmp/out.$round"
    fi
    runner=""
    check "round $round: state after the previous cut" "DS_CHECK_OK" \
        "$(grep -o 'DS_CHECK_[A-Z]*' "$tmp/out.$round" | head -n 1)"
    grep -h 'DS_CHECK' "$tmp/out.$round"
done

# The last boot only checks (and reads every header with an independent reader).
boot 0
check "final check status" "0" "$?"
check "final check" "DS_CHECK_OK" "$(grep -o 'DS_CHECK_[A-Z]*' "$tmp/out.0" | head -n 1)"
grep -h 'DS_CHECK' "$tmp/out.0"
[ "$fails" -eq 0 ] || cat "$tmp/out.0"
e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
check "image clean after the last boot" "0" "$?"

echo "$fails failed"
[ "$fails" -eq 0 ]
