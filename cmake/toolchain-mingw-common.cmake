# What the Windows cross builds share, with Debian's mingw-w64 (posix thread model). A thin
# toolchain file sets CMAKE_SYSTEM_PROCESSOR, ZELVO_MINGW_PREFIX (the compilers' prefix) and
# ZELVO_MINGW_ARCH_FLAGS (compiler flags of its processor, may be empty), then includes this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ZELVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVO_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZELVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest runs the Windows test executables under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Each function and object in a section of its own, so the linker drops what nothing uses
# (the static C++ runtime brings much that the DLLs never call).
set(_zelvo_mingw_flags "-ffunction-sections -fdata-sections -fno-ident")
if(ZELVO_MINGW_ARCH_FLAGS)
  string(PREPEND _zelvo_mingw_flags "${ZELVO_MINGW_ARCH_FLAGS} ")
endif()
set(CMAKE_C_FLAGS_INIT "${_zelvo_mingw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_zelvo_mingw_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--gc-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
