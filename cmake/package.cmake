# SPDX-License-Identifier: MIT
# Debian packages through CPack (`cpack -G DEB` in a build tree): libtev1 (the shared library),
# libtev-dev (headers, CMake package, pkg-config file, tev(3)), tev-tools (tevbd with its
# systemd units, tevAdminTool with its completion, tevcompatd, the manual pages) and python3-tev
# (the Python package). The packages install under /usr, whatever prefix the build tree was
# configured with.
if(WIN32 OR NOT BUILD_SHARED_LIBS)
  return()
endif()

set(TEV_DEB_MAINTAINER "The tev developers <tev@example.org>")
# The packages' own revision of an upstream version, as in 1.0.0-1.
set(TEV_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(TEV_DEB_VERSION ${PROJECT_VERSION}-${TEV_DEB_REVISION})
string(TIMESTAMP TEV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Every package carries its copyright file (the licence in Debian's machine-readable form), the
# Debian changelog and the upstream one (CHANGELOG.md); they go only into packages, not into a
# plain `cmake --install`.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TEV_LICENSE_TEXT)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" TEV_LICENSE_BODY "${TEV_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" TEV_LICENSE_BODY "${TEV_LICENSE_BODY}")
string(REPLACE "\n" "\n " TEV_LICENSE_BODY " ${TEV_LICENSE_BODY}")
string(REPLACE "\n \n" "\n .\n" TEV_LICENSE_BODY "${TEV_LICENSE_BODY}")
set(TEV_DEB_DOC ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${TEV_DEB_DOC}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tev
Upstream-Contact: ${TEV_DEB_MAINTAINER}

Files: *
Copyright: 2026 the tev developers
License: Expat
${TEV_LICENSE_BODY}
")
file(WRITE ${TEV_DEB_DOC}/changelog.Debian
"tev (${TEV_DEB_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}; changelog.gz beside this file says what it brings.

 -- ${TEV_DEB_MAINTAINER}  ${TEV_DEB_DATE}
")
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${TEV_DEB_DOC}/changelog COPYONLY)
find_program(TEV_GZIP gzip REQUIRED)
foreach(log changelog.Debian changelog)
  execute_process(COMMAND ${TEV_GZIP} -9 -n -f -k ${TEV_DEB_DOC}/${log} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${TEV_DEB_DOC}/${log} failed")
  endif()
endforeach()

set(TEV_DEB_COMPONENTS library development tools)
set(TEV_DEB_NAMES libtev1 libtev-dev tev-tools)
if(TEV_PYTHON3)
  list(APPEND TEV_DEB_COMPONENTS python)
  list(APPEND TEV_DEB_NAMES python3-tev)
endif()
foreach(component name IN ZIP_LISTS TEV_DEB_COMPONENTS TEV_DEB_NAMES)
  install(FILES ${TEV_DEB_DOC}/copyright ${TEV_DEB_DOC}/changelog.Debian.gz
                ${TEV_DEB_DOC}/changelog.gz
          DESTINATION share/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
endforeach()

# The logrotate snippet: outside /usr, so the package names it as a configuration file that an
# upgrade never overwrites once an administrator has changed it.
if(TEV_BUILD_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/tevbd.logrotate DESTINATION /etc/logrotate.d
          RENAME tevbd COMPONENT tools EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/tevcompatd.logrotate DESTINATION /etc/logrotate.d
          RENAME tevcompatd COMPONENT tools EXCLUDE_FROM_ALL)
  file(WRITE ${TEV_DEB_DOC}/conffiles "/etc/logrotate.d/tevbd\n/etc/logrotate.d/tevcompatd\n")
  # The maintainer scripts enable and start tevbd.socket on installation, stop and disable it on
  # removal, and delete the daemon's logs on purge.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${TEV_DEB_DOC}/conffiles)
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/tev-tools.${script} ${TEV_DEB_DOC}/${script}
                   COPYONLY)
    list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${TEV_DEB_DOC}/${script})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TEV_DEB_REVISION})
set(CPACK_PACKAGE_CONTACT "${TEV_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TEV_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tev)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The shlibs file (only the library's package has a shared object to name) and the trigger that
# has ldconfig run after the library is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The symbols file lists every exported symbol with the version that first brought it, so that
# a program depends on the oldest libtev1 that has what it uses; a symbol added to the interface
# is added there with the new version.
# The template of the symbols file: beside the public list of cmake/libtev1.symbols, the private
# version node that tev's own programs use (src/tev.map.in) is one pattern, tied to a dependency
# template of its own that needs this very build of libtev1, the way Debian ties a private ABI
# (glibc's GLIBC_PRIVATE). cpack writes the file libtev1 ships from it (package_staged.cmake).
file(WRITE ${TEV_DEB_DOC}/triggers "activate-noawait ldconfig\n")
file(READ ${PROJECT_SOURCE_DIR}/cmake/libtev1.symbols TEV_PUBLIC_SYMBOLS)
set(TEV_LIBRARY_EXACTLY "libtev1 (= ${TEV_DEB_VERSION})")
string(FIND "${TEV_PUBLIC_SYMBOLS}" "\n" TEV_FIRST_LINE_END)
math(EXPR TEV_FIRST_LINE_END "${TEV_FIRST_LINE_END} + 1")
string(SUBSTRING "${TEV_PUBLIC_SYMBOLS}" 0 ${TEV_FIRST_LINE_END} TEV_SYMBOLS)
string(SUBSTRING "${TEV_PUBLIC_SYMBOLS}" ${TEV_FIRST_LINE_END} -1 TEV_SYMBOLS_REST)
string(APPEND TEV_SYMBOLS "| ${TEV_LIBRARY_EXACTLY}\n${TEV_SYMBOLS_REST}")
string(APPEND TEV_SYMBOLS " (symver)TEV_PRIVATE_${PROJECT_VERSION} ${PROJECT_VERSION} 1\n")
file(WRITE ${TEV_DEB_DOC}/libtev1.symbols "${TEV_SYMBOLS}")
set(CPACK_TEV_SYMBOLS_TEMPLATE ${TEV_DEB_DOC}/libtev1.symbols)
set(CPACK_TEV_SYMBOLS_FILE ${TEV_DEB_DOC}/symbols)
set(CPACK_TEV_DEB_VERSION ${TEV_DEB_VERSION})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_staged.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/libtev1.symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${TEV_DEB_DOC}/triggers ${TEV_DEB_DOC}/symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS tev-tools)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
"file-locking library shared by processes and hosts
tev gives programs whole-file shared and exclusive locks on open files,
seen by flock(1) and lockf(3) users alike, and Edit Locks on paths: a
Lock-Stake file beside the path records who holds the lock, and a lock
whose holder has ended is taken over, also across hosts that share a file
system. Nothing ever waits for a lock.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtev1 (= ${TEV_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"file-locking library shared by processes and hosts (development files)
tev gives programs whole-file locks on open files and Edit Locks on
paths, shared by the processes of one host or of many hosts on one file
system.

This package holds the C and C++ headers, the CMake package, the
pkg-config file and the manual page tev(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# The programs run on libtev.so.1's private node, which only the libtev1 of this build has.
# dpkg-shlibdeps finds the library in the build tree and, as it has no package yet there, leaves
# it out of what it computes; the dependency is named here instead.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TEV_LIBRARY_EXACTLY}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"file-locking library shared by processes and hosts (daemon and tool)
tev gives programs whole-file locks on open files and Edit Locks on
paths, shared by the processes of one host or of many hosts on one file
system.

This package holds tevbd, the Boolean Daemon every host runs so that
other hosts can ask whether a lock holder still lives (with its systemd
units), tevAdminTool, which lists and releases the Edit Locks of a tree
and holds a lock while a command runs, and tevcompatd, the Compatibility
Daemon.")

# Pure Python over the shared library: one package for every architecture, needing the
# library of this version or later (the same major version: its name is libtev1).
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libtev1 (>= ${PROJECT_VERSION}), python3 (>= 3.9)")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"file-locking library shared by processes and hosts (Python package)
tev gives programs whole-file locks on open files and Edit Locks on
paths, shared by the processes of one host or of many hosts on one file
system.

This package holds the Python 3 package tev: with tev.EditLock(path),
the owner of a refused lock in the exception, timeouts, asyncio, and the
listing and release of the Edit Locks of a tree.")

# `cpack` writes where it is run unless told otherwise; run from the sources, that would be the
# source tree. The packages and cpack's work files go into the build tree instead (`cpack -B DIR`
# still chooses another place).
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

include(CPack)
