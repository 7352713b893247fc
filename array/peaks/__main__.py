"""python -m talvor.array.peaks: see _command, or run it with --help."""
import sys

from talvor.array.peaks._command import main

sys.exit(main(sys.argv[1:]))
