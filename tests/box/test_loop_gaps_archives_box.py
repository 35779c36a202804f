"""Update archives through the OTA client's startUpdate_tbox, the largest
hostile ones the door takes, while the server's loop "ota" is watched: as
many members as an archive may hold, names as long and as deep as they may
be, the package the listing's bounds exist for (36000 members with GNU long
names 2000 directories deep, a symbolic link last), and a part as large as
the free space. Each is refused (its outcome through getErrorCode), the
loop's longest gap stays far under the watchdog's limit with no reboot, and
then a real MCU2 update through the OTA client succeeds and kxb keeps
running (loop_gaps_support.py). One start of kxb; the rows run in order."""
import os
import sys
import tarfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import loop_gaps_support as lg  # noqa: E402
from loop_gaps_support import Row, up  # noqa: E402

# a part that fails its check, so that nothing is started
BAD_SIGN = "0" * 32


def desc(file):
    return ("update.xml", up.description([("other", file, BAD_SIGN)]))


def members(box):
    # the description and the members up to the bound, in a few directories
    names = ["m%d/f%d" % (i % 8, i) for i in range(lg.MEMBERS_MAX - 1)]
    box.refused(up.many(names, first=[desc("m0/f0")]))


def long_deep_names(box):
    # names of the longest allowed, as deep as allowed: directories of six
    # letters and a leaf that makes the rest
    chain = "/".join("d%05d" % i for i in range(lg.DEPTH_MAX)) + "/"
    names = []
    for i in range(lg.MEMBERS_MAX - 1):
        leaf = "f%05d" % i
        names.append(chain + leaf + "x" * (lg.NAME_MAX - len(chain) - len(leaf)))
    assert len(names[0]) == lg.NAME_MAX
    box.refused(up.many(names, first=[desc(names[0])]))


def past_the_bounds(box):
    deep = "d/" * 2000 + "f"
    link = up.header("z", kind=tarfile.SYMTYPE, linkname="/etc")
    box.refused(up.repeated(up.header(deep), 36000, last=link), timeout=300)


def part_of_the_room(box):
    # the package lies in the same file system, compressed to a thousandth
    st = os.statvfs(lg.DATA)
    size = (st.f_bavail * st.f_frsize - (48 << 20)) >> 20 << 20
    assert size > 64 << 20, size
    box.refused(up.zeros("big.bin", size, first=[desc("big.bin")]), timeout=300)


ROWS = [
    Row("archive members", "ota", members),
    Row("name length and depth", "ota", long_deep_names),
    Row("members and names past the bounds", "ota", past_the_bounds),
    Row("part size", "ota", part_of_the_room),
]


class ArchiveGaps(lg.RowsCase):
    def test_largest_archives_keep_the_loop_serving(self):
        for row in ROWS:
            with self.subTest(row.name):
                self.box.run_row(self, row)
                self.assertEqual([], os.listdir(lg.DATA))
                self.box.mcu2_update(self)


if __name__ == "__main__":
    unittest.main()
