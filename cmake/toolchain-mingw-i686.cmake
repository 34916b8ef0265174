# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELVO_MINGW_PREFIX i686-w64-mingw32)
# Every 32-bit Windows that runs today's software has SSE2. Using it for floating point also
# gives plain IEEE double arithmetic (no x87 double rounding), which number parsing relies on.
set(ZELVO_MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
# Large-address-aware: on 64-bit Windows the 32-bit programs may use 4 GiB of address space
# instead of 2 (the service's default memory budget follows from it, daemon/memory_budget.h).
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
