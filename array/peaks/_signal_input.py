"""The command's signal: read from a file of numbers (one a line), a .npy file or a zarr store, or
from standard input (numbers or .npy). The result is a 1-D numpy array where numpy can be
imported, else an array.array('d'). Every failure is a CommandError of one line. Written in what
Python 2.7 and 3 both read.
"""
import array
import ast
import os
import struct
import sys

from talvor.array.peaks._terminal import CommandError, Progress, one_line, shown_bytes

NPY_MAGIC = b"\x93NUMPY"
READ_BLOCK = 1 << 20


def read_signal(path, numpy):
    """The samples at path ("-" for standard input), and the name to report them by."""
    if path == "-":
        stream = getattr(sys.stdin, "buffer", sys.stdin)  # bytes on either line
        return from_stream(stream, "standard input", None, numpy), "standard input"
    if os.path.isdir(path):
        return from_zarr(path, numpy), path
    try:
        stream = open(path, "rb")
    except (IOError, OSError) as error:
        raise CommandError("cannot read %s: %s" % (path, error.strerror or one_line(error)))
    with stream:
        try:
            size = os.fstat(stream.fileno()).st_size
        except (IOError, OSError):
            size = None
        return from_stream(stream, path, size, numpy), path


def from_stream(stream, name, size, numpy):
    try:
        head = stream.read(READ_BLOCK)
        if head.startswith(NPY_MAGIC):
            return from_npy(head + stream.read(), name, numpy)
        values = numbers(head, stream, name, size)
    except (IOError, OSError) as error:
        raise CommandError("cannot read %s: %s" % (name, error.strerror or one_line(error)))
    if not values:
        raise CommandError("%s holds no numbers" % name)
    return values if numpy is None else numpy.frombuffer(values, dtype=numpy.float64)


def numbers(head, stream, name, size):
    """The numbers of a text of one number a line (blank lines skipped), read block by block."""
    values = array.array("d")
    append = values.append
    progress = Progress("reading %s" % name, size, weight=1.0 / 8)
    number, rest, block = 0, b"", head
    try:
        while block:
            progress.advance(len(block))
            lines = (rest + block).split(b"\n")
            rest = lines.pop()
            for line in lines:
                number += 1
                # float() of Python 3 takes digits grouped by underscores, Python 2.7's not: a
                # file reads alike on every host.
                try:
                    if b"_" in line:
                        raise ValueError(line)
                    append(float(line))
                except ValueError:
                    if line.strip():
                        raise CommandError("%s: line %d is not a number: '%s'" % (name, number, shown_bytes(line)))
            block = stream.read(READ_BLOCK)
            if not block and rest:  # a last line without its line end
                block = b"\n"
    finally:
        progress.finish()
    return values


def from_npy(data, name, numpy):
    if numpy is not None:
        import io
        try:
            values = numpy.load(io.BytesIO(data), allow_pickle=False)
        except Exception as error:  # numpy's errors for a damaged file have no common base
            raise CommandError("%s is not a .npy file that numpy reads: %s" % (name, one_line(error)))
        return one_axis(values, name)
    return npy_doubles(data, name)


def npy_doubles(data, name):
    """A .npy file's float64 samples as an array.array('d'), for a host without numpy: the header
    (a Python literal after the magic, the version and its length) read as the format lays it."""
    try:
        major = bytearray(data[6:7])[0]
        start = 10 if major == 1 else 12
        (length,) = struct.unpack("<H" if major == 1 else "<I", data[8:start])
        header = ast.literal_eval(data[start:start + length].decode("latin-1"))
        descr, shape = header["descr"], tuple(header["shape"])
    except Exception:  # whatever the bytes are, they are not a header
        raise CommandError("%s is not a .npy file: its header cannot be read" % name)
    if len(shape) != 1:
        raise CommandError("%s holds a %d-D array; a signal has one axis" % (name, len(shape)))
    if descr not in ("<f8", ">f8"):
        raise CommandError("%s holds samples of type %s; without numpy only float64 ('<f8') is read"
                           % (name, shown_bytes(("%s" % (descr,)).encode("ascii", "replace"))))
    body = data[start + length:]
    if len(body) != 8 * shape[0]:
        raise CommandError("%s is cut short: %d samples stated, %d bytes held" % (name, shape[0], len(body)))
    values = array.array("d")
    values.fromstring(body) if sys.version_info[0] < 3 else values.frombytes(body)
    if (descr == ">f8") != (sys.byteorder == "big"):
        values.byteswap()
    if not values:
        raise CommandError("%s holds no numbers" % name)
    return values


def from_zarr(path, numpy):
    try:
        import zarr
    except ImportError:
        raise CommandError("%s is a folder; reading it as a zarr store needs zarr, which this interpreter cannot "
                           "import (Debian: python3-zarr)" % path)
    try:
        stored = zarr.open(path, mode="r")
    except Exception as error:  # zarr's errors for a folder that is no store have no common base
        raise CommandError("%s is not a zarr store: %s" % (path, one_line(error)))
    if not isinstance(stored, zarr.Array):
        raise CommandError("%s is a zarr group, not an array; name the array's folder" % path)
    try:
        values = numpy.asarray(stored[...])
    except Exception as error:  # a store whose chunks are missing or damaged, in zarr's words
        raise CommandError("cannot read the zarr store %s: %s" % (path, one_line(error)))
    return one_axis(values, path)


def one_axis(values, name):
    if values.ndim != 1:
        raise CommandError("%s holds a %d-D array; a signal has one axis" % (name, values.ndim))
    if values.size == 0:
        raise CommandError("%s holds no numbers" % name)
    return values
