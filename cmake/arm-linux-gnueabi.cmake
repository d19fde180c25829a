# The card: 32-bit little-endian ARM926 (ARMv5TE), soft float, Linux, built
# with Debian's arm-linux-gnueabi cross compilers. The target's own libraries
# (libxcrypt, zlib, Google Benchmark) come from Debian's armel packages
# unpacked into SC_CROSS_SYSROOT (scripts/cross-sysroot.sh); the C and C++
# run-time is the cross compilers' own, in /usr/arm-linux-gnueabi.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SC_CROSS_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${SC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SC_CROSS_TRIPLE}-g++)

if(NOT SC_CROSS_SYSROOT)
  message(FATAL_ERROR "SC_CROSS_SYSROOT is not set: configure through 'make cross'")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SC_CROSS_SYSROOT)
set(SC_CROSS_RUNTIME /usr/${SC_CROSS_TRIPLE})
set(SC_CROSS_LIBDIRS
  ${SC_CROSS_SYSROOT}/usr/lib/${SC_CROSS_TRIPLE}
  ${SC_CROSS_SYSROOT}/lib/${SC_CROSS_TRIPLE})

# -Wno-psabi: the notes on the ABI change of GCC 7.1 concern mixing objects
# of older compilers, which the card never does.
set(_sc_arch "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${_sc_arch} -isystem ${SC_CROSS_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${_sc_arch} -isystem ${SC_CROSS_SYSROOT}/usr/include")
foreach(dir ${SC_CROSS_LIBDIRS})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()

# Headers and libraries of the target only; programs (the emulator, sh) of
# the host.
set(CMAKE_FIND_ROOT_PATH ${SC_CROSS_SYSROOT} ${SC_CROSS_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${SC_CROSS_TRIPLE})

# Target programs run under qemu-arm with the target's library path: CTest
# and test discovery prefix this, and the test harness prefixes it to every
# program a test starts (SC_EXEC_WRAPPER), since the host runs no ARM binary
# by itself.
string(REPLACE ";" ":" _sc_guest_ld_path "${SC_CROSS_LIBDIRS}")
find_program(SC_QEMU_ARM qemu-arm)
if(NOT SC_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm (Debian's qemu-user) is missing: run 'make deps'")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${SC_QEMU_ARM} -L ${SC_CROSS_RUNTIME} -E LD_LIBRARY_PATH=${_sc_guest_ld_path})

# GoogleTest is built for the target from Debian's sources.
set(SC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
