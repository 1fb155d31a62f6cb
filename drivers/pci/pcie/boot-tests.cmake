# PCI Express port services on q35 (drivers/pci/pcie/pcie_ports_boot_test.cc): two root ports,
# a virtio network card with AER below the first (QEMU's e1000e cannot turn its error reporting
# on, so its errors never leave it). The services of each port in /sys/bus/pci_express; a
# non-fatal error injected from the monitor recovered through the card's handlers. With
# "pcie_ports=compat" the ports bind without services. QEMU's _OSC keeps hot-plug
# (ACPI's on this machine) and grants the rest.
set(PCIE_PORTS_QEMU "-M q35 -device pcie-root-port,id=rp1,chassis=1,slot=1 -device pcie-root-port,id=rp2,chassis=2,slot=2 -netdev user,id=pcienet -device virtio-net-pci,bus=rp1,id=nic1,netdev=pcienet,aer=on")
add_test(NAME boot-pcie-ports COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-pcie-ports
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --qemu-opts "${PCIE_PORTS_QEMU}"
         --append "${KTEST_CONSOLE} ktest=crash_pcie_ports"
         --monitor-on "pcie: inject a non-fatal error=pcie_aer_inject_error nic1 0x1000"
         --expect "_OSC: platform does not support \\[PCIeHotplug\\]$"
         --expect "^pcie: 0000:00:02.0:pcie01 \\(pcie_pme\\)$" --expect "^pcie: 0000:00:02.0:pcie02 \\(aer\\)$"
         --expect "^pcie: 0000:00:03.0:pcie01 \\(pcie_pme\\)$" --expect "^pcie: 0000:00:03.0:pcie02 \\(aer\\)$"
         --expect "pcieport 0000:00:02.0: AER: Uncorrected \\(Non-Fatal\\) error received: id=0100$"
         --expect "0000:01:00.0: AER: Device recovery successful$"
         --expect "^pcie: recovery called error_detected mmio_enabled slot_reset resume$"
         --expect "^2 passed, 0 failed$" --reject "ktest: \\[FAIL\\]")
norvo_boot_test(boot-pcie-ports-compat APPEND "pcie_ports=compat ktest=crash_pcie_ports.services_listed"
  QEMU_OPTS "${PCIE_PORTS_QEMU}" TIMEOUT 60
  EXPECT "^pcie: no services$" EXPECT "^1 passed, 0 failed$")
