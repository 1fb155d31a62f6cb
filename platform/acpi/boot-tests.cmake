# Power-off switches QEMU off: the run ends by itself, without the closing line of the suites.
norvo_boot_test(boot-power-off APPEND "ktest=crash_power_off"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
# The same on the other chipset, whose firmware puts the PM block elsewhere.
norvo_boot_test(boot-power-off-q35 APPEND "ktest=crash_power_off" QEMU_OPTS "-M q35"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
# Forced orderly power-off without a power-off program falls back to the kernel's own.
norvo_boot_test(boot-orderly-power-off APPEND "ktest=crash_orderly_poweroff"
  EXPECT "^reboot: Failed to start orderly shutdown: forcing the issue$"
  EXPECT "^reboot: Power down$" REJECT "orderly power-off returned" TIMEOUT 30)
