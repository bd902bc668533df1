# Cross-compiling for 64-bit ARM boards: Debian's aarch64 toolchain (which brings the C and C++
# runtime) and a sysroot of the :arm64 library packages unpacked by scripts/package, so the build
# machine's own development packages are never replaced. ZTV_ARM64_SYSROOT names that folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
if(NOT ZTV_ARM64_SYSROOT)
  set(ZTV_ARM64_SYSROOT $ENV{ZTV_ARM64_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${ZTV_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZTV_ARM64_LIBS ${ZTV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu)
# Debian keeps architecture-specific headers (opensslconf.h, curlbuild.h) in a multiarch folder.
set(CMAKE_C_FLAGS_INIT "-isystem ${ZTV_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZTV_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${ZTV_ARM64_LIBS}:${ZTV_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
# No RUNPATH: one into this machine's sysroot would make a board load libraries from a folder that
# anyone may create there. The programs run here get the sysroot's libraries from the emulator below.
set(CMAKE_SKIP_RPATH ON)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;
    LD_LIBRARY_PATH=${ZTV_ARM64_LIBS}:${ZTV_ARM64_SYSROOT}/lib/aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} ${ZTV_ARM64_LIBS}/pkgconfig:${ZTV_ARM64_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZTV_ARM64_SYSROOT})
