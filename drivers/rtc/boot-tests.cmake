# The machine's clock at start-up: the platform device for the chip, its registration as rtc0
# and the driver's summary (no firmware tables name the alarm's day or month registers, so the
# alarm reaches one day ahead).
norvo_boot_test(boot-rtc-cmos APPEND "ktest=-"
  EXPECT "^platform rtc_cmos: registered platform RTC device \\(no PNP device found\\)$"
  EXPECT "^rtc_cmos rtc_cmos: rtc core: registered rtc_cmos as rtc0$"
  EXPECT "^rtc_cmos rtc_cmos: alarms up to one day, 114 bytes nvram, hpet irqs$"
  EXPECT "^0 passed, 0 failed$")
