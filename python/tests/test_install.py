# SPDX-License-Identifier: MIT
"""The package installed the usual ways: cmake --install, pip in a virtual environment, and the
Debian package python3-tev."""
import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, PYTHON_SOURCE

if "sanitize" in open(os.path.join(BUILD, "CMakeCache.txt")).read():
    pytest.skip("installation is checked from the optimised build only", allow_module_level=True)

USE_PACKAGE = ("import os, sys, tev\n"
               "with tev.EditLock(sys.argv[1]):\n"
               "    assert tev.details(sys.argv[1])[0].pid == os.getpid()\n"
               "print(tev.__file__, tev.library_version())\n")


def run(argv, env=None, **options):
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=300, **options)
    assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
    return done.stdout


def bare_env(**extra):
    """The environment without the suite's pointers to the build and the source tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TEV_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def site_of(prefix):
    return run([sys.executable, os.path.join(PYTHON_SOURCE, "site_directory.py"), prefix]).strip()


def test_cmake_install_into_a_prefix_finds_its_own_library(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD, "--prefix", str(prefix)])
    site = site_of(str(prefix))
    assert site == os.path.join(prefix, "lib", f"python3.{sys.version_info.minor}",
                                "site-packages")
    for name in ("__init__.py", "py.typed", "_installed.py"):
        assert os.path.isfile(os.path.join(site, "tev", name)), name
    out = run([sys.executable, "-c", USE_PACKAGE, str(tmp_path / "plan.dat")],
              env=bare_env(PYTHONPATH=site, TEV_NO_DAEMON="1"))
    assert out.startswith(os.path.join(site, "tev", "__init__.py"))
    if ctypes.util.find_library("tev") is None:  # no libtev1 on this system: it was the prefix's
        assert f"{prefix}/lib" in open(os.path.join(site, "tev", "_installed.py")).read()


def test_cmake_install_for_usr_local_uses_the_interpreters_own_directory(tmp_path):
    root = tmp_path / "root"
    run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], env=bare_env(DESTDIR=str(root)))
    site = site_of("/usr/local")
    assert site in run(["/usr/bin/python3", "-c", "import sys; print(sys.path)"])
    assert os.path.isfile(str(root) + os.path.join(site, "tev", "__init__.py"))


def test_pip_installs_it_into_a_virtual_environment_offline(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PYTHON_SOURCE, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)],
        env=bare_env(PIP_DISABLE_PIP_VERSION_CHECK="1"))
    out = run([str(venv / "bin" / "python"), "-c", USE_PACKAGE, str(tmp_path / "plan.dat")],
              env=bare_env(TEV_LIBRARY=os.environ["TEV_LIBRARY"], TEV_NO_DAEMON="1"),
              cwd=tmp_path)
    installed = out.split()[0]
    assert installed.startswith(str(venv)), installed
    assert os.path.isfile(os.path.join(os.path.dirname(installed), "py.typed"))


def test_the_debian_package(tmp_path):
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing (packages cmake, dpkg-dev)")
    run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
         "-B", str(tmp_path / "cpack"), "-D", "CPACK_COMPONENTS_ALL=python"])
    (deb,) = [p for p in os.listdir(tmp_path / "cpack") if p.endswith(".deb")]
    deb = str(tmp_path / "cpack" / deb)
    assert os.path.basename(deb).startswith("python3-tev_") and deb.endswith("_all.deb")
    contents = run(["dpkg-deb", "-c", deb])
    for name in ("__init__.py", "py.typed", "_editlock.py"):
        assert f"./usr/lib/python3/dist-packages/tev/{name}\n" in contents, name
    assert "/usr/share/doc/python3-tev/copyright" in contents
    depends = run(["dpkg-deb", "-f", deb, "Depends"])
    assert "libtev1 (>= " in depends and "python3" in depends, depends
    run(["dpkg-deb", "-x", deb, str(tmp_path / "root")])
    out = run([sys.executable, "-c", USE_PACKAGE, str(tmp_path / "plan.dat")],
              env=bare_env(PYTHONPATH=str(tmp_path / "root/usr/lib/python3/dist-packages"),
                           TEV_LIBRARY=os.environ["TEV_LIBRARY"], TEV_NO_DAEMON="1"))
    assert "/usr/lib/python3/dist-packages/tev/__init__.py" in out
    if shutil.which("lintian"):
        done = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
