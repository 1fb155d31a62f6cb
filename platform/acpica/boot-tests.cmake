# The firmware's tables through the interpreter on the other chipset, at 4 CPUs (the shared
# in-kernel boots run on the PC chipset), and the ACPI core's start-up state there.
norvo_boot_test(boot-aml-firmware-q35 APPEND "ktest=aml_firmware,acpi_bus,acpi_utils,acpi_osl"
  QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] aml_firmware\\.firmware_tables_load_and_evaluate"
  EXPECT "ktest: \\[ OK \\] acpi_bus\\.fixed_event_through_sci"
  EXPECT "^ACPI: Core revision 20150410$" EXPECT "^ACPI: Interpreter enabled$"
  EXPECT "^ACPI: Using IOAPIC for interrupt routing$"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" TIMEOUT 60)
# Tables of the firmware's list that are faulty load or run at start-up without taking it down:
# a bad opcode and a package cut short fail their tables, an _INI that never ends and one that
# reads past its region fail themselves; every other device still initialises. The _OSI query
# of the same table meets the options: every form of "acpi_osi=" (all vendor strings off, a new
# string, a removal, a string too long for its slot, the Norvo string, a 17th string dropped).
set(long_osi "OsiStringOfSeventyCharactersWhoseSlotHoldsOnlySixtyThreeOfThemPlusNUL")
norvo_boot_test(boot-acpi-startup-faults
  QEMU_OPTS "-acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/bad_opcode.aml -acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/bad_truncated_package.aml -acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/startup_faults.aml"
  APPEND "ktest=- acpi_osi=! acpi_osi=NorvoOne \"acpi_osi=!3.0 Thermal Model\" acpi_osi=${long_osi} acpi_osi=Norvo acpi_osi=N2 acpi_osi=N3 acpi_osi=N4 acpi_osi=N5 acpi_osi=N6 acpi_osi=N7 acpi_osi=N8 acpi_osi=N9 acpi_osi=N10"
  EXPECT "^ACPI: Core revision 20150410$"
  EXPECT "^ACPI Error: \\[Firmware Bug\\]: table \\[SSDT\\] not loaded \\(AE_AML_BAD_OPCODE\\)$"
  EXPECT "^ACPI: 2 definition blocks loaded$"
  EXPECT "^ACPI Exception: AE_AML_INFINITE_LOOP, while evaluating _INI"
  EXPECT "^ACPI Exception: AE_AML_REGION_LIMIT, while evaluating _INI"
  EXPECT "^ACPI: Disabled all _OSI OS vendors$"
  EXPECT "^ACPI: Added _OSI\\(NorvoOne\\)$"
  EXPECT "^ACPI: Deleted _OSI\\(3\\.0 Thermal Model\\)$"
  EXPECT "^ACPI: Added _OSI\\(OsiStringOfSeventyCharactersWhoseSlotHoldsOnlySixtyThreeOfThemP\\)$"
  EXPECT "^ACPI: Added _OSI\\(Norvo\\)$" EXPECT "^ACPI: Added _OSI\\(N9\\)$"
  REJECT "^ACPI: Added _OSI\\(N10\\)$"
  EXPECT "^\\[Firmware Bug\\]: ACPI: BIOS _OSI\\(Norvo\\) query honored via cmdline$"
  EXPECT "^ACPI: Interpreter enabled$" EXPECT "^ACPI: Using IOAPIC for interrupt routing$"
  EXPECT "^0 passed, 0 failed$" TIMEOUT 60)
# Without a value the _OSI method is not made at all, and later forms change nothing.
norvo_boot_test(boot-acpi-osi-off APPEND "ktest=- acpi_osi= acpi_osi=NorvoOne"
  QEMU_OPTS "-acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/startup_faults.aml"
  EXPECT "^ACPI: _OSI method disabled$" REJECT "_OSI\\(NorvoOne\\)" REJECT "query honored"
  EXPECT "^ACPI: Interpreter enabled$" EXPECT "^0 passed, 0 failed$" TIMEOUT 60)
