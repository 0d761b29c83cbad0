# Cross build for Linux arm64 with Debian's cross compiler and the target's
# libraries from Debian's arm64 multiarch packages (libgmp-dev:arm64 and
# the others of scripts/deps.sh). Programs and tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The division check disassembles with the target's objdump.
set(DHGREET_OBJDUMP aarch64-linux-gnu-objdump)
# No "-L /usr/aarch64-linux-gnu": the programs run on the arm64 multiarch
# C library (libc6:arm64, beside libgmp10:arm64 and the rest). With -L,
# qemu loads the cross toolchain's older ld.so and libc instead
# (libc6-arm64-cross), and mixed with the multiarch libraries that C library
# hangs in the first pthread_create: a program stops before its first
# thread (dhgreetd right after listen(), before its second worker).
find_program(DHGREET_QEMU qemu-aarch64)
if(DHGREET_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DHGREET_QEMU})
endif()
