# cmake -DCLANG= -DLLD_LINK= -DDLLTOOL= -DCLANG_TARGET= -DPREFIX= -DSOURCE= -DWORK= -P msvc_program.cmake
# Builds the MSVC-ABI example as an MSVC toolchain would: compiled for the MSVC target without
# a C runtime, linked by lld-link against the installed ZelvoAnalyticsNativeClientLib.lib and
# a kernel32 import library, into PREFIX/bin beside the installed DLLs.
foreach(lib ZelvoAnalyticsNativeClientLib.lib libZelvoAnalyticsNativeClientLib.dll.a)
  if(NOT EXISTS ${PREFIX}/lib/${lib})
    message(FATAL_ERROR "${PREFIX}/lib/${lib} was not installed")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
if(CLANG_TARGET MATCHES "^x86_64")
  set(machine i386:x86-64)
  set(exit_process ExitProcess)
else()
  set(machine i386)
  set(exit_process ExitProcess@4)
endif()
file(WRITE ${WORK}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n  ${exit_process}\n")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
run(${DLLTOOL} -m ${machine} -k -d ${WORK}/kernel32.def -l ${WORK}/kernel32.lib)
run(${CLANG} --target=${CLANG_TARGET} -ffreestanding -fno-builtin -fno-stack-protector -O1 -Wall
    -Werror -I${PREFIX}/include -c ${SOURCE} -o ${WORK}/report_events.obj)
run(${LLD_LINK} /nologo /subsystem:console /entry:start /nodefaultlib
    /out:${PREFIX}/bin/msvc_report_events.exe ${WORK}/report_events.obj
    ${PREFIX}/lib/ZelvoAnalyticsNativeClientLib.lib ${WORK}/kernel32.lib)
message(STATUS "built ${PREFIX}/bin/msvc_report_events.exe")
