# SPDX-License-Identifier: MIT
# Cross build of the 32-bit Windows library with Debian's mingw-w64 (g++-mingw-w64-i686-posix).
# The compilers are named with their -posix suffix: the plain names follow the alternatives
# system and switch to the win32 thread model, which has no std::mutex, whenever that package is
# installed too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TEV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TEV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TEV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TEV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 is the oldest system the library is built for.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

# Every program and the DLL carry their own copy of the C++ run time and of winpthreads, so
# that they import only system DLLs (KERNEL32, msvcrt, WS2_32, ADVAPI32) and run from any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
