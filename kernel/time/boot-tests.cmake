# Clock sources and the wall clock at start-up. Runs that depend on how long a calibration or a
# rate check takes run under QEMU's instruction counting: the PIT, the PM timer and the TSC then
# keep exact step with each other, whatever else the host is doing.
set(TIME_ICOUNT "-icount shift=4,sleep=off")

# The registrations with their limits, the PIT's counter (it ticks periodically on one CPU, with
# the local APIC timer off and no HPET to take the tick) taking over from "refined-jiffies", the
# firmware's PM timer from the PIT, and the TSC taking over when it registers. The tick stays
# periodic: run one-shot, the TSC would wait for the PM timer's verification, which comes later
# than this boot lasts.
norvo_boot_test(boot-clocksources APPEND "ktest=- noapictimer nohpet highres=off nohz=off" QEMU_OPTS "${TIME_ICOUNT}"
  EXPECT "^clocksource refined-jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 7645519600211568 ns$"
  EXPECT "^clocksource jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 7645041785100000 ns$"
  EXPECT "^clocksource pit: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 1601818034827 ns$"
  EXPECT "^Switched to clocksource pit$"
  EXPECT "^clocksource acpi_pm: mask: 0xffffff max_cycles: 0xffffff, max_idle_ns: 2085701024 ns$"
  EXPECT "^Switched to clocksource acpi_pm$"
  EXPECT "^clocksource tsc: mask: 0xffffffffffffffff max_cycles: 0x[0-9a-f]+, max_idle_ns: [0-9]+ ns$"
  EXPECT "^Switched to clocksource tsc$"
  EXPECT "^0 passed, 0 failed$")

# The user's choice wins over the rating, also when a better clock source registers later.
norvo_boot_test(boot-clocksource-override APPEND "ktest=- clocksource=refined-jiffies" QEMU_OPTS "${TIME_ICOUNT}"
  EXPECT "^Switched to clocksource refined-jiffies$"
  EXPECT "^clocksource tsc: mask: "
  REJECT "^Switched to clocksource tsc$"
  EXPECT "^0 passed, 0 failed$")

# The old form of the option.
norvo_boot_test(boot-clock-pmtmr APPEND "ktest=- clock=pmtmr"
  EXPECT "^Warning: clock=pmtmr is deprecated\\. Use clocksource=acpi_pm\\.$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-clock-jiffies APPEND "ktest=- clock=jiffies"
  EXPECT "^Warning! clock= boot option is deprecated\\. Use clocksource=xyz$"
  REJECT "^Switched to clocksource"
  EXPECT "^0 passed, 0 failed$")

# The wall clock read from the CMOS clock at start-up, against the host's clock when the run began.
norvo_boot_test(boot-wall-clock APPEND "ktest=timekeeping.wall_clock_from_cmos ktest_host_epoch=@HOST_EPOCH@"
  EXPECT "^ktest: wall clock at boot [0-9]+, host [0-9]+$"
  EXPECT "^1 passed, 0 failed$")

# With the TSC as the clock source the tick switches to high resolution and tickless idle: the
# timers and the tick on the one-shot device.
norvo_boot_test(boot-tick-highres APPEND "ktest=tick,hrtimer" QEMU_OPTS "${TIME_ICOUNT}"
  EXPECT "^Switched to clocksource tsc$"
  EXPECT "^14 passed, 0 failed$")
# A timer put on the wheel of a second CPU that sleeps tickless runs at its expiry.
norvo_boot_test(boot-timer-nohz-smp2 APPEND "ktest=timer_wheel.timer_on_a_sleeping_cpu_runs_in_time"
  SMP 2 QEMU_OPTS "${TIME_ICOUNT}" EXPECT "^1 passed, 0 failed$" REJECT "\\(0 checks\\)")
# The same with tickless idle off ("nohz=off") and with high resolution off ("highres=off").
norvo_boot_test(boot-tick-nohz-off APPEND "ktest=tick,hrtimer nohz=off" QEMU_OPTS "${TIME_ICOUNT}"
  EXPECT "^14 passed, 0 failed$")
norvo_boot_test(boot-tick-highres-off APPEND "ktest=tick,hrtimer highres=off" QEMU_OPTS "${TIME_ICOUNT}"
  EXPECT "^14 passed, 0 failed$")
