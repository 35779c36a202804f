# Helpers of the box test scripts; sourced, never run by itself (only
# test_*.sh files are registered as tests).

# box_only: ends the script unless it runs inside the test box.
box_only() {
    [ -e /run/testbox ] || { echo "not in the test box: refusing to run"; exit 1; }
}

# box_gtest TARGET [ARGS...]: runs the GoogleTest program TARGET of the build
# tree inside the test box, shows its output and ends the script with its
# exit status; a run in which any case was skipped fails.
box_gtest() {
    box_only
    local prog="$KXB_BINARY_DIR/tests/$1"
    [ -x "$prog" ] || { echo "missing $prog (build the target $1)"; exit 1; }
    shift
    local out rc
    out=$("$prog" "$@" 2>&1)
    rc=$?
    echo "$out"
    # a run that skipped everything proves nothing
    if echo "$out" | grep -q "SKIPPED"; then
        echo "FAIL: cases were skipped inside the box"
        exit 1
    fi
    exit $rc
}

# For the scripts that run on this machine and boot guests of their own.
#
# host_start NAME [PATH...]: sets RUN (the test box runner), tmp (a private
# directory, removed at the end together with the PATHs and a still running
# guest's runner, whose process id the script keeps in runner) and fails (the
# count of failed checks).
host_start() {
    RUN=${KXB_TESTBOX_RUN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/testbox/run}
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    shift
    host_remove=("$@")
    runner=""
    trap '[ -n "$runner" ] && kill -KILL "$runner" 2>/dev/null; rm -rf "$tmp" "${host_remove[@]}"' EXIT
    fails=0
}

check() { # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: expected [$2], got [$3]"
        fails=$((fails + 1))
    fi
}

# wait_for [--steps] FILE TEXT SECONDS: fails on time-out or when the runner
# ends; with --steps it polls every 0.2 s, counts the time-out in steps, not by
# the clock, and goes on while the runner has ended
wait_for() {
    if [ "$1" = --steps ]; then
        shift
        local steps=$(($3 * 5))
        until grep -q "$2" "$1" 2>/dev/null; do
            steps=$((steps - 1))
            [ $steps -gt 0 ] || return 1
            sleep 0.2
        done
        return 0
    fi
    local end=$((SECONDS + $3))
    until grep -q "$2" "$1" 2>/dev/null; do
        [ $SECONDS -lt $end ] || return 1
        kill -0 "$runner" 2>/dev/null || return 1
        sleep 0.1
    done
}

new_ext4_image() { # new_ext4_image FILE: an empty 64 MiB ext4 disk image
    truncate -s 64M "$1"
    mkfs.ext4 -q -F "$1"
}

# cut_delay ROUND: the seconds a power-cut script waits before it cuts round
# ROUND's guest off: random (0 to 2.9), or the ROUND-th word of
# KXB_POWERCUT_DELAYS (the last word for later rounds) to replay a failing run.
cut_delay() {
    local delays=(${KXB_POWERCUT_DELAYS:-})
    if [ ${#delays[@]} -gt 0 ]; then
        local i=$(($1 - 1))
        [ "$i" -lt ${#delays[@]} ] || i=$((${#delays[@]} - 1))
        echo "${delays[$i]}"
    else
        echo "$((RANDOM % 3)).$((RANDOM % 10))"
    fi
}

# kill_own_qemu PIDFILE MARK: SIGKILL to the qemu whose id the runner wrote
# into PIDFILE, only while that process is this script's own: qemu by name, a
# descendant of the runner that this script started ($runner), with MARK (a
# path private to this script, such as its disk image) on its command line.
# The process is held through a pidfd from before the checks, so an id that
# was meanwhile given to another process is never signalled. Fails, saying
# why, and kills nothing otherwise.
kill_own_qemu() {
    /usr/bin/python3 - "$(cat "$1" 2>/dev/null)" "${runner:-}" "$2" <<'PY'
import os, signal, sys

pid_text, runner_text, mark = sys.argv[1:4]
if not pid_text.isdigit() or not runner_text.isdigit():
    sys.exit("kill_own_qemu: no qemu or runner process id")
pid, runner = int(pid_text), int(runner_text)
try:
    fd = os.pidfd_open(pid)
except OSError as e:
    sys.exit(f"kill_own_qemu: qemu {pid} is gone ({e.strerror})")

def parent(p):
    with open(f"/proc/{p}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])

try:
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().split(b"\0")
    ancestors, p = [], pid
    for _ in range(8):
        p = parent(p)
        ancestors.append(p)
        if p in (runner, 1, 0):
            break
except (OSError, ValueError, IndexError) as e:
    sys.exit(f"kill_own_qemu: cannot read process {pid}: {e}")
if os.path.basename(argv[0]) != b"qemu-system-x86_64":
    sys.exit(f"kill_own_qemu: process {pid} is not a qemu")
if runner not in ancestors:
    sys.exit(f"kill_own_qemu: process {pid} was not started by runner {runner}")
if not any(mark.encode() in a for a in argv):
    sys.exit(f"kill_own_qemu: qemu {pid} is not the one of {mark}")
signal.pidfd_send_signal(fd, signal.SIGKILL)
PY
}
