# Start-up ends in the scheduler: process 1 (which runs the test suites) and kthreadd (process 2)
# are forked, the boot task becomes the idle task, and the threads switch without a warning.
norvo_boot_test(boot-sched-threads APPEND "ktest=sched_core.process_zero_threads"
  EXPECT "^ktest: \\[ OK \\] sched_core\\.process_zero_threads "
  EXPECT "^1 passed, 0 failed$")

# Scheduling with the preemption word raised: the report's exact words, and scheduling goes on.
norvo_boot_test(boot-sched-atomic APPEND "ktest=sched_core.scheduling_while_atomic"
  EXPECT "^BUG: scheduling while atomic: swapper/0/1/0x00000001$"
  EXPECT "^1 passed, 0 failed$")

# The idle routine boot option.
norvo_boot_test(boot-idle-poll APPEND "ktest=- idle=poll"
  EXPECT "^process: using polling idle threads$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-idle-bad APPEND "ktest=- idle=sometimes"
  EXPECT "^Malformed early option 'idle'$" REJECT "^process: using polling" EXPECT "^0 passed, 0 failed$")

# A real-time hog over its budget: the one-time notice, in the system's words.
norvo_boot_test(boot-sched-rt-throttling APPEND "ktest=sched_rt.throttling_limits_rt_time"
  EXPECT "^sched: RT throttling activated$"
  EXPECT "^1 passed, 0 failed$")

# Run time charged to the accounting groups, in boots where no other case runs first: a busy
# thread's run time counts in the root group's usage.
foreach(n 1 4)
  norvo_boot_test(boot-sched-cpuacct-smp${n} SMP ${n}
    APPEND "highres=off nohz=off ktest=sched_cpuacct.busy_thread_grows_root_usage"
    EXPECT "^ktest: \\[ OK \\] sched_cpuacct\\.busy_thread_grows_root_usage "
    EXPECT "^1 passed, 0 failed$")
endforeach()

# Deadline throttling, in boots of its own: run-queue clocks that advance from the first tick on.
foreach(n 1 4)
  norvo_boot_test(boot-sched-dl-throttle-smp${n} SMP ${n}
    APPEND "highres=off nohz=off ktest=sched_dl.throttled_until_deadline"
    EXPECT "^ktest: \\[ OK \\] sched_dl\\.throttled_until_deadline "
    EXPECT "^1 passed, 0 failed$")
endforeach()

# Budget borrowing, in boots of its own: at one CPU nobody lends, at four the throttled CPU
# borrows.
foreach(n 1 4)
  norvo_boot_test(boot-sched-rt-borrow-smp${n} SMP ${n}
    APPEND "highres=off nohz=off ktest=sched_rt.throttled_cpu_borrows_budget"
    EXPECT "^ktest: \\[ OK \\] sched_rt\\.throttled_cpu_borrows_budget "
    EXPECT "^1 passed, 0 failed$")
endforeach()

# The stable clock's read of a counter below 2^32, which only the first seconds after a reset
# reach and so no suite running later does: its case alone, early in a boot of its own.
norvo_boot_test(boot-sched-clock-short APPEND "ktest=sched_clock.stable_read_is_the_raw_clock"
  EXPECT "^ktest: sched_clock: 3 of 3 reads below 2\\^32$"
  EXPECT "^ktest: \\[ OK \\] sched_clock\\.stable_read_is_the_raw_clock "
  EXPECT "^1 passed, 0 failed$")
