# The firmware's tables through the interpreter on the other chipset, at 4 CPUs (the shared
# in-kernel boots run on the PC chipset), and the ACPI core's start-up state there.
norvo_boot_test(boot-aml-firmware-q35 APPEND "ktest=aml_firmware,acpi_bus,acpi_utils"
  QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] aml_firmware\\.firmware_tables_load_and_evaluate"
  EXPECT "ktest: \\[ OK \\] acpi_bus\\.fixed_event_through_sci"
  EXPECT "^ACPI: Core revision 20150410$" EXPECT "^ACPI: Interpreter enabled$"
  EXPECT "^ACPI: Using IOAPIC for interrupt routing$"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" TIMEOUT 60)
