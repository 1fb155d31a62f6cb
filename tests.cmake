# Every ctest test prints "N passed, N failed" as its last line; scripts/run-tests adds them up.
# (-I -S: the runner needs nothing beyond the standard library; skipping the site set-up is a
# good part of its start-up, paid once per QEMU run.)
set(QEMU_RUN ${PYTHON} -I -S ${CMAKE_SOURCE_DIR}/scripts/qemu-run)
set(QEMU_LOGS ${CMAKE_BINARY_DIR}/qemu-logs)
set(BOOT_ARGS --loader $<TARGET_FILE:norvo-boot> --logdir ${QEMU_LOGS})

# Until a serial driver exists the serial output of a test run comes from the early serial
# console, named first on the command line so that it is there before any other option acts.
set(EARLY_CONSOLE "earlyprintk=serial,ttyS0,115200")

# ---- in-kernel suites -----------------------------------------------------------------------
# The suites run in one boot per folder (arch/x86 and each top-level folder with *_test.cc files)
# and memory size, all in parallel: a hang or crash names its group and stops nothing else. The
# groups are found here, from the KTEST_SUITE/KTEST_EARLY_SUITE lines of the folder's test files
# (a cmake run follows every edit of them); "crash_" suites end the kernel and run only in the
# boot tests that name them. The default size's group is "ktest-<folder>", the others carry their
# size: "ktest-mm-32m", "ktest-mm-1024m". The large size has high memory: a suite that finds none
# says so, and that fails the run there.
set(KTEST_MEM_SIZES 32 128 1024)
set(KTEST_DEFAULT_MEM 128)
set(KTEST_HIGHMEM_MEM 1024)
# Cases left out of one size's run, as "<MB>:<suite>.<case>". Each entry waits for a fix.
set(KTEST_SKIP)
# The suites whose behaviour involves other CPUs also run, at the default size, on 2 and 4 CPUs
# (QEMU runs them on several host threads: races are real there): one more group per folder and
# CPU count, "ktest-<folder>-smp<N>".
set(KTEST_SMP_COUNTS 2 4)
set(KTEST_SMP_SUITES "^(smp|hotplug|kthread|softirq|sched_.*|irq_.*|lockdep|locking|mutex|rtmutex|rwsem|semaphore)$")
# Cases left out at one CPU count, as "<CPUs>:<suite>.<case>". Each entry waits for a fix: these
# wait for a grace period, which with several CPUs ends only through the forcing timer and
# the other CPUs' ticks (the local APIC timers). The rcu suite joins the list above with them.
set(KTEST_SMP_SKIP)
foreach(n ${KTEST_SMP_COUNTS})
  list(APPEND KTEST_SMP_SKIP ${n}:rwsem.percpu_writer_waits_for_readers_and_blocks_new_ones)
  # Waits for the CPU to be quiet through RCU barriers, which need the other CPUs' ticks too.
  list(APPEND KTEST_SMP_SKIP ${n}:sched_core.switch_counters)
endforeach()

# The cases of suite `suite` in file `file`, as "suite.case" words.
function(ktest_suite_cases file suite out)
  file(READ ${file} text)
  string(REGEX MATCH "KTEST_(EARLY_)?SUITE\\(${suite},[^;]*\\);" decl "${text}")
  string(REGEX MATCHALL "KTEST_CASE\\([A-Za-z0-9_]+\\)" cases "${decl}")
  set(words)
  foreach(c ${cases})
    string(REGEX REPLACE "KTEST_CASE\\(([A-Za-z0-9_]+)\\)" "${suite}.\\1" w "${c}")
    list(APPEND words ${w})
  endforeach()
  set(${out} ${words} PARENT_SCOPE)
endfunction()

set(KTEST_GROUP_SUITES)     # every suite a group runs, checked against the image below
foreach(dir ${KERNEL_TEST_DIRS})
  string(REGEX REPLACE "^arch/" "" group ${dir})
  string(REPLACE "/" "-" group ${group})
  string(REPLACE "/" "_" id ${dir})
  set(suites)
  foreach(f ${KERNEL_TEST_SOURCES_${id}})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} decls REGEX "^KTEST_(EARLY_)?SUITE\\([A-Za-z0-9_]+,")
    foreach(d ${decls})
      string(REGEX REPLACE "^KTEST_(EARLY_)?SUITE\\(([A-Za-z0-9_]+),.*" "\\2" suite "${d}")
      if(NOT suite MATCHES "^crash_")
        list(APPEND suites ${suite})
        set(suite_file_${suite} ${f})
      endif()
    endforeach()
  endforeach()
  if(NOT suites)
    continue()
  endif()
  list(APPEND KTEST_GROUP_SUITES ${suites})
  foreach(mem ${KTEST_MEM_SIZES})
    set(selection)
    foreach(suite ${suites})
      set(skipped)
      foreach(skip ${KTEST_SKIP})
        if(skip MATCHES "^${mem}:${suite}\\.")
          string(REGEX REPLACE "^[0-9]+:" "" w "${skip}")
          list(APPEND skipped ${w})
        endif()
      endforeach()
      if(skipped)
        ktest_suite_cases(${suite_file_${suite}} ${suite} cases)
        foreach(w ${skipped})
          if(NOT w IN_LIST cases)
            message(FATAL_ERROR "KTEST_SKIP names ${w}, which is no case of suite ${suite}")
          endif()
        endforeach()
        list(REMOVE_ITEM cases ${skipped})
        list(APPEND selection ${cases})
      else()
        list(APPEND selection ${suite})
      endif()
    endforeach()
    list(JOIN selection "," selection)
    # The kernel keeps 2048 bytes of command line: a group that outgrows it must be split.
    string(LENGTH "${EARLY_CONSOLE} ktest=${selection}" cmdline_len)
    if(cmdline_len GREATER 2000)
      message(FATAL_ERROR "the suites of ${dir} no longer fit one command line: split the group")
    endif()
    if(mem EQUAL KTEST_DEFAULT_MEM)
      set(name ktest-${group})
    else()
      set(name ktest-${group}-${mem}m)
    endif()
    set(extra)
    if(mem EQUAL KTEST_HIGHMEM_MEM)
      set(extra --reject "high-frame checks skipped")
    endif()
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --mem ${mem}
             --kernel $<TARGET_FILE:vmnorvo-test> --append "${EARLY_CONSOLE} ktest=${selection}"
             --ktest ${extra})
  endforeach()
  foreach(n ${KTEST_SMP_COUNTS})
    set(selection)
    foreach(suite ${suites})
      if(NOT suite MATCHES "${KTEST_SMP_SUITES}")
        continue()
      endif()
      set(skipped)
      foreach(skip ${KTEST_SMP_SKIP})
        if(skip MATCHES "^${n}:${suite}\\.")
          string(REGEX REPLACE "^[0-9]+:" "" w "${skip}")
          list(APPEND skipped ${w})
        endif()
      endforeach()
      if(skipped)
        ktest_suite_cases(${suite_file_${suite}} ${suite} cases)
        foreach(w ${skipped})
          if(NOT w IN_LIST cases)
            message(FATAL_ERROR "KTEST_SMP_SKIP names ${w}, which is no case of suite ${suite}")
          endif()
        endforeach()
        list(REMOVE_ITEM cases ${skipped})
        list(APPEND selection ${cases})
      else()
        list(APPEND selection ${suite})
      endif()
    endforeach()
    if(NOT selection)
      continue()
    endif()
    list(JOIN selection "," selection)
    string(LENGTH "${EARLY_CONSOLE} ktest=${selection}" cmdline_len)
    if(cmdline_len GREATER 2000)
      message(FATAL_ERROR "the suites of ${dir} at ${n} CPUs no longer fit one command line")
    endif()
    set(name ktest-${group}-smp${n})
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --smp ${n}
             --kernel $<TARGET_FILE:vmnorvo-test> --append "${EARLY_CONSOLE} ktest=${selection}"
             --ktest)
  endforeach()
endforeach()

# Every suite linked into the test image runs in a group (a suite declared in a way the scan
# above does not see would otherwise silently never run).
list(JOIN KTEST_GROUP_SUITES "," KTEST_GROUP_SUITES)
add_test(NAME ktest-groups-cover-image
         COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/ktest_groups.py --nm ${CMAKE_NM}
                 --suites "${KTEST_GROUP_SUITES}" $<TARGET_FILE:vmnorvo-test>)

# Boot tests: a kernel run judged by what it prints. "ktest=-" selects no suite, so the test image
# boots as far as start-up goes, prints "0 passed, 0 failed" and ends QEMU. The early serial
# console is put in front of APPEND unless APPEND names its own "earlyprintk=".
function(norvo_boot_test name)
  cmake_parse_arguments(B "" "APPEND;MODOPTS;TIMEOUT;MEM;CPU;SMP;QEMU_OPTS" "EXPECT;ALLOW;END_ON;REJECT" ${ARGN})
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
  if(B_QEMU_OPTS)
    list(APPEND args --qemu-opts "${B_QEMU_OPTS}")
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

# Host tests of the build tools (symbol table, exception-table sort, the checks below).
add_test(NAME tools-host COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/tools_test.py)
add_test(NAME tools-linkcheck COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/linkcheck_test.py)
add_test(NAME tools-layering COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/layering_test.py)

# ---- static checks --------------------------------------------------------------------------
# Generic code reaches the architecture only through <asm/...>; private headers stay in their
# folder.
set(LAYERING_FOLDERS)
foreach(dir ${KERNEL_DIRS})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
    list(APPEND LAYERING_FOLDERS ${dir})
  endif()
endforeach()
add_test(NAME layering COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/layering.py
         --root ${CMAKE_SOURCE_DIR} -I include -I arch/x86/include ${LAYERING_FOLDERS})

# The clang check of the __user annotations over every kernel source (out-of-date ones only), and
# a fixture that it must reject line by line: clang's -verify mode fails unless exactly the
# errors its comments expect are reported.
add_test(NAME user-check COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target user-check
         --parallel 4)
set_tests_properties(user-check PROPERTIES PROCESSORS 4)
add_test(NAME user-check-rejects COMMAND ${CLANG} ${USER_CHECK_FLAGS} -Xclang -verify
         -Xclang -verify-ignore-unexpected=note
         ${CMAKE_SOURCE_DIR}/tools/testdata/user_check_fixture.cc)
