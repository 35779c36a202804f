#!/bin/bash
# The box root inside the guest: private configuration, the stand-ins and
# their journal, the environment a command gets, and reaping of orphans.
set -u
. "$(dirname "$0")/lib.sh"
box_only

fails=0
J=/run/testbox.d/journal
F=/run/testbox.d/fail

# -- the configuration directory holds the sample configuration and nothing else
expected=$(cd "$KXB_SOURCE_DIR/conf" && find . | sort)
check "conf is the sample configuration" "$expected" "$(cd /etc/conf/kxb && find . | sort)"
check "conf holds only kxb" "kxb" "$(ls /etc/conf)"
: > /etc/conf/kxb/written_in_box
check "conf is writable" "0" "$?"

# -- the command's surroundings
check "stdin is /dev/null" "" "$(cat)"
check "TZ" "UTC" "$TZ"
case ":$PATH:" in *:/usr/sbin:*) p=yes ;; *) p=no ;; esac
check "PATH has sbin" "yes" "$p"
check "no variable of the caller" "" "${CTEST_INTERACTIVE_DEBUG_MODE:-}${MAKEFLAGS:-}${DISPLAY:-}"
check "root is writable" "0" "$(touch /written_in_root; echo $?)"
check "/usr/share box file" "V1.0.0" "$(head -n 1 /usr/share/ZUP_Version)"
echo V2.0.0 > /usr/share/Delta_Version
check "/usr/share box file writable" "V2.0.0" "$(cat /usr/share/Delta_Version)"
check "debug script runs all threads' backtraces" "1" "$(grep -c '^thread apply all bt' /usr/bin/debug_script)"
check "pts is a new instance" "yes" "$( [ -c /dev/pts/ptmx ] && [ -e /dev/ptmx ] && echo yes)"
check "fd links" "yes" "$( [ -e /dev/fd/0 ] && [ -e /dev/stdout ] && [ -d /dev/shm ] && echo yes)"
check "hosts" "yes" "$(grep -q localhost /etc/hosts && echo yes)"
check "source tree visible" "yes" "$( [ -f "$KXB_SOURCE_DIR/tools/testbox/run" ] && echo yes)"
check "source tree read-only" "1" "$(touch "$KXB_SOURCE_DIR/written_in_box" 2>/dev/null; echo $?)"

# -- the box's kernel interfaces are the guest's real ones
for m in vcan can_raw can_isotp can_j1939 softdog uinput evdev fuse cuse dummy overlay; do
    check "module $m" "yes" "$(grep -q "^$m " /proc/modules && echo yes)"
done
for d in /dev/rtc0 /dev/watchdog /dev/uinput /dev/cuse /dev/ttyS0; do
    check "device $d" "yes" "$( [ -c $d ] && echo yes)"
done
check "no dummy interface before the tests make one" "" "$(ip -o link show type dummy)"

# -- stand-ins: each call is one journal line that a shell reads back as the
#    same argument vector
: > "$J"
while IFS='|' read -r name cmd expected_status; do
    eval "$cmd" > /dev/null 2>&1
    check "$name: status" "$expected_status" "$?"
done <<'EOF'
reboot|reboot|0
reboot with arguments|reboot -f now|0
installer version|/usr/bin/installer_linux -v|0
ifup of an interface that is not there|ifup lte9|1
iptables|iptables --table nat -A POSTROUTING -o lte0 -j MASQUERADE|0
init script|/etc/init.d/vpnstart.sh start|0
EOF
check "journal lines" "reboot
reboot -f now
installer_linux -v
ifup lte9
iptables --table nat -A POSTROUTING -o lte0 -j MASQUERADE
vpnstart.sh start" "$(cat "$J")"

# ifdown and ifup act as the box's: the address goes and with it every route
# through the interface; ifup brings the address back, ifdown again takes it
real_ip=/usr/libexec/testbox/real/ip
$real_ip link add lte0 type dummy && $real_ip addr add 10.64.0.2/24 dev lte0 &&
    $real_ip link set lte0 up && $real_ip route add 203.0.113.7/32 dev lte0
check "host route before ifdown" "1" "$($real_ip route show dev lte0 | grep -c '^203\.0\.113\.7 ')"
ifdown lte0; check "ifdown: status" "0" "$?"
check "ifdown: no address" "" "$($real_ip -4 -o addr show dev lte0)"
check "ifdown: no route" "" "$($real_ip route show dev lte0)"
ifup lte0; check "ifup: status" "0" "$?"
check "ifup: the address back" "10.64.0.2/24" "$($real_ip -4 -o addr show dev lte0 | awk '{ print $4 }')"
# with the carrier's leases, lte0 gets only what the modem's dial leased
mkdir -p /run/testbox.d/lease && : > /run/testbox.d/lease/lte0
ifdown lte0 && ifup lte0 2> /dev/null; check "ifup without a dial's lease fails" "1" "$?"
echo 10.64.0.9/24 > /run/testbox.d/lease/lte0
ifup lte0; check "ifup with a lease" "0 10.64.0.9/24" "$? $($real_ip -4 -o addr show dev lte0 | awk '{ print $4 }')"
rm -rf /run/testbox.d/lease
$real_ip link del lte0

# iptables keeps its rules: a rule added twice shows twice
rule="-o lte0 -j MASQUERADE"
iptables --table nat -F POSTROUTING
iptables --table nat -A POSTROUTING $rule; iptables --table nat -A POSTROUTING $rule
check "iptables: a rule added twice" "-A POSTROUTING $rule
-A POSTROUTING $rule" "$(iptables --table nat -S POSTROUTING)"
iptables --table nat -D POSTROUTING $rule
check "iptables: one deleted" "-A POSTROUTING $rule" "$(iptables -t nat -S)"
iptables --table nat -C POSTROUTING $rule; check "iptables -C of a rule there" "0" "$?"
iptables --table nat -D POSTROUTING $rule
iptables --table nat -C POSTROUTING $rule 2> /dev/null; check "iptables -C of a rule gone" "1" "$?"
check "iptables: filter table untouched" "" "$(iptables -S)"

# awkward arguments survive the trip
: > "$J"
reboot 'two words' "it's" $'line\nbreak' '' '$HOME' '*' $'tab\there'
check "one line for one call" "1" "$(wc -l < "$J")"
eval "set -- $(cut -d' ' -f2- "$J")"
check "argument count" "7" "$#"
check "arguments" "two words|it's|line
break||\$HOME|*|tab	here" "$(IFS='|'; echo "$*")"

# the fail control: every call, or only calls whose text matches
: > "$J"
echo 3 > "$F/reboot"
reboot; check "reboot told to fail" "3" "$?"
printf '7 -f\n' > "$F/reboot"
reboot; check "pattern not matched" "0" "$?"
reboot -f; check "pattern matched" "7" "$?"
: > "$F/reboot"
reboot; check "empty fail file" "1" "$?"
rm "$F/reboot"
reboot; check "fail file removed" "0" "$?"
check "failed calls are journalled too" "5" "$(wc -l < "$J")"

# the version the installer prints, as the program reads it
v=$(/usr/bin/installer_linux -v  | grep installer_linux | cut -d " " -f 3)
check "installer version" "V1.0.0" "$v"
echo V9.8.7 > /run/testbox.d/installer_version
v=$(/usr/bin/installer_linux -v  | grep installer_linux | cut -d " " -f 3)
check "installer version set by the box" "V9.8.7" "$v"

# concurrent callers never mix their lines
: > "$J"
for i in $(seq 1 20); do reboot "caller-$i" "$(printf 'x%.0s' $(seq 1 300))" & done
wait
check "concurrent lines" "20" "$(grep -c '^reboot caller-[0-9]* x\{300\}$' "$J")"

# -- the crash dump as the program takes it: every thread's backtrace
sleep 100 &
victim=$!
(cd /tmp && gdb -n -batch -x /usr/bin/debug_script /bin/sleep -p $victim > ./gdb_sigal.txt 2>&1)
check "debugger status" "0" "$?"
check "backtrace written" "yes" "$(grep -q '^#0 ' /tmp/gdb_sigal.txt && grep -q 'Thread' /tmp/gdb_sigal.txt && echo yes)"
check "process lives on after the dump" "yes" "$(kill -0 $victim && echo yes)"
kill $victim

# -- PID 1 reaps orphans: a grandchild whose parent has gone leaves no zombie
sh -c '(sleep 0.2 &); exit 0'
zombies() { for s in /proc/[0-9]*/stat; do awk '$3 == "Z" {print $1}' "$s" 2>/dev/null; done | wc -l; }
# The orphan has ended and been reaped within a generous time.
for i in $(seq 1 300); do
    [ "$(zombies)" = 0 ] && ! pgrep -x -f 'sleep 0.2' > /dev/null && break
    sleep 0.1
done
check "no zombies" "0" "$(zombies)"

# -- the clock and /sys are the guest's
date -s '2035-01-02 03:04:05' > /dev/null
check "clock set" "2035" "$(date +%Y)"
hwclock -w 2> /dev/null
check "hwclock writes the guest's RTC" "0" "$?"
echo mem > /sys/power/state
check "/sys is a plain-file tree" "mem" "$(cat /sys/power/state)"
check "the guest's real /sys is out of reach" "mem" "$(cat /proc/1/root/sys/power/state 2>&1)"
check "can0 channel" "1" "$(cat /sys/class/net/can0/channel)"
check "can1 channel" "2" "$(cat /sys/class/net/can1/channel)"
check "can0 ifindex" "2" "$(cat /sys/class/net/can0/ifindex)"
check "can1 ifindex" "3" "$(cat /sys/class/net/can1/ifindex)"
for n in 95 101 124; do
    check "gpio$n present" "yes" "$( [ -f /sys/class/gpio/gpio$n/value ] && echo yes)"
done

# -- the GPIO lines keep the kernel's sysfs rules; the side door sets what
# the outside applies. Rows in order, each from the state the row before
# left: what, the file written, the text, the result ("ok" or the error),
# then direction, value, active_low, edge and the level on the wire (- when
# the line is not exported).
G=/sys/class/gpio
S=/run/testbox.d/gpio
put() { # put FILE TEXT: "ok" or the error's text
    local out
    out=$( { printf '%s' "$2" > "$1"; } 2>&1 ) && echo ok || echo "${out##*: }"
}
line() { # the state of gpio300
    if [ -d $G/gpio300 ]; then
        echo "$(cat $G/gpio300/direction) $(cat $G/gpio300/value) $(cat $G/gpio300/active_low)" \
             "$(cat $G/gpio300/edge) $(cat $S/gpio300/level)"
    else
        echo "- $(cat $S/gpio300/level)"
    fi
}
while IFS='|' read -r what file text want state; do
    [ -n "$what" ] || continue
    check "gpio: $what" "$want|$state" "$(put "$file" "$text")|$(line)"
done <<EOF
not exported yet|$S/gpio300/level|0|ok|- 0
exported as an input|$G/export|300|ok|in 0 0 none 0
exported twice|$G/export|300|Device or resource busy|in 0 0 none 0
no such line|$G/export|512|Invalid argument|in 0 0 none 0
not a number|$G/export|3x|Invalid argument|in 0 0 none 0
unexport of a line not exported|$G/unexport|299|Invalid argument|in 0 0 none 0
an input's value is not written|$G/gpio300/value|1|Operation not permitted|in 0 0 none 0
the outside drives an input|$S/gpio300/level|1|ok|in 1 0 none 1
an unknown direction|$G/gpio300/direction|up|Invalid argument|in 1 0 none 1
out drives low|$G/gpio300/direction|out|ok|out 0 0 none 0
an output's value|$G/gpio300/value|1|ok|out 1 0 none 1
a value that is no number|$G/gpio300/value|on|Invalid argument|out 1 0 none 1
active low turns the value|$G/gpio300/active_low|1|ok|out 0 1 none 1
value 1 of an active-low output is low|$G/gpio300/value|1|ok|out 1 1 none 0
no edge on an output|$G/gpio300/edge|rising|Input/output error|out 1 1 none 0
high is the raw level|$G/gpio300/direction|high|ok|out 0 1 none 1
an input again reads the outside|$G/gpio300/direction|in|ok|in 0 1 none 1
an edge on an input|$G/gpio300/edge|rising|ok|in 0 1 rising 1
no output while an edge is set|$G/gpio300/direction|low|Input/output error|in 0 1 rising 1
an unknown edge|$G/gpio300/edge|up|Invalid argument|in 0 1 rising 1
no edge again|$G/gpio300/edge|none|ok|in 0 1 none 1
low|$G/gpio300/direction|low|ok|out 1 1 none 0
unexported: the pin keeps its level|$G/unexport|300|ok|- 0
exported again: active high|$G/export|300|ok|out 0 0 none 0
EOF
check "gpio: export cannot be read" "Permission denied" "$(cat $G/export 2>&1 | sed 's/.*: //')"
check "gpio: no directory made" "Operation not permitted" "$(mkdir $G/gpio301 2>&1 | sed 's/.*: //')"
check "gpio: no file made" "Permission denied" "$(touch $G/made 2>&1 | sed 's/.*: //')"
check "gpio: nothing removed" "Operation not permitted" "$(rm -f $G/export 2>&1 | sed 's/.*: //')"
exec 7< $G/gpio300/value
put $G/unexport 300 > /dev/null
check "gpio: a file of an unexported line" "No such device" "$(cat <&7 2>&1 | sed 's/.*: //')"
exec 7<&-
check "gpio: lines listed" "gpio101 gpio124 gpio95" \
    "$(ls $G | grep -E '^gpio(95|101|124|300)$' | sort | tr '\n' ' ' | sed 's/ $//')"

echo "$fails failed"
[ "$fails" -eq 0 ]
