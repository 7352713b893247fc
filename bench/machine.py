"""What every benchmark prints with its figures: the processor and the interpreter they ran on.
Written in what Python 2.7 and 3 both read."""
import platform


def processor():
    """The processor's name, family and model from /proc/cpuinfo, and the interpreter."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except IOError:
        pass
    return "%s (family %s, model %s), %s" % (fields.get("model name", platform.processor()), fields.get("cpu family"),
                                             fields.get("model"), platform.python_implementation() + " " +
                                             platform.python_version())
