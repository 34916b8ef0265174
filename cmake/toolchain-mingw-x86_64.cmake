# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model); tests run under
# Wine (which starts wine64 for a 64-bit program).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELVO_MINGW_PREFIX x86_64-w64-mingw32)
# x86-64 has SSE2 arithmetic by definition.
set(ZELVO_MINGW_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
