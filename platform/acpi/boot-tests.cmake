# Power-off switches QEMU off: the run ends by itself, without the closing line of the suites.
norvo_boot_test(boot-power-off APPEND "ktest=crash_power_off"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
# The same on the other chipset, whose firmware puts the PM block elsewhere.
norvo_boot_test(boot-power-off-q35 APPEND "ktest=crash_power_off" QEMU_OPTS "-M q35"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
