# Build helpers shared by every folder of the tree.

# Warnings and sanitizers, applied to every target of ours.
function(zelvo_target_defaults target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${ZELVO_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${ZELVO_WERROR}>:-Werror>)
  endif()
  if(ZELVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZELVO_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZELVO_SANITIZE})
  endif()
endfunction()

# On Windows the DLLs and executables carry libgcc, libstdc++ and winpthread inside them,
# so nothing but system DLLs has to sit beside them.
function(zelvo_static_runtime target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()

# zelvo_add_part(NAME SOURCES ... [LIBS ...]): one subsystem of the analytics library, as an
# OBJECT library compiled as part of the DLL (so the export macro means "export").
function(zelvo_add_part name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC ZELVO_ANALYTICS_SHARED PRIVATE ZELVO_ANALYTICS_BUILDING)
  if(P_LIBS)
    target_link_libraries(${name} PUBLIC ${P_LIBS})
  endif()
  zelvo_target_defaults(${name})
  set_property(GLOBAL APPEND PROPERTY ZELVO_PARTS ${name})
endfunction()

# zelvo_add_test(NAME SOURCES ... [LIBS ...]): a GoogleTest binary, registered with CTest
# (under Wine for the Windows build, through CMAKE_CROSSCOMPILING_EMULATOR).
function(zelvo_add_test name)
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  zelvo_target_defaults(${name})
  zelvo_static_runtime(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# zelvo_add_library_tests(file ...): test sources of the analytics library. They all go into
# one binary, analytics_tests, which links every part (fewer processes to start under Wine).
function(zelvo_add_library_tests)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ZELVO_LIBRARY_TEST_SOURCES ${abs})
  endforeach()
endfunction()
