# Power-off switches QEMU off: the run ends by itself, without the closing line of the suites.
norvo_boot_test(boot-power-off APPEND "ktest=crash_power_off"
  EXPECT "^ACPI: \\(supports S0 S3 S4 S5\\)$" EXPECT "^ACPI: Preparing to enter system sleep state S5$"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
# The same on the other chipset, whose firmware puts the PM block elsewhere.
norvo_boot_test(boot-power-off-q35 APPEND "ktest=crash_power_off" QEMU_OPTS "-M q35"
  EXPECT "^ACPI: \\(supports S0 S3 S4 S5\\)$" EXPECT "^ACPI: Preparing to enter system sleep state S5$"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)
# Forced orderly power-off without a power-off program falls back to the kernel's own.
norvo_boot_test(boot-orderly-power-off APPEND "ktest=crash_orderly_poweroff"
  EXPECT "^reboot: Failed to start orderly shutdown: forcing the issue$"
  EXPECT "^reboot: Power down$" REJECT "orderly power-off returned" TIMEOUT 30)

# The machine as the MADT and the FADT describe it, here on the chipset whose FADT has the
# extended PM-timer block: the PM timer's port, the IO-APIC and the interrupt source overrides
# (the timer's line moved to pin 2, the PCI lines level-triggered), with the MP table unread.
# Words the options do not know are refused and change nothing; a MADT instance chosen where
# the firmware has one MADT is forgotten; checksums are verified on request (QEMU's are good).
norvo_boot_test(boot-acpi-madt QEMU_OPTS "-M q35"
  APPEND "ktest=- acpi=strict acpi=ht acpi_sci=sideways acpi_sci=low acpi_apic_instance=2 acpi_apic_instance=zz acpi_force_table_verification"
  EXPECT "^Malformed early option 'acpi'$"
  EXPECT "^Malformed early option 'acpi_sci'$"
  EXPECT "^Malformed early option 'acpi_apic_instance'$"
  EXPECT "^ACPI: Shall use APIC/MADT table 2$"
  EXPECT "^ACPI: Early table checksum verification enabled$"
  REJECT "Incorrect checksum" REJECT "multiple APIC/MADT"
  EXPECT "^ACPI: FACP 0x[0-9A-F]{8} 0000F4 \\(v03 BOCHS  BXPC     00000001 BXPC 00000001\\)$"
  EXPECT "^ACPI: APIC 0x[0-9A-F]{8} [0-9A-F]{6} \\(v01 BOCHS  BXPC     00000001 BXPC 00000001\\)$"
  EXPECT "^ACPI: PM-Timer IO Port: 0x608$"
  EXPECT "^ACPI: LAPIC_NMI \\(acpi_id\\[0xff\\] dfl dfl lint\\[0x1\\]\\)$"
  EXPECT "^IOAPIC\\[0\\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23$"
  EXPECT "^ACPI: INT_SRC_OVR \\(bus 0 bus_irq 0 global_irq 2 dfl dfl\\)$"
  EXPECT "^ACPI: INT_SRC_OVR \\(bus 0 bus_irq 9 global_irq 9 high level\\)$"
  EXPECT "^Using ACPI \\(MADT\\) for SMP configuration information$"
  EXPECT "^smpboot: Allowing 1 CPUs, 0 hotplug CPUs$"
  EXPECT "^clocksource acpi_pm: mask: 0xffffff "
  REJECT "^Intel MultiProcessor Specification" REJECT "^Processor #" REJECT "Error parsing"
  REJECT "^SFI: "
  EXPECT "^0 passed, 0 failed$")
# Without ACPI the MP table describes the machine: its processors and IO-APIC, and SFI looks for
# its own tables instead. No PM timer is named then, and the interpreter says it is off.
foreach(n 1 4)
  set(name boot-acpi-off)
  set(cpus)
  if(n GREATER 1)
    set(name boot-acpi-off-smp${n})
    set(cpus EXPECT "^Processor #1$" EXPECT "^Processor #3$")
  endif()
  norvo_boot_test(${name} APPEND "ktest=- acpi=off" SMP ${n}
    EXPECT "^Intel MultiProcessor Specification v1\\.4$"
    EXPECT "^Processor #0 \\(Bootup-CPU\\)$"
    ${cpus}
    EXPECT "^IOAPIC\\[0\\]: apic_id [0-9]+, version 32, address 0xfec00000, GSI 0-23$"
    EXPECT "^Processors: ${n}$"
    EXPECT "^SFI: Simple Firmware Interface v0\\.81 http://simplefirmware\\.org$"
    EXPECT "^smpboot: Allowing ${n} CPUs, 0 hotplug CPUs$"
    EXPECT "^x86: Booted up 1 node, ${n} CPUs$"
    EXPECT "^ACPI: Interpreter disabled\\.$"
    EXPECT "^PnPBIOS: PnP BIOS version 1\\.0, entry 0xf0000:0xd10f, dseg 0x[0-9a-f]+$"
    EXPECT "^PnPBIOS: dev_node_info: function not supported on this system$"
    EXPECT "^PnPBIOS: Unable to get node info\\.  Aborting\\.$"
    REJECT "^ACPI: (?!Interpreter disabled\\.$)" REJECT "^Using ACPI" REJECT "^clocksource acpi_pm:"
    EXPECT "^0 passed, 0 failed$")
endforeach()

# A DSDT in the initial RAM disk takes the place of the firmware's (same signature and OEM table
# id): the kernel is tainted, the table list shows the replacement, and the interpreter loads it.
# Files that are no table are refused one by one, each with its reason, and start-up goes on.
set(ACPI_OVERRIDE_INITRD ${CMAKE_BINARY_DIR}/acpi-override/override.cpio)
add_custom_command(OUTPUT ${ACPI_OVERRIDE_INITRD}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/acpi-override
  COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py --base ${CMAKE_BINARY_DIR}/aml-vectors
          ${CMAKE_SOURCE_DIR}/platform/acpi/testdata/override.list ${ACPI_OVERRIDE_INITRD}
  DEPENDS ${AML_VECTORS} ${CMAKE_SOURCE_DIR}/platform/acpi/testdata/override.list
          ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py)
add_custom_target(acpi_override_initrd ALL DEPENDS ${ACPI_OVERRIDE_INITRD})
norvo_boot_test(boot-acpi-initrd-override APPEND "ktest=-" INITRD ${ACPI_OVERRIDE_INITRD}
  EXPECT "^ACPI OVERRIDE: Table smaller than ACPI header \\[kernel/firmware/acpi/short\\.dat\\]$"
  EXPECT "^ACPI OVERRIDE: Unknown signature \\[kernel/firmware/acpi/unknown\\.aml\\]$"
  EXPECT "^ACPI OVERRIDE: File length does not match table length \\[kernel/firmware/acpi/length\\.aml\\]$"
  EXPECT "^ACPI OVERRIDE: Bad table checksum \\[kernel/firmware/acpi/checksum\\.aml\\]$"
  EXPECT "^DSDT ACPI table found in initrd \\[kernel/firmware/acpi/dsdt\\.aml\\]\\[0x51\\]$"
  EXPECT "^ACPI: Override \\[DSDT-BXPC    \\], this is unsafe: tainting kernel$"
  EXPECT "^ACPI: DSDT 0x[0-9A-F]{8} 000051 \\(v02 NORVO  BXPC     00000001 NRVO 00000001\\)$"
  EXPECT "^ACPI: 1 definition blocks loaded$" EXPECT "^ACPI: Interpreter enabled$"
  REJECT "ACPI Error" REJECT "ACPI Exception"
  EXPECT "^0 passed, 0 failed$")

# The power button, pressed from the host's monitor when the guest asks for it, on both chipsets:
# its fixed event reaches the handler through the SCI, which then powers the machine off.
foreach(machine pc q35)
  set(name boot-acpi-power-button)
  if(machine STREQUAL "q35")
    set(name boot-acpi-power-button-q35)
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --machine ${machine}
           --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60
           --append "${KTEST_CONSOLE} ktest=crash_acpi_power_button"
           --monitor-on "acpi: press the power button=system_powerdown"
           --expect "^acpi: power button handled$" --expect "^reboot: Power down$"
           --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed")
endforeach()

# Without the IO-APIC the interpreter routes through the PIC, and the SCI works there too.
norvo_boot_test(boot-acpi-noapic APPEND "noapic ktest=acpi_bus,acpi_osl"
  EXPECT "^ACPI: Using PIC for interrupt routing$" REJECT "ktest: \\[FAIL\\]"
  EXPECT "^[0-9]+ passed, 0 failed$" TIMEOUT 60)

# A root pointer named on the command line is used when it is one; anything else is refused
# before it is read as one, and ACPI stays off.
norvo_boot_test(boot-acpi-rsdp-bad APPEND "ktest=- acpi_rsdp=f0000"
  EXPECT "^ACPI: no root pointer at 0x000F0000$" EXPECT "^ACPI: Interpreter disabled\\.$"
  EXPECT "^0 passed, 0 failed$")

# A processor added from the host's monitor: the firmware's GPE, its method, and the method's
# Notify reaching a kernel handler on the notify queue, on both chipsets.
foreach(machine pc q35)
  set(name boot-acpi-cpu-hot-add)
  if(machine STREQUAL "q35")
    set(name boot-acpi-cpu-hot-add-q35)
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --machine ${machine}
           --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60
           --qemu-opts "-smp 1,maxcpus=2,sockets=2"
           --append "${KTEST_CONSOLE} ktest=crash_acpi_cpu_hot_add"
           --monitor-on "acpi: add a processor=device_add max-i386-cpu,socket-id=1,core-id=0,thread-id=0"
           --expect "^acpi: processor notify handled \\(GPE 0x0[0-9a-f], type [01]\\)$"
           --expect "^reboot: Power down$"
           --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed" --reject "ACPI Error")
endforeach()
