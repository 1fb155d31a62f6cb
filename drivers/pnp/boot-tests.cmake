# PnP over ACPI on the PC chipset: the protocol's lines and count (drivers/rtc/boot-tests.cmake
# has the clock bound through its PnP device); ISA PnP's scan, which finds no card there. A
# table of the firmware's list (-acpitable) adds a serial port left disabled: binding it places
# it through its _SRS, which accepts only the template its resources must give.
norvo_boot_test(boot-pnp APPEND "ktest=-"
  QEMU_OPTS "-acpitable file=${CMAKE_BINARY_DIR}/aml-vectors/pnp_boot.aml"
  EXPECT "^pnp: PnP ACPI init$"
  EXPECT "^pnp: PnP ACPI: found [1-9][0-9]* devices$"
  EXPECT "^serial 00:0[0-9a-f]: activated$"
  REJECT "activation failed" REJECT "unable to assign resources"
  EXPECT "^PnPBIOS: Disabled by ACPI PNP$"
  EXPECT "^isapnp: Scanning for PnP cards\\.\\.\\.$"
  EXPECT "^isapnp: No Plug & Play device found$"
  REJECT "unknown resource type" REJECT "can't evaluate"
  EXPECT "^0 passed, 0 failed$")

# The other chipset's motherboard device holds the extended configuration window: the system
# driver reserves it, leaving the range open to the drivers of what lies inside. A read-data
# port given as ISA PnP's built-in parameter skips the isolation: the scan finds no card there.
norvo_boot_test(boot-pnp-q35 APPEND "ktest=- pnp.isapnp_rdp=0x210 pnp.isapnp_verbose=2"
  QEMU_OPTS "-M q35"
  EXPECT "^system 00:0[0-9a-f]: \\[mem 0xb0000000-0xbfffffff window\\] has been reserved$"
  EXPECT "^isapnp: Scanning for PnP cards\\.\\.\\.$"
  EXPECT "^isapnp: No Plug & Play card found$"
  REJECT "^isapnp: No Plug & Play device found$"
  REJECT "unknown resource type" REJECT "can't evaluate"
  EXPECT "^0 passed, 0 failed$")
