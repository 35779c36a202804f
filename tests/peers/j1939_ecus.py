#!/usr/bin/python3
"""The vehicle's other ECUs on one of the box's CAN buses (python-can,
29-bit identifiers: priority << 26 | PGN << 8 | source address).

Each ECU of a table sends its cyclic message at its period; any of them
stops and resumes on command. DM1s (PGN 0xFECA) of any source and priority
go out as one raw frame (up to 8 bytes) or, when longer, through a kernel
J1939 socket, whose transport protocol sends them as a broadcast announce.
A flood sends random 29-bit frames of random lengths and garbage DM1s as
fast as the bus takes them. Every frame sent is journalled (time, identifier,
length).

As a program (in the test box, by hand): j1939_ecus.py [--if can1] runs the
ECUs of the sample vehicle (model 2) and reads commands on standard input,
one a line: "stop NAME", "resume NAME", "dm1 SA PRIO HEX", "flood SECONDS",
"quit"; it answers each with "ok ..." or "error ...".
"""
import argparse
import random
import socket
import sys
import threading
import time

import can

DM1_PGN = 0xFECA
SOL_CAN_J1939 = 107  # SOL_CAN_BASE + CAN_J1939
J1939_NO_NAME = 0
J1939_NO_ADDR = 0xFF


def can_id(prio, pgn, sa):
    return (prio & 7) << 26 | (pgn & 0x3FFFF) << 8 | (sa & 0xFF)


# name, identifier, period (ms): the ECUs of the sample vehicle (model 2),
# each watched by the box by this identifier.
SAMPLE_ECUS = [
    ("EMS", 0x0CF00400, 10),        # engine: EEC1
    ("TCU", 0x18F00503, 100),       # transmission: ETC2
    ("IC", 0x0CFE6C17, 50),         # instrument cluster: tachograph
    ("TPMS", 0x18FEF433, 1000),     # tyre pressure
    ("Retarder", 0x18F00010, 100),  # retarder: ERC1
    ("DCM", 0x18FECA4A, 1000),      # the others by their DM1
    ("VCU", 0x18FECA27, 1000),
    ("PS", 0x18FECA13, 1000),
    ("LDW", 0x18FECAE8, 1000),
    ("ECAS", 0x18FECA2F, 1000),
    ("AVM", 0x18FECAEA, 1000),
    ("BCM", 0x18FECA21, 1000),
    ("ABS/EBS", 0x18FECA0B, 1000),
    ("GW", 0x18FECAE6, 1000),
    ("Brix", 0x18FECA25, 1000),
]

# A DM1 with no active DTC: lamps off, SPN 0, FMI 0, count 0.
NO_DTC = bytes.fromhex("0000000000000000")


class Ecus:
    def __init__(self, table=SAMPLE_ECUS, ifname="can1"):
        self.ifname = ifname
        self.bus = can.interface.Bus(channel=ifname, interface="socketcan")
        self.lock = threading.Lock()        # the journal
        self.state = threading.Lock()       # the ECUs' on and last
        self.journal = []          # (monotonic time, identifier, length)
        self.send_errors = 0
        self.ecus = {}
        for name, ident, period in table:
            self.ecus[name] = {"id": ident, "period": period / 1000.0, "on": True,
                               "next": 0.0, "last": 0.0}
        self.done = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    # ------------------------------------------------------------ sending

    def frame(self, ident, data):
        msg = can.Message(arbitration_id=ident, data=data, is_extended_id=True)
        try:
            self.bus.send(msg, timeout=0.5)
        except can.CanError:
            # a full queue under a flood: the frame is lost as on a busy bus
            with self.lock:
                self.send_errors += 1
            return False
        with self.lock:
            self.journal.append((time.monotonic(), ident, len(data)))
        return True

    def _data(self, ident):
        return NO_DTC if (ident >> 8) & 0xFFFF == DM1_PGN else bytes(8)

    def _run(self):
        while not self.done.is_set():
            now = time.monotonic()
            wake = now + 0.05
            for e in list(self.ecus.values()):
                with self.state:
                    if not e["on"]:
                        continue
                    if now >= e["next"]:
                        if self.frame(e["id"], self._data(e["id"])):
                            e["last"] = time.monotonic()
                        # a late send does not bunch the next ones
                        e["next"] = max(e["next"] + e["period"], now)
                    wake = min(wake, e["next"])
            self.done.wait(max(0.0, wake - time.monotonic()))

    # ------------------------------------------------------------ commands

    def stop(self, *names):
        """Stops the ECUs; returns the time of the last frame any of them
        sent."""
        with self.state:
            for n in names:
                self.ecus[n]["on"] = False
            return max(self.ecus[n]["last"] for n in names)

    def resume(self, *names):
        with self.state:
            for n in names:
                self.ecus[n]["on"] = True
                self.ecus[n]["next"] = 0.0

    def last_sent(self, name):
        return self.ecus[name]["last"]

    def sent(self, ident):
        """How often the identifier was sent."""
        with self.lock:
            return sum(1 for _, i, _ in self.journal if i == ident)

    def dm1(self, sa, prio, data):
        """A DM1 of source sa: one raw frame up to 8 bytes, longer through the
        kernel's J1939 transport protocol (broadcast announce)."""
        data = bytes(data)
        if len(data) <= 8:
            return self.frame(can_id(prio, DM1_PGN, sa), data)
        s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setsockopt(SOL_CAN_J1939, socket.SO_J1939_SEND_PRIO, prio)
            s.bind((self.ifname, J1939_NO_NAME, socket.J1939_NO_PGN, sa))
            s.sendto(data, ("", J1939_NO_NAME, DM1_PGN, J1939_NO_ADDR))
        finally:
            s.close()
        with self.lock:
            self.journal.append((time.monotonic(), can_id(prio, DM1_PGN, sa), len(data)))
        return True

    def flood(self, seconds, seed=1):
        """Random 29-bit frames of every length and garbage DM1s (raw, and
        broken transport frames) for that long, as fast as the bus takes
        them; returns the count sent."""
        rnd = random.Random(seed)
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            kind = rnd.random()
            if kind < 0.6:
                ident = rnd.getrandbits(29)
                data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 8)))
            elif kind < 0.8:
                # a DM1 of a random source and priority, of any length
                ident = can_id(rnd.randint(0, 7), DM1_PGN, rnd.getrandbits(8))
                data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 8)))
            else:
                # transport frames: announces of absurd sizes, packets
                # without an announce
                pgn = rnd.choice((0xECFF, 0xEBFF))
                ident = can_id(rnd.randint(0, 7), pgn, rnd.getrandbits(8))
                data = bytes(rnd.getrandbits(8) for _ in range(8))
            if self.frame(ident, data):
                n += 1
        return n

    def close(self):
        self.done.set()
        self.t.join(5)
        self.bus.shutdown()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--if", dest="ifname", default="can1")
    args = ap.parse_args()
    e = Ecus(ifname=args.ifname)
    print("ok running %d ECUs on %s" % (len(e.ecus), args.ifname), flush=True)
    try:
        for line in sys.stdin:
            w = line.split()
            if not w:
                continue
            try:
                if w[0] == "quit":
                    break
                elif w[0] == "stop":
                    e.stop(*w[1:])
                elif w[0] == "resume":
                    e.resume(*w[1:])
                elif w[0] == "dm1" and len(w) == 4:
                    e.dm1(int(w[1], 0), int(w[2], 0), bytes.fromhex(w[3]))
                elif w[0] == "flood" and len(w) == 2:
                    print("ok flood %d" % e.flood(float(w[1])), flush=True)
                    continue
                else:
                    print("error unknown command", flush=True)
                    continue
                print("ok " + " ".join(w), flush=True)
            except (KeyError, ValueError, OSError) as err:
                print("error %s" % err, flush=True)
    finally:
        e.close()


if __name__ == "__main__":
    sys.exit(main())
