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
norvo_boot_test(boot-msi-nomsi APPEND "pci=nomsi ktest=crash_msi_edu.edu_nomsi_falls_back_to_intx"
  QEMU_OPTS "-device edu" EXPECT "^1 passed, 0 failed$")
norvo_boot_test(boot-msix-virtio-net APPEND "ktest=crash_msix_nic"
  QEMU_OPTS "${MSI_NIC_NET} -device virtio-net-pci,netdev=msinet" EXPECT "^1 passed, 0 failed$")
norvo_boot_test(boot-msix-e1000e APPEND "ktest=crash_msix_nic"
  QEMU_OPTS "-M q35 ${MSI_NIC_NET} -device e1000e,netdev=msinet"
  EXPECT ": can't enable MSI \\(MSI-X already enabled\\)$" EXPECT "^1 passed, 0 failed$")
# SR-IOV of QEMU's NVMe controller behind a PCI Express root port (drivers/pci/iov_devices_test.cc):
# its two virtual functions made and removed through sriov_numvfs by a test driver; the ASPM policy
# file and its effect on the link above the controller, with "pcie_aspm=force" taken.
set(SRIOV_NVME "-M q35 -device pcie-root-port,id=rp0 -device nvme-subsys,id=s -device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,bus=rp0")
norvo_boot_test(boot-sriov-nvme APPEND "pcie_aspm=force ktest=crash_sriov_nvme"
  QEMU_OPTS "${SRIOV_NVME}" EXPECT "PCIe ASPM is forcibly enabled$" EXPECT "^2 passed, 0 failed$")
