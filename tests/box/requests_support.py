"""Helpers of the tests of the platform's requests: the link with the
stand-in "platstub" and the recorder "reqprobe" of the events the requests
post, and readers of the files they write."""
import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import CACHE, CONF, CRED, TEST_DIR, active_box, peer  # noqa: E402,F401

INSPECTOR = CONF + "inspector_config.xml"

TASK = """<task>
  <module type="platstub" name="stub" loop="main" required="1" active="1"/>
  <module type="reqprobe" name="req" loop="main" required="1" active="1"/>
  <module type="vyk-remote" name="vyk-remote" loop="remote" required="1" active="1">
    <path>%s</path>
    <filesize>1MB</filesize>
    <filenum>4</filenum>
  </module>
</task>
""" % CACHE


def probe_lines(prefix=""):
    try:
        with open(TEST_DIR + "/req.log") as f:
            return [l for l in f.read().splitlines() if l.startswith(prefix)]
    except OSError:
        return []


def inspector_key(key):
    """A dotted key of the platform settings file as the box saved it, or None."""
    try:
        node = ET.parse(INSPECTOR).getroot()
    except (OSError, ET.ParseError):
        return None
    parts = key.split(".")
    for a in parts[:-1]:
        nxt = [e for e in node if e.tag.lower() == "array" and e.get("name") == a]
        if not nxt:
            return None
        node = nxt[0]
    k = [e for e in node if e.tag.lower() == "key" and e.get("name") == parts[-1]]
    return (k[0].text or "") if k else None


def requests_box(test, p, **kw):
    """The box with its link active against p and the recorder running."""
    return active_box(test, p, credential=CRED, task=TASK, **kw)
