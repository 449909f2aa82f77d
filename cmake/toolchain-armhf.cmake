# Cross build for the device: 32-bit ARM, hard float (Debian's armhf), where long and
# time_t are 32 bits and struct input_event is 16 bytes.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Needs Debian's cross compiler and the armhf -dev packages (scripts/setup-armhf). Debian's
# cross compiler is multiarch-aware: it finds the armhf headers and libraries that
# "apt-get install libfoo-dev:armhf" puts under /usr/include and /usr/lib/arm-linux-gnueabihf,
# so no separate sysroot is needed. Test programs run under qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR), which is how gtest_discover_tests and ctest run them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DEVICE_AGENT_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DEVICE_AGENT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DEVICE_AGENT_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEVICE_AGENT_TRIPLET})

# 64-bit file offsets and directory cookies (time_t stays 32 bits). Without them readdir()
# fails with EOVERFLOW under qemu-user on ext4 (the kernel sees a 64-bit process and hands
# out 64-bit hash cookies), and files past 2 GiB cannot be read.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Never pick up a host (x86-64) library or package file by accident.
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /usr/lib/x86_64-linux-gnu/pkgconfig
  /lib/x86_64-linux-gnu)

# qemu-user runs the armhf test programs, with the armhf C and C++ run-time libraries
# that multiarch installed (libc6:armhf, libstdc++6:armhf: /lib/ld-linux-armhf.so.3 and
# /usr/lib/arm-linux-gnueabihf). No "-L /usr/arm-linux-gnueabihf": that takes the cross
# toolchain's dynamic loader, which is not the build of the multiarch libc that ld.so.cache
# then hands it, and every fork() in such a program dies with SIGSEGV in the child.
find_program(DEVICE_AGENT_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(DEVICE_AGENT_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEVICE_AGENT_QEMU_ARM})
endif()

# pkg-config sees only the armhf package files (and the architecture-independent ones).
set(DEVICE_AGENT_ARMHF_PC_DIRS
  /usr/lib/${DEVICE_AGENT_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libwebsockets-dev exists for one architecture at a time, so the armhf build uses the
# runtime library libwebsockets17:armhf with the host's (architecture-independent)
# headers. A package file and a link-time name for it live in the build tree.
# try_compile re-reads this file with a scratch build directory: leave the environment
# of the real configure alone then.
get_property(device_agent_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT device_agent_in_try_compile)
  set(lws_so /usr/lib/${DEVICE_AGENT_TRIPLET}/libwebsockets.so.17)
  set(lws_dir ${CMAKE_BINARY_DIR}/armhf-lws)
  if(EXISTS ${lws_so} AND NOT EXISTS /usr/lib/${DEVICE_AGENT_TRIPLET}/pkgconfig/libwebsockets.pc)
    file(MAKE_DIRECTORY ${lws_dir}/lib ${lws_dir}/pkgconfig)
    file(CREATE_LINK ${lws_so} ${lws_dir}/lib/libwebsockets.so SYMBOLIC)
    file(WRITE ${lws_dir}/pkgconfig/libwebsockets.pc
"prefix=/usr
libdir=${lws_dir}/lib
includedir=/usr/include

Name: libwebsockets
Description: Websockets server and client library (armhf runtime, host headers)
Version: 4.1.6
Libs: -L\${libdir} -lwebsockets
Cflags: -I\${includedir}
")
    string(APPEND DEVICE_AGENT_ARMHF_PC_DIRS ":${lws_dir}/pkgconfig")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${DEVICE_AGENT_ARMHF_PC_DIRS}")
endif()
