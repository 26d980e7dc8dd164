"""Child processes that answer Ctrl-C. A suite may be started with SIGINT ignored (a background
job of a non-interactive shell), and a child inherits that disposition, so a child that must
raise KeyboardInterrupt on SIGINT sets the interpreter's handler itself, before anything else."""
import signal
import sys

ANSWER_CTRL_C = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def python_command(script, *args):
    """The command that runs `script` in a child interpreter whose SIGINT raises KeyboardInterrupt."""
    return [sys.executable, "-c", ANSWER_CTRL_C + script, *map(str, args)]
