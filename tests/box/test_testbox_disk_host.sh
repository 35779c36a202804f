#!/bin/bash
# A disk image whose guest loses its power mid-run (qemu killed from outside)
# is usable at the next boot, and clean after a normal end. The guests do
# the writing; this machine only makes and checks the image file.
set -u
. "$(dirname "$0")/lib.sh"
host_start testbox-disk

# -- the image that its guest lost its power on
img=$tmp/data.img
new_ext4_image "$img"
"$RUN" --disk "$img" --mount /data --pidfile "$tmp/disk.pid" -- /bin/sh -c '
    echo before-the-cut > /data/before; sync
    echo ready
    i=0; while :; do i=$((i + 1)); echo $i > /data/after-$i; done' > "$tmp/disk.out" 2>&1 &
runner=$!
if wait_for --steps "$tmp/disk.out" ready 120; then
    # only this script's own qemu is ever killed: not a process that is no
    # qemu, nor a qemu of another runner or another image
    sleep 300 &
    other=$!
    echo "$other" > "$tmp/other.pid"
    sh -c 'exit 0' &
    echo $! > "$tmp/gone.pid"
    wait $!
    while IFS='|' read -r name pidfile who mark; do
        saved=$runner
        runner=$who
        kill_own_qemu "$pidfile" "$mark" 2> "$tmp/refused"
        st=$?
        runner=$saved
        check "kill_own_qemu refuses $name" "1 running" \
            "$st $(kill -0 "$(cat "$tmp/disk.pid")" 2>/dev/null && kill -0 "$other" && echo running)"
        grep -h . "$tmp/refused"
    done <<EOF
a process that is no qemu|$tmp/other.pid|$runner|$img
a qemu of another runner|$tmp/disk.pid|$other|$img
a qemu of another image|$tmp/disk.pid|$runner|$tmp/other.img
a process that has ended|$tmp/gone.pid|$runner|$img
EOF
    kill "$other"
    kill_own_qemu "$tmp/disk.pid" "$img"
    wait "$runner"
    check "runner reports the cut" "137" "$?"
    out=$("$RUN" --disk "$img" --mount /data -- /bin/sh -c 'cat /data/before; grep -c " /data ext4 rw" /proc/mounts' 2>&1)
    check "second boot status" "0" "$?"
    check "synced file survives" "before-the-cut
1" "$out"
    e2fsck -fn "$img" > "$tmp/fsck.out" 2>&1
    check "image clean after the second boot" "0" "$?"
else
    check "disk command started" "ready" "$(cat "$tmp/disk.out")"
    kill -KILL "$runner"
fi
runner=""

echo "$fails failed"
[ "$fails" -eq 0 ]
