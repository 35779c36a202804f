#!/bin/bash
# Configuration writes against real power cuts: the configuration directory
# and its MD5 sidecars live on an ext4 disk image attached to a guest that
# writes values until the whole guest is killed from outside. The next boot
# on the same image checks that the files are whole documents and that the
# manager starts with the last value whose write had returned (or a later
# one), then writes again. Everything that acts runs in the guest. Each
# round prints its cut's delay; KXB_POWERCUT_DELAYS="D1 D2 ..." replays them.
set -u
. "$(dirname "$0")/lib.sh"
BIN=${KXB_BINARY_DIR:?}/tests/base_test_config_manager_box
ROUNDS=${KXB_CFG_POWERCUT_ROUNDS:-4}
[ -x "$BIN" ] || { echo "FAIL: $BIN not built"; exit 1; }
host_start cfg-powercut

boot() { # boot ROUND: the guest's command, output in $tmp/out.ROUND
    "$RUN" --disk "$img" --mount /data --pidfile "$tmp/qemu.pid" \
        --env KXB_CFG_POWERCUT_DIR=/data/conf/ --env KXB_CFG_ROUND="$1" \
        -- "$BIN" --gtest_filter='BoxPowerCut.*' > "$tmp/out.$1" 2>&1
}
last_wrote() { # the last write the guest saw return, 0 for none
    grep -o 'CFG_WROTE [0-9]*' "$1" 2>/dev/null | tail -n 1 | cut -d' ' -f2 | grep . || echo 0
}

img=$tmp/data.img
new_ext4_image "$img"

confirmed=0
for round in $(seq 1 "$ROUNDS") 0; do
    boot "$round" &
    runner=$!
    if [ "$round" -ne 0 ] && wait_for "$tmp/out.$round" CFG_WRITING 300; then
        # the cut falls anywhere from the first writes to a few seconds in
        delay=$(cut_delay "$round")
        echo "round $round: cutting the power $delay s after CFG_WRITING (KXB_POWERCUT_DELAYS replays it)"
        sleep "$delay"
        kill_own_qemu "$tmp/qemu.pid" "$img"
        wait "$runner"
        check "round $round: guest cut off" "137" "$?"
    else
        wait "$runner"
        [ "$round" -eq 0 ] && check "final boot status" "0" "$?"
    fi
    runner=""
    check "round $round: state after the previous cut" "CFG_CHECK_OK" \
        "$(grep -o 'CFG_CHECK_[A-Z]*' "$tmp/out.$round" | head -n 1)"
    seq=$(grep -o 'CFG_SEQ [0-9a-z]*' "$tmp/out.$round" | head -n 1 | cut -d' ' -f2)
    if [ -n "$seq" ] && [ "$seq" -ge "$confirmed" ] 2>/dev/null; then
        echo "ok   round $round: started with $seq, last returned write $confirmed"
    else
        echo "FAIL round $round: started with [$seq], but write $confirmed had returned"
        fails=$((fails + 1))
    fi
    [ "$fails" -eq 0 ] || { echo "--- guest output of round $round"; grep -v CFG_WROTE "$tmp/out.$round"; }
    confirmed=$(last_wrote "$tmp/out.$round")
    [ "$round" -eq 0 ] && confirmed=$seq
done

e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
check "image clean after the last boot" "0" "$?"
echo "$fails failed"
[ "$fails" -eq 0 ]
