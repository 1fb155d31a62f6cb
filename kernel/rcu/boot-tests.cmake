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
