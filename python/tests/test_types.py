# SPDX-License-Identifier: MIT
"""The package's type hints hold: mypy --strict finds nothing (Debian's python3-mypy)."""
import importlib.util
import subprocess
import sys

import pytest

from conftest import PYTHON_SOURCE


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                    reason="*** NOT RUN: mypy is missing (package python3-mypy) ***")
def test_mypy_strict_finds_nothing(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                           str(tmp_path / "cache"), "tev"], cwd=PYTHON_SOURCE,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
