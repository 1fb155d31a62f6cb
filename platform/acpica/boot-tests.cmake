# The firmware's tables through the interpreter on the other chipset, at 4 CPUs (the shared
# in-kernel boots run on the PC chipset).
norvo_boot_test(boot-aml-firmware-q35 APPEND "ktest=aml_firmware" QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] aml_firmware\\.firmware_tables_load_and_evaluate"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" TIMEOUT 60)
