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
    kill -KILL "$(cat "$tmp/disk.pid")"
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
