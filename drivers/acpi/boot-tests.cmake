# The device objects on the other chipset (its LPC bridge, PNP0A08 root and 64 GPEs, its own
# interrupt overrides), at 4 CPUs: the shared in-kernel boots run on the PC chipset.
norvo_boot_test(boot-acpi-devices-q35
  APPEND "ktest=acpi_scan,acpi_sysfs,acpi_lpss,acpi_property,acpi_resource,acpi_scan_wakeup,acpi_fixed_button"
  QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] acpi_scan\\.firmware_namespace_devices"
  EXPECT "ktest: \\[ OK \\] acpi_sysfs\\.event_counters"
  EXPECT "ktest: \\[ OK \\] acpi_lpss\\.blocks_on_their_windows"
  EXPECT "ktest: \\[ OK \\] acpi_resource\\.interrupt_overrides"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" REJECT "platform device creation failed"
  EXPECT "^[0-9]+ passed, 0 failed$" TIMEOUT 90)

# A table of the firmware's list (-acpitable) brings a "compatible" device: a driver registered
# after the scan is matched to it by that string and reads its properties, a CMOS field of the
# clock and its LPAT table. The machine's maker is IBM, whose SMBus node the table has too.
norvo_boot_test(boot-acpi-dsd APPEND "ktest=acpi_dsd_probe"
  QEMU_OPTS "-acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/dsd_boot.aml -smbios type=1,manufacturer=IBM"
  EXPECT "^ACPI: SSDT 0x[0-9A-F]{8} [0-9A-F]{6} \\(v02 NORVO  DSDBOOT  00000001 NRVO 00000001\\)$"
  EXPECT "ktest: \\[ OK \\] acpi_dsd_probe\\.driver_reads_its_device"
  EXPECT "ktest: \\[ OK \\] acpi_dsd_probe\\.ibm_smbus_by_maker"
  EXPECT "^acpi_dsd_probe: the machine's maker is IBM$"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" REJECT "ACPI Exception"
  EXPECT "^3 passed, 0 failed$" TIMEOUT 60)

# The power button pressed from the host's monitor while an ACPI driver is bound to the fixed
# button's object: the press reaches the driver's notify, from the notify queue.
add_test(NAME boot-acpi-button-driver COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-acpi-button-driver
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60
         --append "${EARLY_CONSOLE} ktest=crash_acpi_button_driver"
         --monitor-on "acpi: press the power button=system_powerdown"
         --expect "^acpi: power button event 0x100 reached the driver$" --expect "^reboot: Power down$"
         --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed")
