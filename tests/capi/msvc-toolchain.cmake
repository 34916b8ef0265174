# An MSVC-ABI toolchain on Linux for the test of examples/msvc/CMakeLists.txt: clang-cl and
# lld-link for the target of ZELVO_MSVC_TARGET (i686- or x86_64-pc-windows-msvc). There is no
# MSVC C runtime here, so the program is linked without one (the example has its own entry
# point) against a kernel32 import library made by the test (ZELVO_KERNEL32).
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${ZELVO_MSVC_TARGET})
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 REQUIRED)
set(CMAKE_C_COMPILER_WORKS ON)  # its check would link against a C runtime
set(CMAKE_C_FLAGS_INIT "/GS- -fno-builtin")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/entry:start /nodefaultlib /manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES "${ZELVO_KERNEL32}" CACHE STRING "" FORCE)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVO_MSVC_TARGET ZELVO_KERNEL32)
