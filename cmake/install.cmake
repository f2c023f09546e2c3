# SPDX-License-Identifier: MIT
include(CMakePackageConfigHelpers)

# Install components, one per Debian package (cmake/package.cmake): "library" the shared library
# itself, "development" what a program is built with, "tools" (the default) the programs.
install(TARGETS tev EXPORT tevTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
if(TARGET tev_static)
  install(TARGETS tev_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tev DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(EXPORT tevTargets NAMESPACE tev:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev
        COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tevConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tevConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tevConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tevConfig.cmake ${PROJECT_BINARY_DIR}/tevConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev COMPONENT development)

# The pkg-config file finds the prefix from its own place, so that `cmake --install --prefix DIR`
# (which chooses the prefix after configuration) gives a file that is true in DIR.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TEV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TEV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TEV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH TEV_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" TEV_PC_UP "${TEV_PC_UP}")
  set(TEV_PC_PREFIX "\${pcfiledir}/${TEV_PC_UP}")
  set(TEV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TEV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static libtev.a brings none of its own dependencies: a program that links it (a C program
# above all) needs the C++ run time and the rest of what a C++ link adds beyond a C one.
# The development package holds libtev.a beside libtev.so, so the list is always written; it
# matters only to `pkg-config --static`.
set(TEV_PC_LIBS_PRIVATE "")
set(TEV_PC_CFLAGS_PRIVATE "")
foreach(lib ${CMAKE_DL_LIBS} ${TEV_CXX_RUNTIME})
  string(APPEND TEV_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
if(NOT BUILD_SHARED_LIBS)
  set(TEV_PC_CFLAGS_PRIVATE " -DTEV_STATIC")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tev.pc.in ${PROJECT_BINARY_DIR}/tev.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tev.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The systemd unit of the daemon. It names the daemon by its installed path, so it is written at
# install time, when the prefix given to `cmake --install --prefix` is known.
if(TEV_BUILD_TOOLS AND NOT WIN32)
  set(TEV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
      "Where the tevbd systemd unit is installed, relative to the prefix")
  install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(TEV_DAEMON_PATH \"${CMAKE_INSTALL_BINDIR}/tevbd\")
    else()
      set(TEV_DAEMON_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tevbd\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tevbd.service.in\"
                   \"${PROJECT_BINARY_DIR}/tevbd.service\" @ONLY)
    string(REGEX REPLACE \"tevbd$\" \"tevcompatd\" TEV_COMPAT_DAEMON_PATH \"\${TEV_DAEMON_PATH}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tevcompatd.service.in\"
                   \"${PROJECT_BINARY_DIR}/tevcompatd.service\" @ONLY)
  ")
  install(FILES ${PROJECT_BINARY_DIR}/tevbd.service ${PROJECT_SOURCE_DIR}/cmake/tevbd.socket
                ${PROJECT_BINARY_DIR}/tevcompatd.service
                ${PROJECT_SOURCE_DIR}/cmake/tevcompatd.socket
          DESTINATION ${TEV_SYSTEMD_UNIT_DIR})
  # A plain install puts the logrotate snippet under the prefix's own configuration directory; the
  # Debian package puts it in /etc as a configuration file instead (cmake/package.cmake).
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/tevbd.logrotate
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d RENAME tevbd COMPONENT logrotate)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/tevcompatd.logrotate
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d RENAME tevcompatd
          COMPONENT logrotate)
endif()
