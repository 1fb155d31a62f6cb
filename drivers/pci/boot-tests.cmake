# Message-signalled interrupts of QEMU's devices (drivers/pci/msi_devices_test.cc), in boots that
# have them: edu's MSI through a driver bound by driver_override, and again after a system sleep
# at the devices test level; its INTx with "pci=nomsi"; at two CPUs a CPU reverse map following
# /proc/irq/<n>/smp_affinity; MSI-X vectors of virtio-net (on "pc") and of e1000e (on "q35",
# behind PCI Express) allocated and freed without leaks.
set(MSI_NIC_NET "-netdev user,id=msinet")
# The sleep's test level waits 5 s of the guest's clock, busy: counted at 64 ns an instruction.
norvo_boot_test(boot-msi-edu APPEND "ktest=crash_msi_edu.edu_msi,crash_msi_edu.edu_msi_after_sleep"
  QEMU_OPTS "-device edu" ICOUNT_SHIFT 6 EXPECT "^2 passed, 0 failed$")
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

# Native PCI Express hot-plug on QEMU's root ports, the firmware leaving them to the system: the
# host's monitor adds a card into the empty slot 1 and removes it (the attention button's window,
# then the slot powered off); slot 2, on a port without a power controller, holds a card from the
# start, which its "power" file takes out and brings back (drivers/pci/hotplug/pciehp_test.cc).
# With ACPI hot-plug of bridges off, QEMU's _OSC grants native hot-plug to the system.
set(PCIEHP_Q35 "-global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off -device pcie-root-port,id=rp1,chassis=1,slot=1,bus=pcie.0,addr=3 -device pcie-root-port,id=rp2,chassis=2,slot=2,bus=pcie.0,addr=4,power_controller_present=off -device edu,bus=rp2,id=cold")
add_test(NAME boot-pciehp-q35 COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-pciehp-q35 --machine q35
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 120 --qemu-opts "${PCIEHP_Q35}"
         --append "${KTEST_CONSOLE} ktest=crash_pciehp_native"
         --monitor-on "pciehp: slot 1 is ready for a card=device_add edu,bus=rp1,id=card1"
         --monitor-on "pciehp: take the card out of slot 1=device_del card1"
         --expect "_OSC: OS now controls \\[PCIeHotplug PME AER PCIeCapability\\]$"
         --expect "^pci_hotplug: PCI Hot Plug PCI Core version: 0\\.5$"
         --expect "^pciehp: PCI Express Hot Plug Controller Driver version: 0\\.4$"
         --expect "^pciehp: card 0000:01:00\\.0 appeared in slot 1 at 0000:01:00$"
         --expect "pcie04: Button pressed on Slot\\(1\\)$"
         --expect "pcie04: PCI slot #1 - powering off due to button press$"
         --expect "^pciehp: the card left slot 1$"
         --expect "^pciehp: slot 2 disabled with its card present$"
         --expect "^pciehp: power brought 0000:02:00\\.0 back into slot 2$"
         --expect "ktest: \\[ OK \\] crash_pciehp_native\\.native_hot_plug"
         --expect "^1 passed, 0 failed$"
         --reject "ktest: \\[FAIL\\]" --reject "Timeout on hotplug command")

# SR-IOV of QEMU's NVMe controller behind a PCI Express root port (drivers/pci/iov_devices_test.cc):
# its two virtual functions made and removed through sriov_numvfs by a test driver; the ASPM policy
# file and its effect on the link above the controller, with "pcie_aspm=force" taken.
set(SRIOV_NVME "-M q35 -device pcie-root-port,id=rp0 -device nvme-subsys,id=s -device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,bus=rp0")
norvo_boot_test(boot-sriov-nvme APPEND "pcie_aspm=force ktest=crash_sriov_nvme"
  QEMU_OPTS "${SRIOV_NVME}" EXPECT "PCIe ASPM is forcibly enabled$" EXPECT "^2 passed, 0 failed$")
