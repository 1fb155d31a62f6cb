# Message-signalled interrupts of QEMU's devices (drivers/pci/msi_devices_test.cc), in boots that
# have them: edu's MSI through a driver bound by driver_override, and again after a system sleep
# at the devices test level; its INTx with "pci=nomsi"; at two CPUs a CPU reverse map following
# /proc/irq/<n>/smp_affinity; MSI-X vectors of virtio-net (on "pc") and of e1000e (on "q35",
# behind PCI Express) allocated and freed without leaks.
set(MSI_NIC_NET "-netdev user,id=msinet")
norvo_boot_test(boot-msi-edu APPEND "ktest=crash_msi_edu.edu_msi,crash_msi_edu.edu_msi_after_sleep"
  QEMU_OPTS "-device edu" EXPECT "^2 passed, 0 failed$")
norvo_boot_test(boot-msi-edu-smp2 SMP 2
  APPEND "ktest=crash_msi_edu.edu_msi,crash_msi_edu.edu_affinity_follows_proc"
  QEMU_OPTS "-device edu" EXPECT "^2 passed, 0 failed$")
# Without MSI every function takes its pin's line from _PRT (crash_acpi_prt): the PC chipset's
# links LNKA-LNKD on 5, 10 and 11, the power-management function on LNKS with the SCI.
norvo_boot_test(boot-msi-nomsi APPEND "pci=nomsi ktest=crash_msi_edu.edu_nomsi_falls_back_to_intx,crash_acpi_prt"
  QEMU_OPTS "-device edu"
  EXPECT "_OSC failed \\(AE_NOT_FOUND\\); disabling ASPM$"
  EXPECT "^ACPI: PCI Interrupt Link \\[LNKA\\] \\(IRQs 5 \\*?10 \\*?11\\)$"
  EXPECT "^ACPI: PCI Interrupt Link \\[LNK[A-D]\\] enabled at IRQ (5|10|11)$"
  EXPECT "^acpi_prt: 0000:00:04\\.0 INTA -> IRQ (5|10|11)$"
  EXPECT "^acpi_prt: 0000:00:01\\.3 INTA -> IRQ 9$"
  EXPECT "^acpi_prt: +9: .*IO-APIC.*fasteoi +acpi, acpi_prt$"
  EXPECT "^2 passed, 0 failed$")
norvo_boot_test(boot-msix-virtio-net APPEND "ktest=crash_msix_nic"
  QEMU_OPTS "${MSI_NIC_NET} -device virtio-net-pci,netdev=msinet" EXPECT "^1 passed, 0 failed$")
norvo_boot_test(boot-msix-e1000e APPEND "ktest=crash_msix_nic"
  QEMU_OPTS "-M q35 ${MSI_NIC_NET} -device e1000e,netdev=msinet"
  EXPECT ": can't enable MSI \\(MSI-X already enabled\\)$" EXPECT "^1 passed, 0 failed$")
