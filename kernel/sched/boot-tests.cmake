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

# Deadline throttling, in boots of its own: it needs run-queue clocks that advance, which the
# scheduler-clock cases of the folder's boots leave standing still for a while.
foreach(n 1 4)
  norvo_boot_test(boot-sched-dl-throttle-smp${n} SMP ${n}
    APPEND "highres=off nohz=off pmtmr=608 ktest=sched_dl.throttled_until_deadline"
    EXPECT "^ktest: \\[ OK \\] sched_dl\\.throttled_until_deadline "
    EXPECT "^1 passed, 0 failed$")
endforeach()
