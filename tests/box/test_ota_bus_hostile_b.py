"""The rows of test_ota_bus_hostile.py whose client calls without a pause:
the OTA client's calls written to the server back to back, the bus reading
their answers or reading nothing of what the server writes. One guest, a fresh start
of kxb a row, a real MCU2 update through the client last."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_ota_bus_hostile as t  # noqa: E402


class OtaBusHostileHeld(t.BusRows):
    # The client's calls written as fast as the socket takes them, whether
    # the bus reads the answers or not: loop "ota" takes them a share a
    # turn, and kxb holds no more of them than its bound.
    def test_5_client_calls_as_fast_as_the_bus_writes(self):
        self.row("flood")

    def test_6_client_calls_while_the_bus_reads_nothing(self):
        self.row("stalled_flood")

    def test_9_mcu2_update_after_all(self):
        self.mcu2_update()


if __name__ == "__main__":
    unittest.main()
