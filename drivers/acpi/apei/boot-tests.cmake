# The error-record store and the hardware error sources on machines that have them. QEMU's store
# device keeps its records in a file of the host (the runner's --erst), which outlives a run: the
# boots after a crash run on the crashed boot's file. QEMU's PC has no error-source table: the
# fixtures (tools/apei_vectors.py) bring one through -acpitable, with a polled source whose
# register and block the loader device puts in RAM that the command line reserves.
set(APEI_VECTORS ${CMAKE_BINARY_DIR}/apei-vectors)
add_custom_command(OUTPUT ${APEI_VECTORS}/hest_poll.aml ${APEI_VECTORS}/ghes_block.bin
                          ${APEI_VECTORS}/hed_pair.aml
  COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/apei_vectors.py ${APEI_VECTORS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/apei_vectors.py ${CMAKE_SOURCE_DIR}/tools/aml_asm.py)
add_custom_target(apei-vectors ALL DEPENDS ${APEI_VECTORS}/hest_poll.aml)
set(APEI_STORES ${CMAKE_BINARY_DIR}/apei-stores)
set(APEI_FIXTURE_OPTS "-acpitable file=${APEI_VECTORS}/hest_poll.aml -acpitable file=${APEI_VECTORS}/hed_pair.aml -device loader,file=${APEI_VECTORS}/ghes_block.bin,addr=0x7000000,force-raw=on")

# The machine without either: no error sources, no store, no back end; the file system's mount
# point is there all the same (the pstore suite).
norvo_boot_test(boot-apei-absent APPEND "ktest=-"
  EXPECT "^GHES: HEST is not enabled!$"
  REJECT "ERST:" REJECT "pstore: Registered" EXPECT "^0 passed, 0 failed$" TIMEOUT 30)

# The test module whose init oopses rides in the test image (crash_pstore_oops loads it).
norvo_test_module(testmod_wrtext)

# Both: the store initialised and behind the persistent store, its ranges claimed; the fixture's
# polled source logged with its record's text; the second hardware error device refused; the
# suite's own sources and records; a test module's oops becoming a file while mounted.
add_test(NAME boot-apei-store COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-apei-store
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 90
         --erst ${APEI_STORES}/store.img --erst-fresh --qemu-opts "${APEI_FIXTURE_OPTS}"
         --append "${KTEST_CONSOLE} memmap=64K$0x7000000 pstore.update_ms=1000 ktest=crash_apei_fixture,crash_pstore_oops"
         --expect "^ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\.$"
         --expect "^pstore: Registered erst as persistent store backend$"
         --expect "^HEST: Table parsing has been initialized\\.$"
         --expect "^GHES: Failed to enable APEI firmware first mode\\.$"
         --expect "^hardware_error_device: probe of PNP0C33:01 failed with error -22$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]: Hardware error from APEI Generic Hardware Error Source: 1$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]: It has been corrected by h/w and requires no further action$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]: event severity: corrected$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]:  Error 0, type: corrected$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]:   section_type: memory error$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]:   physical_address: 0x0000000001234000$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]:   node: 1 card: 2 $"
         --expect "^pstore-oops: dmesg-erst-[0-9]+$"
         --expect "ktest: \\[ OK \\] crash_apei_fixture\\.polled_source"
         --expect "ktest: \\[ OK \\] crash_pstore_oops\\.oops_becomes_file"
         --expect "^6 passed, 0 failed$"
         --reject "ktest: \\[FAIL\\]" --reject "ACPI Error")

# The store from user space (usr/distro/pstore.sh, a stage of it per run: PSTORE=): a crash
# through the magic key with the file system mounted and the store behind the back end (the
# machine restarts a second later: QEMU ends at the reset); a second machine on the same file
# finds the panic's text in its files, removes them, and crashes again with dumps of no bytes;
# a third finds nothing. The crashes' own reports are expected (the patterns go through a list,
# which takes an unmatched bracket for the start of one element: no brackets in them).
set(APEI_CRASH_ALLOW --allow "^Kernel panic - not syncing: Fatal exception"
    --allow "^---. end Kernel panic - not syncing: Fatal exception"
    --allow "^Oops: " --allow "^---. end trace " --allow "^BUG: unable to handle")
# apei_pstore_boot(NAME STAGE STORE CPUS ARGS...): the distribution image running the stage's
# script.
function(apei_pstore_boot name stage store cpus)
  if(USR_INITRAMFS_DISTRO)
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --mem 320 --smp ${cpus}
             --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_DISTRO} --erst ${store}
             --append "${DISTRO_CMDLINE} panic=1 NCPUS=${cpus} SCRIPT=/etc/pstore.sh PSTORE=${stage}"
             ${ARGN} --reject "utest: \\[FAIL\\]")
  else()
    add_test(NAME ${name} COMMAND ${PYTHON} -c
             "print('${name}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
apei_pstore_boot(boot-apei-crash crash ${APEI_STORES}/crash.img 1 --erst-fresh --timeout 120
         --expect "utest: \\[ OK \\] pstore.mount_point" --expect "utest: \\[ OK \\] pstore.store"
         --expect "utest: \\[ OK \\] pstore.empty"
         --expect "^EIP is at sysrq_handle_crash\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         --expect "^Kernel panic - not syncing: Fatal exception$"
         --expect "^Rebooting in 1 seconds\\.\\.$" ${APEI_CRASH_ALLOW})
apei_pstore_boot(boot-apei-crash-after after ${APEI_STORES}/crash.img 1 --timeout 120
         --expect "utest: \\[ OK \\] pstore.files" --expect "utest: \\[ OK \\] pstore.remove"
         --expect "utest: \\[ OK \\] pstore.mount_kmsg_bytes"
         --expect "^Kernel panic - not syncing: Fatal exception$"
         --expect "^Rebooting in 1 seconds\\.\\.$" ${APEI_CRASH_ALLOW})
apei_pstore_boot(boot-apei-crash-third third ${APEI_STORES}/crash.img 1 --timeout 120 --utest
         --expect "utest: \\[ OK \\] pstore.empty")
set_tests_properties(boot-apei-crash PROPERTIES FIXTURES_SETUP apei-crash-store)
set_tests_properties(boot-apei-crash-after PROPERTIES FIXTURES_REQUIRED apei-crash-store
                     FIXTURES_SETUP apei-crash-store-after)
set_tests_properties(boot-apei-crash-third PROPERTIES FIXTURES_REQUIRED apei-crash-store-after)
# The same crash in one machine that restarts warm (QEMU resets rather than ends): the next boot,
# the same command line, finds the panic in the store. Two CPUs: the panic stops the other one,
# and the restart brings it back.
apei_pstore_boot(boot-apei-crash-warm warm ${APEI_STORES}/warm.img 2 --erst-fresh --timeout 180
         --warm-reboot --utest
         --expect "^pstore-warm: no records yet$"
         --expect "^Kernel panic - not syncing: Fatal exception$"
         --expect "^pstore-warm: the boot after the restart$"
         --expect "utest: \\[ OK \\] pstore.files" ${APEI_CRASH_ALLOW})

# A fatal machine check (AMD's model: no rendezvous) is kept in the store as its 288-byte record;
# the next machine on the file finds it there and as a machine-check file.
add_test(NAME boot-apei-mce COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-apei-mce
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --cpu max
         --erst ${APEI_STORES}/mce.img --erst-fresh
         --append "${KTEST_CONSOLE} ktest=crash_mce_fatal"
         --monitor-on "mce: send a machine check=mce 0 1 0xb600000000000134 0x5 0x7000000 0"
         --expect "^ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\.$"
         --expect "^Kernel panic - not syncing: Fatal machine check on current CPU$"
         --allow "^Kernel panic - not syncing: Fatal machine check"
         --allow "^---. end Kernel panic - not syncing: Fatal machine check"
         --end-on "^---. end Kernel panic")
add_test(NAME boot-apei-mce-after COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-apei-mce-after
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --erst ${APEI_STORES}/mce.img
         --append "${KTEST_CONSOLE} ktest=crash_pstore_after_mce"
         --expect "^pstore-mce: mce-erst-[0-9]+$"
         --expect "^1 passed, 0 failed$" --reject "ktest: \\[FAIL\\]")
set_tests_properties(boot-apei-mce PROPERTIES FIXTURES_SETUP apei-mce-store)
set_tests_properties(boot-apei-mce-after PROPERTIES FIXTURES_REQUIRED apei-mce-store)

# "pstore.backend" naming another back end: the store comes up without one, and says nothing of
# it; a store of 64 KiB fills and refuses further records cleanly. "hest_disable" turns the
# error-source table and its driver off.
add_test(NAME boot-apei-small COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-apei-small
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60
         --erst ${APEI_STORES}/small.img --erst-kib 64 --erst-fresh
         --append "${KTEST_CONSOLE} pstore.backend=other hest_disable ktest=crash_apei_small_store"
         --expect "^ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\.$"
         --expect "^HEST: Table parsing disabled\\.$" --expect "^GHES: HEST is not enabled!$"
         --expect "^erst-small: [1-9] records fit, then -28$"
         --reject "pstore: Registered" --reject "Could not register"
         --expect "^1 passed, 0 failed$" --reject "ktest: \\[FAIL\\]")

# Error sources signalled by NMI (the suite's own, on the fixture's machine): the NMI finds a fatal
# block beside a corrected one, logs the fatal one and panics. The run ends with the panic's report:
# the restart after the error sources' 30 s is a busy wait of 9 s of host time even counted at
# 64 ns an instruction, and shows nothing more (its announcement ends its line only when the
# wait is over). The shift stays, so that a busy host keeps the report inside the guard.
add_test(NAME boot-apei-nmi COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-apei-nmi
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --qemu-opts "${APEI_FIXTURE_OPTS}"
         --icount-shift 6
         --append "${KTEST_CONSOLE} memmap=64K$0x7000000 ktest=crash_ghes_nmi"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]: Hardware error from APEI Generic Hardware Error Source: 80$"
         --expect "^\\{[0-9]+\\}\\[Hardware Error\\]: event severity: fatal$"
         --expect "^Kernel panic - not syncing: Fatal hardware error!$"
         --reject "Error Source: 81"
         --allow "^Kernel panic - not syncing: Fatal hardware error!"
         --allow "^---. end Kernel panic - not syncing: Fatal hardware error!"
         --end-on "^Kernel Offset: disabled$" --end-on "^---. end Kernel panic")
