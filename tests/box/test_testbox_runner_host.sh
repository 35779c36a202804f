#!/bin/bash
# The runner seen from this machine: CMD's exit status and output come back,
# --keep brings the box root's files out, a signal to the runner reaches CMD,
# what the guest does to its clock and /sys stays there, and a disk image
# survives its guest being killed, a guest that hangs is cut off. Everything
# that acts runs in a guest.
set -u
. "$(dirname "$0")/lib.sh"
# a repository under /tmp, as a CI clone is: in the box it lies under the
# box's own /tmp
fake=$(mktemp -d /tmp/testbox-repo.XXXXXX)
host_start testbox-host "$fake"

# -- the exit status of CMD, 128 + signal when it was killed
while IFS='|' read -r name cmd expected; do
    "$RUN" -- /bin/sh -c "$cmd" > /dev/null 2>&1
    check "status: $name" "$expected" "$?"
done <<'EOF'
success|exit 0|0
failure|exit 3|3
large status|exit 255|255
killed|kill -9 $$|137
terminated|kill -TERM $$|143
no such program|exec /no/such/program|127
EOF

# -- nothing in the box reaches the runner's work directory (the writable
#    share) or this machine's files: a "cut-off" file there would make the
#    runner report a time-out
"$RUN" -- /bin/sh -c 'for d in /out /proc/[0-9]*/root/out /proc/[0-9]*/cwd/out /proc/[0-9]*/root/host'"$tmp"'; do
                          echo x > "$d/cut-off"; done 2>/dev/null; exit 0' > /dev/null 2>&1
check "the box cannot write into the runner's work directory" "0" "$?"
check "nor into this machine's files" "no" "$( [ -e "$tmp/cut-off" ] && echo yes || echo no)"

# -- binds that would cover the box's own trees are refused before any boot
while IFS='|' read -r name dir; do
    err=$("$RUN" --bind "$dir" -- true 2>&1 >/dev/null)
    check "refused bind: $name" "125 yes" "$? $(grep -q "^testbox: cannot bind $dir:" <<<"$err" && echo yes)"
done <<'EOF'
the whole machine|/
the box's /tmp|/tmp
the box's configuration|/etc
its own /sys|/sys/class
EOF

# -- output, --keep and the log drained at the end
host_state=$(cat /sys/power/state 2>/dev/null)
host_year=$(date +%Y)
out=$("$RUN" --keep "$tmp/keep" -- /bin/sh -c '
    echo to-stdout; echo to-stderr >&2
    reboot -f
    echo kept > /data/file
    date -s "2035-06-01 00:00:00" > /dev/null
    echo mem > /sys/power/state
    echo 1 > /sys/class/leds/kxb_led_0/brightness
    printf "last line without its end" > /tmp/kxb/log_socket' 2>&1)
check "runner status" "0" "$?"
check "stdout comes back" "1" "$(grep -c '^to-stdout$' <<<"$out")"
check "stderr comes back" "1" "$(grep -c '^to-stderr$' <<<"$out")"
check "kept journal" "reboot -f" "$(cat "$tmp/keep/run/testbox.d/journal" 2>&1)"
check "kept data file" "kept" "$(cat "$tmp/keep/data/file" 2>&1)"
check "kept log, last line drained" "last line without its end" "$(tail -n 1 "$tmp/keep/run/testbox.d/log" 2>&1)"
check "kept /sys tree" "1" "$(cat "$tmp/keep/sys/class/leds/kxb_led_0/brightness" 2>&1)"
check "host clock untouched" "$host_year" "$(date +%Y)"
check "host /sys untouched" "$host_state" "$(cat /sys/power/state 2>/dev/null)"
check "host has no box LED" "no" "$( [ -e /sys/class/leds/kxb_led_0 ] && echo yes || echo no)"

# -- the sample configuration of the repository goes in as /etc/conf/kxb, and
#    the GPIO lines it names get their /sys directories (a copy of the box
#    in a repository of its own, sharing the kernel cache); the repository is
#    this machine's, so --keep brings none of it back
mkdir -p "$fake/tools" "$fake/conf/model_2"
cp -a "$(dirname "$RUN")" "$fake/tools/testbox"
cat > "$fake/conf/config.xml" <<'XML'
<config><array name="gpsmanager"><key name="pwr_gpio">33</key><key name="baudrate">9600</key></array></config>
XML
cat > "$fake/conf/model_2/task_config.xml" <<'XML'
<config><proc><power_on_gpio>0x2a</power_on_gpio><power_en_gpio> 7 </power_en_gpio></proc></config>
XML
out=$(KXB_TESTBOX_CACHE=${KXB_TESTBOX_CACHE:-$(cd "$(dirname "$RUN")/../.." && pwd)/build/testbox} \
    "$fake/tools/testbox/run" --keep "$tmp/keep-fake" -- \
    /bin/sh -c 'cd /etc/conf/kxb && find . -type f | sort && cmp config.xml '"$fake"'/conf/config.xml &&
                cd /sys/class/gpio && ls -d gpio* | sort -n -k1.5' 2>&1)
check "kept configuration" "yes" "$( [ -f "$tmp/keep-fake/etc/conf/kxb/config.xml" ] && echo yes)"
check "bound repository not kept" "0" "$(ls -A "$tmp/keep-fake/tmp" | grep -c '^testbox-repo\.')"
check "sample configuration and its GPIO lines" "./config.xml
./model_2/task_config.xml
gpio7
gpio33
gpio42
gpio95
gpio101
gpio124" "$out"

# -- a guest that does not end is cut off: a status of its own, where the box
#    stood, and nothing left behind
mkdir "$tmp/work"
TMPDIR=$tmp/work "$RUN" --timeout 30 -- /bin/sh -c 'echo started; sleep 600' \
    > "$tmp/hang.out" 2> "$tmp/hang.err"
check "cut-off status" "124" "$?"
check "cut-off said" "1" "$(grep -c '^testbox: cut off after 30 s while ' "$tmp/hang.err")"
check "cut-off runner cleaned up" "" "$(ls -A "$tmp/work")"

# A guest stuck before the command (here: a boot limit shorter than any boot)
# is booted once more, and the command then runs once.
out=$(KXB_TESTBOX_BOOT_LIMIT=1 "$RUN" -- /bin/sh -c 'echo ran-once; exit 7' 2>&1)
check "stuck boot: status of the second boot" "7" "$?"
check "stuck boot: said" "1" "$(grep -c '^testbox: the guest had not begun the command after 1 s; booting it again$' <<<"$out")"
check "stuck boot: command ran once" "1" "$(grep -c '^ran-once$' <<<"$out")"

# -- a signal to the runner becomes a signal to CMD; the guest then goes
"$RUN" --pidfile "$tmp/qemu.pid" -- /bin/sh -c '
    trap "echo got-term; exit 42" TERM
    echo ready
    while :; do sleep 0.1; done' > "$tmp/sig.out" 2>&1 &
runner=$!
if wait_for --steps "$tmp/sig.out" ready 120; then
    kill -TERM "$runner"
    wait "$runner"
    check "runner ends with CMD's status after TERM" "42" "$?"
    check "CMD saw the TERM" "1" "$(grep -c got-term "$tmp/sig.out")"
    qpid=$(cat "$tmp/qemu.pid")
    check "guest gone" "gone" "$(kill -0 "$qpid" 2>/dev/null && echo running || echo gone)"
else
    check "signalled command started" "ready" "$(cat "$tmp/sig.out")"
    kill -KILL "$runner"
fi
runner=""

# -- --live: the console on a terminal, and Ctrl-C typed there is SIGINT to CMD
/usr/bin/python3 - "$RUN" > "$tmp/live.out" 2>&1 <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "--live", "--", "/bin/sh", "-c",
             'trap "echo got-INT; exit 5" INT; echo "[KXB] live log line" > /tmp/kxb/log_socket;'
             ' while :; do sleep 0.1; done'])
buf, sent, end = b"", False, time.monotonic() + 120
while time.monotonic() < end:
    if select.select([fd], [], [], 1)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        buf += data
        if b"live log line" in buf and not sent:
            os.write(fd, b"\x03")
            sent = True
_, st = os.waitpid(pid, 0)
sys.stdout.write(buf.decode(errors="replace"))
print("runner status %d" % os.waitstatus_to_exitcode(st))
PY
check "live log shown" "1" "$(grep -c '\[KXB\] live log line' "$tmp/live.out")"
check "Ctrl-C reaches CMD" "1" "$(grep -c 'got-INT' "$tmp/live.out")"
check "live status" "1" "$(grep -c '^runner status 5$' "$tmp/live.out")"

echo "$fails failed"
[ "$fails" -eq 0 ]
