#!/bin/bash
# The platform link's offline cache against a real power cut: reports are
# cached on an ext4 image mounted at /extdata until the whole guest is killed
# from outside; the next boot on the same image brings the link up and every
# report announced as cached before the cut comes back from the drain.
set -u
. "$(dirname "$0")/lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
host_start platform-powercut

boot() { # boot NAME ARGS...: the guest's command, output in $tmp/out.NAME
    local name=$1
    shift
    "$RUN" --disk "$img" --mount /extdata --pidfile "$tmp/qemu.pid" --bind "$KXB_BINARY_DIR" \
        --env KXB_SOURCE_DIR="$SRC" --env KXB_BINARY_DIR="$KXB_BINARY_DIR" \
        -- /usr/bin/python3 "$SRC/tests/box/platform_powercut.py" "$@" > "$tmp/out.$name" 2>&1
}

img=$tmp/extdata.img
new_ext4_image "$img"

boot cache cache &
runner=$!
if wait_for "$tmp/out.cache" "PC_CACHED 5" 240; then
    sleep "$((RANDOM % 2)).$((RANDOM % 10))"
    kill_own_qemu "$tmp/qemu.pid" "$img"
    wait "$runner"
    check "guest cut off" "137" "$?"
else
    # nothing was cached, so nothing could be cut: a failure, not a pass
    check "reports cached before the cut" "PC_CACHED 5" "none"
    kill_own_qemu "$tmp/qemu.pid" "$img" 2>/dev/null
    wait "$runner"
    echo "--- guest output"; cat "$tmp/out.cache"
fi
runner=""
last=$(grep -o 'PC_CACHED [0-9]*' "$tmp/out.cache" | tail -n 1 | cut -d' ' -f2)
echo "last report announced as cached: ${last:-none}"

boot check check "${last:--1}"
check "check status" "0" "$?"
check "every cached report back" "PC_CHECK_OK" "$(grep -o 'PC_CHECK_[A-Z]*' "$tmp/out.check" | head -n 1)"
[ "$fails" -eq 0 ] || tail -n 60 "$tmp/out.check"
echo "$fails failed"
[ "$fails" -eq 0 ]
