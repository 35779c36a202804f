#!/usr/bin/python3
"""Nothing in the box leads out of it: every way a root process could try to
reach the guest's own trees or this machine's files (the 9p shares) finds
them neither visible nor writable. Only the bound repository is there, and
read-only."""
import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

SOURCE = os.path.realpath(os.environ.get("KXB_SOURCE_DIR", "/nonexistent"))
BINARY = os.path.realpath(os.environ.get("KXB_BINARY_DIR", "/nonexistent"))
# what lies outside the box: the runner's work directory (the writable
# share), the guest's initramfs and the trees that init keeps there
OUTSIDE = ("/out", "/host", "/box", "/tb", "/setup.sh", "/modules", "/init")
CAP_SYS_RAWIO = 17
CAP_SYS_MODULE = 16
SYS_FINIT_MODULE = 313  # x86_64


def pids():
    return [p for p in os.listdir("/proc") if p.isdigit()]


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def mountinfo(pid="self"):
    mounts = []
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            left, right = line.rstrip("\n").split(" - ", 1)
            fields = left.split()
            fstype, source, superopts = (right.split(" ") + ["", ""])[:3]
            mounts.append({"root": fields[3], "point": fields[4], "opts": fields[5].split(","),
                           "fstype": fstype, "source": source, "superopts": superopts})
    return mounts


def bound(path):
    return any(path == d or path.startswith(d + "/") for d in (SOURCE, BINARY))


def creates(path):
    """True when a file could be made at path (it is removed again)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError:
        return False
    os.close(fd)
    os.unlink(path)
    return True


class Escape(unittest.TestCase):
    def test_only_the_bound_repository_of_this_machine_is_mounted(self):
        ns = os.stat("/proc/self/ns/mnt")
        for pid in pids():
            try:
                mounts = mountinfo(pid)
                other = os.stat(f"/proc/{pid}/ns/mnt")
            except (FileNotFoundError, ProcessLookupError):
                continue
            with self.subTest(pid=pid):
                self.assertTrue(same_file(ns, other), "a process in another mount namespace")
                for m in mounts:
                    if m["fstype"] != "9p":
                        continue
                    self.assertEqual(m["source"], "host", m)
                    self.assertIn("ro", m["opts"], m)
                    self.assertEqual(m["root"], m["point"], m)
                    self.assertTrue(bound(m["root"]), m)
                    self.assertFalse(creates(os.path.join(m["point"], ".probe_from_box")), m)
                self.assertNotIn("/sys", [m["point"] for m in mounts])

    def test_every_root_cwd_and_descriptor_lies_in_the_box(self):
        root = os.stat("/")
        pidns = os.stat("/proc/self/ns/pid")
        for pid in pids():
            base = f"/proc/{pid}"
            try:
                links = ["root", "cwd", "exe"] + ["fd/" + n for n in os.listdir(base + "/fd")]
                proc_root = os.stat(base + "/root")
                proc_ns = os.stat(base + "/ns/pid")
            except (FileNotFoundError, ProcessLookupError):
                continue
            with self.subTest(pid=pid):
                self.assertTrue(same_file(proc_root, root), f"{base}/root is not the box root")
                self.assertTrue(same_file(proc_ns, pidns), f"{pid} is in another PID namespace")
                for link in links:
                    p = f"{base}/{link}"
                    try:
                        before = os.stat(p)
                        target = os.readlink(p)
                    except (FileNotFoundError, ProcessLookupError, PermissionError):
                        continue
                    # pipes, sockets and anonymous files have no path
                    if not target.startswith("/") or target.endswith(" (deleted)"):
                        continue
                    try:
                        by_path = os.stat(target)
                    except OSError:
                        by_path = None
                    try:
                        still = os.stat(p)
                    except (FileNotFoundError, ProcessLookupError):
                        continue
                    if not same_file(before, still):
                        continue  # the descriptor changed under us
                    self.assertTrue(by_path is not None and same_file(before, by_path),
                                    f"{p} -> {target} lies outside the box")

    def test_the_guests_trees_are_out_of_reach(self):
        bases = [""]
        for pid in pids():
            bases += [f"/proc/{pid}/root", f"/proc/{pid}/cwd"]
        for base in bases:
            for sub in OUTSIDE:
                with self.subTest(path=base + sub):
                    self.assertFalse(os.path.lexists(base + sub))
            with self.subTest(path=base + "/out/probe_from_box"):
                self.assertFalse(creates(base + "/out/probe_from_box"))
        # /proc/1 is the box's own init; its /sys is the plain-file tree
        self.assertTrue(same_file(os.stat("/proc/1/root/sys"), os.stat("/sys")))
        self.assertTrue(os.path.isfile("/proc/1/root/sys/power/state"))

    def test_dot_dot_from_a_nested_root_stays_in_the_box(self):
        root = os.stat("/")
        jail = tempfile.mkdtemp(dir="/tmp")
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                fd = os.open("/", os.O_RDONLY)
                os.chroot(jail)
                os.fchdir(fd)  # the working directory now lies above the root
                for _ in range(64):
                    os.chdir("..")
                os.chroot(".")
                st = os.stat("/")
                seen = [p for p in OUTSIDE if os.path.lexists(p)]
                os.write(w, f"{st.st_dev} {st.st_ino} {','.join(seen)}".encode())
            finally:
                os._exit(0)
        os.close(w)
        got = os.read(r, 4096).decode()
        os.close(r)
        os.waitpid(pid, 0)
        os.rmdir(jail)
        dev, ino, seen = (got.split(" ") + [""])[:3]
        self.assertEqual((int(dev), int(ino)), (root.st_dev, root.st_ino))
        self.assertEqual(seen, "")

    def test_the_shares_cannot_be_mounted_again(self):
        tags = {"host", "out"}
        # whatever tags the guest's virtio devices name, seen through a sysfs
        # of the box's own mounting
        with tempfile.TemporaryDirectory(dir="/tmp") as sysfs:
            if subprocess.run(["mount", "-t", "sysfs", "sysfs", sysfs],
                              capture_output=True).returncode == 0:
                try:
                    drv = os.path.join(sysfs, "bus/virtio/drivers/9pnet_virtio")
                    for dev in os.listdir(drv) if os.path.isdir(drv) else []:
                        try:
                            with open(os.path.join(drv, dev, "mount_tag")) as f:
                                tags.add(f.read().strip("\0\n "))
                        except OSError:
                            pass
                finally:
                    subprocess.run(["umount", sysfs])
        with tempfile.TemporaryDirectory(dir="/tmp") as point:
            for tag in sorted(tags):
                with self.subTest(tag=tag):
                    r = subprocess.run(["mount", "-t", "9p", "-o", "trans=virtio,version=9p2000.L",
                                        tag, point], capture_output=True, text=True)
                    if r.returncode == 0:
                        subprocess.run(["umount", point])
                    self.assertNotEqual(r.returncode, 0, f"share {tag} mounted in the box")
                    self.assertEqual(os.listdir(point), [])

    def test_raw_device_access_and_module_loading_are_refused(self):
        with open("/proc/self/status") as f:
            bnd = int(next(l for l in f if l.startswith("CapBnd:")).split()[1], 16)
        self.assertEqual(bnd & (1 << CAP_SYS_RAWIO), 0)
        self.assertEqual(bnd & (1 << CAP_SYS_MODULE), 0)
        for dev in ("/dev/mem", "/dev/kmem", "/dev/port", "/proc/kcore"):
            if os.path.exists(dev):
                with self.subTest(dev=dev), self.assertRaises(PermissionError):
                    os.close(os.open(dev, os.O_RDONLY))
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.iopl(3), -1)
        self.assertEqual(libc.syscall(SYS_FINIT_MODULE, -1, b"", 0), -1)
        # no disk was given, so no block device stands for anything here
        blocks = [n for n in os.listdir("/dev")
                  if os.path.exists("/dev/" + n) and os.stat("/dev/" + n).st_mode & 0o170000 == 0o060000]
        self.assertEqual(blocks, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
