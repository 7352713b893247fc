"""What the command shows its user besides its result: a one-line error for every failure it
foresees, and a progress bar on standard error when that is a terminal and the run is long.
Written in what Python 2.7 and 3 both read.
"""
import sys

# A run is long enough for a bar from this many units of work (samples, or bytes / 8 of a file of
# numbers): about a second or more of reading on the slowest host.
LONG_RUN = 1 << 21

BAR_WIDTH = 30


class CommandError(Exception):
    """A problem with the user's input or surroundings: reported in one line, never a traceback."""
    exit_status = 1


class UsageError(CommandError):
    exit_status = 2


def one_line(message):
    """The first line of a message from elsewhere (numpy's and zarr's may run over several)."""
    text = "%s" % (message,)
    return text.strip().splitlines()[0] if text.strip() else text


def shown_bytes(data, most=40):
    """Bytes from the user's file as printable text, for a message: at most `most` of them, each
    byte outside printable ASCII written as \\xNN."""
    data = bytearray(data.strip())
    text = "".join(chr(c) if 32 <= c < 127 else "\\x%02x" % c for c in data[:most])
    return text + ("..." if len(data) > most else "")


def stderr_is_terminal():
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):  # a stand-in without isatty, or a closed stream
        return False


class Progress(object):
    """A bar on standard error, drawn only where that is a terminal and `total` units (each worth
    `weight` units of work) make a long run; redrawn when its percentage changes, ended by
    finish(). Where it is not drawn, advancing it costs one addition."""

    def __init__(self, label, total, weight=1):
        self.label = label
        self.total = total
        self.done = 0
        self.shown = -1
        self.drawn = total is not None and total * weight >= LONG_RUN and stderr_is_terminal()

    def advance(self, units):
        self.done += units
        if self.drawn:
            percent = min(100, 100 * self.done // max(self.total, 1))
            if percent != self.shown:
                self.shown = percent
                filled = BAR_WIDTH * percent // 100
                sys.stderr.write("\r%s [%s%s] %3d%%" % (self.label, "#" * filled, " " * (BAR_WIDTH - filled), percent))
                sys.stderr.flush()

    def finish(self):
        if self.drawn and self.shown >= 0:
            sys.stderr.write("\n")
            sys.stderr.flush()
        self.drawn = False
