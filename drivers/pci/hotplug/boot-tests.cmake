# A card added and removed from the host's monitor through the ACPI slots, on the PC's root bus
# and below a q35 PCI Express root port (whose hot-plug the firmware keeps): the firmware's
# notification brings it in with its slot, its eject request takes it out through _EJ0.
foreach(machine pc q35)
  if(machine STREQUAL "q35")
    set(name boot-acpiphp-hot-plug-q35)
    set(opts "-device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x4")
    set(bus rp1)
    set(slot "01:00.0 in slot 0")
  else()
    set(name boot-acpiphp-hot-plug)
    set(opts "")
    set(bus "pci.0,addr=6")
    set(slot "00:06.0 in slot 6")
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --machine ${machine}
           --kernel $<TARGET_FILE:vmnorvo-test> --timeout 90 --qemu-opts "${opts}"
           --append "${KTEST_CONSOLE} ktest=crash_acpiphp_hot_plug"
           --monitor-on "acpiphp: add a card=device_add edu,bus=${bus},id=card"
           --monitor-on "acpiphp: remove the card=device_del card"
           --expect "^acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5$"
           --expect "^acpiphp: card 0000:${slot}$"
           --expect "^acpiphp: the card came and went$" --expect "^reboot: Power down$"
           --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed" --reject "_EJ0 failed")
endforeach()
