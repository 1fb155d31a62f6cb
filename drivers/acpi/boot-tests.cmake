# The device objects on the other chipset (its LPC bridge, PNP0A08 root and 64 GPEs), at 4 CPUs:
# the shared in-kernel boots run on the PC chipset.
norvo_boot_test(boot-acpi-devices-q35 APPEND "ktest=acpi_scan,acpi_sysfs,acpi_lpss" QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] acpi_scan\\.firmware_namespace_devices"
  EXPECT "ktest: \\[ OK \\] acpi_sysfs\\.event_counters"
  EXPECT "ktest: \\[ OK \\] acpi_lpss\\.blocks_on_their_windows"
  REJECT "ktest: \\[FAIL\\]" REJECT "ACPI Error" REJECT "platform device creation failed"
  EXPECT "^[0-9]+ passed, 0 failed$" TIMEOUT 90)

# A processor added from the host's monitor on both chipsets: the firmware's GPE and notify bring
# it to the processor handler, which gives it a CPU number and device; it comes online through
# sysfs and runs a task bound to it. The CPUs are Intel's, as the hot-added one must match.
foreach(machine pc q35)
  set(name boot-acpi-processor-hot-add)
  if(machine STREQUAL "q35")
    set(name boot-acpi-processor-hot-add-q35)
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --machine ${machine}
           --kernel $<TARGET_FILE:vmnorvo-test> --timeout 90 --cpu max,vendor=GenuineIntel
           --qemu-opts "-smp 1,maxcpus=2,sockets=2"
           --append "${EARLY_CONSOLE} ktest=crash_acpi_processor_hot_add"
           --monitor-on "acpi: add a processor=device_add max-i386-cpu,socket-id=1,core-id=0,thread-id=0"
           --expect "^smpboot: Allowing 2 CPUs, 1 hotplug CPUs$"
           --expect "^CPU1 has been hot-added$"
           --expect "^acpi: hot-added CPU1 ran a task$" --expect "^reboot: Power down$"
           --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed" --reject "ACPI Error"
           --reject "BIOS reported wrong ACPI id")
endforeach()
