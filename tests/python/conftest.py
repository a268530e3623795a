import pathlib
import signal
import sys

# Test the package in this tree rather than a copy installed earlier; the
# compiled extension is found wherever it was installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

# A runner started in the background of a shell inherits SIGINT ignored, and
# Python then installs no handler of its own: the Ctrl-C tests (interrupt_main,
# a SIGINT sent to a child) would wait forever. Children inherit the handler's
# reset, not the ignoring.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
