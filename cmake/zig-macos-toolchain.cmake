# Cross build for macOS 14 from Linux with Zig's clang, one architecture per build (x86_64 or
# arm64, CORVANE_MACOS_ARCH), the way scripts/build-macos.sh drives it before joining the two
# into one universal helper. CORVANE_MACOS_TOOLCHAIN names the directory that script prepares:
# compiler wrappers per architecture in bin/ARCH, a macOS 14 system root per architecture in
# sdk-ARCH, and a header-only nlohmann_json package. A build on a Mac needs none of this; it
# uses the SDK and its own compiler, which builds both architectures at once.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT CORVANE_MACOS_ARCH)
  set(CORVANE_MACOS_ARCH x86_64)
endif()
if(NOT CORVANE_MACOS_ARCH MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "CORVANE_MACOS_ARCH must be x86_64 or arm64, not '${CORVANE_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CORVANE_MACOS_ARCH})
# Darwin 23 is macOS 14.
set(CMAKE_SYSTEM_VERSION 23.0)

if(NOT CORVANE_MACOS_TOOLCHAIN)
  set(CORVANE_MACOS_TOOLCHAIN "$ENV{CORVANE_MACOS_TOOLCHAIN}")
endif()
if(NOT CORVANE_MACOS_TOOLCHAIN)
  set(CORVANE_MACOS_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/../.cache/macos-toolchain")
endif()
get_filename_component(CORVANE_MACOS_TOOLCHAIN "${CORVANE_MACOS_TOOLCHAIN}" ABSOLUTE)
# try_compile projects read this file again; they need the same directory.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_MACOS_TOOLCHAIN CORVANE_MACOS_ARCH)

set(CMAKE_C_COMPILER "${CORVANE_MACOS_TOOLCHAIN}/bin/${CORVANE_MACOS_ARCH}/cc")
set(CMAKE_CXX_COMPILER "${CORVANE_MACOS_TOOLCHAIN}/bin/${CORVANE_MACOS_ARCH}/c++")
set(CMAKE_AR "${CORVANE_MACOS_TOOLCHAIN}/bin/ar" CACHE FILEPATH "Archiver for Mach-O static libraries")
set(CMAKE_RANLIB "${CORVANE_MACOS_TOOLCHAIN}/bin/ranlib" CACHE FILEPATH "Symbol index for Mach-O static libraries")

# The compiler wrappers carry the target; there is no Xcode to ask for a sysroot or architecture.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Our own declarations of the IOKit and CoreFoundation subset we call, and text stubs of the two
# frameworks to link against; a Mac build takes both from its SDK instead.
set(CORVANE_APPLE_API "${CMAKE_CURRENT_LIST_DIR}/../apple-api")
get_filename_component(CORVANE_APPLE_API "${CORVANE_APPLE_API}" ABSOLUTE)
set(CMAKE_C_FLAGS_INIT "-isystem ${CORVANE_APPLE_API}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CORVANE_APPLE_API}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${CORVANE_APPLE_API}/frameworks")

# Packages come from the prepared directory only, never from the Linux host's libraries.
set(CMAKE_FIND_ROOT_PATH "${CORVANE_MACOS_TOOLCHAIN}/packages")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
