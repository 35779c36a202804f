"""A peer's control file: a FIFO whose lines go to a handler."""
import os
import threading


def control(path, handle):
    """A FIFO whose lines go to handle(line), read on a thread of its own."""
    try:
        os.unlink(path)
    except OSError:
        pass
    os.mkfifo(path)

    def run():
        with open(os.open(path, os.O_RDWR), "r") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        handle(line)
                    except Exception as e:  # a bad line of the user's
                        print("drive: %s: %s: %s" % (path, line, e), flush=True)
    threading.Thread(target=run, daemon=True).start()
