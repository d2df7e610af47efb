# 64-bit big-endian: stands in for the big-endian MIPS routers, which Debian
# no longer builds.
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake
set(S2S_CROSS_ARCH s390x)
set(S2S_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
