# SPDX-License-Identifier: MIT
# The suites of the Windows build, run under Wine. Included from tests/CMakeLists.txt in place of
# the Linux suites: those that need fork, namespaces, /proc, setpriv or preloaded shims stay
# Linux-only; the portable suites and the Windows-only ones below run here.

# GoogleTest from Debian's sources, built with the cross compiler: the packaged libraries are
# Linux objects.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
# Static, whatever BUILD_SHARED_LIBS says for libtev: a gtest DLL would carry its own copy of the
# thread library's symbols, which the static programs then define twice.
set(TEV_SHARED_LIBS_OF_LIBTEV ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(BUILD_SHARED_LIBS ${TEV_SHARED_LIBS_OF_LIBTEV})

# Every program of a suite runs through the wrapper, in the build tree's own prefix.
set(TEV_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run.sh ${TEV_WINE_PREFIX})

add_library(tev_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_support_win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/lock_stake_fixture.cpp)
target_link_libraries(tev_test_support PUBLIC tev_internal GTest::gtest ws2_32 advapi32)
target_include_directories(tev_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(tev_test_support PUBLIC
  TEV_TEST_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  TEV_TEST_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  TEV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")

# GoogleTest's main, but exiting 77 (skipped) when every case that ran skipped.
add_library(tev_test_main OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/support/test_main.cpp)
target_link_libraries(tev_test_main PUBLIC GTest::gtest)

add_executable(win32_helper ${CMAKE_CURRENT_SOURCE_DIR}/windows/win32_helper.cpp)
target_link_libraries(win32_helper PRIVATE tev_internal tev_test_support)

# One ctest entry per suite: each test case as its own Wine process would cost a start-up each.
set(TEV_WINDOWS_SUITES
  ${CMAKE_CURRENT_SOURCE_DIR}/lock_stake_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zone_test.cpp)
file(GLOB TEV_WIN32_SUITES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
# The tools' suite runs tevbd.exe and tevAdminTool.exe, which only a build with the tools has.
if(NOT TEV_BUILD_TOOLS)
  list(FILTER TEV_WIN32_SUITES EXCLUDE REGEX "win32_tools_test\\.cpp$")
endif()
# The start-up suite registers the daemon's service: it runs in a prefix of its own (below).
list(FILTER TEV_WIN32_SUITES EXCLUDE REGEX "win32_startup_test\\.cpp$")
list(APPEND TEV_WINDOWS_SUITES ${TEV_WIN32_SUITES})
foreach(src ${TEV_WINDOWS_SUITES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE tev_test_support tev_test_main)
  add_dependencies(${name} win32_helper tev)
  if(TEV_BUILD_TOOLS)
    add_dependencies(${name} tevbd tevAdminTool)
  endif()
  # The daemons' suite drives their check of who may steer them directly.
  if(name STREQUAL "win32_daemon_test")
    target_link_libraries(${name} PRIVATE tev_daemon_parts)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED wine_server)
endforeach()

# A C caller built to call __stdcall by default, against the DLL through its import library.
add_executable(stdcall_caller_test ${CMAKE_CURRENT_SOURCE_DIR}/windows/stdcall_caller.c)
target_link_libraries(stdcall_caller_test PRIVATE tev)
target_compile_options(stdcall_caller_test PRIVATE -mrtd -O2 -fomit-frame-pointer)
add_test(NAME stdcall_caller_test COMMAND stdcall_caller_test)
set_tests_properties(stdcall_caller_test PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_server)

# The daemon start-up as initialisation runs it, with the start-up on, in a Wine prefix made for
# the run and deleted after it: no shared prefix keeps the auto-start service it registers.
if(TEV_BUILD_TOOLS)
  add_executable(win32_startup_test ${CMAKE_CURRENT_SOURCE_DIR}/windows/win32_startup_test.cpp)
  target_link_libraries(win32_startup_test PRIVATE tev_test_support tev_test_main)
  add_dependencies(win32_startup_test win32_helper tev tevbd)
  add_test(NAME win32_startup_test
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_startup_test.sh
                   $<TARGET_FILE:win32_startup_test>)
  set_tests_properties(win32_startup_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # tevbd.exe's stop when it cannot wake its accepting threads, in a network namespace and a
  # Wine prefix of its own.
  add_test(NAME wine_daemon_stop
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_stop_test.sh
                   ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set_tests_properties(wine_daemon_stop PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

add_test(NAME wine_server_start
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_prefix.sh start ${TEV_WINE_PREFIX})
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server TIMEOUT 120
                     SKIP_RETURN_CODE 77)
add_test(NAME wine_server_stop
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_prefix.sh stop ${TEV_WINE_PREFIX})
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server TIMEOUT 60)

# The DLL itself, read on the build host: no Wine needed.
add_test(NAME dll_interface
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_interface_test.sh ${PROJECT_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR}/include/tev/tev.h)
set_tests_properties(dll_interface PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# A Linux process's view of the locks a Windows program holds under Wine.
add_test(NAME wine_lock_view
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_lock_view_test.sh ${PROJECT_BINARY_DIR}
                 ${TEV_WINE_PREFIX})
set_tests_properties(wine_lock_view PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_server)

