include(CMakePackageConfigHelpers)

install(TARGETS tev EXPORT tevTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tev DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tevTargets NAMESPACE tev:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tevConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tevConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tevConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tevConfig.cmake ${CMAKE_BINARY_DIR}/tevConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tev)

configure_file(${PROJECT_SOURCE_DIR}/cmake/tev.pc.in ${CMAKE_BINARY_DIR}/tev.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tev.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
