# The portable release executable: x86-64 Linux, glibc 2.27 or newer, through the Zig
# toolchain and the headers and static libraries that scripts/portable-toolchain gathers in
# VANTORICK_PORTABLE_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT VANTORICK_PORTABLE_PREFIX)
  message(FATAL_ERROR "The portable toolchain needs -DVANTORICK_PORTABLE_PREFIX=<folder of "
                      "scripts/portable-toolchain>")
endif()
# try_compile projects get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTORICK_PORTABLE_PREFIX)

set(tools ${VANTORICK_PORTABLE_PREFIX}/toolchain/bin)
set(CMAKE_C_COMPILER ${tools}/cc)
set(CMAKE_CXX_COMPILER ${tools}/c++)
set(CMAKE_AR ${tools}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${tools}/ranlib CACHE FILEPATH "")

# Headers and libraries from the gathered folder only; programs from the machine.
set(CMAKE_FIND_ROOT_PATH ${VANTORICK_PORTABLE_PREFIX}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# The executable finds the OpenCL loader of the machine it runs on, never the link stub.
set(CMAKE_SKIP_RPATH ON)
# Shipped as it is: no symbols (the .deb's CPack strips its own).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
