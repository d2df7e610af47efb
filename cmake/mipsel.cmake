# 32-bit little-endian MIPS (mips32r2, as Debian builds it): the CPU most
# home and small-office routers have.
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel.cmake
set(S2S_CROSS_ARCH mipsel)
set(S2S_CROSS_TRIPLET mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
