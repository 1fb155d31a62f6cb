# The device objects on the other chipset (its LPC bridge, PNP0A08 root, 64 GPEs, processor
# devices and its own interrupt overrides, its ECAM under the host-bridge fixtures, its PCI
# interrupts through _PRT), at 4 CPUs: the shared boots run on the PC chipset.
norvo_boot_test(boot-acpi-devices-q35
  APPEND "ktest=acpi_scan,acpi_sysfs,acpi_lpss,acpi_property,acpi_resource,acpi_scan_wakeup,acpi_fixed_button,acpi_processor,acpi_pci_root,crash_acpi_prt"
  QEMU_OPTS "-M q35" SMP 4
  EXPECT "ktest: \\[ OK \\] acpi_scan\\.firmware_namespace_devices"
  EXPECT "ktest: \\[ OK \\] acpi_sysfs\\.event_counters"
  EXPECT "ktest: \\[ OK \\] acpi_lpss\\.blocks_on_their_windows"
  EXPECT "ktest: \\[ OK \\] acpi_resource\\.interrupt_overrides"
  EXPECT "ktest: \\[ OK \\] acpi_processor\\.every_cpu_bound"
  EXPECT "ktest: \\[ OK \\] acpi_pci_root\\.osc_negotiation"
  # Interrupts from _PRT as the chipset wires them: the GSI links, the two functions of slot
  # 0x1f sharing GSI 16, the _OSC support line.
  EXPECT "_OSC: OS supports \\[ExtendedConfig (ASPM ClockPM )?Segments MSI\\]$"
  EXPECT "^ACPI: PCI Interrupt Link \\[GSIA\\] \\(IRQs \\*16\\)$"
  EXPECT "^acpi_prt: 0000:00:1f\\.2 INTA -> IRQ 16$" EXPECT "^acpi_prt: 0000:00:1f\\.3 INTA -> IRQ 16$"
  EXPECT "^acpi_prt: +16: .*IO-APIC +16-fasteoi +acpi_prt, acpi_prt$"
  EXPECT "ktest: \\[ OK \\] crash_acpi_prt\\.machine_routes"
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
           --append "${KTEST_CONSOLE} ktest=crash_acpi_processor_hot_add"
           --monitor-on "acpi: add a processor=device_add max-i386-cpu,socket-id=1,core-id=0,thread-id=0"
           --expect "^smpboot: Allowing 2 CPUs, 1 hotplug CPUs$"
           --expect "^CPU1 has been hot-added$"
           --expect "^acpi: hot-added CPU1 ran a task$" --expect "^reboot: Power down$"
           --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed" --reject "ACPI Error"
           --reject "BIOS reported wrong ACPI id")
endforeach()

# The same from user space, with the distribution's programs (usr/distro/cpu_hot_add.sh): the
# GPE counter, the sysfs links, the online file and a program bound to the new CPU by taskset.
foreach(machine pc q35)
  set(name distro-cpu-hot-add)
  if(machine STREQUAL "q35")
    set(name distro-cpu-hot-add-q35)
  endif()
  if(USR_INITRAMFS_DISTRO)
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --machine ${machine}
             --mem 320 --timeout 180 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_DISTRO}
             --cpu max,vendor=GenuineIntel --qemu-opts "-smp 1,maxcpus=2,sockets=2"
             --append "${USER_CMDLINE} NCPUS=1 SCRIPT=/etc/cpu_hot_add.sh"
             --monitor-on "acpi: add a processor=device_add max-i386-cpu,socket-id=1,core-id=0,thread-id=0"
             --expect "^CPU1 has been hot-added$"
             # Its microcode signature is collected when it comes online, and its file asked for.
             --expect "^microcode: CPU1 sig=0x663, pf=0x1, revision=0x1$"
             --expect "firmware: failed to load intel-ucode/06-06-03 \\(-2\\)$" --utest)
  else()
    add_test(NAME ${name} COMMAND ${PYTHON} -c
             "print('${name}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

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
         --append "${KTEST_CONSOLE} ktest=crash_acpi_button_driver"
         --monitor-on "acpi: press the power button=system_powerdown"
         --expect "^acpi: power button event 0x100 reached the driver$" --expect "^reboot: Power down$"
         --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed")

# Restart through the FADT's reset register on the chipset whose FADT has one: QEMU resets the
# machine at the write (and ends, run with -no-reboot) before the call could return.
norvo_boot_test(boot-acpi-reset-q35 APPEND "ktest=crash_acpi_reboot" QEMU_OPTS "-M q35"
  EXPECT "^acpi: resetting through the FADT reset register$"
  REJECT "acpi reset returned" REJECT "passed, .* failed" TIMEOUT 30)

# The firmware's hibernation state through the platform's hooks on both chipsets: _PTS for S4,
# the devices powered off, the other CPUs taken down (the second chipset's run has one), then
# the interpreter's S4, at which QEMU switches the machine off (the consoles stay on to show it).
norvo_boot_test(boot-acpi-hibernate-enter APPEND "ktest=crash_acpi_hibernate no_console_suspend"
  EXPECT "^ACPI: \\(supports S0 S3 S4 S5\\)$" EXPECT "^ACPI: Preparing to enter system sleep state S4$"
  REJECT "hibernation entry returned" REJECT "passed, .* failed" REJECT "reboot: Power down"
  TIMEOUT 30)
norvo_boot_test(boot-acpi-hibernate-enter-q35 APPEND "ktest=crash_acpi_hibernate no_console_suspend"
  QEMU_OPTS "-M q35" SMP 2
  EXPECT "^ACPI: \\(supports S0 S3 S4 S5\\)$" EXPECT "^ACPI: Preparing to enter system sleep state S4$"
  REJECT "hibernation entry returned" REJECT "passed, .* failed" REJECT "reboot: Power down"
  TIMEOUT 30)

# Suspend to memory: "mem" written to /sys/power/state, the host waking the machine once it is
# asleep; the firmware comes back through the real-mode resume entry, the sleep code's lines
# follow and the tick and clock run on. Its own boot: the machine is powered off at the end.
add_test(NAME boot-acpi-s3 COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-acpi-s3
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60
         --append "${KTEST_CONSOLE} ktest=crash_acpi_s3"
         --monitor-on "acpi: going to sleep in S3=system_wakeup"
         --expect "^ACPI: Preparing to enter system sleep state S3$"
         --expect "^ACPI: Low-level resume complete$"
         --expect "^ACPI: Waking up from system sleep state S3$"
         --expect "^acpi: back from S3$" --expect "^acpi: timers run after S3$"
         --expect "^reboot: Power down$"
         --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed")
