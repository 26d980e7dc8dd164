"""Interpreter exit with Python objects still held by the core: exit must be clean."""
import subprocess
import sys

import pytest

SCRIPT = r"""
import quarvane

class Loud:
    # Would run (and write after the runtime is gone) if the core dropped it at exit.
    def __del__(self):
        import sys
        sys.stdout.write("deleted\n")

held = {"x": Loud(), "self": None}
held["self"] = held  # a cycle, so only the core's reference keeps it alive at exit
quarvane.config.default_kwargs = held
quarvane.config.default_time_steppers = {"*": Loud()}
bag = quarvane.Properties(a=1)
keys = bag.keys()
del held
print("done")
"""


@pytest.mark.parametrize("flags", [[], ["-X", "dev"]])
def test_exit_with_python_values_held_by_the_core(flags):
    result = subprocess.run([sys.executable, *flags, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert "Fatal" not in result.stderr and "Segmentation" not in result.stderr
    assert result.stderr == ""


def test_replaced_values_are_released_while_running():
    code = SCRIPT.replace('print("done")', 'quarvane.config.default_time_steppers = {}\nprint("done")')
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "deleted\ndone\n"
