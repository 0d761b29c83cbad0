# Cross build for Windows x64 with Debian's mingw-w64 (POSIX thread model,
# for std::thread). The libraries Debian does not ship for Windows come from
# scripts/windows-deps.sh: pass its prefix as DHGREET_WINDOWS_PREFIX.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DDHGREET_WINDOWS_PREFIX=$(bash scripts/windows-deps.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(DHGREET_WINDOWS_PREFIX "" CACHE PATH "Prefix of the libraries built by scripts/windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DHGREET_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${DHGREET_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${DHGREET_WINDOWS_PREFIX})

# pkg-config sees the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${DHGREET_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under Wine.
find_program(DHGREET_WINE NAMES wine wine64)
if(DHGREET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DHGREET_WINE})
endif()
