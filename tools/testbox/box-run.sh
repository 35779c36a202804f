#!/bin/sh
# Runs in the box root for scripts/run:
#   box-run.sh [--candump] -- PROGRAM ARGS...   the program, its log live, and the
#                                                simulated MCU2 on can1 (its frames)
#   box-run.sh [--candump] --demo                the box itself at work
# With --candump, candump of can0 and can1 runs beside it on the console.
# With --platform, the simulated platform listens on 127.0.0.1:5000 and the
# test-only stand-in (kxb_test) reports power and an online modem; 30 s after
# the box has logged in the platform sends one door lock command, whose
# frames the simulated MCU2 shows.
[ -e /run/testbox ] || { echo "box-run: not in the test box" >&2; exit 1; }
candump=""
while [ $# -gt 0 ]; do
    case "$1" in
        --candump) candump=1; shift ;;
        --platform) platform=1; shift ;;
        --demo) demo=1; shift ;;
        --) shift; break ;;
        *) echo "box-run: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -n "$candump" ]; then
    candump -ta can0 can1 &
fi
if [ -n "${platform:-}" ]; then
    repo=$(cd "$(dirname "$0")/../.." && pwd)
    # the sample configuration's keys (sample keys of the test box)
    python3 "$repo/tests/peers/tsp_peer.py" --port 5000 \
        --root-key 00112233445566778899aabbccddeeff --root-iv 0f0e0d0c0b0a09080706050403020100 \
        --key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf --iv b0b1b2b3b4b5b6b7b8b9babbbcbdbebf \
        --door-after 30 &
    sed -i 's|<task>|<task><module type="probe" name="stub" loop="main" required="1" active="1"/>|' \
        /etc/conf/kxb/task_config.xml
    # the generic probe's posts: power in the normal range, power mode on,
    # the modem online on LTE
    (i=0
     while [ ! -p /tmp/kxb_test/stub.cmd ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
     printf '%s\n' 'post EVENT_APP_POWER value=24.0 range=2' 'post EVENT_APP_POWERMODE on=1' \
         'post EVENT_PROC_MODEM_ST sim_ok=1 online=1 mode=4' > /tmp/kxb_test/stub.cmd) &
fi
if [ -z "${demo:-}" ]; then
    # the runner's own line once kxb is up: its start line in the log, then
    # a second without a new line (at most half a minute)
    (
        i=0
        until grep -q 'Start Quelvo KXB version' /run/testbox.d/log 2>/dev/null; do
            i=$((i + 1))
            [ $i -lt 1200 ] || exit 0
            sleep 0.1
        done
        n=-1 i=0
        while [ $i -lt 30 ]; do
            m=$(wc -l < /run/testbox.d/log)
            [ "$m" != "$n" ] || break
            n=$m i=$((i + 1))
            sleep 1
        done
        if [ -t 1 ]; then
            how="Ctrl-C stops it (Ctrl-A x cuts the guest off if it does not end)"
        else
            how="SIGINT or SIGTERM to scripts/run${KXB_RUN_PID:+ (process $KXB_RUN_PID here)} stops it"
        fi
        echo "run: kxb is up in the test box and waiting; $how"
    ) &
    # the simulated MCU2 on the SPI link's devices, driving in a loop; kxb
    # opens the devices at start, so they come first
    repo=$(cd "$(dirname "$0")/../.." && pwd)
    spi_cuse=$(dirname "$1")/../../tests/box/spi_cuse
    if [ -x "$spi_cuse" ] && [ -f /etc/conf/kxb/Lark_conf/vehicle-can-in.xml ]; then
        /usr/bin/python3 "$repo/tests/peers/mcu2_drive.py" "$spi_cuse" \
            /etc/conf/kxb/Lark_conf/vehicle-can-in.xml &
        i=0
        while [ ! -e /dev/spidev1.0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    fi
    # the switches: a "gpio-keys" device with ignition on, there before the
    # program opens it (commands "sw CODE VAL" into /tmp/gpio_keys.cmd)
    peers=$(cd "$(dirname "$0")/../../tests/peers" && pwd)
    /usr/bin/python3 "$peers/gpio_keys.py" --set 0=1 --fifo /tmp/gpio_keys.cmd \
        --ready /tmp/gpio_keys.ready &
    i=0
    while [ ! -e /tmp/gpio_keys.ready ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
    # the DM1 of the box's J1939 address on channel 2 (can1), decoded
    /usr/bin/python3 "$peers/dm1_peer.py" --if can1 --sa 0x4A &
    # the GNSS receiver (a short drive once the location device is switched
    # on) and the motion sensors, on the sample configuration's port and
    # line; the LEDs and the guest's clock shown every 10 s
    if [ -n "$peers" ]; then
        python3 "$peers/gnss_peer.py" --link /dev/ttymxc3 --gpio 88 \
            --journal /tmp/gnss_peer.journal --control /tmp/gnss_peer.ctl &
        python3 "$peers/motion_peer.py" --control /tmp/motion_peer.ctl > /dev/null &
        # the modem on the sample's power key and reset line, its data
        # interfaces lte0 and lte1, and the connectivity check's two targets
        # on a dummy interface of their own, so that the daemon dials and
        # stays online
        for i in 0 1; do
            ip link add lte$i type dummy && ip addr add 10.6$i.0.2/24 dev lte$i &&
                ip link set lte$i up
        done
        ip link add pingt type dummy && ip addr add 192.0.2.1/32 dev pingt &&
            ip addr add 198.51.100.1/32 dev pingt && ip link set pingt up
        (for c in 1 2; do
            echo '{"op":"reply","cmd":"AT^NDISSTATQRY='$c'","lines":["^NDISSTATQRY: 1,,,\"IPV4\"","OK"]}'
        done; exec sleep infinity) |
            python3 "$peers/modem.py" --power /sys/class/gpio/gpio110/value \
                --reset /sys/class/gpio/gpio111/value > /dev/null &
        # the WLAN chip on the sample configuration's lines; its access point
        # shown once it is up (the power manager switches the WLAN on)
        python3 "$peers/wlan_chip_peer.py" > /dev/null &
        (while ! grep -q '^power up$' /tmp/wlan_chip.journal 2>/dev/null; do sleep 1; done
         echo "== WLAN access point: $(ip -br addr show uap0)") &
        (while sleep 10; do
            leds=""
            for n in 0 1 2; do
                d=/sys/class/leds/kxb_led_$n
                leds="$leds led$n=$(cat $d/trigger)/$(cat $d/brightness)/$(cat $d/delay_on)/$(cat $d/delay_off)"
            done
            echo "== clock $(TZ=UTC date '+%F %T'),$leds"
        done) &
    fi
    # the simulated MCU2 on can1: its frames and the heartbeat beside the log
    /usr/bin/python3 "$(dirname "$0")/../../tests/peers/mcu2_peer.py" can1 &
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
