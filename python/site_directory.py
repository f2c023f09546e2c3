# SPDX-License-Identifier: MIT
"""Prints the directory where this interpreter finds pure-Python packages installed under the
prefix given: site_directory.py PREFIX. Used by cmake --install.

Debian's python3 reads packages of /usr from /usr/lib/python3/dist-packages (its deb_system
scheme) and those of /usr/local from /usr/local/lib/python3.X/dist-packages (posix_local, which
names the local directory of the base /usr); any other prefix gets the usual
PREFIX/lib/python3.X/site-packages, which PYTHONPATH then names.
"""
import os
import sys
import sysconfig


def site_directory(prefix: str) -> str:
    prefix = os.path.normpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if prefix == "/usr" and "deb_system" in schemes:
        return sysconfig.get_path("purelib", "deb_system", vars={"base": prefix})
    if prefix == "/usr/local" and "posix_local" in schemes:
        return sysconfig.get_path("purelib", "posix_local", vars={"base": "/usr"})
    return sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix})


if __name__ == "__main__":
    print(site_directory(sys.argv[1]))
