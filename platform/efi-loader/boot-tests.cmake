# Boots through the distribution's 32-bit UEFI firmware and our EFI loader (scripts/setup fetches
# the firmware; without it these tests are not defined). Each run has a variable store of its own,
# copied from the firmware's template. Few and short: the firmware's own start costs seconds.
set(EFI_FIRMWARE_DIR ${NORVO_DEPS_DIR}/ovmf-ia32)
# A firmware still coming (scripts/setup --behind) is there once the build has waited for it.
if(EXISTS ${EFI_FIRMWARE_DIR}/.fetched OR NORVO_TREES_COMING)
  function(norvo_efi_boot_test name)
    cmake_parse_arguments(B "KTEST" "APPEND;TIMEOUT;EXPECT_END" "EXPECT;REJECT" ${ARGN})
    # Counted at 128 ns an instruction: the firmware's start polls its timers in busy waits,
    # which then take an eighth of the instructions (about 1.2 of its 4 s of host time).
    set(args ${BOOT_ARGS} --name ${name} --kernel $<TARGET_FILE:vmnorvo-test>
      --efi ${NORVO_EFI_LOADER} --efi-firmware ${EFI_FIRMWARE_DIR} --initrd ${USR_INITRAMFS_TEST}
      --append "${KTEST_CONSOLE} ${B_APPEND}" --timeout ${B_TIMEOUT} --icount-shift 7)
    if(B_KTEST)
      list(APPEND args --ktest)
    endif()
    if(B_EXPECT_END)
      list(APPEND args --expect-end "${B_EXPECT_END}")
    endif()
    foreach(e ${B_EXPECT})
      list(APPEND args --expect "${e}")
    endforeach()
    foreach(e ${B_REJECT})
      list(APPEND args --reject "${e}")
    endforeach()
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${args})
  endfunction()

  # The firmware's banner, the ACPI and SMBIOS tables found through the configuration tables,
  # /sys/firmware/efi with the runtime map, and "reboot=e": the emergency
  # restart goes through the firmware's ResetSystem, which resets the machine (QEMU runs with
  # -no-reboot, so the reset ends it). Had the call failed, the restart would fall through to the
  # BIOS method, a jump to the firmware's start that QEMU sees as no reset at all.
  norvo_efi_boot_test(boot-efi-runtime
    APPEND "reboot=e EFI_BOOT=runtime EFI_RESET=1 -- efi"
    EXPECT "^norvo-efi: entering kernel at 0x01000000$"
    EXPECT "^efi: EFI v2\\.[0-9]+ by EDK II$"
    EXPECT "^ACPI: [1-9][0-9]* definition blocks loaded$"
    EXPECT "^SMBIOS [0-9]+\\.[0-9]+(\\.[0-9]+)? present\\.$"
    EXPECT "^utest: efi: 3 passed, 0 failed$" EXPECT "^efi: [1-9][0-9]* runtime ranges$"
    EXPECT "^sysrq: SysRq : Resetting$" EXPECT_END "^reset"
    REJECT "utest: \\[FAIL\\]" REJECT "efi: Couldn't map" REJECT "DMI not present"
    TIMEOUT 120)
  # The variable store on the firmware's own: created, read, appended to, deleted, listed, and
  # the refusals (drivers/firmware/efi/firmware_vars_test.cc).
  norvo_efi_boot_test(boot-efi-variables KTEST APPEND "ktest=efi_fw_store"
    EXPECT "^efi: EFI v2\\.[0-9]+ by EDK II$" EXPECT "^4 passed, 0 failed$" TIMEOUT 120)
  # "efi=noruntime": the tables are read, the runtime services left alone.
  norvo_efi_boot_test(boot-efi-noruntime
    APPEND "efi=noruntime EFI_BOOT=noruntime -- efi"
    EXPECT "^efi: EFI v2\\.[0-9]+ by EDK II$"
    EXPECT "^utest: efi: 3 passed, 0 failed$"
    REJECT "utest: \\[FAIL\\]" REJECT "runtime ranges" TIMEOUT 120)
endif()

# Host test of the loader's memory map hand-over (platform/efi-loader/memmap.h).
add_executable(efi-loader-memmap-test platform/efi-loader/memmap_test.cc)
set_target_properties(efi-loader-memmap-test PROPERTIES CXX_STANDARD 20)
add_test(NAME efi-loader-memmap COMMAND efi-loader-memmap-test)
