# SPDX-License-Identifier: MIT
# Run by cpack once the packages' files are staged, before the packages are made of them.

# An installed program finds libtev.so.1 through a path relative to itself, which serves an
# installation under any prefix; the packages install under /usr, where the system finds the
# library in its multiarch directory, and a Debian package carries no RUNPATH of its own.
file(GLOB TEV_STAGED_PROGRAMS "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program ${TEV_STAGED_PROGRAMS})
  if(NOT IS_SYMLINK "${program}")
    file(RPATH_REMOVE FILE "${program}")
  endif()
endforeach()

# The symbols file that libtev1 ships lists every symbol, as dpkg-gensymbols writes it from the
# template and the staged library: the private node's pattern becomes the symbols it matches.
set(TEV_GENSYMBOLS_DIR "${CPACK_TEMPORARY_DIRECTORY}/gensymbols")
file(WRITE "${TEV_GENSYMBOLS_DIR}/debian/control"
     "Source: tev\n\nPackage: libtev1\nArchitecture: any\n")
execute_process(
  COMMAND dpkg-gensymbols -plibtev1 -v${CPACK_TEV_DEB_VERSION}
          "-P${CPACK_TEMPORARY_DIRECTORY}/library" "-I${CPACK_TEV_SYMBOLS_TEMPLATE}"
          "-O${CPACK_TEV_SYMBOLS_FILE}"
  WORKING_DIRECTORY "${TEV_GENSYMBOLS_DIR}"
  RESULT_VARIABLE TEV_GENSYMBOLS_RESULT
  OUTPUT_VARIABLE TEV_GENSYMBOLS_OUTPUT
  ERROR_VARIABLE TEV_GENSYMBOLS_OUTPUT)
if(NOT TEV_GENSYMBOLS_RESULT EQUAL 0)
  message(FATAL_ERROR "dpkg-gensymbols failed:\n${TEV_GENSYMBOLS_OUTPUT}")
endif()
