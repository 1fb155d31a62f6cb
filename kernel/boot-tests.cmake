# Panic and warning reports as the console shows them, and the runner's judgement of them.
# (An unbalanced "[" would stop CMake from splitting the argument list: "\\x5b" stands for it.)

# A warning prints its report, taints W, and start-up goes on to the end.
norvo_boot_test(boot-warning APPEND "ktest=- ktest_warn"
  EXPECT "^------------\\[ cut here \\]------------$"
  EXPECT "^WARNING: CPU: 0 PID: 0 at .*kernel/panic_test\\.cc:[0-9]+ "
  EXPECT "^ktest: requested warning$"
  EXPECT "^---\\[ end trace [0-9a-f]{16} \\]---$"
  EXPECT "^ktest: after the warning: Tainted: {9}W {6}$"
  EXPECT "^0 passed, 0 failed$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^WARNING: CPU: 0 PID: 0 at .*panic_test\\.cc"
  ALLOW "^---\\[ end trace [0-9a-f]{16} \\]---$")

# A requested panic prints its two lines and nothing runs after it.
norvo_boot_test(boot-panic APPEND "ktest=- ktest_panic"
  EXPECT "^Kernel panic - not syncing: ktest: requested panic$"
  EXPECT "^---\\x5b end Kernel panic - not syncing: ktest: requested panic$"
  EXPECT "^ktest: log dumped at panic \\(reason 1\\)$"
  REJECT "^0 passed, 0 failed$"
  ALLOW "Kernel panic - not syncing: ktest: requested panic$"
  END_ON "^---\\x5b end Kernel panic - not syncing: " TIMEOUT 30)

# With a restart timeout the panic counts down, then restarts the machine (which ends QEMU, run
# without reboots) before it would print its closing line and stop.
norvo_boot_test(boot-panic-timeout APPEND "ktest=- ktest_panic_timeout=1"
  EXPECT "^Kernel panic - not syncing: ktest: requested panic$"
  EXPECT "^Rebooting in 1 seconds\\.\\.$"
  REJECT "^---\\x5b end Kernel panic - not syncing: "
  ALLOW "Kernel panic - not syncing: ktest: requested panic$" TIMEOUT 30)

# With panic_on_warn a warning becomes a panic (once: the panic's own report does not recurse).
norvo_boot_test(boot-panic-on-warn APPEND "ktest=- ktest_panic_on_warn"
  EXPECT "^WARNING: CPU: 0 PID: 0 at .*kernel/panic_test\\.cc:[0-9]+ "
  EXPECT "^Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
  EXPECT "^---\\x5b end Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^WARNING: CPU: 0 PID: 0 at .*panic_test\\.cc"
  ALLOW "Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
  END_ON "^---\\x5b end Kernel panic - not syncing: " TIMEOUT 30)

# An unexpected panic fails a run that allows only the requested one: here a smashed stack canary
# ends in the stack-protector panic, and the runner must report it. The check is inverted: this
# test passes only when the runner finds that panic (both of its lines) as a problem.
add_test(NAME boot-panic-unexpected COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-panic-unexpected
  --kernel $<TARGET_FILE:vmnorvo-test> --append "${KTEST_CONSOLE} ktest=- ktest_stack_smash"
  --allow "Kernel panic - not syncing: ktest: requested panic$"
  --end-on "^---\\x5b end Kernel panic - not syncing: " --timeout 30
  --expect "^Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: (0x)?[0-9a-f]+$"
  --reject "^ktest: stack smash went unnoticed$"
  --expect-problem "^unexpected fault report: Kernel panic - not syncing: stack-protector: "
  --expect-problem "^unexpected fault report: ---\\x5b end Kernel panic - not syncing: stack-protector: ")

# An array parameter on the command line is cut from a copy of its text taken from boot memory,
# since the slab allocator is not up yet.
norvo_boot_test(params-array-at-boot APPEND "ktest=- ktest_arr=1,2,3"
  EXPECT "^0 passed, 0 failed$" REJECT "for parameter `ktest_arr'" REJECT "ktest_arr: ")

# A work item that returns with bottom halves disabled is reported once, with its function, and
# the worker goes on with a clean preemption word.
norvo_boot_test(boot-wq-leak APPEND "ktest=crash_wq_leak"
  EXPECT "^BUG: workqueue leaked lock or atomic: kworker/u[0-9]+:[0-9]+/0x00000200/[0-9]+$"
  EXPECT "^     last function: leak_bh_fn"
  EXPECT "^1 passed, 0 failed$"
  ALLOW "^BUG: workqueue leaked lock or atomic: ")

# The work-queue state dump: a busy queue with one item running and one over its limit, and the
# pool that runs it.
norvo_boot_test(boot-wq-show-state APPEND "ktest=workqueue.show_state"
  EXPECT "^Showing busy workqueues and worker pools:$"
  EXPECT "^workqueue ktest_show: flags=0x0$"
  EXPECT "^  pwq 0: cpus=0 flags=0x0 nice=0 active=1/1$"
  EXPECT "^    in-flight: [0-9]+:probe_fn$"
  EXPECT "^    delayed: probe_fn$"
  EXPECT "^pool 0: cpus=0 flags=0x0 nice=0 workers=[0-9]+ idle: [0-9]+"
  EXPECT "^1 passed, 0 failed$")

# The process-number limits and the pid hash, sized for 128 MB and one CPU.
norvo_boot_test(boot-pid-limits APPEND "ktest=-"
  EXPECT "^PID hash table entries: 512 \\(order: -1, 2048 bytes\\)$"
  EXPECT "^pid_max: default: 32768 minimum: 301$"
  EXPECT "^0 passed, 0 failed$")
# Power-off at 2 CPUs: devices are shut down while both CPUs run, then the core services, and
# the other CPU is stopped before the machine is switched off.
norvo_boot_test(boot-shutdown-order-smp2 APPEND "ktest=crash_shutdown_order" SMP 2
  EXPECT "^ktest: device shut down with 2 CPUs online$"
  EXPECT "^ktest: core services shut down$"
  EXPECT "^ktest: power off with 1 CPUs online$"
  EXPECT "^reboot: Power down$" REJECT "power-off returned" REJECT "passed, .* failed"
  TIMEOUT 30)

# A jump into a module's data faults on the no-execute page; the oops report names the loaded
# modules (newest first, with their flags) and the last one unloaded.
norvo_boot_test(boot-module-nx APPEND "ktest=crash_module_nx"
  EXPECT "^ktest: jumping to ([0-9a-f]{8})$"
  EXPECT "^BUG: unable to handle kernel paging request at [0-9a-f]{8}$"
  EXPECT "^Oops: 0011 \\[#1\\] SMP $"
  EXPECT "^Modules linked in: modtest_c\\(E\\) modtest_a\\(E\\) \\[last unloaded: modtest_b\\]$"
  EXPECT "^1 passed, 0 failed$")

# The crash kernel's region reserved at start-up, shown in the memory tree, and shrunk.
norvo_boot_test(boot-crashkernel APPEND "ktest=crash crashkernel=64M@128M" MEM 256
  EXPECT "^Reserving 64MB of memory at 128MB for crashkernel \\(System RAM: [0-9]+MB\\)$"
  EXPECT "^[0-9]+ passed, 0 failed$")

# Control-group boot options: each listed controller switched, empty items and names of no
# controller passed over; the early controllers start before the banner, the rest in id order.
norvo_boot_test(boot-cgroup-options APPEND "ktest=- cgroup_disable=cpuset,,nonesuch cgroup_enable=memory"
  EXPECT "^Initializing cgroup subsys cpuset$"
  EXPECT "^Initializing cgroup subsys cpu$"
  EXPECT "^Initializing cgroup subsys cpuacct$"
  EXPECT "^Norvo version "
  EXPECT "^Disabling cpuset control group subsystem$"
  EXPECT "^Enabling memory control group subsystem$"
  EXPECT "^Initializing cgroup subsys blkio$"
  EXPECT "^Initializing cgroup subsys memory$"
  EXPECT "^Initializing cgroup subsys devices$"
  EXPECT "^Initializing cgroup subsys freezer$"
  EXPECT "^Initializing cgroup subsys net_cls$"
  EXPECT "^Initializing cgroup subsys perf_event$"
  EXPECT "^Initializing cgroup subsys net_prio$"
  EXPECT "^0 passed, 0 failed$"
  REJECT "nonesuch control group")
# The tracing core's boot options: a clock or boot tracer that does not exist is reported and
# forgotten; the others are taken without a word. With "tp_printk" an enabled event's records
# reach the kernel log too, in the event's own text.
norvo_boot_test(boot-trace-options
  APPEND "ktest=- trace_buf_size=4M trace_clock=nosuch ftrace=nosuch ftrace_dump_on_oops=orig_cpu traceoff_on_warning=off tp_printk alloc_snapshot trace_event=sched:sched_process_fork"
  EXPECT "^Trace clock nosuch not defined, going back to default$"
  EXPECT "^ftrace bootup tracer 'nosuch' not registered.$"
  EXPECT "^sched_process_fork: comm=kthreadd pid=2 child_comm=kthreadd child_pid=[0-9]+$"
  EXPECT "^0 passed, 0 failed$"
  REJECT "Unknown kernel command line parameters")
# Audit's boot options: audit=0 leaves it off until reboot, with no socket and not even the
# "initialized" record; audit=1 turns it on once it is initialised; the backlog limit is parsed
# in any base, and a value that does not parse keeps the default.
norvo_boot_test(boot-audit-off APPEND "ktest=- audit=0"
  EXPECT "^audit: disabled \\(until reboot\\)$"
  REJECT "^audit: initializing netlink subsys" REJECT "^audit: type=2000 "
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-audit-on APPEND "ktest=- audit=1 audit_backlog_limit=0x140"
  EXPECT "^audit: enabled \\(after initialization\\)$"
  EXPECT "^audit: audit_backlog_limit: 320$"
  EXPECT "^audit: initializing netlink subsys \\(enabled\\)$"
  EXPECT "^audit: type=2000 audit\\([0-9]+\\.[0-9]{3}:1\\): initialized$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-audit-backlog-bad APPEND "ktest=- audit_backlog_limit=lots"
  EXPECT "^audit: audit_backlog_limit: using default of 64, unable to parse lots$"
  EXPECT "^audit: initializing netlink subsys \\(disabled\\)$"
  EXPECT "^0 passed, 0 failed$")

# Function tracing's suite alone, so that the log still holds the start-up line it checks.
norvo_boot_test(ftrace-records APPEND "ktest=ftrace"
  EXPECT "^ftrace: allocating [0-9]+ entries in [0-9]+ pages$" EXPECT "^23 passed, 0 failed$")
# The function tracer and its selection from the boot line, running since the initcalls.
norvo_boot_test(ftrace-boot-filter
  APPEND "ktest=ftrace.boot_line_selection ftrace=function ftrace_filter=ftrace_ktest_*,register_filesystem ftrace_notrace=ftrace_ktest_b ftrace_graph_filter=ftrace_ktest_a,ftrace_ktest_nosuch,ftrace_ktest_c* ftrace_graph_notrace=ftrace_ktest_b"
  EXPECT "^1 passed, 0 failed$")
