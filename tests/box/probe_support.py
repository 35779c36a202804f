"""The generic test-only proc "probe" of kxb_test, from the test's side: post
any catalogue event with its fields, record events and wait for them.
tests/box/kxb_test_probe.cpp describes the command and record formats.

    probe = Probe("probe", record=["EVENT_APP_SW", "EVENT_APP_DEV_ST"])
    task = ... + probe.module(loop="main") + ...   # in the task configuration
    probe.write_init()                             # before kxb_test starts
    ...start kxb_test...
    probe.ready()
    probe.post("EVENT_APP_DEV_CTRL", type=2, on=1)
    probe.post("EVENT_PROC_CAN_DATA", {"data.chan": 1, "data.data": b"\\x01\\x02"})
    r = probe.wait_record("EVENT_APP_DEV_ST", lambda r: r["type"] == 2)
    r["on"], r.thread, r.ms

Answers, for a stand-in of the component that would answer (first matching
rule of a trigger, in the order given; From("path") copies a field of the
trigger):

    probe.answer("EVENT_APP_DEV_CTRL", {"type": 2}, "post", "EVENT_APP_DEV_ST",
                 type=2, on=From("on"))
    probe.answer_off("EVENT_APP_DEV_CTRL")
    answer_line(...)                               # the same as a command line

Values: int, float, bool, bytes (sent in hex), str (sent quoted) and None
(null). Recorded values come back as int, float, bytes (every byte string
and byte array, whichever form the line used), None (null) and True (a
pointer that is set).
"""
import os
import re

from entry_support import KXB_TIMEOUT, TEST_DIR, TIMEOUT, wait_for


class ProbeError(Exception):
    pass


class From:
    """An answer's value taken from the trigger's field at path."""

    def __init__(self, path):
        self.path = path


def text_value(v):
    """A Python value as the probe reads it."""
    if isinstance(v, From):
        return "@" + v.path
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, (bytes, bytearray)):
        return "hex:" + bytes(v).hex()
    if isinstance(v, str):
        out = '"'
        for b in v.encode():
            c = chr(b)
            if c in '"\\':
                out += "\\" + c
            elif 0x20 <= b <= 0x7e:
                out += c
            else:
                out += "\\x%02x" % b
        return out + '"'
    raise TypeError("no text form for %r" % (v,))


def _unquote(s):
    out = bytearray()
    i = 1
    while i < len(s) - 1:
        c = s[i]
        if c == "\\":
            n = s[i + 1]
            if n == "x":
                out.append(int(s[i + 2:i + 4], 16))
                i += 4
                continue
            out += n.encode("latin-1")
            i += 2
            continue
        out += c.encode("latin-1")
        i += 1
    return bytes(out)


def parse_value(s):
    """A recorded value: int, float, bytes, None or True."""
    if s.startswith('"'):
        return _unquote(s)
    if s.startswith("hex:"):
        return bytes.fromhex(s[4:])
    if s == "null":
        return None
    if s == "set":
        return True
    if re.fullmatch(r"-?\d+", s):
        return int(s)
    return float(s)


_FIELD = re.compile(r'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')


class Record:
    """One recorded event: name, thread, state, ms and its fields by path
    ("on", "data.chan", "sats[3].snr")."""

    def __init__(self, line):
        head = line.split(" ", 5)
        self.line = line
        self.name = head[1]
        self.thread = head[2]
        self.state = int(head[3])
        self.ms = float(head[4])
        rest = head[5] if len(head) > 5 else ""
        self.fields = {m.group(1): parse_value(m.group(2)) for m in _FIELD.finditer(rest)}

    def __getitem__(self, path):
        return self.fields[path]

    def get(self, path, default=None):
        return self.fields.get(path, default)

    def values(self):
        """Every field's value, in the record's order."""
        return list(self.fields.values())

    def __repr__(self):
        return "Record(%s)" % self.line


def fields_text(fields, kw=None):
    """" PATH=VALUE..." of a command line."""
    f = dict(fields or {})
    f.update(kw or {})
    return "".join(" %s=%s" % (k, text_value(v)) for k, v in f.items())


def answer_line(trigger, when, verb, name, fields=None, **kw):
    """The command line of an answer (for commands() or an init file): each
    trigger whose fields hold when's values is answered by verb ("post" or
    "send") of name with these fields."""
    return "answer " + trigger + fields_text(when) + " " + verb + " " + name + fields_text(fields, kw)


def module(name="probe", loop="main", type="probe", required=1, active=None):
    """The task configuration's line of a probe instance."""
    a = ' active="%d"' % active if active is not None else ""
    return '  <module type="%s" name="%s" loop="%s" required="%d"%s/>\n' % (
        type, name, loop, required, a)


class Probe:
    """One instance N of the probe (or of a type built on it): its files
    /tmp/kxb_test/N.cmd, N.log and N.init."""

    def __init__(self, name="probe", record=(), init=()):
        self.name = name
        self.base = "%s/%s" % (TEST_DIR, name)
        self.record_names = list(record)
        self.init_lines = list(init)

    def module(self, loop="main", type="probe", required=1, active=None):
        return module(self.name, loop, type, required, active)

    def write_init(self):
        """N.init from the records and commands given, for the next start
        (call it after the test directory was cleared)."""
        os.makedirs(TEST_DIR, exist_ok=True)
        lines = (["record " + " ".join(self.record_names)] if self.record_names else [])
        with open(self.base + ".init", "w") as f:
            f.write("".join(l + "\n" for l in lines + self.init_lines))

    def lines(self):
        try:
            with open(self.base + ".log", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def clear(self):
        """Empties the log (the probe keeps it open: never remove it while
        kxb_test runs)."""
        try:
            os.truncate(self.base + ".log", 0)
        except OSError:
            pass

    def ready(self, timeout=KXB_TIMEOUT):
        """Until the instance has prepared (its FIFO is there): kxb_test's
        start, as long as a loaded machine makes it."""
        return wait_for(lambda: os.path.exists(self.base + ".cmd") and
                        any(l.startswith("prepare") for l in self.lines()), timeout)

    def _dones(self):
        return [l for l in self.lines() if l.startswith("done ")]

    def write(self, *lines):
        """Writes command lines without waiting for their answers."""
        fd = os.open(self.base + ".cmd", os.O_WRONLY)
        try:
            data = "".join(l + "\n" for l in lines).encode()
            while data:
                data = data[os.write(fd, data):]
        finally:
            os.close(fd)

    def command(self, line, timeout=TIMEOUT):
        """Runs one command and returns its RESULT (an int when it is one);
        ProbeError for a line the probe refused or no answer in time."""
        n = len(self._dones())
        self.write(line)
        if not wait_for(lambda: len(self._dones()) > n, timeout):
            raise ProbeError("no answer to %r from %s" % (line, self.name))
        done = self._dones()[n].split(" ", 2)
        result = done[2] if len(done) > 2 else ""
        if result.startswith("bad"):
            raise ProbeError("%s refused %r: %s" % (self.name, line, result))
        return int(result) if re.fullmatch(r"-?\d+", result) else result

    def commands(self, lines, timeout=120.0):
        """Many commands in one write; returns once all are answered (their
        results are not read)."""
        n = len(self._dones())
        self.write(*lines)
        if not wait_for(lambda: len(self._dones()) >= n + len(lines), timeout):
            raise ProbeError("%s did not answer %d commands" % (self.name, len(lines)))

    def post_line(self, name, fields=None, **kw):
        """The command line of a post, for commands()."""
        return "post " + name + self._fields(fields, kw)

    def send_line(self, name, fields=None, **kw):
        """The command line of a send, for commands()."""
        return "send " + name + self._fields(fields, kw)

    def _fields(self, fields, kw):
        return fields_text(fields, kw)

    def post(self, name, fields=None, timeout=TIMEOUT, **kw):
        """event_add(name, record with these fields); event_add's result."""
        return self.command("post " + name + self._fields(fields, kw), timeout)

    def send(self, name, fields=None, **kw):
        """proc_event_send from the probe; its result."""
        return self.command("send " + name + self._fields(fields, kw))

    def answer(self, trigger, when, verb, name, fields=None, **kw):
        """Adds an answer (answer_line); its result."""
        return self.command(answer_line(trigger, when, verb, name, fields, **kw))

    def answer_off(self, trigger):
        """Drops every answer of trigger."""
        return self.command("answer %s off" % trigger)

    def record(self, *names):
        """Records these identifiers from now on."""
        return self.command("record " + " ".join(names))

    def records(self, name=None, pred=None, since=0):
        """The recorded events (of that identifier, passing pred), from line
        index since of the log on."""
        out = []
        for l in self.lines()[since:]:
            if not l.startswith("recv "):
                continue
            r = Record(l)
            if (name is None or r.name == name) and (pred is None or pred(r)):
                out.append(r)
        return out

    def mark(self):
        """The log's length now: records(since=mark) are those after it."""
        return len(self.lines())

    def wait_records(self, name, pred=None, count=1, timeout=TIMEOUT, since=0):
        """Until count records of name pass pred; the list (shorter on a
        time-out)."""
        wait_for(lambda: len(self.records(name, pred, since)) >= count, timeout)
        return self.records(name, pred, since)

    def wait_record(self, name, pred=None, timeout=TIMEOUT, since=0):
        """The first record of name passing pred, or None at the time-out."""
        r = self.wait_records(name, pred, 1, timeout, since)
        return r[0] if r else None
