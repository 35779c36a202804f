#!/bin/bash
# The end-of-line key lockout against real power cuts: /data is an ext4 disk
# image attached to a guest (tests/box/eol_key_powercut.py) that sends one
# wrong key and says so the moment its answer is in; the power is cut right
# then (0 to 2.9 s later, well inside ext4's commit interval, so a count that
# was only written and not flushed is lost). Three such boots, each first
# checking that the count says the wrong keys answered before it; then a
# boot whose right key must be refused: no cut gives a fresh try. Each round
# prints its cut's delay; KXB_POWERCUT_DELAYS="D1 D2 D3" replays them. The
# image ends clean.
set -u
. "$(dirname "$0")/lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
host_start eol-powercut

boot() { # boot ROUND MODE N: the guest's command, output in $tmp/out.ROUND
    "$RUN" --disk "$img" --mount /data --pidfile "$tmp/qemu.pid" --bind "$KXB_BINARY_DIR" \
        --env KXB_SOURCE_DIR="$SRC" --env KXB_BINARY_DIR="$KXB_BINARY_DIR" \
        -- /usr/bin/python3 "$SRC/tests/box/eol_key_powercut.py" "$2" "$3" > "$tmp/out.$1" 2>&1
}

img=$tmp/data.img
new_ext4_image "$img"

for round in 1 2 3; do
    boot "$round" wrong $((round - 1)) &
    runner=$!
    if wait_for "$tmp/out.$round" EOLPC_ANSWERED 200; then
        delay=$(cut_delay "$round")
        echo "round $round: cutting the power $delay s after the answer (KXB_POWERCUT_DELAYS replays it)"
        sleep "$delay"
        kill_own_qemu "$tmp/qemu.pid" "$img"
        wait "$runner"
        check "round $round: guest cut off" "137" "$?"
    else
        wait "$runner"
        check "round $round: the wrong key answered" "EOLPC_ANSWERED" "none"
    fi
    runner=""
    check "round $round: the count after the cuts before" "EOLPC_CHECK_OK" \
        "$(grep -o 'EOLPC_CHECK_[A-Z]*' "$tmp/out.$round" | head -n 1)"
    grep -E 'EOLPC_' "$tmp/out.$round"
    [ "$fails" -eq 0 ] || { echo "--- guest output of round $round"; tail -n 60 "$tmp/out.$round"; break; }
done

if [ "$fails" -eq 0 ]; then
    boot 4 final 3
    check "final boot status" "0" "$?"
    check "final: three answered keys counted, the right key refused" "EOLPC_CHECK_OK" \
        "$(grep -o 'EOLPC_CHECK_[A-Z]*' "$tmp/out.4" | head -n 1)"
    grep -E 'EOLPC_' "$tmp/out.4"
    [ "$fails" -eq 0 ] || tail -n 60 "$tmp/out.4"
fi

e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
check "image clean after the last boot" "0" "$?"
echo "$fails failed"
[ "$fails" -eq 0 ]
