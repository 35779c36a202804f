#!/usr/bin/python3
"""More of the session table of test_platform_session.py: an empty or a stored credential with
each zr_auth and session-key state not covered there."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_platform_session import SessionRun  # noqa: E402


class Sessions(SessionRun, unittest.TestCase):
    CASES = [
        ("empty", 1, "absent"),
        ("empty", 1, "off"),
        ("present", 0, "present"),
        ("present", 0, "absent"),
        ("present", 1, "present"),
        ("present", 1, "off"),
    ]


if __name__ == "__main__":
    unittest.main(verbosity=2)
