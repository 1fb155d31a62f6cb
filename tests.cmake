# Every ctest test prints "N passed, N failed" as its last line; scripts/run-tests adds them up.
set(QEMU_RUN ${CMAKE_SOURCE_DIR}/scripts/qemu-run)
set(QEMU_LOGS ${CMAKE_BINARY_DIR}/qemu-logs)
set(BOOT_ARGS --loader $<TARGET_FILE:norvo-boot> --logdir ${QEMU_LOGS})

# Until a serial driver exists the serial output of a test run comes from the early serial
# console, named first on the command line so that it is there before any other option acts.
set(EARLY_CONSOLE "earlyprintk=serial,ttyS0,115200")

# The in-kernel suites, all in one boot.
add_test(NAME ktest-all COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ktest-all
         --kernel $<TARGET_FILE:vmnorvo-test> --append "${EARLY_CONSOLE} ktest=all" --ktest)

# Boot tests: a kernel run judged by what it prints. "ktest=-" selects no suite, so the test image
# boots as far as start-up goes, prints "0 passed, 0 failed" and ends QEMU. The early serial
# console is put in front of APPEND unless APPEND names its own "earlyprintk=".
function(norvo_boot_test name)
  cmake_parse_arguments(B "" "APPEND;MODOPTS;TIMEOUT;MEM;CPU;SMP" "EXPECT;ALLOW;END_ON;REJECT" ${ARGN})
  set(args ${BOOT_ARGS} --name ${name} --kernel $<TARGET_FILE:vmnorvo-test>)
  if(NOT B_APPEND)
    set(B_APPEND "${EARLY_CONSOLE}")
  elseif(NOT B_APPEND MATCHES "(^| )earlyprintk=")
    set(B_APPEND "${EARLY_CONSOLE} ${B_APPEND}")
  endif()
  list(APPEND args --append "${B_APPEND}")
  if(B_CPU)
    list(APPEND args --cpu "${B_CPU}")
  endif()
  if(B_MODOPTS)
    list(APPEND args --kernel-opts "${B_MODOPTS}")
  endif()
  if(B_MEM)
    list(APPEND args --mem ${B_MEM})
  endif()
  if(B_SMP)
    list(APPEND args --smp ${B_SMP})
  endif()
  if(B_TIMEOUT)
    list(APPEND args --timeout ${B_TIMEOUT})
  endif()
  foreach(e ${B_EXPECT})
    list(APPEND args --expect "${e}")
  endforeach()
  foreach(e ${B_REJECT})
    list(APPEND args --reject "${e}")
  endforeach()
  foreach(e ${B_ALLOW})
    list(APPEND args --allow "${e}")
  endforeach()
  foreach(e ${B_END_ON})
    list(APPEND args --end-on "${e}")
  endforeach()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${args})
endfunction()

file(GLOB BOOT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/boot-tests.cmake
     ${CMAKE_SOURCE_DIR}/*/*/boot-tests.cmake ${CMAKE_SOURCE_DIR}/*/*/*/boot-tests.cmake)
foreach(f ${BOOT_TEST_FILES})
  include(${f})
endforeach()

# Host tests of the build tools (symbol table, exception-table sort).
add_test(NAME tools-host COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tools_test.py)
