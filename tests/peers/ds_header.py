#!/usr/bin/python3
"""Reads the header of data store files on its own (struct and zlib), so the
C++ store is checked against an independent reading of its file layout.

usage: ds_header.py FILE...
Prints one JSON object per file: the header fields, whether the CRC matches,
the file's length and, for variable-length records, the lengths of the
records between start_offset and size. Exit status 1 when any file is
damaged (short header, bad CRC, size past the file's end, a record running
past size)."""
import json
import struct
import sys
import zlib

HEADER = struct.Struct('<HqQHHHQQqq')   # bytes 0-55, host order (little-endian)
assert HEADER.size == 56


def read(path):
    with open(path, 'rb') as f:
        raw = f.read()
    out = {'path': path, 'file_len': len(raw)}
    if len(raw) < 60:
        out['ok'] = False
        out['why'] = 'short header'
        return out
    (magic, time_delta, start_offset, session_id, sequence_id, data_len, size,
     count, first_sec, last_sec) = HEADER.unpack_from(raw, 0)
    (crc,) = struct.unpack_from('>I', raw, 56)
    out.update(magic=magic, time_delta=time_delta, start_offset=start_offset,
               session_id=session_id, sequence_id=sequence_id, data_len=data_len,
               size=size, count=count, first_sec=first_sec, last_sec=last_sec,
               crc=crc, crc_ok=(zlib.crc32(raw[:56]) & 0xFFFFFFFF) == crc)
    out['ok'] = out['crc_ok'] and size <= len(raw) and start_offset >= 60
    if not out['ok']:
        out['why'] = 'crc' if not out['crc_ok'] else 'size past end of file'
        return out
    if data_len == 0:
        lens = []
        pos = 60
        while pos < size:
            if pos + 2 > size:
                out['ok'] = False
                out['why'] = 'length field past size'
                break
            (n,) = struct.unpack_from('<H', raw, pos)
            if pos + 2 + n > size:
                out['ok'] = False
                out['why'] = 'record past size'
                break
            lens.append(n)
            pos += 2 + n
        out['records'] = lens
    return out


def main():
    bad = 0
    for path in sys.argv[1:]:
        r = read(path)
        print(json.dumps(r))
        bad |= not r['ok']
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
