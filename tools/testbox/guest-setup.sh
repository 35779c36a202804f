#!/bin/sh
# Runs in the guest's initramfs (busybox), called by init as
#   setup.sh setup    load the modules, mount the shares, build the box root
#   setup.sh finish   hand the kept box root files back to the runner
# The box root is /box; this machine's root is /host (read-only), the
# runner's work directory /out (writable).
set -e

log() { echo "testbox: $*" >&2; }

# The binds are this machine's trees, not the box's files: they go before
# anything is kept, so that a tree bound under /tmp or /root (a clone in
# /tmp, say) is not copied back over the share, and so is the empty mount
# point made for it.
unbind() {
    [ -f /tb/binds ] || return 0
    tac /tb/binds | while read -r m; do
        umount -l "$B$m" 2>/dev/null || log "could not unmount the bound $m"
    done
    awk '{ print length($0), $0 }' /tb/bind-dirs 2>/dev/null | sort -rn | cut -d' ' -f2- |
        while read -r m; do rmdir "$B$m" 2>/dev/null || true; done
}

finish() {
    . /out/config
    B=/box
    unbind
    # the GPIO lines are not files to keep (export cannot even be read)
    umount -l "$B/sys/class/gpio" 2>/dev/null || true
    umount -l "$B/run/testbox.d/gpio" 2>/dev/null || true
    if [ -n "$TB_KEEP" ]; then
        echo "keeping the box root's files" > /out/phase
        mkdir -p /out/keep
        # FIFOs, sockets and device nodes cannot cross the share
        for d in run tmp data extdata cache root var; do
            [ -d "/box/$d" ] && find "/box/$d" \( -type p -o -type s -o -type c -o -type b \) \
                -exec rm -f {} \; 2>/dev/null || true
        done
        # the box's own files only: the shared system stays where it is
        for d in run tmp etc/conf data extdata cache root var sys; do
            [ -d "/box/$d" ] || continue
            mkdir -p "/out/keep/$(dirname $d)"
            cp -a "/box/$d" "/out/keep/$d" 2>/dev/null || log "could not keep /$d"
        done
        mkdir -p /out/keep/usr/share /out/keep/usr/bin
        for f in usr/share/ZUP_Version usr/share/Delta_Version usr/bin/debug_script; do
            if [ -e "/box/$f" ]; then cp -a "/box/$f" "/out/keep/$f" || log "could not keep /$f"; fi
        done
    fi
    # a disk image is left clean for its next boot
    if [ -n "$TB_DISK_MOUNT" ]; then
        umount "/box$TB_DISK_MOUNT" 2>/dev/null || mount -o remount,ro "/box$TB_DISK_MOUNT" || true
    fi
    sync
}

if [ "$1" = finish ]; then
    finish
    exit 0
fi

# Modules in dependency order; a module the emulated CPU cannot use (a
# hardware crc32c, say) is left out without failing the box.
while read -r opt path args; do
    [ -n "$path" ] || continue
    if ! insmod "/modules/$path" $args 2>/tmp/insmod.err; then
        if [ "$opt" = "req" ]; then
            log "insmod $path failed: $(cat /tmp/insmod.err)"
            exit 1
        fi
    fi
done < /modules/order

mkdir -p /host /out /box /tb
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro host /host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /out
. /out/config
export TB_REPO

H=/host
B=/box

# lo first, then can0 and can1, so that they get the indexes 2 and 3
ip link set lo up
chroot "$H" /usr/bin/ip -batch - <<EOF
link add dev can0 type vcan
link add dev can1 type vcan
link set can0 up
link set can1 up
EOF

mount -t tmpfs -o mode=0755 tmpfs "$B"
mount -t tmpfs -o mode=0755 tmpfs /tb

# the shared system: its links as links, /usr and /etc as overlays, whose
# writes stay in the guest
for d in bin sbin lib lib64 lib32 libx32; do
    if [ -L "$H/$d" ]; then
        ln -s "$(readlink "$H/$d")" "$B/$d"
    elif [ -d "$H/$d" ]; then
        mkdir -p "$B/$d"
        mount --bind "$H/$d" "$B/$d"
    fi
done
for d in usr etc; do
    mkdir -p "/tb/$d/upper" "/tb/$d/work" "$B/$d"
    mount -t overlay overlay -o "lowerdir=$H/$d,upperdir=/tb/$d/upper,workdir=/tb/$d/work" "$B/$d"
done

# the box's own directories, fresh and empty
rm -rf "$B/etc/conf"
mkdir -p "$B/etc/conf/kxb" "$B/proc" "$B/sys" "$B/dev" "$B/run" "$B/data" "$B/extdata" \
    "$B/cache" "$B/root" "$B/home" "$B/mnt" "$B/opt" "$B/srv" "$B/media" \
    "$B/var/log" "$B/var/lib" "$B/var/cache" "$B/var/tmp" "$B/tmp"
chmod 1777 "$B/tmp" "$B/var/tmp"
chmod 0700 "$B/root"
ln -s /run "$B/var/run"
ln -s /run/lock "$B/var/lock"
mkdir -p "$B/run/lock"
# the update directories and the installed software's tree that deltas apply to
mkdir -p "$B/data/update" "$B/extdata/update" "$B/extdata/bak" \
    "$B/extdata/base/VYK_Wren_tbox_update"
echo "the test box's installed kxb" > "$B/extdata/base/VYK_Wren_tbox_update/kxb"

# the template, then the sample configuration
cp -a "$H$TB_REPO/tools/testbox/root/." "$B/"
if [ -d "$H$TB_REPO/conf" ]; then
    cp -a "$H$TB_REPO/conf/." "$B/etc/conf/kxb/"
fi

# The GPIO lines: the kernel's GPIO sysfs served by gpiofs (FUSE), with the
# fixed lines and every line that the sample configuration names exported.
gpio_lines="95 101 124"
for n in $(cat "$B"/etc/conf/kxb/*.xml "$B"/etc/conf/kxb/*/*.xml 2>/dev/null |
           grep -oiE '[a-z_]*gpio[a-z_]*"?>[[:space:]]*(0x[0-9a-f]+|[0-9]+)[[:space:]]*<' |
           grep -oiE '(0x[0-9a-f]+|[0-9]+)[[:space:]]*<$' | tr -d '< \t' ); do
    n=$(printf '%d' "$n" 2>/dev/null) || continue
    [ "$n" -gt 0 ] && [ "$n" -lt 512 ] || continue
    case " $gpio_lines " in *" $n "*) ;; *) gpio_lines="$gpio_lines $n" ;; esac
done

# real interface indexes into the plain-file /sys
for c in can0 can1; do
    mkdir -p "$B/sys/class/net/$c"
    cat "/sys/class/net/$c/ifindex" > "$B/sys/class/net/$c/ifindex"
done

# stand-ins over the real programs; the real ones stay reachable for them
mkdir -p "$B/usr/libexec/testbox/real"
cp /bin/tbox "$B/usr/libexec/testbox/tbox"
cp "$H/usr/bin/ip" "$B/usr/libexec/testbox/real/ip"
standin() {
    rm -f "$B$1"
    ln -s /usr/libexec/testbox/tbox "$B$1"
}
standin /usr/sbin/reboot
standin /usr/bin/installer_linux
standin /usr/bin/ip
# ifup, ifdown and iptables act on the guest's network and keep state, as
# the box's do (scripts of tools/testbox)
script_standin() {
    rm -f "$B$1"
    cp "$H$TB_REPO/tools/testbox/$2" "$B$1"
    chmod 0755 "$B$1"
}
script_standin /usr/sbin/ifup ifupdown
script_standin /usr/sbin/ifdown ifupdown
script_standin /usr/sbin/iptables iptables
script_standin /usr/bin/ftpget ftpget
# dd honours the boot partition's force_ro, which the plain image cannot
cp "$H/usr/bin/dd" "$B/usr/libexec/testbox/real/dd"
script_standin /usr/bin/dd dd
cp "$H$TB_REPO/tools/testbox/carrier" "$B/usr/libexec/testbox/carrier"
mkdir -p "$B/etc/init.d"
standin /etc/init.d/gateway.sh
standin /etc/init.d/vpnstart.sh
# the WLAN chip vendor's production-test tools
for t in wlantest.sh labtool_tx labtool_tx_stop labtool_rx labtool_rx_stop; do
    standin "/usr/bin/$t"
done

# the box's control directory and its marker
mkdir -p "$B/run/testbox.d/fail" "$B/run/testbox.d/ip"
: > "$B/run/testbox.d/journal"
: > "$B/run/testbox.d/log"
echo "kxb test box" > "$B/run/testbox"

# gpiofs mounts its side door for the peers at /run/testbox.d/gpio and
# detaches once the mount stands; its "sys" is the box's /sys/class/gpio
mkdir -p "$B/run/testbox.d/gpio" "$B/sys/class/gpio"
gpiofs "$B" $gpio_lines
mount --bind "$B/run/testbox.d/gpio/sys" "$B/sys/class/gpio"

# host paths the command needs (source and build trees), read-only
: > /tb/binds
: > /tb/bind-dirs
for d in $TB_BINDS; do
    [ -d "$H$d" ] || { log "no directory $d to bind"; exit 1; }
    p=$d
    while [ "$p" != / ] && [ ! -e "$B$p" ]; do
        echo "$p" >> /tb/bind-dirs
        p=$(dirname "$p")
    done
    mkdir -p "$B$d"
    mount --bind "$H$d" "$B$d"
    echo "$d" >> /tb/binds
done

# the guest's devices with their own pty instance; the box's own /proc is
# mounted by the box's init, in the box's PID namespace
mount -t devtmpfs devtmpfs "$B/dev"
mkdir -p "$B/dev/pts" "$B/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$B/dev/pts"
mount --bind "$B/dev/pts/ptmx" "$B/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$B/dev/shm"
ln -sf /proc/self/fd "$B/dev/fd"
# the eMMC boot partition that holds the serial number: a 4 MiB image in the
# guest's own /dev, write-protected as the box's kernel leaves it
dd if=/dev/zero of="$B/dev/mmcblk2boot1" bs=1M count=4 2>/dev/null
mkdir -p "$B/sys/class/block/mmcblk2boot1"
echo 1 > "$B/sys/class/block/mmcblk2boot1/force_ro"
ln -sf /proc/self/fd/0 "$B/dev/stdin"
ln -sf /proc/self/fd/1 "$B/dev/stdout"
ln -sf /proc/self/fd/2 "$B/dev/stderr"

if [ -n "$TB_DISK_MOUNT" ]; then
    mkdir -p "$B$TB_DISK_MOUNT"
    mount -t ext4 /dev/vda "$B$TB_DISK_MOUNT"
fi

# The box's /sys must be the plain-file tree: writing "mem" to the real
# power/state would put the guest to sleep with nothing to wake it.
# (The GPIO lines' bind is the one mount there.)
if [ ! -f "$B/sys/power/state" ] ||
   awk -v b="$B/sys" '($2 == b || index($2, b "/") == 1) && !($2 == b "/class/gpio" && $3 == "fuse.gpio") { f = 1 } END { exit !f }' /proc/mounts; then
    log "the box's /sys is not its plain-file tree"
    exit 1
fi
exit 0
