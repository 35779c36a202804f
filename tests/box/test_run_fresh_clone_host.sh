#!/bin/bash
# The README's main command on a fresh clone, as a newcomer without a
# terminal runs it to drive the box by hand: scripts/run --bare builds kxb,
# starts it with the peers in the test box, shows its start line and says
# that it is up and how to stop it; SIGINT (and SIGTERM) to scripts/run stop
# kxb with SIGINT in the guest, and scripts/run ends with kxb's status. (The
# whole drive, scripts/run without options, is the box test test_drive.) The clone gets a copy of the kernel cache, nothing
# else; everything that acts runs in the guest.
set -u
. "$(dirname "$0")/lib.sh"
src=$(cd "$(dirname "$0")/../.." && pwd)
host_start run-fresh-clone
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null) || { echo "not a git checkout: nothing to clone"; exit 0; }

clone=$tmp/clone
git clone -q "$src" "$clone" && git -C "$clone" checkout -q "$commit"
check "fresh clone" "0" "$?"
cache=${KXB_TESTBOX_CACHE:-$src/build/testbox}
"$src/tools/testbox/prepare-kernel"
mkdir -p "$clone/build/testbox"
# the unpacked kernel is only ever replaced whole, so links to it are safe
cp -al "$cache/kernel" "$clone/build/testbox/kernel"
cp -a "$cache"/vmlinux "$cache"/vmlinuz "$cache"/kernel.version "$clone/build/testbox/"

check "help ends with its options" "  --demo      show the test box itself at work instead of kxb" \
    "$("$clone/scripts/run" --help | tail -n 1)"

# run_until_up NAME: starts scripts/run of the clone without a terminal and
# --bare and waits for the runner's line that kxb is up
run_until_up() {
    "$clone/scripts/run" --bare < /dev/null > "$tmp/$1.out" 2>&1 &
    runner=$!
    wait_for "$tmp/$1.out" '^run: kxb is up in the test box and waiting; SIGINT or SIGTERM to scripts/run' 480
}

# stop SIGNAL NAME: sends SIGNAL to scripts/run and checks its status
stop() {
    kill "-$1" "$runner"
    wait "$runner"
    check "$2: scripts/run ends with kxb's status after SIG$1" "0" "$?"
    runner=""
}

for sig in INT TERM; do
    name=run-$sig
    if run_until_up "$name"; then
        check "$name: kxb built in the clone" "yes" "$( [ -x "$clone/build/src/kxb/kxb" ] && echo yes)"
        check "$name: kxb's start line shown" "1" \
            "$(grep -c 'info: .*Start Quelvo KXB version \[' "$tmp/$name.out")"
        stop "$sig" "$name"
    else
        check "$name: kxb up" "up" "$(tail -n 30 "$tmp/$name.out")"
        kill -INT "$runner" 2>/dev/null
        wait "$runner"
        runner=""
    fi
done

echo "$fails failed"
[ "$fails" -eq 0 ]
