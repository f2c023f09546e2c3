# SPDX-License-Identifier: MIT
"""The Python examples of docs/python.md and of the README run as they are written.

Each runs in a directory of its own that holds plan.dat. An example that catches a refusal
(AlreadyLocked, Timeout) runs twice: with plan.dat free, and while a C program holds its Edit Lock.
"""
import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE, python_env

DOCUMENTS = ["docs/python.md", "README.md"]


def examples():
    found = []
    for document in DOCUMENTS:
        text = open(os.path.join(SOURCE, document)).read()
        for match in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
            line = text.count("\n", 0, match.start()) + 1
            found.append(pytest.param(match.group(1), id=f"{document}:{line}"))
    return found


def test_the_documents_have_examples():
    assert len([e for e in examples() if "python.md" in e.id]) >= 6


@pytest.mark.parametrize("code", examples())
def test_example_runs(code, tmp_path, holders):
    (tmp_path / "plan.dat").write_text("the plan\n")
    catches_refusal = re.search(r"except \(?tev\.(AlreadyLocked|Timeout)", code)
    states = ["free", "held"] if catches_refusal else ["free"]
    for state in states:
        if state == "held":
            holder = holders.c("another editor")
            assert holder.rc(f"get {tmp_path / 'plan.dat'} someone else's edit") == 0
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{state}: {done.stdout}{done.stderr}"
        if state == "held":
            assert "someone else's edit" in done.stdout or "held by" in done.stdout, done.stdout
