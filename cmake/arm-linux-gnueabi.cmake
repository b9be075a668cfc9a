# The camera's build: Debian's 32-bit ARM soft-float cross toolchain (armel, ARMv5TE and up) with the
# camera's libraries installed for armel through multiarch (scripts/deps --camera).
#   cmake -S . -B build-arm -G Ninja --toolchain cmake/arm-linux-gnueabi.cmake
# Programs and tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KAVO_TRIPLET arm-linux-gnueabi)

set(CMAKE_C_COMPILER ${KAVO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KAVO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVO_TRIPLET})
# Every object of the camera comes from this one compiler, so GCC 7.1's change of how some
# arguments are passed on ARM (hundreds of notes from the standard headers) concerns nothing here.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# ARMv5TE has no 64-bit atomic instructions: GCC calls libatomic for them.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${CMAKE_C_STANDARD_LIBRARIES_INIT}")
set(KAVO_TARGET_LIBC_DIR /usr/${KAVO_TRIPLET}/lib CACHE PATH "The target's C library (the camera's own)")

# Programs run on the armel C library that multiarch installed, loader (/lib/ld-linux.so.3) and all:
# with the cross compiler's copy as qemu's root, the loader's cache would mix the two.
find_program(KAVO_QEMU qemu-arm)
if(KAVO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVO_QEMU})
endif()

# Only the target's libraries and headers; the build's tools (python3, ffmpeg) are the PC's.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVO_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
