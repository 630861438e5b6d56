# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the -posix thread model, which has
# std::thread, std::mutex and std::jthread). Programs and tests run under Wine through
# cmake/wine-run.sh. The libraries come from the folder that scripts/windows-deps.sh prepares:
# ZARN_WINDOWS_DEPS (environment or cache variable), by default build/windows-deps of the tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZARN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZARN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${ZARN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

if(NOT ZARN_WINDOWS_DEPS)
  if(DEFINED ENV{ZARN_WINDOWS_DEPS})
    set(ZARN_WINDOWS_DEPS "$ENV{ZARN_WINDOWS_DEPS}")
  else()
    get_filename_component(ZARN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
  endif()
endif()
set(ZARN_WINDOWS_DEPS "${ZARN_WINDOWS_DEPS}" CACHE PATH "Windows libraries prepared by scripts/windows-deps.sh")

# Only the MinGW runtime and our own libraries: never the build machine's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${ZARN_MINGW_TRIPLE} ${ZARN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZARN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Self-contained executables: the C++ and threads runtimes are linked in. GCC 12 defines
# std::type_info::operator== both inline and in libstdc++.a under C++23, which a static link
# reports as a multiple definition; both definitions are the same function.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
