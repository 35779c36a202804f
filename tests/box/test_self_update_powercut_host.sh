#!/bin/bash
# The self-update against real power cuts: /data is an ext4 disk image (and
# /extdata a directory of it bound over) attached to a guest that starts a
# large unpack, a generation from a delta or an MCU2 flash and is killed from
# outside: at each named point where a cut matters (the marker while tar
# writes, before and after it is dropped; the generated package before and
# after its ".part" rename; the base before it goes aside, aside, and the new
# tree in its place; MCU2 erased mid-flash), then at random points. The next boot on the same image runs kxb
# to its running state and checks what the cut left (tests/box/
# self_update_powercut.py: /data/update/ empty, the accepted package or a
# whole generated one; the base the old or the new tree, whole), then an
# update succeeds; a flash cut short is reported failed. Each random round
# prints its cut's delay; KXB_POWERCUT_DELAYS="D1 D2 ..." replays them;
# KXB_SU_POWERCUT_PLAN="kind[:step] ..." chooses the rounds. The image ends
# clean.
#
#   test_self_update_powercut_host.sh [generation]
#
# runs the unpack's and the flash's rounds, or with "generation" those of a
# delta's generation (test_self_update_powercut_generation_host.sh, a run
# of its own on an image of its own beside this one).
set -u
. "$(dirname "$0")/lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = generation ]; then
    PLAN=(${KXB_SU_POWERCUT_PLAN:-generation:part generation:package generation:base
        generation:aside generation:tree generation})
else
    PLAN=(${KXB_SU_POWERCUT_PLAN:-unpack:unpack unpack:accepting unpack:accepted flash:flashing
        unpack flash})
fi
host_start su-powercut

boot() { # boot ROUND KIND: the guest's command, output in $tmp/out.ROUND
    "$RUN" --disk "$img" --mount /data --pidfile "$tmp/qemu.pid" --bind "$KXB_BINARY_DIR" \
        --env KXB_SOURCE_DIR="$SRC" --env KXB_BINARY_DIR="$KXB_BINARY_DIR" \
        -- /usr/bin/python3 "$SRC/tests/box/self_update_powercut.py" $2 > "$tmp/out.$1" 2>&1
}

img=$tmp/data.img
truncate -s 256M "$img"
mkfs.ext4 -q -F "$img"

randoms=0
for round in $(seq 1 "${#PLAN[@]}") 0; do
    kind=none step=""
    if [ "$round" -ne 0 ]; then
        kind=${PLAN[$((round - 1))]%%:*}
        [ "$kind" = "${PLAN[$((round - 1))]}" ] || step=${PLAN[$((round - 1))]#*:}
    fi
    boot "$round" "$kind $step" &
    runner=$!
    if [ "$round" -ne 0 ]; then
        if wait_for "$tmp/out.$round" SU_BUSY 300; then
            if [ -n "$step" ]; then
                # stopped at the point itself: cut there
                delay=0
                echo "round $round: cutting the power at the $kind's step $step"
            else
                randoms=$((randoms + 1))
                delay=$(cut_delay "$randoms")
                # a generation runs longer (installer, checks, pack, base): its
                # cuts spread over a few more seconds
                if [ "$kind" = generation ] && [ -z "${KXB_POWERCUT_DELAYS:-}" ]; then
                    delay=$(awk -v d="$delay" -v r=$((RANDOM % 8)) 'BEGIN { print d + r }')
                fi
                echo "round $round: cutting the power $delay s into the $kind (KXB_POWERCUT_DELAYS replays it)"
            fi
            sleep "$delay"
            kill_own_qemu "$tmp/qemu.pid" "$img"
            wait "$runner"
            check "round $round: guest cut off" "137" "$?"
        else
            wait "$runner"
            check "round $round: the $kind started" "SU_BUSY" "none"
        fi
    else
        wait "$runner"
        check "final boot status" "0" "$?"
    fi
    runner=""
    check "round $round: state after the previous cut" "SU_CHECK_OK" \
        "$(grep -o 'SU_CHECK_[A-Z]*' "$tmp/out.$round" | head -n 1)"
    grep -E 'SU_(CHECK|DONE|FOUND)' "$tmp/out.$round"
    [ "$fails" -eq 0 ] || { echo "--- guest output of round $round"; tail -n 80 "$tmp/out.$round"; break; }
done

e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
check "image clean after the last boot" "0" "$?"
echo "$fails failed"
[ "$fails" -eq 0 ]
