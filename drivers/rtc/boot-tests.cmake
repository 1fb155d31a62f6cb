# The machine's clock at start-up: the firmware's PnP device for the chip (eight ports: both
# banks are memory), its registration as rtc0 and the driver's summary (no firmware tables name
# the alarm's day or month registers, so the alarm reaches one day ahead).
norvo_boot_test(boot-rtc-cmos APPEND "ktest=-"
  EXPECT "^rtc_cmos 00:0[0-9a-f]: rtc core: registered rtc_cmos as rtc0$"
  EXPECT "^rtc_cmos 00:0[0-9a-f]: alarms up to one day, 242 bytes nvram, hpet irqs$"
  REJECT "registered platform RTC device"
  EXPECT "^0 passed, 0 failed$")

# Without PnP over ACPI the platform device stands in for the chip, with its two ports (and
# without ISA PnP's scan).
norvo_boot_test(boot-rtc-cmos-nopnp APPEND "pnpacpi=off noisapnp ktest=-"
  EXPECT "^pnp: PnP ACPI: disabled$"
  EXPECT "^isapnp: ISA Plug & Play support disabled$"
  EXPECT "^platform rtc_cmos: registered platform RTC device \\(no PNP device found\\)$"
  EXPECT "^rtc_cmos rtc_cmos: rtc core: registered rtc_cmos as rtc0$"
  EXPECT "^rtc_cmos rtc_cmos: alarms up to one day, 114 bytes nvram, hpet irqs$"
  EXPECT "^0 passed, 0 failed$")
