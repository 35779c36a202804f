#!/usr/bin/python3
"""The driver's phone app, written from the box's HTTP exchanges: one POST
with a JSON body per connection on the access point's address (port 5001).

Authentication in two exchanges:
  appAuth  {"uid", "EncryptMode", "VINC": the VIN PKCS#5-padded and
           AES-128-CBC-encrypted under the root key and IV, hex}
           -> {"result", "EncryptMode", with 100 also "rand" (16 bytes,
           hex), "SKEYC", "S_IVC" (session key and IV, padded, encrypted
           under the root key and IV, hex)}
  zrAuth   {"uid", "EncryptMode", "randC": the challenge padded and
           encrypted under the session key and IV}
           -> {"result", with 100 also "token": 16 bytes (uid, 4 bytes
           least significant first; VIN characters 9 to 16; the box's time
           in seconds, 4 bytes least significant first), padded and
           encrypted under the session key and IV, hex}
Every later request: {"uid", "token", "EncryptMode", optionally "data":
the parameters' JSON text padded and encrypted under the session key, hex};
the answer {"result", "EncryptMode", optionally "data" the same way}.
Results: 100 done, 101 failed, 102 arguments missing, 103 permission
denied, 104 login failed.

As a module: PhoneApp(host, port, root_key, root_iv, vin, uid) with
app_auth(), zr_auth(), login(), logout(), control(path, params), raw(bytes),
send_raw(bytes) (the connection left open), request(path, body) (the bytes
of a POST) and answer_of(bytes).
As a program: runs appAuth, zrAuth, login, air conditioner on, logout and
prints each answer (the keys from the sample configuration's values given
on the command line).
"""
import argparse
import http.client
import json
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

OK, FAILED, FEW, DENIED, LOGIN_FAILED = 100, 101, 102, 103, 104

PATHS = {
    "volume": "/rest/controlVolume",
    "sound": "/rest/controlSound",
    "lcd": "/QJ4/rest/user/controlLCD",
    "radio": "/QJ4/rest/user/controlRadio",
    "audio": "/QJ4/rest/user/controlAudio",
    "bcm": "/QJ4/rest/user/controlBCM",
    "ac": "/QJ5/rest/user/controlAirConditioner",
    "ota": "/rest/ota",
}


def encrypt(key, iv, data):
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def decrypt(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(plain) + u.finalize()


class AppError(AssertionError):
    pass


class PhoneApp:
    def __init__(self, host="192.168.48.100", port=5001, root_key=None, root_iv=None, vin="",
                 uid=1, timeout=30.0):
        self.host, self.port = host, port
        self.root_key = bytes.fromhex(root_key)
        self.root_iv = bytes.fromhex(root_iv)
        self.vin = vin.encode()
        self.uid = uid
        self.timeout = timeout
        self.skey = self.s_iv = None
        self.rand = None
        self.token = None

    # ------------------------------------------------------------ HTTP
    def post(self, path, body, method="POST"):
        """(status, headers as a list, body bytes) of one request."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            c.request(method, path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            c.close()

    def post_json(self, path, body):
        status, _, data = self.post(path, body)
        if status != 200:
            raise AppError("%s: status %d" % (path, status))
        return json.loads(data)

    def raw(self, data, timeout=5.0, chunks=None, delay=0.0, half_close=False):
        """Sends bytes (in chunks of the given sizes, delay apart); what the
        box sends back and whether it closed within timeout. half_close:
        the bytes and the end of the sending side leave in one segment
        (corked, then shutdown(SHUT_WR))."""
        s = self.send_raw(data, timeout, chunks, delay, half_close)
        try:
            return read_to_close(s, timeout)
        finally:
            s.close()

    def send_raw(self, data, timeout=5.0, chunks=None, delay=0.0, half_close=False):
        """The connection after sending bytes as raw() does."""
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        if half_close:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        else:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pos = 0
        for n in (chunks or [len(data)]):
            s.sendall(data[pos:pos + n])
            pos += n
            if delay:
                time.sleep(delay)
        if pos < len(data):
            s.sendall(data[pos:])
        if half_close:
            # a FIN on a corked queue rides on its last segment
            s.shutdown(socket.SHUT_WR)
        return s

    def request(self, path, body):
        """The bytes of one POST as the app sends it."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        return (("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                 "Content-Length: %d\r\n\r\n") % (path, self.host, len(body))).encode() + body

    def answer_of(self, raw):
        """The JSON of a 200 answer's body as common() gives it; None for
        anything else."""
        head, _, body = raw.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            return None
        a = json.loads(body)
        if isinstance(a.get("data"), str) and self.skey:
            a["data"] = json.loads(decrypt(self.skey, self.s_iv, bytes.fromhex(a["data"])))
        return a

    # ------------------------------------------------------------ exchanges
    def app_auth(self, vin=None, uid=None):
        vin = self.vin if vin is None else vin
        body = {"uid": self.uid if uid is None else uid, "EncryptMode": 1,
                "VINC": encrypt(self.root_key, self.root_iv, vin).hex()}
        a = self.post_json("/rest/appAuth", body)
        if a.get("result") == OK:
            for k in ("rand", "SKEYC", "S_IVC"):
                if not isinstance(a.get(k), str):
                    raise AppError("appAuth 100 without %s" % k)
            self.rand = bytes.fromhex(a["rand"])
            self.skey = decrypt(self.root_key, self.root_iv, bytes.fromhex(a["SKEYC"]))
            self.s_iv = decrypt(self.root_key, self.root_iv, bytes.fromhex(a["S_IVC"]))
            if len(self.rand) != 16 or len(self.skey) != 16 or len(self.s_iv) != 16:
                raise AppError("appAuth: lengths %r" % a)
        return a

    def rand_c(self, rand=None):
        return encrypt(self.skey, self.s_iv, self.rand if rand is None else rand).hex()

    def zr_auth(self, rand=None, uid=None, randc=None):
        uid = self.uid if uid is None else uid
        before = int(time.time())
        body = {"uid": uid, "EncryptMode": 1, "randC": randc if randc is not None else self.rand_c(rand)}
        z = self.post_json("/rest/zrAuth", body)
        if z.get("result") == OK:
            self.token = z["token"]
            self.check_token(self.token, uid, before)
        return z

    def check_token(self, token, uid, not_before):
        raw = decrypt(self.skey, self.s_iv, bytes.fromhex(token))
        if len(raw) != 16:
            raise AppError("token of %d bytes" % len(raw))
        t_uid, = struct.unpack("<I", raw[:4])
        t_time, = struct.unpack("<I", raw[12:])
        vin_part = self.vin[8:16].ljust(8, b"\0")
        if t_uid != uid & 0xFFFFFFFF or raw[4:12] != vin_part:
            raise AppError("token holds uid %d, VIN part %r" % (t_uid, raw[4:12]))
        # the box's clock is the guest's, as this one's
        if not (not_before - 5 <= t_time <= time.time() + 5):
            raise AppError("token time %d" % t_time)

    def authenticate(self):
        a = self.app_auth()
        if a.get("result") != OK:
            raise AppError("appAuth: %r" % a)
        z = self.zr_auth()
        if z.get("result") != OK:
            raise AppError("zrAuth: %r" % z)
        return self.token

    def common_body(self, params=None, token=None, uid=None):
        """A common request's body: uid, token and the parameters encrypted."""
        body = {"uid": self.uid if uid is None else uid,
                "token": self.token if token is None else token, "EncryptMode": 1}
        if params is not None:
            body["data"] = encrypt(self.skey, self.s_iv, json.dumps(params).encode()).hex()
        return body

    def common(self, path, params=None, token=None, uid=None):
        a = self.post_json(path, self.common_body(params, token, uid))
        if isinstance(a.get("data"), str):
            a["data"] = json.loads(decrypt(self.skey, self.s_iv, bytes.fromhex(a["data"])))
        return a

    def login(self, **kw):
        return self.common("/rest/login", **kw)

    def logout(self, **kw):
        return self.common("/rest/logout", **kw)

    def release(self, **kw):
        return self.common("/rest/releaseControl", **kw)

    def control(self, what, params, **kw):
        return self.common(PATHS.get(what, what), params, **kw)


def read_to_close(s, timeout):
    """What the box sends on s and whether it closed within timeout."""
    out = b""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return out, False
        s.settimeout(left)
        try:
            b = s.recv(65536)
        except socket.timeout:
            return out, False
        except ConnectionResetError:
            return out, True
        if not b:
            return out, True
        out += b


def conf_key(path, array, key):
    import xml.etree.ElementTree as ET
    node = ET.parse(path).getroot()
    if array:
        found = [e for e in node if e.tag == "array" and e.get("name") == array]
        if not found:
            return None
        node = found[0]
    k = [e for e in node if e.tag == "key" and e.get("name") == key]
    return (k[0].text or "").strip() if k else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="192.168.48.100")
    ap.add_argument("--port", type=int, default=5001)
    ap.add_argument("--conf", help="a system configuration file holding local.rootKey, local.iv, vin")
    ap.add_argument("--root-key")
    ap.add_argument("--root-iv")
    ap.add_argument("--vin")
    ap.add_argument("--uid", type=int, default=1)
    ap.add_argument("--wait", type=float, default=0, help="seconds to wait for the box to listen")
    a = ap.parse_args()
    if a.conf:
        a.root_key = a.root_key or conf_key(a.conf, "local", "rootKey")
        a.root_iv = a.root_iv or conf_key(a.conf, "local", "iv")
        a.vin = a.vin or conf_key(a.conf, None, "vin")
    if not (a.root_key and a.root_iv and a.vin):
        ap.error("the root key, its IV and the VIN are needed")
    end = time.monotonic() + a.wait
    while True:
        try:
            socket.create_connection((a.host, a.port), timeout=2).close()
            break
        except OSError:
            if time.monotonic() > end:
                print("phone app: the box does not listen on %s:%d" % (a.host, a.port), flush=True)
                return 1
            time.sleep(1)
    app = PhoneApp(a.host, a.port, a.root_key, a.root_iv, a.vin, a.uid)
    app.authenticate()
    print("phone app: authenticated as uid %d" % a.uid, flush=True)
    print("phone app: login ->", app.login()["result"], flush=True)
    print("phone app: air conditioner on ->", app.control("ac", {"type": 0, "state": 0})["result"],
          flush=True)
    print("phone app: logout ->", app.logout()["result"], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
