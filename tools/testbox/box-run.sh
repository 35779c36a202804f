#!/bin/sh
# Runs in the box root for scripts/run:
#   box-run.sh [--candump] -- PROGRAM ARGS...   the program (the drive,
#                                                tests/peers/drive.py)
#   box-run.sh [--candump] --demo                the box itself at work
# With --candump, candump of can0 and can1 runs beside it on the console.
[ -e /run/testbox ] || { echo "box-run: not in the test box" >&2; exit 1; }
candump=""
while [ $# -gt 0 ]; do
    case "$1" in
        --candump) candump=1; shift ;;
        --demo) demo=1; shift ;;
        --) shift; break ;;
        *) echo "box-run: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -n "$candump" ]; then
    candump -ta can0 can1 &
fi
if [ -z "${demo:-}" ]; then
    exec "$@"
fi

echo "== the test box (no kxb binary built yet: showing the box itself)"
echo "-- interfaces"
ip -br link
for c in can0 can1; do
    echo "$c: ifindex $(cat /sys/class/net/$c/ifindex), channel $(cat /sys/class/net/$c/channel)"
done
echo "-- the log service: lines written to /tmp/kxb/log_socket"
for i in 1 2 3; do
    echo "$(date '+%c') [KXB] [$$] info: demo line $i" > /tmp/kxb/log_socket
done
sleep 1
echo "the log service kept $(grep -c 'demo line' /run/testbox.d/log) of them in /run/testbox.d/log"
echo "-- CAN frames on can0, between cansend and candump"
candump -ta -n 3 -T 5000 can0 &
dump=$!
sleep 1
for i in 1 2 3; do cansend can0 "12$i#DEADBEEF0$i"; done
wait $dump
echo "-- ISO-TP, 100 bytes from 0x7e0 to 0x7e8 on can1"
isotprecv -s 7e8 -d 7e0 can1 > /tmp/isotp.out &
recv=$!
sleep 1
printf '%s' "$(i=0; while [ $i -lt 100 ]; do printf '%02X ' $((i % 256)); i=$((i + 1)); done)" |
    isotpsend -s 7e0 -d 7e8 can1
sleep 1
kill $recv 2>/dev/null
echo "received: $(wc -w < /tmp/isotp.out) bytes"
echo "-- the reboot stand-in and the command journal"
reboot
cat /run/testbox.d/journal
echo "== done"
