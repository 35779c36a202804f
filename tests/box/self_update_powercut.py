#!/usr/bin/python3
"""The guest's side of test_self_update_powercut_host.sh: /data is a disk
image that outlives the guest, and /extdata a directory of it bound over.

    self_update_powercut.py KIND [STEP]

First the state the previous boot's cut left is checked: kxb runs to its
running state and the OTA client's calls are answered; /data/update/ holds
nothing, the accepted package with right signs, or a whole generated
package; the base tree is the old or the new one, whole; no marker and no
partial archive are left; then a small full update succeeds (kxb ends with
0). "SU_CHECK_OK" or "SU_CHECK_BAD why" says how it went. Then, unless KIND
is "none", the step KIND is started ("unpack": a large full package,
"generation": a delta, "flash": an MCU2 package flashed to the bootloader
peer), "SU_BUSY" printed as it is asked for, and the script waits to be cut
off. With STEP the cut comes at a named point: kxb stops there (the test
box's "/run/testbox.d/stop_at", see platform_step) and "SU_BUSY" follows
that; STEP "flashing" waits until the bootloader has erased the
application. A flash cut short must be reported as a failed update at the
next start (getErrorCode -20, nothing kept in /data/update/)."""
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import Kxb, reset_conf, wait_for  # noqa: E402
import mcu2_boot  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
</task>
"""
SELF = "SelfUpdateAPI_1"
DATA = "/data/update"
BASE = "/extdata/base/VYK_Wren_tbox_update"
GEN = DATA + "/VYK_Wren_update.tar.gz"
STATE = "/data/powercut_state.json"
STOP_AT = "/run/testbox.d/stop_at"


def say(text):
    print(text, flush=True)


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def tree_signs(path):
    """{relative path: md5} of every regular file below path; None when a
    link, device or FIFO is there."""
    out = {}
    for root, dirs, files in os.walk(path):
        for n in files:
            p = os.path.join(root, n)
            if not os.path.isfile(p) or os.path.islink(p):
                return None
            out[os.path.relpath(p, path)] = md5_file(p)
    return out


def durable(path, data):
    with open(path, "w") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def start_kxb(c):
    """kxb to its running state, its server answering the client."""
    reset_conf(task=TASK)
    k = Kxb(("-r", "-v"))
    if not k.wait_line("Dbus server unix fd is", 60):
        raise SystemExit("SU_CHECK_BAD kxb's server did not start\n" + k.stderr()[-3000:])
    if not wait_for(lambda: c.call(SELF, "getVersions", timeout=5)[0] == "reply", 60):
        raise SystemExit("SU_CHECK_BAD getVersions unanswered\n" + k.stderr()[-3000:])
    return k


def check_state(state, c, k):
    """What the last cut left: None when it is sound, else why not."""
    if state["kind"] == "flash":
        cut = any("An MCU2 flash cut short" in l for l in k.lines())
        if state.get("step") == "flashing" and not cut:
            return "a flash cut short was not found at the start"
        if os.listdir(DATA):
            return "a flash cut short left %s" % sorted(os.listdir(DATA))
        if cut:
            r = c.call(SELF, "getErrorCode", "s", [state["package"]], timeout=30)
            if r != ("reply", [-20]):
                return "a flash cut short is reported as %r" % (r,)
    if os.path.exists(DATA + "/.kxb_unpacking") or os.path.exists(GEN + ".part"):
        return "a marker or a partial archive is left: %s" % sorted(os.listdir(DATA))
    base = tree_signs(BASE)
    if base not in (state["old_base"], state["new_base"]):
        return "the base is neither the old nor the new tree: %s" % base
    if os.path.exists(BASE + ".old"):
        return "the base's aside copy is left"
    names = sorted(os.listdir(DATA))
    if not names:
        return None
    if state["kind"] != "flash" and names == sorted(state["accepted"]) and tree_signs(DATA) == state["accepted"]:
        return None
    if state["kind"] == "generation" and names == [os.path.basename(GEN)]:
        try:
            with tarfile.open(GEN) as t:
                got = {os.path.normpath(m.name): hashlib.md5(t.extractfile(m).read()).hexdigest()
                       for m in t.getmembers() if m.isfile()}
        except (tarfile.TarError, OSError, EOFError) as e:
            return "a damaged generated package: %s" % e
        if got == state["new_base"]:
            return None
    return "/data/update/ holds %s (accepted: %s)" % (tree_signs(DATA), state["accepted"])


def follow_up(c, k):
    """A small full update after the cut: accepted, and kxb ends with 0."""
    body = b"the update after the cut " * 100
    path = "/extdata/update/follow.tar.gz"
    up.write(path, up.full([("kxb", "update.zip", body, None)]))
    r = c.call(SELF, "startUpdate_tbox", "s", [path], timeout=60)
    if r != ("reply", [0]):
        return "the update after the cut answered %r" % (r,)
    st = k.wait()
    if st != 0:
        return "kxb ended with %r after the accepted update" % st
    if md5_file(DATA + "/update.zip") != up.md5(body):
        return "the accepted update's file is not whole"
    return None


def randbytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little")


def start_step(kind, c, state, step=None):
    rng = random.Random(time.time())
    if kind == "unpack":
        files = {"part%d.bin" % i: randbytes(rng, 3 << 20) for i in range(8)}
        rows = [("kxb" if i == 0 else "p%d" % i, n, up.md5(d), d)
                for i, (n, d) in enumerate(sorted(files.items()))]
        path = "/extdata/update/big.tar.gz"
        with tarfile.open(path, "w:gz", compresslevel=1) as t:
            desc = up.description([(name, n, s) for name, n, s, _ in rows])
            for n, data in [("update.xml", desc)] + [(n, d) for _, n, _, d in rows]:
                info = tarfile.TarInfo(n)
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
        state["accepted"] = {n: s for _, n, s, _ in rows}
        call = ("startUpdate_tbox", path)
    elif kind == "generation":
        files = {"kxb": randbytes(rng, 2 << 20), "lib/libkxb.so": randbytes(rng, 1 << 20)}
        files["tbox_update.xml"] = up.description(
            [("kxb", "VYK_Wren_tbox_update/kxb", up.md5(files["kxb"])),
             ("lib", "VYK_Wren_tbox_update/lib/libkxb.so", up.md5(files["lib/libkxb.so"]))])
        up.write("/run/testbox.d/installer_mode", b"")
        path = "/extdata/delta.lfs"
        up.delta(BASE, files, path)
        state["new_base"] = {n: up.md5(d) for n, d in files.items()}
        call = ("startGeneration", path)
    else:
        app = randbytes(rng, 64 << 10)
        fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
        boot = state["boot"] = mcu2_boot.Boot()
        if step == "flashing":
            # once the application is erased, the first download is held with
            # response-pending answers until the cut, so that a fast flash on
            # an idle machine cannot finish before the power goes
            script = boot.script
            boot.ecu.script = lambda req: (
                [(0, b"\x7F\x34\x78")] + [(2, b"\x7F\x34\x78")] * 90
                if req[:1] == b"\x34" and boot.erased else script(req))
        path = "/extdata/update/mcu2.tar.gz"
        up.write(path, up.full([("mcu2", "mcu2.bin", fw, None)]))
        state["accepted"] = {"mcu2.bin": up.md5(fw)}
        call = ("startUpdate_tbox", path)
    state["package"] = path
    state["step"] = step
    durable(STATE, json.dumps({k: v for k, v in state.items() if k not in ("boot", "k")}))
    if not step:
        say("SU_BUSY %s" % kind)
        r = c.call(SELF, call[0], "s", [call[1]], timeout=120)
        say("SU_DONE %s %r" % (kind, r))
        return
    t = threading.Thread(target=lambda: say("SU_DONE %s %r" % (
        kind, c.call(SELF, call[0], "s", [call[1]], timeout=300))), daemon=True)
    t.start()
    if step == "flashing":
        ok = wait_for(lambda: state["boot"].erased, 120)
    else:
        ok = state["k"].wait_line("kxb stopped at step " + step, 120)
    say("SU_BUSY %s %s" % (kind, step) if ok else "SU_NOT_AT %s" % step)


def main(kind, step=None):
    os.makedirs("/data/ext", exist_ok=True)
    subprocess.run(["mount", "--bind", "/data/ext", "/extdata"], check=True)
    for d in (DATA, "/extdata/update", "/extdata/bak", os.path.dirname(BASE)):
        os.makedirs(d, exist_ok=True)
    if not os.path.exists(STATE):
        # the first boot: the installed software's tree
        os.makedirs(BASE, exist_ok=True)
        up.write(BASE + "/kxb", b"the installed kxb " * 1000)
        signs = tree_signs(BASE)
        durable(STATE, json.dumps({"kind": "none", "old_base": signs, "new_base": signs,
                                   "accepted": {}}))
        subprocess.run(["sync"])
    with open(STATE) as f:
        state = json.load(f)
    _, addr = ota_client.start_bus()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
    c = ota_client.Client(addr)
    k = start_kxb(c)
    why = check_state(state, c, k)
    # what the cut had left, as kxb's start found it
    found = [w for w in ("An interrupted unpack is removed", "interrupted generation's package",
                         "The base of the updates is restored")
             if any(w in l for l in k.lines())]
    say("SU_FOUND base %s, /data/update/ %s%s" % (
        "new" if tree_signs(BASE) == state["new_base"] != state["old_base"] else "old",
        sorted(os.listdir(DATA)) or "empty", "; kxb: " + ", ".join(found) if found else ""))
    why = why or follow_up(c, k)
    k.kill()
    if why:
        say("SU_CHECK_BAD " + why)
        say(k.stderr()[-4000:])
        return 1
    say("SU_CHECK_OK after %s" % state["kind"])
    if kind == "none":
        return 0
    # what the applier would do with the accepted update
    for n in os.listdir(DATA):
        os.unlink(os.path.join(DATA, n))
    base = tree_signs(BASE)
    if step and step != "flashing":
        up.write(STOP_AT, step.encode())
    k = start_kxb(c)
    start_step(kind, c, {"kind": kind, "old_base": base, "new_base": base, "accepted": {},
                         "k": k}, step)
    time.sleep(120)   # the cut comes from outside
    say("SU_NOT_CUT")
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
