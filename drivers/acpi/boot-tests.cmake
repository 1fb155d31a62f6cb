# The device objects on the other chipset (its LPC bridge, PNP0A08 root and 64 GPEs), at 4 CPUs:
# the shared in-kernel boots run on the PC chipset.
norvo_boot_test(boot-acpi-devices-q35 APPEND "ktest=acpi_scan,acpi_sysfs,acpi_lpss" QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] acpi_scan\\.firmware_namespace_devices"
  EXPECT "ktest: \\[ OK \\] acpi_sysfs\\.event_counters"
  EXPECT "ktest: \\[ OK \\] acpi_lpss\\.blocks_on_their_windows"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" REJECT "platform device creation failed"
  EXPECT "^[0-9]+ passed, 0 failed$" TIMEOUT 90)
