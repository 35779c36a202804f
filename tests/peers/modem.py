#!/usr/bin/python3
"""A simulated cellular module (Huawei ME909s AT set) on a pseudo-terminal.

The AT port is the slave side of a pseudo-terminal of its own, in raw mode.
The test drives the peer with one JSON object per line on stdin; every
request gets one answer line on stdout:

  (at start)                                  -> ok path=/dev/pts/N
  {"op":"reply","cmd":C,"lines":[...]}        -> ok    answer to command C
      lines: the answer, each sent as "\\r\\n" + line + "\\r\\n"; null: silence;
      a line "<close>" closes the port after the lines before it.
      C "SMSTEXT" is the answer to every message text after the "> " prompt.
      "times": N answers only the next N commands C, then the one before.
  {"op":"send","data":S,["delay":D]}          -> ok    raw bytes (latin-1),
      one byte every D seconds when D is given (the answer comes at once)
  {"op":"sms","num":N,"text":T,["header":H]}  -> ok    "+CMT" header then T;
      the long header (ending with T's length) once "AT+CSDH=1" was
      received, else the short one; H "long" or "short" chooses
  {"op":"cmds"}                               -> cmds HEX HEX ...  every
      command received so far (without "\\r"; a message text with its 0x1A)
  {"op":"wait","n":K,"timeout":S}             -> ok | none  (K commands seen)
  {"op":"close"}                              -> ok    the port goes away
  {"op":"quit"}

With --power KEY (a GPIO value file) the module starts powered off and
powers itself: each press of the key (its value going from 0 to 1) toggles
the power after --boot seconds (default 1); a pulse of --reset (value 1,
then 0) powers it off and, --boot seconds later, on again. Powered on, it
makes /sys/class/tty/ttyUSB0..2, the AT port (a new pseudo-terminal linked
as /dev/ttyUSB2) and then /dev/CTRL (--ctrl, default "ctrlport");
powered off, it removes them and closes the terminal. Then also:

  {"op":"power"}                              -> ok on=0|1 boots=N
  {"op":"timeline"}                           -> timeline T:V ...  (the key's
      value changes, T in seconds since the peer started)
  {"op":"power_on"}                           -> ok  (on at once: a module
      already on)
  {"op":"dead"}                               -> ok  the module never boots
  {"op":"power_off"}                          -> ok  (off at once: the box's
      power cut; the key powers it on again)

A "reply" without "times" holds for every later boot too, and may be given
while the module is off.

A command that is neither scripted nor one the module knows gets "ERROR".
With --lease DIR the data connections are the network's (class Dials): a
dial leases lte0 or lte1 its address in DIR/IF, "AT^NDISSTATQRY" answers
the connection's state, and a hang-up, power-off or reset takes the address
away. Then also:

  {"op":"hangup","cid":N}                     -> ok    the network ends data
      connection N (1: lte0, 2: lte1)

Commands end at "\\r" (a "\\n" after it is ignored); after the "> " prompt
of "AT+CMGS" everything up to 0x1A is the message text.
"""
import json
import os
import select
import subprocess
import sys
import threading
import time
import tty

DEFAULT = {
    "AT": ["OK"],
    "ATI": ["Manufacturer: Huawei Technologies Co., Ltd.", "Model: ME909s-821",
            "Revision: 11.617.01.00.00", "IMEI: 867223020000001", "+GCAP: +CGSM", "OK"],
    "AT+CPIN?": ["+CPIN: READY", "OK"],
    "AT^ICCID?": ["^ICCID: 89860012345678901234", "OK"],
    "AT+CIMI": ["460012345678901", "OK"],
    "AT+CFUN?": ["+CFUN: 1", "OK"],
    "AT+CGREG?": ["+CGREG: 0,1", "OK"],
    "AT^HCSQ?": ['^HCSQ: "LTE",55,40,120,20', "OK"],
    "AT^MONSC": ["^MONSC: LTE,460,01,1850,1A2B3C,123,4D5E,-90,-10,-60", "OK"],
    "SMSTEXT": ["+CMGS: 1", "OK"],
    "AT+CSDH=1": ["OK"],
}

# Commands the module takes with a plain "OK"; anything else it does not
# know gets "ERROR", as a module answers.
OK_CMDS = {"ATZ", "ATE0", "ATS0=0", "AT+CMEE=2", "AT^CURC=1", "AT^STSF=0", "AT^WAKEUPCFG=1,3,3",
           "AT^WAKEUPCFG?", "AT+CNMI=1,2,0,0,0", "AT+CMGF=1", 'AT+CSCS="GSM"',
           "AT^SLEEPCFG=1,1", "AT^SETETHNUM=2", "AT+CFUN=0", "AT+CFUN=1", "AT+CHUP",
           "AT+CSDH=0", "AT+CSDH=1", "AT+CSDH?"}
OK_PREFIXES = ("AT^NDISDUP=", "AT^NDISSTATQRY=")


def known(cmd):
    return cmd in OK_CMDS or cmd.startswith(OK_PREFIXES)


class Dials:
    """The data connections as the network gives them (--lease): a dial of
    connection 1 or 2 ("AT^NDISDUP=CID,1,...") leases the box end of lte0 or
    lte1 its address (the file /run/testbox.d/lease/IF, which the test box's
    "ifup" takes); a hang-up ("AT^NDISDUP=CID,0"), a power-off or a reset
    ends the connection, and the interface loses its address."""

    IFS = {1: ("lte0", "10.64.0.2/24"), 2: ("lte1", "10.65.0.2/24")}

    def __init__(self, lease_dir):
        self.dir = lease_dir
        self.up = set()
        os.makedirs(lease_dir, exist_ok=True)
        for cid in self.IFS:
            self.hangup(cid)

    def command(self, cmd):
        """The answer lines of a dial command, or None for others."""
        if cmd.startswith("AT^NDISSTATQRY="):
            try:
                cid = int(cmd.split("=", 1)[1])
            except ValueError:
                return ["ERROR"]
            if cid not in self.IFS:
                return ["ERROR"]
            return ['^NDISSTATQRY: %d,,,"IPV4"' % (cid in self.up), "OK"]
        if cmd.startswith("AT^NDISDUP="):
            f = cmd.split("=", 1)[1].split(",")
            try:
                cid, on = int(f[0]), int(f[1])
            except (ValueError, IndexError):
                return ["ERROR"]
            if cid not in self.IFS or on not in (0, 1) or (on and len(f) < 3):
                return ["ERROR"]
            if on:
                self.dial(cid)
            else:
                self.hangup(cid)
            return ["OK"]
        return None

    def dial(self, cid):
        name, addr = self.IFS[cid]
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(addr + "\n")
        self.up.add(cid)

    def hangup(self, cid):
        name, _ = self.IFS[cid]
        with open(os.path.join(self.dir, name), "w"):
            pass
        self.up.discard(cid)
        # the connection is gone: so is the interface's address, and with it
        # its routes
        subprocess.run(["/usr/libexec/testbox/real/ip", "addr", "flush", "dev", name],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def drop_all(self):
        for cid in list(self.up):
            self.hangup(cid)


class Modem:
    def __init__(self, dials=None):
        self.dials = dials
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.lock = threading.Lock()
        self.replies = {k: [v] for k, v in DEFAULT.items()}
        self.cmds = []
        self.closed = False
        self.csdh = False
        self.cond = threading.Condition(self.lock)
        threading.Thread(target=self.reader, daemon=True).start()

    def write(self, data):
        try:
            os.write(self.master, data)
        except OSError:
            pass

    def answer(self, key):
        with self.lock:
            stack = self.replies.get(key)
            if stack is None:
                lines = self.dials.command(key) if self.dials else None
                if lines is None:
                    lines = ["OK"] if known(key) else ["ERROR"]
            else:
                entry = stack[-1]
                lines = entry
                if isinstance(entry, dict):
                    lines = entry["lines"]
                    entry["times"] -= 1
                    if entry["times"] <= 0:
                        stack.pop()
                        if not stack:
                            del self.replies[key]
        if lines is None:
            return
        close = "<close>" in lines
        lines = [l for l in lines if l != "<close>"]
        out = b"".join(b"\r\n" + l.encode("latin-1") + b"\r\n" for l in lines)
        self.write(out)
        if close:
            self.close()

    def reader(self):
        buf = b""
        text_mode = False
        while not self.closed:
            try:
                r, _, _ = select.select([self.master], [], [], 0.2)
                if not r:
                    continue
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            buf += data
            while True:
                if text_mode:
                    i = buf.find(b"\x1a")
                    if i < 0:
                        break
                    text, buf = buf[:i + 1], buf[i + 1:]
                    text_mode = False
                    self.record(text)
                    self.answer("SMSTEXT")
                    continue
                buf = buf.lstrip(b"\n")
                i = buf.find(b"\r")
                if i < 0:
                    break
                cmd, buf = buf[:i], buf[i + 1:]
                self.record(cmd)
                key = cmd.decode("latin-1")
                if key in ("AT+CSDH=1", "AT+CSDH=0"):
                    self.csdh = key.endswith("1")
                if key.startswith("AT+CMGS="):
                    text_mode = True
                    self.write(b"\r\n> ")
                else:
                    self.answer(key)

    def record(self, cmd):
        with self.cond:
            self.cmds.append(cmd)
            self.cond.notify_all()

    def close(self):
        self.closed = True
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Power:
    def __init__(self, key, reset, ctrl, boot, dials=None):
        self.key, self.reset, self.ctrl, self.boot = key, reset, ctrl, boot
        self.dials = dials
        self.t0 = time.monotonic()
        self.on = False
        self.dead = False
        self.boots = 0
        self.modem = None
        self.timeline = []
        # "reply" requests without "times", kept for every boot
        self.script = {}
        self.lock = threading.Lock()
        self.off()
        # the key's and the reset line's resting levels are taken before the
        # port is announced: a press right after the announcement is seen as
        # a change, however late the watching thread first runs
        self.levels = (self.read(self.key), self.read(self.reset) if self.reset else "")
        threading.Thread(target=self.watch, daemon=True).start()

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return ""

    def set_on(self):
        with self.lock:
            if self.on:
                return
            for i in range(3):
                d = "/sys/class/tty/ttyUSB%d" % i
                os.makedirs(d, exist_ok=True)
                with open(d + "/dev", "w") as f:
                    f.write("188:%d\n" % i)
            self.modem = Modem(self.dials)
            with self.modem.lock:
                for cmd, lines in self.script.items():
                    self.modem.replies[cmd] = [lines]
            for name in ("/dev/ttyUSB2", "/dev/" + self.ctrl):
                try:
                    os.unlink(name)
                except OSError:
                    pass
                os.symlink(self.modem.path, name)
            self.on = True
            self.boots += 1

    def off(self):
        with self.lock:
            for name in ("/dev/" + self.ctrl, "/dev/ttyUSB2"):
                try:
                    os.unlink(name)
                except OSError:
                    pass
            for i in range(3):
                d = "/sys/class/tty/ttyUSB%d" % i
                try:
                    os.unlink(d + "/dev")
                    os.rmdir(d)
                except OSError:
                    pass
            if self.modem:
                self.modem.close()
                self.modem = None
            if self.dials:
                self.dials.drop_all()
            self.on = False

    def later(self, fn):
        def run():
            time.sleep(self.boot)
            if not self.dead:
                fn()
        threading.Thread(target=run, daemon=True).start()

    def watch(self):
        key, rst = self.levels
        while True:
            time.sleep(0.02)
            # a writer truncates before it writes: an empty read is no value
            k = self.read(self.key) or key
            if k != key:
                self.timeline.append((time.monotonic() - self.t0, k))
                if key == "0" and k == "1":
                    self.later(self.off if self.on else self.set_on)
                key = k
            if self.reset:
                r = self.read(self.reset) or rst
                if rst == "1" and r == "0":
                    self.off()
                    self.later(self.set_on)
                rst = r


def main():
    args = sys.argv[1:]
    opts = {"--power": None, "--reset": None, "--ctrl": "ctrlport", "--boot": "1",
            "--lease": None}
    while args:
        opts[args[0]] = args[1]
        args = args[2:]
    dials = Dials(opts["--lease"]) if opts["--lease"] else None
    pw = None
    if opts["--power"]:
        pw = Power(opts["--power"], opts["--reset"], opts["--ctrl"], float(opts["--boot"]),
                   dials)
        m = None
    else:
        m = Modem(dials)
    out = sys.stdout
    out.write("ok path=%s\n" % ("/dev/ttyUSB2" if pw else m.path))
    out.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        op = req.get("op")
        if op == "hangup":
            # the network ends a data connection: the module's state says so
            # when asked, and the interface loses its address
            cid = req.get("cid")
            ok = dials is not None and cid in Dials.IFS
            if ok:
                dials.hangup(cid)
            out.write("ok\n" if ok else "error no such connection\n")
            out.flush()
            continue
        if pw:
            m = pw.modem
            if op == "power":
                out.write("ok on=%d boots=%d\n" % (pw.on, pw.boots))
                out.flush()
                continue
            if op == "timeline":
                out.write(" ".join(["timeline"] + ["%.3f:%s" % e for e in pw.timeline]) + "\n")
                out.flush()
                continue
            if op in ("power_on", "power_off", "dead"):
                if op == "power_on":
                    pw.set_on()
                elif op == "power_off":
                    pw.off()
                else:
                    pw.dead = True
                out.write("ok\n")
                out.flush()
                continue
            if op == "reply" and "times" not in req:
                with pw.lock:
                    pw.script[req["cmd"]] = req["lines"]
                if m is None:
                    out.write("ok\n")
                    out.flush()
                    continue
            if m is None and op != "quit":
                out.write("error powered off\n")
                out.flush()
                continue
        ans = "ok"
        if op == "reply":
            with m.lock:
                if "times" in req:
                    m.replies.setdefault(req["cmd"], []).append(
                        {"lines": req["lines"], "times": int(req["times"])})
                else:
                    m.replies[req["cmd"]] = [req["lines"]]
        elif op == "send":
            data = req["data"].encode("latin-1")
            delay = req.get("delay")
            if delay:
                def dribble(data=data, delay=float(delay)):
                    for b in data:
                        m.write(bytes([b]))
                        time.sleep(delay)
                threading.Thread(target=dribble, daemon=True).start()
            else:
                m.write(data)
        elif op == "sms":
            text = req["text"].encode("latin-1")
            head = b'+CMT: "%s",,"26/12/19,06:00:00+04"' % req["num"].encode("latin-1")
            if req.get("header", "long" if m.csdh else "short") == "long":
                head += b',145,4,0,0,"+8613800200500",145,%d' % len(text)
            m.write(b"\r\n" + head + b"\r\n" + text + b"\r\n")
        elif op == "cmds":
            with m.lock:
                ans = " ".join(["cmds"] + [c.hex() or "-" for c in m.cmds])
        elif op == "wait":
            end = time.monotonic() + float(req.get("timeout", 30))
            with m.cond:
                while len(m.cmds) < int(req["n"]) and time.monotonic() < end:
                    m.cond.wait(0.1)
                ans = "ok" if len(m.cmds) >= int(req["n"]) else "none"
        elif op == "close":
            m.close()
        elif op == "quit":
            if pw:
                pw.dead = True
                pw.off()
            elif m:
                m.close()
            out.write("ok\n")
            out.flush()
            return
        else:
            ans = "error unknown op"
        out.write(ans + "\n")
        out.flush()


if __name__ == "__main__":
    main()
