# A bh-flavour reader that keeps its CPU past the stall timeout (3 s): the CPU reports its own
# stall once, with the grace period it holds up, and the grace period ends when it leaves. The
# firmware's PM timer keeps the TSC calibration (and so the clocks the stall is timed by) independent of the
# host load.
norvo_boot_test(boot-rcu-stall APPEND "ktest=crash_rcu_stall"
  EXPECT "^INFO: rcu_bh self-detected stall on CPU \\{ 0\\}  \\(t=7[5-9][0-9] jiffies g=-?[0-9]+ c=-?[0-9]+ q=[1-9][0-9]*\\)$"
  EXPECT "^1 passed, 0 failed$"
  REJECT "detected stalls on CPUs/tasks"
  TIMEOUT 120)

# The shared boots of the kernel's suites keep the tick running ("highres=off nohz=off"): here the
# idle CPUs stop it, as in every ordinary boot, so that a timer lost to a sleeping CPU stays lost.
foreach(n 2 4)
  norvo_boot_test(boot-rcu-idle-wake-smp${n} SMP ${n}
    APPEND "ktest=rcu.idle_cpus_take_their_timers_and_wake_ups"
    EXPECT "^1 passed, 0 failed$" REJECT "\\(0 checks\\)")
endforeach()

# The same at 4 CPUs on the host's clock, each CPU on a host thread of its own: only there does a
# wake-up race the target CPU's way into idle (the polling flag's window) rather than wait for its
# turn; a pass reaches that window now and then, so the boot takes several.
norvo_boot_test(boot-rcu-idle-wake-smp4-mt SMP 4 REALTIME TIMEOUT 90
  APPEND "ktest=rcu.idle_cpus_take_their_timers_and_wake_ups rcu_test.idle_wake_passes=3"
  EXPECT "^1 passed, 0 failed$" REJECT "\\(0 checks\\)")
