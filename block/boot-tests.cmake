# Memory disks over reserved memory across a warm reset (block/ramblk_reserved_test.cc): 256 MB of
# RAM around a 512 MB reservation at 128 MB, clear of the firmware's tables and of the loader's
# RAM disk at the top of RAM. The machine resets rather than ends, and boots the same command line
# again; the second boot finds what the first one stamped.
add_test(NAME boot-ramblk-reserved COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-ramblk-reserved
         --kernel $<TARGET_FILE:vmnorvo-test> --mem 768 --timeout 120 --warm-reboot
         --append "${KTEST_CONSOLE} memmap=512M\$128M ktest=crash_ramblk_reserved"
         --expect "^ramblk-reserved: nothing kept yet$"
         --expect "^ramblk-reserved: resetting$"
         --expect "^ramblk-reserved: the boot after the reset$"
         --expect "^1 passed, 0 failed$" --reject "ktest: \\[FAIL\\]")
