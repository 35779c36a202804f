#!/usr/bin/python3
"""More of the session table of test_platform_session.py: no or an empty credential with
each zr_auth and session-key state not covered there."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_platform_session import SessionRun  # noqa: E402


class Sessions(SessionRun, unittest.TestCase):
    CASES = [
        ("absent", 0, "absent"),
        ("absent", 0, "off"),
        ("absent", 1, "present"),
        ("absent", 1, "off"),
        ("empty", 0, "present"),
        ("empty", 0, "off"),
    ]


if __name__ == "__main__":
    unittest.main(verbosity=2)
