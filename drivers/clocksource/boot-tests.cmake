# The ACPI PM timer that the firmware's FADT names (port 0x608 on QEMU's PC), overridden by
# "pmtmr=", checked against the PIT under instruction counting so that the rate check measures
# the timer, not the host's load. The HPET's counter, rated above it, stays the clock source
# until the TSC's; the HPET keeps the tick (no local APIC timer). The tick stays periodic: once it
# runs one-shot, the TSC waits for the clock-source watchdog's verification, which comes later
# than this boot lasts (the lockup detector's timers bring the switch forward).
norvo_boot_test(boot-pmtmr APPEND "ktest=- pmtmr=608 noapictimer highres=off nohz=off" QEMU_OPTS "-icount shift=4,sleep=off"
  EXPECT "^ACPI: PM-Timer IO Port: 0x608$"
  EXPECT "^PMTMR IOPort override: 0x0608 -> 0x0608$"
  EXPECT "^clocksource acpi_pm: mask: 0xffffff max_cycles: 0xffffff, max_idle_ns: 2085701024 ns$"
  REJECT "^Switched to clocksource acpi_pm$"
  EXPECT "^Switched to clocksource tsc$"
  EXPECT "^0 passed, 0 failed$")
# A port where nothing counts fails the check; a value that is no port is ignored and leaves
# the firmware's port in place.
norvo_boot_test(boot-pmtmr-dead APPEND "ktest=- pmtmr=0x610"
  EXPECT "^PMTMR IOPort override: 0x0608 -> 0x0610$"
  EXPECT "^PM-Timer failed consistency check  \\(0xffffff\\) - aborting\\.$"
  REJECT "^clocksource acpi_pm:"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-pmtmr-bad APPEND "ktest=- pmtmr=10000 pmtmr=zz"
  REJECT "PMTMR IOPort override"
  EXPECT "^clocksource acpi_pm: mask: 0xffffff "
  EXPECT "^0 passed, 0 failed$")

# The PIT clock event device, registered at start-up with its limits where no HPET takes the
# tick ("nohpet").
norvo_boot_test(boot-pit-clock-event APPEND "ktest=i8253.pit_clock_event_registered nohpet"
  EXPECT "^ktest: \\[ OK \\] i8253\\.pit_clock_event_registered "
  EXPECT "^1 passed, 0 failed$")
