# Cross-builds for 64-bit ARM Linux on a Debian x86-64 machine with Debian's
# cross compiler (g++-aarch64-linux-gnu) and the arm64 -dev packages
# installed beside the machine's own (dpkg --add-architecture arm64), as
# tools/install-deps.sh --arm64 installs them:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries and pkg-config files come from the arm64 multiarch folders
# (/usr/lib/aarch64-linux-gnu); headers that are the same for every
# architecture (Asio, nlohmann-json, the Wayland protocols) from /usr as
# usual. Programs built for the target (the tests) run through
# qemu-aarch64-static, which ctest and GoogleTest's test discovery use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for the target")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "objdump for the target")

# Debian's wrapper points pkg-config at the arm64 multiarch folders only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

find_program(VESK_QEMU_AARCH64 qemu-aarch64-static)
if(VESK_QEMU_AARCH64)
  # The arm64 loader and libraries are those of the multiarch folders, where
  # the loader finds them itself; -L / names the root they are under.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_AARCH64};-L;/)
endif()

# Programs (wayland-scanner, gzip) are the build machine's; libraries only
# the target's, which the multiarch folder above holds.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
