# Every ctest test prints "N passed, N failed" as its last line; scripts/run-tests adds them up.
# (-I -S: the runner needs nothing beyond the standard library; skipping the site set-up is a
# good part of its start-up, paid once per QEMU run.)
set(QEMU_RUN ${PYTHON} -I -S ${CMAKE_SOURCE_DIR}/scripts/qemu-run)
set(QEMU_LOGS ${CMAKE_BINARY_DIR}/qemu-logs)
set(BOOT_ARGS --loader $<TARGET_FILE:norvo-boot> --logdir ${QEMU_LOGS})

# How runs keep time. Every QEMU run counts instructions (qemu-run's default: -icount with idle
# time skipped, see scripts/norvo_qemu.py): guest time is then a function of what the guest
# executed, so a loaded host neither stretches a deadline nor charges a stall to a task, and a
# guest's wait of seconds costs no wall time. Under counting all CPUs of a guest take turns on
# one host thread, so what exists to show true parallelism runs a second time with each CPU on a
# host thread of its own ("--realtime", names ending in "-mt"): the lock, RCU and futex suites at
# 4 CPUs, the user-space suites at 4 CPUs, and the fuzzer at 2 CPUs. run-session types keys in
# real time and runs on the host's clock too. A run on the host's clock must not depend on how
# fast the host ran the guest: a flake there is a bug to fix, never a case to retry.

# Until a serial driver exists the serial output of a test run comes from the early serial
# console, named first on the command line so that it is there before any other option acts.
# The serial port's console is named too: a run reads the serial port, and a console the command
# line does not name (the VGA screen's) must not take over from the early one, as the first
# console to register would when nothing is named (runs without the serial driver keep the early
# console to the end).
set(EARLY_CONSOLE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")

# ---- in-kernel suites -----------------------------------------------------------------------
# The suites run in groups per folder (arch/x86 and each top-level folder with *_test.cc files)
# and memory size, all in parallel: a hang or crash names its boot and stops no other. The groups
# are found here, from the KTEST_SUITE/KTEST_EARLY_SUITE lines of the folder's test files (a
# cmake run follows every edit of them); "crash_" suites end the kernel and run only in the boot
# tests that name them. Groups share boots (below): the default size's is "ktest" or
# "ktest-<folder>", the others carry their size: "ktest-32m", "ktest-kernel-1024m". The large size
# has high memory: a suite that finds none says so, and that fails the run there.
set(KTEST_MEM_SIZES 32 128 1024)
# Suites that wait for a detector or a clock (soft lockup and hung task, sleep time-outs, the
# CMOS clock's interrupts, the OOM killer) run once, at the default size on one CPU: their waits
# are as long in every run, and what they check does not change with the size or CPU count.
set(KTEST_ONCE_SUITES "^(lockup|sleep_timeout|rtc_cmos|oom_killer)$")
set(KTEST_DEFAULT_MEM 128)
set(KTEST_HIGHMEM_MEM 1024)
# Cases left out of one size's run, as "<MB>:<suite>.<case>". Each entry waits for a fix.
set(KTEST_SKIP)
foreach(m ${KTEST_MEM_SIZES})
  # Counts two events for one programmed one-shot event: the emulator's fault, not ours. Its
  # PIT model converts counts to nanoseconds and back with truncation, so at the terminal count
  # plus one it still computes the terminal count and raises mode 4's output a second time
  # (irq 0 goes 0, 1, 1, 0 in its trace); the 8259 ignores a raise of a line already high, but
  # the IO-APIC takes every raise as an edge. Waits for an emulator that keeps its line's level.
  list(APPEND KTEST_SKIP ${m}:i8253.pit_events_on_irq0)
  # Where the firmware has an HPET its timer 0 is the tick device and the PIT is never
  # registered: the registration case runs in a boot without the HPET (boot-pit-clock-event).
  list(APPEND KTEST_SKIP ${m}:i8253.pit_clock_event_registered)
  # Need a pool of four huge pages made at start-up ("hugepages=4"), which the shared boots do
  # not ask for and 32 MB cannot hold: they run in mm-hugepages.
  list(APPEND KTEST_SKIP ${m}:hugetlbfs.mount_options ${m}:hugetlbfs.files_limits_and_truncation)
endforeach()
# Compaction's cases fill the free memory but for the watermarks' room and a margin, then need
# survivors to move into what is left: at 32 MB what stays free is about one order-9 block, which
# the fill may leave whole, and too little to compact another out of. They run at the other sizes.
list(APPEND KTEST_SKIP 32:compaction.compaction_makes_order9_blocks
     32:compaction.direct_compaction_serves_order9_request)
# The isolation and buddy cases take an aligned pair of free order-9 blocks (4 MB): at 32 MB
# whether one can be made depends on where the boot's unmovable allocations fell among the
# six or so 4 MB regions the kernel leaves, which each new built-in part moves.
list(APPEND KTEST_SKIP 32:compaction.isolation_counts_and_refusal
     32:compaction.restoring_merges_with_the_buddy)
# 6 MiB mappings of 2 MiB pages do not fit beside the kernel in 32 MB.
list(APPEND KTEST_SKIP 32:huge_memory.first_fault_and_zero_page
     32:huge_memory.fork_shares_then_copies 32:huge_memory.partial_changes_split
     32:huge_memory.isolated_page_splits_for_reclaim 32:huge_memory.collapse_after_always
     32:huge_memory.mremap_moves_whole_entries 32:huge_memory.referenced_huge_page_stays_whole
     32:huge_memory.migration_splits_and_moves_every_page
     32:huge_memory.hwpoison_splits_and_poisons_one_frame
     32:huge_memory.soft_offline_splits_and_moves_one_page)
# The suites whose behaviour involves other CPUs also run, at the default size, on 2 and 4 CPUs
# (under instruction counting, the CPUs taking turns): one more group per folder and CPU count,
# "ktest-<folder>-smp<N>".
set(KTEST_SMP_COUNTS 2 4)
# Of those, the ones whose cases race CPUs against each other also run at 4 CPUs on the host's
# clock, each CPU on a host thread ("ktest-<folder>-smp4-mt"): the races are real there.
set(KTEST_MT_SUITES "^(smp|locking|mutex|rtmutex|rwsem|semaphore|rcu|srcu|futex_.*|hotplug|sched_autogroup)$")
# Suites that run only on the host's clock, none at present (a regular expression).
set(KTEST_ICOUNT_SMP_OUT "^$")
set(KTEST_SMP_SUITES "^(smp|hotplug|tlb|cpuinfo|cacheinfo|device_core|driver_binding|devtmpfs|platform|devres|component|kthread|softirq|hrtimer_smp|sched_(autogroup|balance_math|cgroup|core|group|clock|cpuacct|cputime|debug|dl|fair|idle|loadavg|rt|topology|wait)|irq_.*|lockdep|locking|mutex|rtmutex|rwsem|semaphore|rcu|srcu|workqueue|lockup|x86_apic_timer|x86_smp|umh|dcache|mount|futex_.*|signal_.*|eventpoll|aio|pipe|input_core|serio_ps2|i8042|kbd_keys|firmware_class|devcoredump|relay|padata)$")
# The dentry cache's unused list: a last put racing the kills and the shrinker of other CPUs.
string(APPEND KTEST_SMP_SUITES "|^dcache_lru$")
string(APPEND KTEST_MT_SUITES "|^dcache_lru$")
# Time: the clock-source watchdog visits every CPU in turn; timer wheels are per CPU, and a
# case's private wheel lives beside the other CPUs' real ones.
string(APPEND KTEST_SMP_SUITES "|^clocksource$|^timer_stats$|^timer_wheel$")
# Static keys: a changer queued behind one whose patching sleeps, the two sharing another CPU
# than the test's.
string(APPEND KTEST_SMP_SUITES "|^static_key$")
# TCP's socket-state counts (orphans among them) are per-CPU shares summed over the possible CPUs.
string(APPEND KTEST_SMP_SUITES "|^tcp_sock_state$")
# Block requests complete on the submitting CPU or one sharing its cache, through the BLOCK
# softirq and cross-CPU calls; plugs are flushed when their task sleeps on any CPU.
string(APPEND KTEST_SMP_SUITES "|^block_core$|^block_flush$")
# A scheduler switch on one CPU while others submit and look merges up under the queue lock.
string(APPEND KTEST_SMP_SUITES "|^block_elevator_switch$")
string(APPEND KTEST_MT_SUITES "|^block_elevator_switch$")
# Completion polling runs in each CPU's softirq; a CPU going offline hands its instances over.
string(APPEND KTEST_SMP_SUITES "|^block_iopoll$")
# Multi-queue contexts follow the CPUs that come and go; completions return to the submitter.
string(APPEND KTEST_SMP_SUITES "|^block_mq$")
# Media-event checks run on the freezable work queue of any CPU against blockers on another;
# read verification runs on "kintegrityd" wherever the completion queued it.
string(APPEND KTEST_SMP_SUITES "|^genhd_events$|^ramblk_media$")
# Cpusets place tasks on CPUs and take CPUs off line.
string(APPEND KTEST_SMP_SUITES "|^cpuset$")
# Run-time PM: a resume asked for while another CPU's suspend callback runs; the timer and the
# "pm" queue run on any CPU.
string(APPEND KTEST_SMP_SUITES "|^pm_runtime$")
# The hibernation image is taken on the boot CPU while every other CPU is held; hibernation
# takes the other CPUs offline at its deeper test levels and for the copy.
string(APPEND KTEST_SMP_SUITES "|^snapshot_image$|^hibernate$")
# The swap image is compressed and read back by a worker thread per CPU but one, up to three.
string(APPEND KTEST_SMP_SUITES "|^swap_image$")
# Migration replaces page-table entries that other CPUs' tasks fault on, and compaction drains
# every CPU's page lists.
string(APPEND KTEST_SMP_SUITES "|^migrate$|^compaction$")
# The memory manager's records are written on whichever CPU reclaims, compacts or migrates, and
# compaction drains every CPU's lists while the case reads the records back.
string(APPEND KTEST_SMP_SUITES "|^mm_trace$")
# Memory failure drains every CPU's page lists and queues its work on the reporting CPU; the
# owners it signals may run anywhere.
string(APPEND KTEST_SMP_SUITES "|^memory_failure$")
# Merging write-protects entries that other CPUs' threads write through, and ksmd runs on any
# CPU beside the scan the suite drives.
string(APPEND KTEST_SMP_SUITES "|^ksm$")
# Swap-out by reclaim and swap-in by faults, with the other CPUs' TLBs to flush; faults racing
# with a reclaimer on another CPU; the reclaim thread woken from another CPU, and waking the
# reclaimers throttled there; shadow entries
# left by one CPU's evictions while another truncates and trims shadow nodes; a page's waiter
# woken or killed from another CPU.
string(APPEND KTEST_SMP_SUITES "|^swapfile$|^swap_cache$|^kswapd$|^reclaim_throttle$|^workingset$|^page_wait$")
# Frontswap's hooks on the swap paths, and pool pages filled and evicted, with other CPUs running.
string(APPEND KTEST_SMP_SUITES "|^frontswap$|^zpool$")
# Control groups move tasks that run on other CPUs; audit records come from every CPU and its
# daemon's queue is drained by a thread that may run on any.
string(APPEND KTEST_SMP_SUITES "|^cgroup$|^audit$")
# A group's tasks are frozen and thawed wherever they run.
string(APPEND KTEST_SMP_SUITES "|^cgroup_freezer$")
# Tracing: probes changing while other CPUs fire the point (a replaced array freed too early is
# caught only when the CPUs truly run at once); clocks read on every CPU at once; a ring buffer
# read on one CPU while another writes into it; an event filter replaced while another CPU
# holds it; saved command names resized while other CPUs' switches record into them; one CPU's
# rings swapped into the snapshot while the others stay.
string(APPEND KTEST_SMP_SUITES "|^tracepoint$|^trace_clock$|^ring_buffer$|^trace_events_filter_smp$|^trace_cmdline$|^trace_pipe$|^trace_snapshot$")
# Trace events: records written and read back on whichever CPU the case runs on; an event's
# directories looked up on other CPUs while it comes and goes.
string(APPEND KTEST_SMP_SUITES "|^trace_events$|^trace_event_sets$|^trace_event_dirs_smp$")
string(APPEND KTEST_MT_SUITES "|^tracepoint$|^ring_buffer$|^trace_cmdline$|^trace_event_dirs_smp$")
# Function tracing: sites rewritten while the other CPUs run through them (a torn instruction is
# met only when they truly run at once), and a counted probe hit on every CPU together.
string(APPEND KTEST_SMP_SUITES "|^ftrace$")
string(APPEND KTEST_MT_SUITES "|^ftrace$")
# Lock ranks: one book of held locks shared by the tasks of every CPU.
string(APPEND KTEST_SMP_SUITES "|^lock_ranks$")
# Socket buffers: per-CPU fragment caches, and headers and pages freed on other CPUs.
string(APPEND KTEST_SMP_SUITES "|^(skb_.*)$")
# A pseudo-terminal pair whose open failed is released by a work item, on any CPU.
string(APPEND KTEST_SMP_SUITES "|^pty_alloc_failures$")
# The profiler flips every CPU's hit page; kexec and the crash region load from any CPU.
string(APPEND KTEST_SMP_SUITES "|^profile$|^kexec$|^crash$")
# MSR access runs on the CPU named; the 64-bit atomics race other CPUs.
string(APPEND KTEST_SMP_SUITES "|^msr_cpus$|^atomic64$")
# Range-register changes reach every CPU at once, in a stop-machine rendezvous.
string(APPEND KTEST_SMP_SUITES "|^mtrr$")
# Machine checks: records logged on any CPU, each CPU's controls coming and going with it.
string(APPEND KTEST_SMP_SUITES "|^mce_core$")
# CPU selection of fair tasks at wake-up, fork and exec; the slab's CPU hot-plug callbacks.
string(APPEND KTEST_SMP_SUITES "|^sched_fair_select$|^slab_hotplug$")
# A module loaded and unloaded by its suite: its pages' protections change on every CPU.
string(APPEND KTEST_SMP_SUITES "|^ppi8255$")
# Notifier chains: an unregister waits out a call in progress on another CPU.
string(APPEND KTEST_SMP_SUITES "|^notifier$")
# System sleep: asynchronous device steps on the other CPUs, tasks frozen wherever they run.
string(APPEND KTEST_SMP_SUITES "|^dpm$|^freezer$|^wakeup$|^suspend$")
# The ACPI interpreter: its mutexes and notify work, and the firmware's tables with every CPU.
string(APPEND KTEST_SMP_SUITES "|^aml_.*$")
# The device objects: every processor of the firmware's namespace, hot-plug work on its queue.
string(APPEND KTEST_SMP_SUITES "|^acpi_(scan|sysfs|lpss|processor)$")
# The embedded controller: its GPE steps and the polling task on different CPUs; the power
# resources and their wake notifications, run from the notify queues.
string(APPEND KTEST_SMP_SUITES "|^acpi_(ec|power)$")
# Memory: per-CPU page lists and the vmstat thresholds that scale with the CPU count; the
# per-CPU page vectors that mlock and madvise drain on every CPU. Processes: children that run
# and exit on other CPUs, their last reference dropped there.
string(APPEND KTEST_SMP_SUITES "|^page_alloc$|^mmap_calls$|^process_life$")
# Network devices: per-CPU reference counts and loopback counters, references dropped on other
# CPUs while unregistration waits.
string(APPEND KTEST_SMP_SUITES "|^(netdev_.*|ethernet)$")
# The device layer's packet paths: per-CPU backlogs, softirqs and transmit locks.
string(APPEND KTEST_SMP_SUITES "|^(rx_path|napi_poll|gro_merge|tx_path|link_watch)$")
# Destination entries counted per CPU and freed by a worker; the flow cache's per-CPU tables
# and its flushes across CPUs.
string(APPEND KTEST_SMP_SUITES "|^(dst|flow_cache)$")
# Neighbour tables: lock-free lookups against creation, collection and flushes on other CPUs,
# per-CPU statistics.
string(APPEND KTEST_SMP_SUITES "|^neighbour$")
# Neighbour parameters and messages: the proxy timer firing on another CPU, table locks taken
# with bottom halves off while the timer runs.
string(APPEND KTEST_SMP_SUITES "|^(neigh_params|neigh_netlink)$")
# The IPv6 address label table and source selection: lock-free lookups on every CPU while
# entries and addresses change.
string(APPEND KTEST_SMP_SUITES "|^ip6_addrlabel$|^ip6_saddr$")
# Listener discovery: report timers fire in softirqs on any CPU while joins and filter changes
# run in process context.
string(APPEND KTEST_SMP_SUITES "|^net_mld6$|^net_mcfilter6$")
# Each CPU's flow-limit table.
string(APPEND KTEST_SMP_SUITES "|^net_core_flow_limit_sysctl$")
# Peer lookups racing reclaim and invalidation; identification buckets shared by CPUs.
string(APPEND KTEST_SMP_SUITES "|^inetpeer$|^ip_ident$")
string(APPEND KTEST_MT_SUITES "|^inetpeer$|^ip_ident$")
# IPv4 configuration: per-CPU cached output routes and uncached lists, route-information and
# trie updates against lock-free lookups, ARP answered in softirqs, per-CPU socket counters.
# (CMake's expressions take few groups: these are plain alternatives.)
set(KTEST_IPV4_SMP "|^route$|^route_exception$|^fib_trie$|^fib_info$|^fib_frontend$")
string(APPEND KTEST_IPV4_SMP "|^fib4_rules$|^net_arp$|^devinet_addr$|^devinet_cfg$|^af_inet$")
string(APPEND KTEST_SMP_SUITES "${KTEST_IPV4_SMP}")
string(APPEND KTEST_MT_SUITES "${KTEST_IPV4_SMP}")
# IPsec databases: lifetime timers and tasklets, growth and garbage work on any CPU.
string(APPEND KTEST_SMP_SUITES "|^xfrm_policy$|^xfrm_state$|^xfrm_replay$|^xfrm_migrate$|^xfrm_audit$")
# The packet paths of IPsec: hold-queue timers, the registries, the Mobile IPv6 filter.
string(APPEND KTEST_SMP_SUITES "|^xfrm_path$|^xfrm4_protocol$|^mip6$")
# The engines over loopback (softirq delivery on any CPU) and socket policies across accept.
string(APPEND KTEST_SMP_SUITES "|^xfrm_engine$|^xfrm_sk_policy$")
# IPv6 routing trie: lookups under the table read lock racing insertions, deletions and repair;
# the collection timer and walkers of dumps and the route file.
string(APPEND KTEST_SMP_SUITES "|^ip6_fib$|^ip6_fib_list$|^fib6_rules$")
string(APPEND KTEST_MT_SUITES "|^ip6_fib$")
# Multicast routing: slot and entry changes against the forwarding path, the expiry timer.
string(APPEND KTEST_SMP_SUITES "|^ipmr$")
# IPv6 multicast routing: the packet path reads the tables other CPUs change.
string(APPEND KTEST_SMP_SUITES "|^ip6mr$")
# IPv6 routes: clones inserted by lookups on every CPU racing route changes, router probes from
# work items.
string(APPEND KTEST_SMP_SUITES "|^ip6_route$|^ip6_route_addrconf$")
# Reassembly queues: per-bucket locks, per-CPU memory counters and expiry timers on any CPU.
string(APPEND KTEST_SMP_SUITES "|^ip6_frag$")
# IPv6 address configuration: DAD work, the lifetime check and solicitation timers on any CPU.
string(APPEND KTEST_SMP_SUITES "|^addrconf_addr$|^addrconf_auto$|^addrconf_conf$")
# Temporary addresses and flow labels: regeneration and collection timers on any CPU, label
# joins from threads of other processes.
string(APPEND KTEST_SMP_SUITES "|^addrconf_temp$|^ip6_flowlabel$")
# ICMPv6 and neighbour discovery: a control socket per CPU, the neighbour table from every CPU.
string(APPEND KTEST_SMP_SUITES "|^net_icmpv6$|^net_ndisc$")
# IPv6 sticky options replaced while senders on other CPUs hold them.
string(APPEND KTEST_SMP_SUITES "|^ipv6_sockglue$")
# UDP over IPv6: loopback delivery in softirqs on any CPU, cached routes freed by the collector.
string(APPEND KTEST_SMP_SUITES "|^udpv6$")
# UDP over IPv4: sockets closed while other CPUs receive datagrams for them.
string(APPEND KTEST_SMP_SUITES "|^udp_rcv$")
string(APPEND KTEST_MT_SUITES "|^udp_rcv$")
# The socket lock: lockers on every CPU against softirq code parking work for the owner.
string(APPEND KTEST_SMP_SUITES "|^sock_lock$")
string(APPEND KTEST_MT_SUITES "|^sock_lock$")
# TCP over IPv6: connections over ::1 whose segments loopback hands to the receive softirq.
string(APPEND KTEST_SMP_SUITES "|^tcp6_loopback$|^tcp6_md5$|^tcp6_syncookies$")
# TCP over IPv4: a loopback handshake's round-trip sample, its send and acknowledgement stamped
# on whichever CPUs ran the two ends.
string(APPEND KTEST_SMP_SUITES "|^tcp_rtt_loopback$")
# Packet sockets, their rings and fan-out groups, socket filters, the rate estimator and DCB
# netlink: receive paths and timers that run on every CPU.
set(KTEST_PACKET_SMP "|^packet_fanout$|^packet_ring$|^gen_estimator$")
string(APPEND KTEST_SMP_SUITES "${KTEST_PACKET_SMP}|^af_packet$|^sk_filter$|^dcbnl$")
# Actions, classifiers and match trees: classification on other CPUs against changes.
string(APPEND KTEST_SMP_SUITES "|^act_api$|^cls_api$|^ematch$|^sch_api$|^sch_fifo$")
string(APPEND KTEST_MT_SUITES "|^cls_api$")
# The packet-filter hooks: registration and queueing against traversals on other CPUs.
string(APPEND KTEST_SMP_SUITES "|^nf_core$|^nf_queue$")
string(APPEND KTEST_MT_SUITES "|^nf_core$|^nf_queue$")
string(APPEND KTEST_MT_SUITES "${KTEST_PACKET_SMP}")
# Of the suites on the host's clock, those that mostly wait for it: address lifetimes, the rate
# estimator's periods (its sampling case; the kill race spins), a namespace's teardown, whose
# loopback device waits a quarter second for the collector to free the routes parked on it. On the
# host's clock a wait costs wall time but next to no CPU (1 January, the network folder's run:
# these 24 s of 38 with 3 s of CPU). They run in a boot of their own ("<boot>-waiting"), which
# holds a quarter CPU (below) instead of the whole host that the spinning races need.
set(KTEST_MT_WAITING_SUITES "^(af_inet|devinet_addr|devinet_cfg|fib4_rules|fib_frontend|fib_info|fib_trie)$")
string(APPEND KTEST_MT_WAITING_SUITES "|^(net_arp|route|route_exception|ip6_fib|nf_queue|cls_api)$")
# Not the packet sockets' suites: in the waiting boot packet_fanout's group cases stood still for
# 17 to 23 s of the host's clock in three of six 2-CPU runs (2 to 3 s in the main boot).
# Single cases of the other suites that wait likewise, as "suite.case".
set(KTEST_MT_WAITING_CASES gen_estimator.gen_estimator_sampled_rates
    gen_estimator.gen_estimator_samples_per_cpu)
# Cases left out at one CPU count, as "<CPUs>:<suite>.<case>": what they show holds at one CPU.
set(KTEST_SMP_SKIP)
foreach(n ${KTEST_SMP_COUNTS})
  # Counts the per-CPU readers' counters exactly while its readers wait out a grace period: on
  # the host's clock other CPUs' readers fold in between (seen in the real-clock run).
  list(APPEND KTEST_SMP_SKIP ${n}:rwsem.percpu_writer_waits_for_readers_and_blocks_new_ones)
  # Expects two readers inside at once, which readers on several CPUs need not overlap to give.
  list(APPEND KTEST_SMP_SKIP ${n}:rwsem.readers_share_writers_exclude)
  # Shows the one-CPU shortcut of the waits, which several CPUs do not take.
  list(APPEND KTEST_SMP_SKIP ${n}:rcu.one_cpu_waits_return_at_once)
endforeach()
# The suites run on the periodic tick, whatever clock source the run ends up with: the
# one-shot modes (high resolution, tickless idle) have boot tests of their own. The PM timer
# that the firmware's FADT names is the reference that makes the TSC and local APIC timer
# calibrations independent of late or lost tick interrupts on a loaded host.
set(KTEST_TICK "highres=off nohz=off")
# Suites with a case that waits out minutes of the guest's clock with every CPU idle, checking
# only that a time-out of its own has or has not run out (a device dump's five minutes, the
# policy hold queue's backoff, the bad-page reports' one-minute window, the hot-plug
# controller's poll and button windows, the firmware cache's sleep, unresolved multicast
# routes' expiry, flow labels' linger, temporary addresses' lifetimes; the network suites whose
# cases wait out 20 to 40 s of report, solicitation, request, time-wait and lifetime timers). Under instruction
# counting an idle guest second on the periodic tick still costs 7, 20 and 36 ms of host time at
# 1, 2 and 4 CPUs; tickless it costs next to nothing. Each counted boot that selects one runs it
# in a boot of its own with the same memory, CPUs and words but the tick left to start-up
# ("<boot>-idle"): the waits are minutes long, a boot's start about a second. The suite goes
# whole, so that the ticking boot's command line need not list its other cases.
set(KTEST_IDLE_SUITES devcoredump xfrm_path page_alloc pciehp firmware_class ipmr ip6mr ip6_flowlabel
    addrconf_temp inet_connection_sock net_mld6 addrconf_auto net_icmpv6 xfrm_engine xfrm_policy
    net_igmp inet_timewait_sock)
# The user-space images run on whatever clocks start-up picks, with the same PM-timer reference.
# They test nothing of ISA Plug & Play, and the machines have no such card: the driver's search
# for one (72 timed reads at each of a dozen ports) costs a third of a second of host time at
# every start, so they go without it ("noisapnp"); drivers/pnp's boot tests search.
set(USER_CMDLINE "${EARLY_CONSOLE} noisapnp")
# The kernel-test boots go without that search too, but for those that test ISA Plug & Play: a
# run of the in-kernel suites that selects one of drivers/pnp's (whose protocol the search
# registers), and a boot test whose arguments or expected lines name "isapnp". About three
# hundred boots pay a third of a second of host time each for it otherwise.
set(KTEST_CONSOLE "${EARLY_CONSOLE} noisapnp")
set(KTEST_ISAPNP_SUITES)
# The distribution's images run thousands of short programs, and QEMU translates guest code per
# virtual address: a layout drawn at random for every exec makes it translate each program's and
# library's code anew, which costs these boots half their host time. They run with fixed layouts;
# the project's own suites (usr/tests) keep randomization, and check that it is on.
set(DISTRO_CMDLINE "${USER_CMDLINE} norandmaps")

# The cases of suite `suite` in file `file`, as "suite.case" words.
function(ktest_suite_cases file suite out)
  file(READ ${file} text)
  string(REGEX MATCH "KTEST_(EARLY_)?SUITE\\(${suite},[^;]*\\);" decl "${text}")
  string(REGEX MATCHALL "KTEST_CASE\\([A-Za-z0-9_]+\\)" cases "${decl}")
  set(words)
  foreach(c ${cases})
    string(REGEX REPLACE "KTEST_CASE\\(([A-Za-z0-9_]+)\\)" "${suite}.\\1" w "${c}")
    list(APPEND words ${w})
  endforeach()
  set(${out} ${words} PARENT_SCOPE)
endfunction()

# Splits the selection `words` into runs whose command lines (`prefix` plus "ktest=" and the run)
# stay within what the kernel keeps of a command line (2048 bytes, with room to spare): each run
# becomes one test of its own.
function(ktest_split_selection prefix words out)
  set(runs)
  set(run)
  string(LENGTH "${prefix} ktest=" base)
  set(len ${base})
  foreach(w ${words})
    string(LENGTH "${w}," wl)
    math(EXPR next "${len} + ${wl}")
    if(run AND next GREATER 2000)
      list(JOIN run "," joined)
      list(APPEND runs "${joined}")
      set(run)
      math(EXPR next "${base} + ${wl}")
    endif()
    list(APPEND run ${w})
    set(len ${next})
  endforeach()
  if(run)
    list(JOIN run "," joined)
    list(APPEND runs "${joined}")
  endif()
  set(${out} ${runs} PARENT_SCOPE)
endfunction()

# The boots of the groups: folders whose suites need nothing on the command line of their own
# share one boot per memory size and CPU count ("ktest", "ktest-32m", "ktest-smp2", ...), their
# selections one after the other in folder order; a folder that needs words of its own there
# keeps its own boots ("ktest-net", "ktest-x86-32m", ...). A boot's start costs more than a
# second of host time, which the small folders' suites take in all. A selection longer than the
# command line takes is split into runs, each a test ("ktest-1", "ktest-net-smp2-1").
# Two folders keep boots of their own. The kernel folder's everywhere: the timer wheel's wrap case
# needs jiffies short of their 32-bit wrap, five minutes of guest time after start-up, which the
# shared boots' suites pass before the kernel folder's come (in the image's order); the wheels
# read the one global count, and no case can move it back. The memory folder's at the small
# size: the page allocator's cases there take an order-10 block, of which 32 MB holds two or
# three at start-up, and the long-lived allocations of a thousand cases before them split those.
# The library folder's at the small size too: the decompressors' cases need a few megabytes at
# once (the LZ4 legacy format's 8 MB chunk), which the caches a thousand cases before them leave
# behind no longer hold, with no reclaim to give them back.
set(KTEST_OWN_BOOT "^kernel$")
set(KTEST_OWN_BOOT_AT "^32:(mm|lib)$")
set(KTEST_BOOTS)
set(KTEST_IDLE_BOOTS)
function(ktest_boot_add stem args selection)
  set(boots ${KTEST_BOOTS})
  set(idle)
  if(NOT "--realtime" IN_LIST ARGN)
    foreach(w ${selection})
      string(REGEX REPLACE "\\..*" "" suite "${w}")
      if(suite IN_LIST KTEST_IDLE_SUITES)
        list(APPEND idle ${w})
      endif()
    endforeach()
    if(idle)
      list(REMOVE_ITEM selection ${idle})
    endif()
  endif()
  foreach(b ${stem} ${stem}-idle)
    if(NOT b IN_LIST boots AND (b STREQUAL stem OR idle))
      list(APPEND boots ${b})
      set(KTEST_BOOT_ARGS_${b} "${args}" PARENT_SCOPE)
      set(KTEST_BOOT_OPTS_${b} "${ARGN}" PARENT_SCOPE)
    endif()
  endforeach()
  set(KTEST_BOOTS ${boots} PARENT_SCOPE)
  set(KTEST_BOOT_SELECTION_${stem} ${KTEST_BOOT_SELECTION_${stem}} ${selection} PARENT_SCOPE)
  if(idle)
    if(NOT ${stem}-idle IN_LIST KTEST_IDLE_BOOTS)
      set(KTEST_IDLE_BOOTS ${KTEST_IDLE_BOOTS} ${stem}-idle PARENT_SCOPE)
    endif()
    set(KTEST_BOOT_SELECTION_${stem}-idle ${KTEST_BOOT_SELECTION_${stem}-idle} ${idle} PARENT_SCOPE)
  endif()
endfunction()
function(ktest_boot_tests)
  foreach(stem ${KTEST_BOOTS})
    set(args "${KTEST_BOOT_ARGS_${stem}}")
    set(opts "${KTEST_BOOT_OPTS_${stem}}")
    set(tick "${KTEST_TICK}")
    if(stem IN_LIST KTEST_IDLE_BOOTS)
      set(tick)
    endif()
    ktest_split_selection("${KTEST_CONSOLE} ${tick} ${args}" "${KTEST_BOOT_SELECTION_${stem}}" runs)
    set(part 0)
    foreach(run ${runs})
      set(name ${stem})
      if(part GREATER 0)
        set(name ${stem}-${part})
      endif()
      math(EXPR part "${part} + 1")
      set(console "${KTEST_CONSOLE}")
      string(REPLACE "," ";" words "${run}")
      foreach(w ${words})
        string(REGEX REPLACE "\\..*" "" suite "${w}")
        if(suite IN_LIST KTEST_ISAPNP_SUITES)
          set(console "${EARLY_CONSOLE}")
        endif()
      endforeach()
      add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} ${opts}
               --kernel $<TARGET_FILE:vmnorvo-test> --append "${console} ${tick} ${args} ktest=${run}")
      # Its CPUs run on host threads of their own.
      if("--realtime" IN_LIST opts)
        list(FIND opts --smp at)
        math(EXPR at "${at} + 1")
        list(GET opts ${at} cpus)
        set_tests_properties(${name} PROPERTIES PROCESSORS ${cpus})
      endif()
    endforeach()
  endforeach()
endfunction()

set(KTEST_GROUP_SUITES)     # every suite a group runs, checked against the image below
foreach(dir ${KERNEL_TEST_DIRS})
  string(REGEX REPLACE "^arch/" "" group ${dir})
  string(REPLACE "/" "-" group ${group})
  string(REPLACE "/" "_" id ${dir})
  set(suites)
  foreach(f ${KERNEL_TEST_SOURCES_${id}})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} decls REGEX "^KTEST_(EARLY_)?SUITE\\([A-Za-z0-9_]+,")
    foreach(d ${decls})
      string(REGEX REPLACE "^KTEST_(EARLY_)?SUITE\\(([A-Za-z0-9_]+),.*" "\\2" suite "${d}")
      if(NOT suite MATCHES "^crash_")
        list(APPEND suites ${suite})
        set(suite_file_${suite} ${f})
        if(f MATCHES "/drivers/pnp/")
          list(APPEND KTEST_ISAPNP_SUITES ${suite})
        endif()
      endif()
    endforeach()
  endforeach()
  if(NOT suites)
    continue()
  endif()
  list(APPEND KTEST_GROUP_SUITES ${suites})
  # The x86 suites drive the first serial port's registers and interrupt line themselves: the
  # serial driver is kept off the legacy ports there, so the early console is the only one and
  # must outlive start-up.
  set(group_args)
  set(group_opts)
  if(group STREQUAL "x86")
    set(group_args "8250.nr_uarts=0 keep_bootcon")
    # The DMA suites move data through the emulator's edu device.
    set(group_opts --qemu-opts "-device edu")
  endif()
  # The network-device suites read the "netdev=" table: nine entries for its eight places.
  if(group STREQUAL "net")
    set(group_args "netdev=5,0x300,tboot0 netdev=9,tboot1 netdev=1,2,3,4,tboot2 netdev=0,tb3 netdev=0,tb4 netdev=0,tb5 netdev=0,tb6 netdev=0,tb7 netdev=7,0x280,tb8 netdev=3,0x240")
  endif()
  foreach(mem ${KTEST_MEM_SIZES})
    set(selection)
    foreach(suite ${suites})
      if(NOT mem EQUAL KTEST_DEFAULT_MEM AND suite MATCHES "${KTEST_ONCE_SUITES}")
        continue()
      endif()
      set(skipped)
      foreach(skip ${KTEST_SKIP})
        if(skip MATCHES "^${mem}:${suite}\\.")
          string(REGEX REPLACE "^[0-9]+:" "" w "${skip}")
          list(APPEND skipped ${w})
        endif()
      endforeach()
      if(skipped)
        ktest_suite_cases(${suite_file_${suite}} ${suite} cases)
        foreach(w ${skipped})
          if(NOT w IN_LIST cases)
            message(FATAL_ERROR "KTEST_SKIP names ${w}, which is no case of suite ${suite}")
          endif()
        endforeach()
        list(REMOVE_ITEM cases ${skipped})
        list(APPEND selection ${cases})
      else()
        list(APPEND selection ${suite})
      endif()
    endforeach()
    set(stem ktest)
    if(group_args OR group MATCHES "${KTEST_OWN_BOOT}" OR "${mem}:${group}" MATCHES "${KTEST_OWN_BOOT_AT}")
      set(stem ktest-${group})
    endif()
    if(NOT mem EQUAL KTEST_DEFAULT_MEM)
      set(stem ${stem}-${mem}m)
    endif()
    set(extra)
    if(mem EQUAL KTEST_HIGHMEM_MEM)
      set(extra --reject "high-frame checks skipped")
    endif()
    ktest_boot_add(${stem} "${group_args}" "${selection}" --mem ${mem} --ktest ${extra} ${group_opts})
  endforeach()
  foreach(n ${KTEST_SMP_COUNTS} mt)
    set(cpus ${n})
    set(suffix smp${n})
    set(mode)
    if(n STREQUAL "mt")
      set(cpus 4)
      set(suffix smp4-mt)
      set(mode --realtime)
    endif()
    set(selection)
    foreach(suite ${suites})
      if(NOT suite MATCHES "${KTEST_SMP_SUITES}" OR suite MATCHES "${KTEST_ONCE_SUITES}")
        continue()
      endif()
      if(n STREQUAL "mt" AND NOT suite MATCHES "${KTEST_MT_SUITES}")
        continue()
      endif()
      if(NOT n STREQUAL "mt" AND suite MATCHES "${KTEST_ICOUNT_SMP_OUT}")
        continue()
      endif()
      set(skipped)
      foreach(skip ${KTEST_SMP_SKIP})
        if(skip MATCHES "^${cpus}:${suite}\\.")
          string(REGEX REPLACE "^[0-9]+:" "" w "${skip}")
          list(APPEND skipped ${w})
        endif()
      endforeach()
      if(skipped)
        ktest_suite_cases(${suite_file_${suite}} ${suite} cases)
        foreach(w ${skipped})
          if(NOT w IN_LIST cases)
            message(FATAL_ERROR "KTEST_SMP_SKIP names ${w}, which is no case of suite ${suite}")
          endif()
        endforeach()
        list(REMOVE_ITEM cases ${skipped})
        list(APPEND selection ${cases})
      else()
        list(APPEND selection ${suite})
      endif()
    endforeach()
    if(NOT selection)
      continue()
    endif()
    set(stem ktest-${suffix})
    if(group_args OR group MATCHES "${KTEST_OWN_BOOT}")
      set(stem ktest-${group}-${suffix})
    endif()
    set(waiting)
    if(n STREQUAL "mt")
      set(words)
      foreach(w ${selection})
        string(REGEX REPLACE "\\..*" "" suite "${w}")
        if(suite MATCHES "${KTEST_MT_WAITING_SUITES}")
          list(APPEND waiting ${w})
          list(APPEND words ${w})
        elseif(w STREQUAL suite AND "${KTEST_MT_WAITING_CASES}" MATCHES "(^|;)${suite}\\.")
          # A whole suite with a waiting case: its cases go one by one.
          ktest_suite_cases(${suite_file_${suite}} ${suite} cases)
          foreach(c ${cases})
            if(c IN_LIST KTEST_MT_WAITING_CASES)
              list(APPEND waiting ${c})
              list(APPEND KTEST_MT_WAITING_FOUND ${c})
            else()
              list(APPEND words ${c})
            endif()
          endforeach()
        else()
          list(APPEND words ${w})
        endif()
      endforeach()
      if(waiting)
        set(selection ${words})
        list(REMOVE_ITEM selection ${waiting})
        ktest_boot_add(${stem}-waiting "${group_args}" "${waiting}" --smp ${cpus} --ktest ${mode}
                       ${group_opts})
      endif()
    endif()
    if(selection)
      ktest_boot_add(${stem} "${group_args}" "${selection}" --smp ${cpus} --ktest ${mode} ${group_opts})
    endif()
  endforeach()
endforeach()
foreach(c ${KTEST_MT_WAITING_CASES})
  if(NOT c IN_LIST KTEST_MT_WAITING_FOUND)
    message(FATAL_ERROR "KTEST_MT_WAITING_CASES names ${c}, which no run on the host's clock has")
  endif()
endforeach()
foreach(suite ${KTEST_IDLE_SUITES})
  if(NOT suite IN_LIST KTEST_GROUP_SUITES)
    message(FATAL_ERROR "KTEST_IDLE_SUITES names ${suite}, which no group runs")
  endif()
endforeach()
ktest_boot_tests()

# Every suite linked into the test image runs in a group (a suite declared in a way the scan
# above does not see would otherwise silently never run).
list(JOIN KTEST_GROUP_SUITES "," KTEST_GROUP_SUITES)
add_test(NAME ktest-groups-cover-image
         COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/ktest_groups.py --nm ${CMAKE_NM}
                 --suites "${KTEST_GROUP_SUITES}" $<TARGET_FILE:vmnorvo-test>)

# Boot tests: a kernel run judged by what it prints. "ktest=-" selects no suite, so the test image
# boots as far as start-up goes, prints "0 passed, 0 failed" and ends QEMU; without any "ktest="
# it goes on, as the plain image does, to start the first program (from INITRD, the loader's
# initial RAM file system, when given). The early serial console is put in front of APPEND unless
# APPEND names its own "earlyprintk=". REALTIME runs it on the host's clock with each CPU on a host
# thread of its own, for the races that counted turns never show; it holds a host CPU per guest
# CPU, as the other such runs do.
function(norvo_boot_test name)
  cmake_parse_arguments(B "REALTIME" "APPEND;MODOPTS;TIMEOUT;MEM;CPU;SMP;QEMU_OPTS;INITRD;EXPECT_END;ICOUNT_SHIFT" "EXPECT;ALLOW;END_ON;REJECT" ${ARGN})
  set(args ${BOOT_ARGS} --name ${name} --kernel $<TARGET_FILE:vmnorvo-test>)
  set(console "${KTEST_CONSOLE}")
  string(REPLACE "noisapnp" "" words "${ARGN}")
  if(words MATCHES "isapnp")
    set(console "${EARLY_CONSOLE}")
  endif()
  if(NOT B_APPEND)
    set(B_APPEND "${console}")
  elseif(NOT B_APPEND MATCHES "(^| )earlyprintk=")
    set(B_APPEND "${console} ${B_APPEND}")
  elseif(NOT console STREQUAL EARLY_CONSOLE AND NOT B_APPEND MATCHES "isapnp")
    # A console of the test's own: the search stays out all the same, before the program's
    # arguments if there are any.
    if(B_APPEND MATCHES " -- ")
      string(REPLACE " -- " " noisapnp -- " B_APPEND "${B_APPEND}")
    else()
      string(APPEND B_APPEND " noisapnp")
    endif()
  endif()
  list(APPEND args --append "${B_APPEND}")
  if(B_CPU)
    list(APPEND args --cpu "${B_CPU}")
  endif()
  if(B_MODOPTS)
    list(APPEND args --kernel-opts "${B_MODOPTS}")
  endif()
  if(B_INITRD)
    list(APPEND args --initrd ${B_INITRD})
  endif()
  if(B_MEM)
    list(APPEND args --mem ${B_MEM})
  endif()
  if(B_SMP)
    list(APPEND args --smp ${B_SMP})
  endif()
  if(B_QEMU_OPTS)
    list(APPEND args --qemu-opts "${B_QEMU_OPTS}")
  endif()
  if(B_TIMEOUT)
    list(APPEND args --timeout ${B_TIMEOUT})
  endif()
  # A boot whose time goes on a busy wait of the guest's clock counts more nanoseconds an
  # instruction (see BUSY_WAIT_ICOUNT_SHIFT below).
  if(B_ICOUNT_SHIFT)
    list(APPEND args --icount-shift ${B_ICOUNT_SHIFT})
  endif()
  if(B_EXPECT_END)
    list(APPEND args --expect-end "${B_EXPECT_END}")
  endif()
  foreach(e ${B_EXPECT})
    list(APPEND args --expect "${e}")
  endforeach()
  foreach(e ${B_REJECT})
    list(APPEND args --reject "${e}")
  endforeach()
  foreach(e ${B_ALLOW})
    list(APPEND args --allow "${e}")
  endforeach()
  foreach(e ${B_END_ON})
    list(APPEND args --end-on "${e}")
  endforeach()
  if(B_REALTIME)
    list(APPEND args --realtime)
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${args})
  if(B_REALTIME)
    set(cpus 1)
    if(B_SMP)
      set(cpus ${B_SMP})
    endif()
    set_tests_properties(${name} PROPERTIES PROCESSORS ${cpus})
  endif()
endfunction()

# Declared before the boot-test files are read: some of them add user-space runs, and on a first
# configure the switch must already have its default there.
option(NORVO_USER_TESTS "run the user-space suites" ON)
file(GLOB BOOT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/boot-tests.cmake
     ${CMAKE_SOURCE_DIR}/*/*/boot-tests.cmake ${CMAKE_SOURCE_DIR}/*/*/*/boot-tests.cmake)
foreach(f ${BOOT_TEST_FILES})
  include(${f})
endforeach()

# ---- user-space suites -----------------------------------------------------------------------
# The plain image boots with the test initial RAM file system (usr/usr.cmake) given by the loader;
# the test init runs the programs of /tests and powers the machine off after its closing line. The
# run is judged by the programs' case markers ("utest: [ OK ]" / "utest: [FAIL]") against that
# line, at 1, 2 and 4 CPUs. They run by default; the switch leaves them out.
# Of the programs on the host's clock, those that mostly wait for it (the clock's update and
# alarm interrupts, key expiry, terminal and lock waits, the accounting and block-trace
# intervals): a wait there costs wall time but next to no CPU, while the rest spin CPUs against
# each other and hold the whole host. They run in a boot of their own ("utest-smp4-mt-waiting"),
# which holds a quarter CPU (below), and the main run leaves them out.
set(UTEST_MT_WAITING rtc tty keys flocks sgio taskstats threads aio blktrace)
if(NORVO_USER_TESTS)
  foreach(p ${UTEST_MT_WAITING})
    if(NOT utest-${p} IN_LIST USR_TEST_NAMES)
      message(FATAL_ERROR "UTEST_MT_WAITING names ${p}, which is no program of usr/tests")
    endif()
  endforeach()
  foreach(n 1 2 4 4-mt)
    set(mode)
    if(n EQUAL 1)
      set(name utest)
    else()
      set(name utest-smp${n})
    endif()
    # The programs learn how the run keeps time (a spin tuned to CPUs that take turns).
    set(clock "GUEST_CLOCK=counted")
    if(n STREQUAL "4-mt")
      set(n 4)
      set(mode --realtime)
      set(clock)
    endif()
    set(append "${USER_CMDLINE} ${clock}")
    if(mode)
      # The programs that mostly wait run beside it (below).
      list(JOIN UTEST_MT_WAITING "," omit)
      string(APPEND append "UTEST_OMIT=${omit}")
    endif()
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --smp ${n}
             --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
             --append "${append}" --utest ${mode})
    if(mode)
      set_tests_properties(${name} PROPERTIES PROCESSORS ${n})
      list(JOIN UTEST_MT_WAITING " " programs)
      add_test(NAME ${name}-waiting COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name}-waiting
               --smp ${n} --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
               --append "${USER_CMDLINE} -- ${programs}" --utest ${mode})
      set_tests_properties(${name}-waiting PROPERTIES PROCESSORS ${n})
    endif()
  endforeach()
endif()

# /dev/hpet where the plain runs' machine ("pc") cannot show it: on "q35" the free timer can be
# routed to lines 16-23, so its interrupts can be counted; without an HPET ("hpet=off") neither
# the clock source nor the tick device is there. Only the HPET program runs.
if(NORVO_USER_TESTS)
  foreach(m q35 off)
    set(machine ${m})
    if(m STREQUAL "off")
      set(machine "pc,hpet=off")
    endif()
    add_test(NAME utest-hpet-${m} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name utest-hpet-${m}
             --machine ${machine} --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
             --append "${USER_CMDLINE} HPET_MACHINE=${m} -- hpet" --utest)
  endforeach()
endif()

# Guests of 4.5 and 5 GiB at two CPUs (PAE: 1.5 and 2 GiB of their frames above 4 GiB) with a
# pool of 512 huge pages: the transparent-huge-page program, and a 1 GiB System V segment of huge
# pages that one process writes and another reads back, most of its frames above the 32-bit
# boundary.
if(NORVO_USER_TESTS)
  foreach(mem 4608 5120)
    add_test(NAME utest-${mem}m COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name utest-${mem}m --smp 2
             --mem ${mem} --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
             --append "${USER_CMDLINE} hugepages=512 -- thp hugetlb_shared" --utest
             --expect "^hugetlb_shared: [1-9][0-9]* of 512 huge pages above 4 GiB$")
  endforeach()
endif()

# The transparent-huge-page program with swap: 256 MB of which the command line sets 64 MB aside
# for the memory disk the swap case swaps to (at one and four CPUs), so that what goes out to
# swap really leaves memory.
if(NORVO_USER_TESTS)
  foreach(n 1 4)
    set(name utest-thp-swap)
    if(n GREATER 1)
      set(name utest-thp-swap-smp${n})
    endif()
    add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --smp ${n} --mem 256
             --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
             --append "${USER_CMDLINE} memmap=64M\$192M THP_SWAP_AT=192 -- thp" --utest
             --expect "^thp swap: [0-9]+ MB written, [1-9][0-9]* pages out, [1-9][0-9]* in, [1-9][0-9]* huge pages split$")
  endforeach()
endif()

# ---- the benchmarks ---------------------------------------------------------------------------
# "make bench"'s script in its quick mode (its QEMU runs side by side, a few repetitions): proof
# that the benchmark image boots and every benchmark runs, under -icount and without. No figure
# is judged.
add_test(NAME bench-quick COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/bench --quick
         --build ${CMAKE_BINARY_DIR} --logdir ${QEMU_LOGS})
set_tests_properties(bench-quick PROPERTIES PROCESSORS 3 TIMEOUT 180)
# Its arithmetic and parsing on the host: slopes, what a boot's output yields, derived rows.
add_test(NAME bench-script COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/bench_test.py)
# The profile script's attribution of counted addresses to functions (scripts/bench-profile).
add_test(NAME bench-profile-script COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/bench_profile_test.py)
# Every test that boots QEMU has its cost in the order table at the end of this file, so that a
# fresh clone starts the long ones first; and the check's own choice of what boots.
add_test(NAME test-costs COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/test_costs.py
         --build ${CMAKE_BINARY_DIR} --ctest ${CMAKE_CTEST_COMMAND})
add_test(NAME test-costs-script COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/test_costs_test.py)

# ---- the system-call fuzzer -------------------------------------------------------------------
# A short run with fixed seeds at 1 and 2 CPUs: no fault report, no worker that outlives SIGKILL,
# and the pages and slab objects back at the end. "make fuzz" runs it longer with fresh seeds.
# The one-CPU run counts instructions (its seed replays the same run); the two-CPU run is there
# for the races between CPUs, on host threads of their own.
foreach(n 1 2)
  set(mode)
  if(n EQUAL 1)
    set(name fuzz)
  else()
    set(name fuzz-smp${n})
    set(mode --realtime)
  endif()
  add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --smp ${n} --mem 320
           --timeout 90 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_FUZZ}
           --append "${USER_CMDLINE} -- --duration 10 --seed 2026${n}" --utest ${mode})
  set_tests_properties(${name} PROPERTIES PROCESSORS ${n} TIMEOUT 120)
endforeach()
# Half the calls on TCP sockets over loopback (listeners, connections, forged segments, splice),
# at one CPU so that the seed replays. The memory count first waits for the connections to close
# by their time-outs: guest time, which costs little under instruction counting.
add_test(NAME fuzz-tcp COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name fuzz-tcp --smp 1 --mem 256
         --timeout 300 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_FUZZ}
         --append "${USER_CMDLINE} -- --duration 10 --seed 20263 --tcp" --utest)
set_tests_properties(fuzz-tcp PROPERTIES PROCESSORS 1 TIMEOUT 330)
# A recorded run (QEMU's record/replay, socket steps of every family among the calls) and its
# replay: the replay's serial log, kernel time stamps and the fuzzer's counts included, is the
# record's line for line, so that a finding of make fuzz replays exactly.
add_test(NAME fuzz-replay COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/fuzz --build ${CMAKE_BINARY_DIR}
         --duration 5 --seed 20264 --net --check-replay --name fuzz-replay)
set_tests_properties(fuzz-replay PROPERTIES PROCESSORS 1 TIMEOUT 400)

# ---- the distribution images -----------------------------------------------------------------
# A distribution's unmodified programs (bash and its tools at 1 and 2 CPUs, busybox alone) run
# the script of everyday work; each step prints a case marker, judged like the user suites. The
# CPU count reaches the script through the init's environment. Without the fetched packages
# (scripts/setup, as root) the tests are skipped with a message saying so.
foreach(image distro distro-smp2 busybox)
  if(image MATCHES "^busybox")
    set(initrd ${USR_INITRAMFS_BUSYBOX})
  else()
    set(initrd ${USR_INITRAMFS_DISTRO})
  endif()
  set(n 1)
  if(image MATCHES "-smp([0-9]+)$")
    set(n ${CMAKE_MATCH_1})
  endif()
  if(initrd)
    add_test(NAME ${image} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${image} --smp ${n} --mem 320
             --timeout 180 --kernel $<TARGET_FILE:vmnorvo> --initrd ${initrd}
             --append "${USER_CMDLINE} NCPUS=${n}" --utest)
  else()
    add_test(NAME ${image} COMMAND ${PYTHON} -c
             "print('${image}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${image} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

# The image of "make run", booted as "make run" boots it and used through the serial line and the
# PS/2 keyboard (scripts/run-session): commands, Ctrl-C, Ctrl-Z, jobs and fg on both terminals,
# and poweroff. At 1, 2 and 4 CPUs.
foreach(n 1 2 4)
  if(n EQUAL 1)
    set(name run-session)
  else()
    set(name run-session-smp${n})
  endif()
  if(EXISTS ${NORVO_DEPS_DIR}/busybox/.fetched)
    add_test(NAME ${name} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-session
             --build ${CMAKE_BINARY_DIR} --logdir ${QEMU_LOGS} --name ${name} --smp ${n})
    set_tests_properties(${name} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${PYTHON} -c
             "print('${name}: skipped: busybox is not fetched (run scripts/setup)'); raise SystemExit(77)")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

# A script of a distribution image (IMAGE: the distribution's own, or one with more laid over it)
# run by its init in place of the everyday script, at each CPU count given: test NAME at 1 CPU,
# NAME-smpN at more; words of EXTRA go on the command line.
function(image_script_test image name script extra)
  foreach(n ${ARGN})
    if(n EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}-smp${n})
    endif()
    if(image)
      set(timeout 180)
      if(SCRIPT_TIMEOUT)
        set(timeout ${SCRIPT_TIMEOUT})
      endif()
      get_property(qemu_opts GLOBAL PROPERTY SCRIPT_QEMU_OPTS_${name})
      if(qemu_opts)
        set(qemu_opts --qemu-opts "${qemu_opts}")
      endif()
      get_property(shift GLOBAL PROPERTY SCRIPT_ICOUNT_SHIFT_${name})
      if(shift)
        list(APPEND qemu_opts --icount-shift ${shift})
      endif()
      get_property(mem GLOBAL PROPERTY SCRIPT_MEM_${name})
      if(NOT mem)
        set(mem 320)
      endif()
      add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem ${mem}
               --timeout ${timeout} --kernel $<TARGET_FILE:vmnorvo> --initrd ${image} ${qemu_opts}
               --append "${DISTRO_CMDLINE} NCPUS=${n} SCRIPT=${script} ${extra}" --utest)
    else()
      add_test(NAME ${test} COMMAND ${PYTHON} -c
               "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()
function(distro_script_test name script extra)
  image_script_test("${USR_INITRAMFS_DISTRO}" ${name} ${script} "${extra}" ${ARGN})
endfunction()
# The distribution with the system tools (usr/usr.cmake's initramfs-systools).
function(systools_script_test name script extra)
  image_script_test("${USR_INITRAMFS_SYSTOOLS}" ${name} ${script} "${extra}" ${ARGN})
endfunction()
# The distribution with fio (usr/usr.cmake's initramfs-fio).
function(fio_script_test name script extra)
  image_script_test("${USR_INITRAMFS_FIO}" ${name} ${script} "${extra}" ${ARGN})
endfunction()

# Scripts that share a boot: the image, its memory and its command line are the same for all of
# them, so each group's test at a CPU count runs, one after the other, every script added to the
# group at that count (usr/init/distinit.cc counts each as a program), and the boot's start is
# paid once. KIND is the image ("distro", "systools", "python"); script_group_tests(KIND) makes the tests.
# What one script leaves behind stays for the next (modules, devices, addresses): a script that
# insists on loading the dummy module itself (mroute6, tcp6, tcp_syncookies) keeps a boot of its
# own, and the one whose listings would show another's addresses (ipv6cfg) joins no network
# script.
function(script_group_add kind group script)
  foreach(n ${ARGN})
    set_property(GLOBAL APPEND PROPERTY SCRIPT_GROUP_${kind}_${group}_${n} ${script})
    set_property(GLOBAL APPEND PROPERTY SCRIPT_GROUPS_${kind} "${group}:${n}")
  endforeach()
endfunction()
function(script_group_tests kind)
  get_property(keys GLOBAL PROPERTY SCRIPT_GROUPS_${kind})
  list(REMOVE_DUPLICATES keys)
  foreach(k ${keys})
    string(REPLACE ":" ";" k ${k})
    list(GET k 0 group)
    list(GET k 1 n)
    get_property(scripts GLOBAL PROPERTY SCRIPT_GROUP_${kind}_${group}_${n})
    list(JOIN scripts "," joined)
    # The guard against a guest that stops grows with the scripts it runs.
    list(LENGTH scripts count)
    math(EXPR SCRIPT_TIMEOUT "180 + 90 * (${count} - 1)")
    cmake_language(CALL ${kind}_script_test ${group} ${joined} "" ${n})
  endforeach()
endfunction()

# The process and system tools over /proc and /sys (usr/distro/proctools.sh) at 1, 2 and 4 CPUs:
# what they show must match the machine.
script_group_add(distro distro-sys /etc/proctools.sh 1 2 4)

# The firmware's identity and memory map in sysfs (usr/distro/dmi.sh): the group's boots get
# SMBIOS strings of our own to find there.
script_group_add(distro distro-sys /etc/dmi.sh 1)
# Disks in memory (ramblk.ko) through util-linux (usr/distro/disk.sh): the one CPU and the four
# CPUs of the request path's completions.
script_group_add(distro distro-sys /etc/disk.sh 1 4)
# GPT, LDM and the other systems' labels on a memory disk (usr/distro/ptable.sh): sgdisk's and
# parted's tables, crafted sectors and a corpus of broken ones; the probe is the same on any CPU.
script_group_add(distro distro-sys /etc/ptable.sh 1)
# The "gpt" word: a GPT without its primary header or its protective MBR (usr/distro/ptable_gpt.sh).
distro_script_test(distro-ptable-gpt /etc/ptable_gpt.sh gpt 1)
# Swap areas on memory disks with util-linux (usr/distro/swap.sh): activation, priorities, the
# 30th area's refusal, and what meminfo and free show.
script_group_add(distro distro-sys /etc/swap.sh 1 4)
# The request path of a memory disk (usr/distro/blkqueue.sh): schedulers switched while dd
# writes, deadline's files, injected errors; at 1 and 4 CPUs.
script_group_add(distro distro-sys /etc/blkqueue.sh 1 4)
# Multi-queue memory disks (usr/distro/blkmq.sh): the mq files, verified random I/O with the
# statistics, and at four CPUs the CPU lists across a CPU taken off line.
script_group_add(distro distro-sys /etc/blkmq.sh 1 4)
# Block-device files of a memory disk (usr/distro/bdev.sh): the device's end, read-only disks,
# exclusive opens, misaligned and coherent direct I/O, a failed page read's line.
script_group_add(distro distro-sys /etc/bdev.sh 1 4)
# Refaults under memory pressure raising the working-set counters (usr/distro/wset.sh).
script_group_add(distro distro-sys /etc/wset.sh 1 2 4)
# Huge pages for all memory under stress-ng's verified virtual-memory stressors while reclaim
# splits and swaps them (usr/distro/thp.sh), at four CPUs. After
# the working-set step: starting the collapse thread raises the free-memory reserve for good,
# and the refault step sized from free memory then sees no activations (open question).
script_group_add(distro distro-sys /etc/thp.sh 4)
# A memory disk's removable medium and protection information (usr/distro/media.sh): events,
# their uevents, a resize, the integrity files, verified reads and a corrupted tag; at 1 and 4 CPUs.
script_group_add(distro distro-sys /etc/media.sh 1 4)
# The firmware's PnP devices in sysfs and their resources files (usr/distro/pnp.sh).
script_group_add(distro distro-sys /etc/pnp.sh 1)
# The persistent store's mount point on a machine without a store (usr/distro/pstore.sh; the
# machines with one are drivers/acpi/apei/boot-tests.cmake's).
script_group_add(distro distro-sys /etc/pstore.sh 1)
# The quality-of-service class devices and a platform device's power directory
# (usr/distro/pmqos.sh), at 1, 2 and 4 CPUs: requests come and go with open files on any CPU.
script_group_add(distro distro-sys /etc/pmqos.sh 1 2 4)
set_property(GLOBAL PROPERTY SCRIPT_QEMU_OPTS_distro-sys
  "-smbios 'type=1,manufacturer=Norvo Labs,product=Test Box,version=1.0,serial=SN-0042' -smbios 'type=2,manufacturer=Board Maker,product=Board: X 1'")

# kexec with the distribution's kexec-tools (usr/distro/kexec.sh): this kernel loads itself with a
# second-stage image and starts it with kexec -e; the second kernel's script (usr/distro/kexec2.sh)
# ends the run.
foreach(n 1 2 4)
  if(n EQUAL 1)
    set(test distro-kexec)
  else()
    set(test distro-kexec-smp${n})
  endif()
  if(USR_INITRAMFS_KEXEC)
    add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem 320
             --timeout 300 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_KEXEC}
             --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/kexec.sh" --utest
             --expect "kexec: Starting new kernel")
    # The crash path (usr/distro/kdump.sh): SysRq c with a capture image loaded by kexec -p; the
    # image's lines on the serial port show the hand-over and every CPU's saved registers. The
    # crash's own reports are expected.
    # The crash region leaves tmpfs (half the RAM the kernel keeps) too little for the image
    # unpacked: these machines have more memory.
    string(REPLACE distro-kexec distro-kdump kdump ${test})
    add_test(NAME ${kdump} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${kdump} --smp ${n} --mem 384
             --timeout 300 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_KEXEC}
             --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/kdump.sh crashkernel=64M@128M"
             --expect "capture image entered" --expect "CORE note saved"
             --expect "utest: \\[ OK \\] kdump.load" --reject "CORE note missing"
             --reject "utest: \\[FAIL\\]"
             --allow "BUG: unable to handle kernel NULL pointer" --allow "Oops: "
             --allow "---\\[ end trace " --allow "Kernel panic - not syncing: ")
    # The crash dump end to end (usr/distro/kdump-vmcore.sh, then usr/distro/kdump-capture.sh):
    # the capture kernel (vmnorvo-kdump) boots in the crash region on one CPU and reads the
    # crashed kernel back through /proc/vmcore. The first kernel's crash reports are allowed; one
    # from the capture kernel stops its script short of the last step, which the run expects.
    string(REPLACE distro-kexec distro-vmcore vmcore ${test})
    add_test(NAME ${vmcore} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${vmcore} --smp ${n} --mem 384
             --timeout 600 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_KEXEC}
             --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/kdump-vmcore.sh crashkernel=64M@128M"
             --utest --expect "utest: \\[ OK \\] kdump.whole"
             --allow "BUG: unable to handle kernel NULL pointer" --allow "Oops: "
             --allow "---\\[ end trace " --allow "Kernel panic - not syncing: ")
  else()
    add_test(NAME ${test} COMMAND ${PYTHON} -c
             "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

# Loadable modules with the distribution's kmod (usr/distro/modules.sh): insmod with parameters,
# the views, rmmod, modprobe through modules.dep, a module in use, modinfo, and a parameter from
# the kernel command line.
distro_script_test(distro-modules /etc/modules.sh hello.who=cmdline 1 2)
# The same script with busybox's module applets in place of kmod's.
if(USR_INITRAMFS_BUSYBOX)
  add_test(NAME busybox-modules COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name busybox-modules --smp 1
           --mem 256 --timeout 180 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_BUSYBOX}
           --append "${USER_CMDLINE} NCPUS=1 SCRIPT=/etc/modules.sh" --utest)
endif()

# Module signatures (usr/distro/modsign.sh): the build's signed modules, broken and foreign
# signatures and unsigned modules at either enforcement setting, and enforcement switched on for
# good; with kmod's insmod at 1 and 2 CPUs (last of distro-netdev's boots, below), and with
# busybox's.
distro_script_test(distro-modsign-enforced /etc/modsign.sh module.sig_enforce=1 1 2)
if(USR_INITRAMFS_BUSYBOX)
  add_test(NAME busybox-modsign COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name busybox-modsign --smp 1
           --mem 256 --timeout 180 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_BUSYBOX}
           --append "${USER_CMDLINE} NCPUS=1 SCRIPT=/etc/modsign.sh" --utest)
endif()

# Pseudo terminals under stress-ng's pty stressor as an unprivileged user until the kernel runs
# out, then nothing left over and terminals open normally (usr/distro/pty.sh), at 1 and 4 CPUs
# with 1 GB: high memory leaves the terminals' disciplines the small vmalloc space, which runs out
# before the pair limit. PTY_SECONDS=600 on the command line makes the long run.
foreach(n 1 4)
  set(test distro-pty)
  if(n GREATER 1)
    set(test distro-pty-smp${n})
  endif()
  if(USR_INITRAMFS_DISTRO)
    add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem 1024
             --timeout 300 --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_DISTRO}
             --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/pty.sh" --utest)
  else()
    add_test(NAME ${test} COMMAND ${PYTHON} -c
             "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()
# Keys and keyrings with the distribution's keyutils (usr/distro/keys.sh): keyctl's commands, the
# /proc files, an unprivileged user's quota, and request_key through /sbin/request-key.
script_group_add(distro distro-sys /etc/keys.sh 1 2)

# Control groups with the distribution's mount and shell (usr/distro/cgroup.sh): a named
# hierarchy, its files and /proc lines, groups, moving tasks and the refusals, the release agent,
# unmounting and reuse, the controllers' files; at 4 CPUs too, where a cpuset of CPU 1 confines a
# task among four.
script_group_add(distro distro-sys /etc/cgroup.sh 1 2 4)
# The cfq scheduler and the blkio controller on a memory disk (usr/distro/blkcg.sh), after
# cgroup.sh, whose hierarchy numbers are the first ones: cfq's files, switches under I/O, idle
# class, weights, statistics and a read limit held; at 4 CPUs too, where completions, the kick
# work and the throttler's timers run on any CPU.
script_group_add(distro distro-sys /etc/blkcg.sh 1 4)

# The boots whose time goes on the sleep test levels' busy waits (seconds of the guest's clock,
# the same at any count) count at 64 ns an instruction, not 16: the waits then cost a quarter of
# the host's time, and nothing in them measures instructions. The hibernation boots count at
# 128 ns (an eighth: their five boots 79 host s at 64 ns, 70 s at 128 ns, 1 January); the
# suspend boots cannot, as at 128 ns the guest's work around the wait stretches the freezer's
# gap of ticks past its bound of 9 s.
set(BUSY_WAIT_ICOUNT_SHIFT 6)
foreach(t python-snapshot python-snapshot-off python-snapshot-resume)
  set_property(GLOBAL PROPERTY SCRIPT_ICOUNT_SHIFT_${t} 7)
endforeach()
set_property(GLOBAL PROPERTY SCRIPT_ICOUNT_SHIFT_distro-sleep ${BUSY_WAIT_ICOUNT_SHIFT})

# System sleep (usr/distro/sleep.sh): suspend to idle at the test levels, the wake-up count and
# rtcwake. A boot of its own: it freezes every task, and its statistics count from zero.
distro_script_test(distro-sleep /etc/sleep.sh "" 1 2 4)

# Tracefs with the distribution's mount and shell (usr/distro/tracefs.sh): the top array's
# control files, their modes and fresh values, size, clock and tracer changes with the refusals
# (sizes whose byte count would wrap among them), marker text read back from "trace", options,
# instances and snapshots.
script_group_add(distro distro-sys /etc/tracefs.sh 1 2)

# Network namespaces with the distribution's unshare (usr/distro/netns.sh): each has its own
# namespace file, /proc/net tree and net sysctls.
script_group_add(distro distro-netdev /etc/netns.sh 1 2)

# Netlink with the distribution's iproute2 (usr/distro/netlink.sh): /proc/net/netlink, genl's view
# of the controller, and ip and ss getting well-formed (empty) routing and diagnostics answers.
script_group_add(distro distro-netdev /etc/netlink.sh 1 2)

# Network devices with the distribution's ip and ethtool (usr/distro/iplink.sh): the link
# records, /sys/class/net, renaming, ip monitor, /proc/net/dev and softnet_stat (a line per CPU).
script_group_add(distro distro-netdev /etc/iplink.sh 1 2 4)
# The dummy device module through kmod, iproute2, bridge and ethtool (usr/distro/dummy.sh).
script_group_add(distro distro-netdev /etc/dummy.sh 1 2)
# IPv4 per-device configuration with sysctl, cat and ip (usr/distro/devconf.sh).
script_group_add(distro distro-ip /etc/devconf.sh 1)
# IPv6 address configuration: net.ipv6 defaults, all/default, link-local and DAD (usr/distro/ipv6addr.sh).
script_group_add(distro distro-ip /etc/ipv6addr.sh 1 2)
# Addresses, routes, rules and the ARP table through ip, net-tools and busybox (usr/distro/ipv4.sh).
script_group_add(distro distro-ip /etc/ipv4.sh 1 2)
# IPv6 addresses, the label table, link settings and netconf through ip and busybox
# (usr/distro/ipv6cfg.sh).
script_group_add(distro distro-sys /etc/ipv6cfg.sh 1 2)
# The net.ipv4 knobs with sysctl, stat and unshare (usr/distro/ipv4sysctl.sh).
script_group_add(distro distro-ip /etc/ipv4sysctl.sh 1)
# IPv4 multicast membership: all-hosts, automatic joins, the querier version (usr/distro/igmp.sh).
script_group_add(distro distro-ip /etc/igmp.sh 1 2)
# IPv6 routes: add, get and delete with their errors, reject routes, the route ioctls, the route
# files and knobs, and the default policy rules (usr/distro/ipv6route.sh).
script_group_add(distro distro-ip /etc/ipv6route.sh 1 2)
# TCP's metrics cache: entries after loopback connections, show, delete and flush through
# ip tcp_metrics (usr/distro/tcp_metrics.sh).
script_group_add(distro distro-ip /etc/tcp_metrics.sh 1 2)

# Asymmetric keys from X.509 certificates with keyctl (usr/distro/asymmetric.sh).
script_group_add(distro distro-sys /etc/asymmetric.sh 1 2)
# The distribution's tcpdump capturing on lo through a memory-mapped ring (usr/distro/tcpdump.sh).
script_group_add(distro distro-netdev /etc/tcpdump.sh 1 2)
# Classifiers and actions through the distribution's tc: refusals and empty listings (usr/distro/cls.sh).
# Queueing disciplines through the distribution's tc: add, replace, statistics, unknown kinds, /proc/net/psched.
script_group_add(distro distro-netdev /etc/tcq.sh 1 2 4)
script_group_add(distro distro-netdev /etc/cls.sh 1 2)
# The packet-filter core seen from user space: its /proc files and settings (usr/distro/nf.sh).
script_group_add(distro distro-netdev /etc/nf.sh 1 2)
# Module signatures (above) last: enforcement, once on, stays on for the rest of the boot.
script_group_add(distro distro-netdev /etc/modsign.sh 1 2)
script_group_tests(distro)

# The system tools start (usr/distro/systools.sh); the scripts of the interfaces they use join
# this group.
script_group_add(systools distro-systools /etc/systools.sh 1)
# cgcreate, cgset, cgget, cgexec, cgclassify, lscgroup and cgdelete on the cpu,cpuacct and
# net_cls,net_prio hierarchies (usr/distro/cgtools_cpu_net.sh).
script_group_add(systools distro-systools /etc/cgtools_cpu_net.sh 1)
# cgcreate, cgset, cgget, cgexec and cgclassify freezing and thawing a group with a busy loop and
# a stopped task in it, and a child made below it (usr/distro/cgtools_freezer.sh).
script_group_add(systools distro-systools /etc/cgtools_freezer.sh 1 2 4)
# trace-cmd records and decodes the scheduler's and timers' events (usr/distro/tracecmd.sh).
script_group_add(systools distro-systools /etc/tracecmd.sh 1 2 4)
# Events, buffer sizes, snapshots, instances and a CPU's hot-plug switched about under stress-ng,
# with raw readers on every CPU (usr/distro/tracestress.sh).
script_group_add(systools distro-systools /etc/tracestress.sh 2 4)
# sg_inq, sg_readcap, sg_turs and sg_raw on a memory disk, its partition and its bsg node, as root
# and as an unprivileged opener (usr/distro/sgio.sh).
script_group_add(systools distro-systools /etc/sgio.sh 1 4)
# A memory disk's requests through blktrace and blkparse, its trace attributes and the blk
# tracer's text (usr/distro/blktrace.sh); per-CPU relay files at 1 and 4 CPUs.
script_group_add(systools distro-systools /etc/blktrace.sh 1 4)
# The block events' formats and trace-cmd decoding them (usr/distro/blkevents.sh). One CPU
# only: at 2 and 4 CPUs, in the boot that runs the other tracing scripts first, trace-cmd's
# capture of this short run still comes back without the block events on some boots (an open
# fault; run alone at 2 and 4 CPUs the script passes since its command waits for the recorders).
script_group_add(systools distro-systools /etc/blkevents.sh 1)
# The distribution's audit daemon with auditctl and ausearch (usr/distro/auditd.sh), last of
# its boot: the tasks made after auditing was turned on stay audited.
script_group_add(systools distro-systools /etc/auditd.sh 1)
# 200 MB through swap in a guest of 128 MB, on a memory disk over reserved memory
# (usr/distro/swapdemo.sh): stress-ng, a python pattern check, a fork, swapoff of anonymous and
# tmpfs pages, the OOM killer with swap full; at 1 and 4 CPUs.
# The image holds only what the demo runs (usr/usr.cmake's initramfs-swapdemo): the systools one
# would take two thirds of the guest's memory.
set_property(GLOBAL PROPERTY SCRIPT_MEM_distro-swapdemo 640)
image_script_test("${USR_INITRAMFS_SWAPDEMO}" distro-swapdemo /etc/swapdemo.sh "memmap=512M\$128M" 1 4)
script_group_tests(systools)

# fio on memory disks (usr/distro/fio.sh): verified writes direct and buffered, with and without
# a write cache, several jobs of random reads and writes at once; then (usr/distro/fioblk.sh)
# verified runs across scheduler switches, on a disk with protection information, and held to a
# read limit in a blkio group. The image holds fio's storage-client libraries and the disks are
# in memory: these boots have more of it.
script_group_add(fio distro-fio /etc/fio.sh 1 4)
script_group_add(fio distro-fio /etc/fioblk.sh 1 4)
set_property(GLOBAL PROPERTY SCRIPT_MEM_distro-fio 512)
script_group_tests(fio)
# The memory controller through mount, the shell, cgroup-tools and event descriptors
# (usr/distro/memcg.sh), in a boot of its own: it needs the controller turned on.
systools_script_test(distro-memcg /etc/memcg.sh cgroup_enable=memory 1 4)
# With swap accounting and a swap area on a memory disk (usr/distro/memcgswap.sh): a group's fill
# past its memory limit swaps and survives within its memory-plus-swap limit.
systools_script_test(distro-memcg-swap /etc/memcgswap.sh "cgroup_enable=memory swapaccount=1" 1 2 4)

# PCI through the distribution's lspci and setpci (usr/distro/pci.sh): on "pc" a function behind
# a pci-bridge, on "q35" one behind a PCI Express switch under a root port (and e1000e's
# extended space through ECAM), at 1, 2 and 4 CPUs; then, at one CPU, the configuration
# mechanisms the "pci=" options choose: nommconf (256-byte spaces), bios (the BIOS32 service,
# with noapic so that enabling a function routes through $PIR), conf1 with an unknown keyword
# between known ones (realloc, earlydump: only the unknown one is reported), and off.
set(PCI_PC_DEVICES "-device pci-bridge,id=br1,chassis_nr=1 -device pci-testdev,bus=br1,addr=3")
# e1000e gets an option ROM of our own (tools/optionrom.py): the firmware shadows it below 1 MB
# as the adapter ROM the memory tree then lists.
set(E1000E_OPTION_ROM ${CMAKE_BINARY_DIR}/e1000e-optionrom.bin)
add_custom_command(OUTPUT ${E1000E_OPTION_ROM}
  COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/optionrom.py --vendor 0x8086 --device 0x10d3
          --class 0x020000 --out ${E1000E_OPTION_ROM}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/optionrom.py)
add_custom_target(e1000e-optionrom ALL DEPENDS ${E1000E_OPTION_ROM})
set(PCI_Q35_DEVICES "-global e1000e.romfile=${E1000E_OPTION_ROM} -device pcie-root-port,id=rp1,chassis=1,slot=1,bus=pcie.0,addr=3 -device x3130-upstream,id=up1,bus=rp1 -device xio3130-downstream,id=dn1,bus=up1,chassis=2,slot=2 -device pci-testdev,bus=dn1 -object memory-backend-ram,id=shm,size=1M -device ivshmem-plain,memdev=shm,bus=pcie.0,addr=4")
# Several CPUs are shown as Intel's, whose family-6 parts before model 15 lose PAT: these boots
# claim a model that keeps it, so that the memory types are checked at every CPU count.
function(pci_script_test name case machine devices extra)
  foreach(n ${ARGN})
    if(n EQUAL 1)
      set(test ${name})
      set(cpu max)
    else()
      set(test ${name}-smp${n})
      set(cpu max,vendor=GenuineIntel,model=15)
    endif()
    if(USR_INITRAMFS_SYSTOOLS)
      add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem 320
               --cpu ${cpu}
               --machine ${machine} --qemu-opts "${devices}" --timeout 180
               --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_SYSTOOLS}
               --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/pci.sh PCI_CASE=${case} ${extra}"
               --utest)
    else()
      add_test(NAME ${test} COMMAND ${PYTHON} -c
               "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()
pci_script_test(pci-pc pc pc "${PCI_PC_DEVICES}" "" 1 2 4)
pci_script_test(pci-q35 q35 q35 "${PCI_Q35_DEVICES}" "" 1 2 4)
# Each of these machines also names itself as one that a quirk table lists, whose adjustment
# leaves the boot's other checks as they are: a laptop with broken $PIR routing, a server whose
# PCI Express ports need every device number scanned, a laptop whose clock alarm must stay
# alone, a server that may skip ISA alignment.
pci_script_test(pci-nommconf nommconf q35
  "${PCI_Q35_DEVICES} -smbios 'type=1,manufacturer=Stratus,product=ftServer 6400'" "pci=nommconf" 1)
pci_script_test(pci-bios bios pc
  "${PCI_PC_DEVICES} -smbios 'type=1,manufacturer=TOSHIBA,product=Satellite L300'" "pci=bios noapic acpi=noirq" 1)
pci_script_test(pci-conf1 conf1 pc
  "${PCI_PC_DEVICES} -smbios 'type=1,manufacturer=Acer,product=TravelMate 360'"
  "pci=conf1,foo,realloc,earlydump" 1)
pci_script_test(pci-off off pc "${PCI_PC_DEVICES} -smbios 'type=1,manufacturer=IBM,product=x3850 M2'"
  "pci=off" 1)
# The four kinds of USB host controller, which the start-up takes from the firmware (with the
# fixup times printed); and an on-board device that the SMBIOS table names.
pci_script_test(pci-usb usb pc
  "-device piix3-usb-uhci,addr=5 -device pci-ohci,addr=6 -device ich9-usb-ehci1,addr=7 -device qemu-xhci,addr=8"
  "initcall_debug" 1)
pci_script_test(pci-label label pc
  "-device pci-testdev,id=lbl,addr=5 -smbios 'type=41,designation=Onboard Test Device,instance=3,kind=other,pcidev=lbl'"
  "" 1)

# Power states and resets of PCI functions (usr/distro/pcipm.sh) on q35: e1000e on the root bus,
# virtio-net behind a PCI Express root port, QEMU's test device behind a pci-bridge.
set(PCIPM_DEVICES "-device pcie-root-port,id=rp1,chassis=1,slot=1,bus=pcie.0,addr=3 -device virtio-net-pci,bus=rp1 -device pci-bridge,id=br1,chassis_nr=2,bus=pcie.0,addr=5 -device pci-testdev,bus=br1,addr=3")
foreach(n 1 2)
  if(n EQUAL 1)
    set(test pci-pm)
  else()
    set(test pci-pm-smp${n})
  endif()
  if(USR_INITRAMFS_SYSTOOLS)
    add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem 320
             --machine q35 --qemu-opts "${PCIPM_DEVICES}" --timeout 180
             --icount-shift ${BUSY_WAIT_ICOUNT_SHIFT}
             --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_SYSTOOLS}
             --append "${USER_CMDLINE} NCPUS=${n} SCRIPT=/etc/pcipm.sh" --utest)
  else()
    add_test(NAME ${test} COMMAND ${PYTHON} -c
             "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

# The distribution's iucode_tool through /dev/cpu/microcode (usr/distro/ucode.sh), on the Intel
# model the loader serves.
if(USR_INITRAMFS_SYSTOOLS)
  add_test(NAME distro-ucode COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name distro-ucode --mem 320
           --cpu max,vendor=GenuineIntel,model=26 --timeout 180
           --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_SYSTOOLS}
           --append "${USER_CMDLINE} SCRIPT=/etc/ucode.sh" --utest)
else()
  add_test(NAME distro-ucode COMMAND ${PYTHON} -c
           "print('distro-ucode: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
  set_tests_properties(distro-ucode PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Unix-domain sockets through the distribution's Python (usr/distro/python.sh): its own checks.
# Python needs more memory than the other script boots (the image holds its library compiled).
function(python_script_test name script extra)
  foreach(n ${ARGN})
    if(n EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}-smp${n})
    endif()
    get_property(image GLOBAL PROPERTY SCRIPT_IMAGE_${name})
    if(NOT image)
      set(image ${USR_INITRAMFS_PYTHON})
    endif()
    if(NOT image)
      add_test(NAME ${test} COMMAND ${PYTHON} -c
               "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    else()
      set(timeout 240)
      if(SCRIPT_TIMEOUT)
        math(EXPR timeout "${SCRIPT_TIMEOUT} + 60")
      endif()
      get_property(qemu_opts GLOBAL PROPERTY SCRIPT_QEMU_OPTS_${name})
      if(qemu_opts)
        set(qemu_opts --qemu-opts "${qemu_opts}")
      endif()
      get_property(shift GLOBAL PROPERTY SCRIPT_ICOUNT_SHIFT_${name})
      if(shift)
        list(APPEND qemu_opts --icount-shift ${shift})
      endif()
      get_property(mem GLOBAL PROPERTY SCRIPT_MEM_${name})
      if(NOT mem)
        set(mem 512)
      endif()
      add_test(NAME ${test} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${test} --smp ${n} --mem ${mem}
               --timeout ${timeout} --kernel $<TARGET_FILE:vmnorvo> --initrd ${image}
               ${qemu_opts}
               --append "${DISTRO_CMDLINE} slab_nomerge NCPUS=${n} SCRIPT=${script} ${extra}" --utest)
    endif()
  endforeach()
endfunction()
# slab_nomerge: the family's own object cache stays apart, so /proc/slabinfo counts its sockets.
script_group_add(python python-dgram /etc/python.sh 1 2)
# Python's own tests in one boot, each group a step: the socket tests' Unix-domain and
# socket-pair classes, the socket servers and selectors, and asyncio's networking.
set(SCRIPT_TIMEOUT 300)
python_script_test(python-test-suite /etc/python.sh PART=testsuite,servers,asyncio 1 2)
unset(SCRIPT_TIMEOUT)
# The kernel profiler booted with "profile=2", read through /proc/profile (usr/distro/profile.sh).
python_script_test(python-profile /etc/profile.sh profile=2 1 2 4)
# Hibernation from user space (usr/distro/snapshot.sh): the state file and the reboot call at
# each test level, and the snapshot device from Python, whose image is read out and, restored,
# returns to the point of creation; creating it takes the other CPUs offline and brings them
# back, at 1, 2 and 4 CPUs. A boot of its own: every task is frozen time and again. Four CPUs
# taking turns copy the image in about half the guard's time: the guard is wider. The image is
# usr/usr.cmake's initramfs-snapshot, which holds only what the script runs, and the machine has
# 256 MB (the default image size, two fifths of that, still holds every page in use): each image's
# preallocation walks every page frame, 5.6 s of the guest's clock at 256 MB, 11 s at 512.
foreach(t python-snapshot python-snapshot-off python-snapshot-resume)
  set_property(GLOBAL PROPERTY SCRIPT_IMAGE_${t} ${USR_INITRAMFS_SNAPSHOT})
  set_property(GLOBAL PROPERTY SCRIPT_MEM_${t} 256)
endforeach()
set(SCRIPT_TIMEOUT 300)
python_script_test(python-snapshot /etc/snapshot.sh "" 1 2 4)
unset(SCRIPT_TIMEOUT)
# The boot options: with "nohibernate" nothing of hibernation is offered and every way in is
# refused; with "resume=" (and a delay) the boot looks for an image there.
python_script_test(python-snapshot-off /etc/snapshot.sh "PART=off resume=8:1 nohibernate" 1)
python_script_test(python-snapshot-resume /etc/snapshot.sh "PART=resume resume=8:1 resumedelay=1" 1)
# Neighbour entries, proxy entries and table parameters over a raw routing socket from Python,
# against the table of testmod_neigh (usr/distro/neigh.sh).
script_group_add(python python-dgram /etc/neigh.sh 1 2)
# A driver's ACPI events through the "acpi_event" family to a listener in Python, sent by
# testmod_acpi_event (usr/distro/acpi_event.sh).
script_group_add(python python-dgram /etc/acpi_event.sh 1 2)
# The 8250 lines of a PC with its four legacy ports, from Python (usr/distro/serial.sh): the three
# besides the console are QEMU's with no back end; their data loops back inside each UART.
set_property(GLOBAL PROPERTY SCRIPT_QEMU_OPTS_python-serial
  "-chardev null,id=s1 -device isa-serial,chardev=s1,iobase=0x2f8,irq=3 -chardev null,id=s2 -device isa-serial,chardev=s2,iobase=0x3e8,irq=4 -chardev null,id=s3 -device isa-serial,chardev=s3,iobase=0x2e8,irq=3")
python_script_test(python-serial /etc/serial.sh "" 1 2)
# The 8250 lines of QEMU's 1-, 2- and 4-port PCI serial boards, bound by the PCI driver
# "serial" (usr/distro/serial_pci.sh); their data loops back inside each UART.
set_property(GLOBAL PROPERTY SCRIPT_QEMU_OPTS_python-serial-pci
  "-chardev null,id=p0 -device pci-serial,chardev=p0 -chardev null,id=p1 -chardev null,id=p2 -device pci-serial-2x,chardev1=p1,chardev2=p2 -chardev null,id=p3 -chardev null,id=p4 -chardev null,id=p5 -chardev null,id=p6 -device pci-serial-4x,chardev1=p3,chardev2=p4,chardev3=p5,chardev4=p6")
python_script_test(python-serial-pci /etc/serial_pci.sh "8250.nr_uarts=12" 1 2)
# An alarm-clock sleep interrupted by suspend to idle wakes the machine when due, from Python
# (usr/distro/alarm_sleep.sh).
script_group_add(python python-dgram /etc/alarm_sleep.sh 1 2)
# Huge pages from user space: the pool, mappings, shared memory, the file system and copy on
# write after fork with an empty pool (usr/distro/hugetlb.sh).
script_group_add(python python-dgram /etc/hugetlb.sh 1 2)
# The machine-check log and controls from Python (usr/distro/mce.sh) on AMD's model, whose
# banks the host's monitor writes a corrected error into when the script asks on the console.
if(USR_INITRAMFS_PYTHON)
  add_test(NAME python-mce COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name python-mce --mem 512
           --timeout 180 --cpu max --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_PYTHON}
           --append "${USER_CMDLINE} NCPUS=1 SCRIPT=/etc/mce.sh"
           --monitor-on "mce: inject a corrected error=mce 0 1 0x9c00000000000134 0 0x7000000 0x86"
           --utest)
else()
  add_test(NAME python-mce COMMAND ${PYTHON} -c
           "print('python-mce: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
  set_tests_properties(python-mce PROPERTIES SKIP_RETURN_CODE 77)
endif()
# IPv4 datagrams on one guest: ping, ping and raw sockets, UDP errors and the error queue,
# record route, multicast membership (usr/distro/ipdgram.sh).
script_group_add(python python-dgram /etc/ipdgram.sh 1 2)
# ICMPv6 over loopback: ping -6, packets with bad extension headers, lengths and options sent
# through a raw socket and the errors they draw, the snmp6 counters (usr/distro/icmp6.sh).
script_group_add(python python-dgram /etc/icmp6.sh 1 2)
# IPv6 datagram sockets on one guest: ping -6, echo and raw sockets, socket options and control
# messages, the error queue and path-MTU notices (usr/distro/ipv6sock.sh).
script_group_add(python python-dgram /etc/ipv6sock.sh 1 2)
# UDP over IPv6 on one guest: ::1, IPv4 peers of a dual-stack socket, IPV6_V6ONLY, packet
# information, port unreachable, /proc/net/udp6 (usr/distro/udp6.sh).
script_group_add(python python-dgram /etc/udp6.sh 1 2)
# IPv6 multicast source filters from Python and ip -6 maddr on a dummy device (usr/distro/mld.sh).
script_group_add(python python-dgram /etc/mld.sh 1 2)
# Multicast routing: a raw IGMP socket's table, interfaces, entries, counters and /proc files
# (usr/distro/mroute.sh).
script_group_add(python python-route /etc/mroute.sh 1 2)
# IPv6 multicast routing: a raw ICMPv6 socket's table, interfaces, entries, counters, upcalls,
# route messages and /proc files (usr/distro/mroute6.sh).
python_script_test(python-mroute6 /etc/mroute6.sh "" 1 2)
# TCP over loopback: nc, /proc/net/tcp, the socket interface (usr/distro/tcp.sh).
script_group_add(python python-tcp /etc/tcp.sh 1 2 4)
# TCP over IPv6 on one guest: 16 MiB through nc over ::1, /proc/net/tcp6 and ss, IPv4 peers of
# a dual-stack listener, a closed port, signed connections (usr/distro/tcp6.sh).
python_script_test(python-tcp6 /etc/tcp6.sh "" 1 2)
# TCP Fast Open over loopback: the key sysctl, the option, a cookie on the first connection and
# data in the SYN on the second (usr/distro/tcp_fastopen.sh).
script_group_add(python python-tcp /etc/tcp_fastopen.sh 1 2)
# TCP MD5 signatures over loopback: equal keys connect and carry data; a key on one side only or
# unequal keys never connect, and the counters say why (usr/distro/tcp_md5.sh).
script_group_add(python python-tcp /etc/tcp_md5.sh 1 2)
# SYN cookies: spoofed SYNs from a raw socket fill a small backlog; the flood message shows once
# and a real client still connects (usr/distro/tcp_syncookies.sh).
python_script_test(python-tcp-syncookies /etc/tcp_syncookies.sh "" 1 2)
# Packet sockets from Python: rights, delivery with the address fields, statistics, drops, /proc, fan-out.
script_group_add(python python-route /etc/pkt.sh 1 2 4)
# Socket filters from Python: a dropping filter, locking, invalid programs, read-back (usr/distro/filt.sh).
script_group_add(python python-route /etc/filt.sh 1 2)
# IPsec over loopback: SAs and policies from ip xfrm, ping and ping -6 through the ESP stand-in,
# and the SA counters that echoes, a replayed and a forged packet move (usr/distro/xfrm.sh).
script_group_add(python python-route /etc/xfrm.sh 1 2)
# Audit through its netlink socket: status, rules, the records of a child's openat
# (usr/distro/audit.sh). Last of its boot: the tasks made after auditing was turned on stay
# audited, and its first step reads the boot's own audit lines from the kernel's log.
script_group_add(python python-route /etc/audit.sh 1 2)
script_group_tests(python)
# The image lists' choice of files for named programs (usr/distro/tree_list.py): run paths,
# folders and files named whole, and the refusals.
add_test(NAME tree-list COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/usr/distro/tree_list_test.py)

# Host tests of the build tools (symbol table, exception-table sort, the checks below).
add_test(NAME tools-host COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/tools_test.py)
add_test(NAME tools-linkcheck COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/linkcheck_test.py)
add_test(NAME tools-aml-asm COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/aml_asm_test.py)
add_test(NAME tools-mcountcheck COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/mcountcheck_test.py)
add_test(NAME tools-layering COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/layering_test.py)
add_test(NAME tools-optionrom COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/optionrom_test.py)
add_test(NAME tools-symvers COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/symvers_test.py)
add_test(NAME tools-module-build COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/module_tools_test.py)
add_test(NAME tools-sign-module COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/sign_module_test.py)
add_test(NAME tools-placeholders COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/placeholders_test.py)
add_test(NAME tools-syscall-protos COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/syscall_protos_test.py)
add_test(NAME tools-gen-inat-tables COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/gen_inat_tables_test.py)
# The instruction decoder agrees with the disassembler on the length of every instruction of the
# kernel's code: the text, the init text, and the alternatives' replacement code; the test image
# adds the suites' code (some of it hand-written instructions).
foreach(image vmnorvo vmnorvo-test)
  add_test(NAME insn-objdump-${image} COMMAND insn-check ${CMAKE_OBJDUMP} $<TARGET_FILE:${image}>
           _stext:_etext _sinittext:_einittext __alt_instructions_end:__smp_locks)
endforeach()
# ... and on every opcode of every map, bare, under 66, F3 and F2, and under VEX, in 32- and
# 64-bit code.
add_test(NAME insn-objdump-sweep COMMAND insn-check --sweep ${CMAKE_OBJDUMP})
add_test(NAME insn-objdump-sweep64 COMMAND insn-check --sweep64 ${CMAKE_OBJDUMP})

# ---- static checks --------------------------------------------------------------------------
# Generic code reaches the architecture only through <asm/...>; private headers stay in their
# folder.
set(LAYERING_FOLDERS)
foreach(dir ${KERNEL_DIRS})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
    list(APPEND LAYERING_FOLDERS ${dir})
  endif()
endforeach()
add_test(NAME layering COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/layering.py
         --root ${CMAKE_SOURCE_DIR} -I include -I arch/x86/include --closed net ${LAYERING_FOLDERS})
# Every placeholder waits for a part that is not built, and says so with its marker.
add_test(NAME placeholders COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/placeholders.py
         --root ${CMAKE_SOURCE_DIR} ${LAYERING_FOLDERS} include)
# System-call handlers have one prototype, in <norvo/syscalls.h>.
add_test(NAME syscall-protos COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/syscall_protos.py
         --root ${CMAKE_SOURCE_DIR} include ${LAYERING_FOLDERS})

# The clang check of the __user annotations over every kernel source (out-of-date ones only), and
# a fixture that it must reject line by line: clang's -verify mode fails unless exactly the
# errors its comments expect are reported.
add_test(NAME user-check COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target user-check
         --parallel 4)
set_tests_properties(user-check PROPERTIES PROCESSORS 4)
add_test(NAME user-check-rejects COMMAND ${CLANG} ${USER_CHECK_FLAGS} -Xclang -verify
         -Xclang -verify-ignore-unexpected=note
         ${CMAKE_SOURCE_DIR}/tools/testdata/user_check_fixture.cc)
# The same fixture checked from the precompiled common headers that the build's check starts
# from, and the build's fall-back for a source that clashes with one of them.
add_test(NAME user-check-rejects-pch COMMAND ${CLANG} ${USER_CHECK_FLAGS} -Xclang -verify
         -Xclang -verify-ignore-unexpected=note -include-pch ${USER_CHECK_PCH}
         ${CMAKE_SOURCE_DIR}/tools/testdata/user_check_fixture.cc)
add_test(NAME user-check-fallback COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/user_check_one_test.py
         ${USER_CHECK_PCH} ${CLANG} ${USER_CHECK_FLAGS})
# The build's pass over a library's sources in one front end.
add_test(NAME user-check-pass COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/user_check_test.py
         ${USER_CHECK_PCH} ${CLANG} ${USER_CHECK_FLAGS})
# The kernel objects' compile from their precompiled headers, and its fall-back for a source
# that clashes with one of them (scripts/pch-fallback).
set(PCH_TEST_FLAGS ${KERNEL_CXX_FLAGS} -D__KERNEL__)
foreach(dir ${KERNEL_INCLUDES})
  list(APPEND PCH_TEST_FLAGS -I${dir})
endforeach()
add_test(NAME pch-fallback COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/pch_fallback_test.py
         ${CMAKE_CXX_COMPILER} ${PCH_TEST_FLAGS})

# ---- the NE2000 card and two guests on one segment ----------------------------------------------
# One guest with QEMU's ISA NE2000 on a user-mode back end that reaches nothing (restrict=on):
# nic8390.ko and ne2k.ko probe the card and make eth0 with its MAC (usr/distro/nic.sh). The card
# sits on line 3: the board's MP table has no ISA source for 9 (QEMU's default), so a card there
# would stay on the 8259 and its interrupts reach no CPU (scripts/run-net says more). The stall
# runs mask the line while frames go out: the watchdog's warning is what they expect. The pair
# runs boot two guests on one segment (scripts/run-net) that ping each other with raw frames;
# the ARP runs have them resolve each other's IPv4 addresses; the ip runs ping, fragment and send
# UDP between two guests (usr/distro/ipnet.sh), in real time: ping waits for answers on the
# guest's clock. The forwarding runs boot three guests, the middle one routing between the
# other two (at 1 and 2 CPUs: the router's forwarding path is what CPUs change).
set(NIC_CARD "ne2k_isa,iobase=0x300,irq=3,netdev=n0")
set(NIC_APPEND "${USER_CMDLINE} SCRIPT=/etc/nic.sh NETIRQ=3")
set(IPNET_APPEND "${USER_CMDLINE} SCRIPT=/etc/ipnet.sh NETIRQ=3")
set(TCPNET_APPEND "${USER_CMDLINE} SCRIPT=/etc/tcpnet.sh NETIRQ=3")
set(IP6NET_APPEND "${USER_CMDLINE} SCRIPT=/etc/ip6net.sh NETIRQ=3")
foreach(n 1 2 4)
  if(n EQUAL 1)
    set(sfx "")
  else()
    set(sfx "-smp${n}")
  endif()
  if(USR_INITRAMFS_NET)
    # usr/usr.cmake's initramfs-net: the scripts' programs only.
    set(nic_boot ${BOOT_ARGS} --smp ${n} --mem 320 --kernel $<TARGET_FILE:vmnorvo>
        --initrd ${USR_INITRAMFS_NET})
    add_test(NAME nic${sfx} COMMAND ${QEMU_RUN} ${nic_boot} --name nic${sfx} --timeout 180
             --qemu-opts "-netdev user,id=n0,restrict=on -device ${NIC_CARD},mac=52:54:00:12:34:01"
             --append "${NIC_APPEND} NCPUS=${n} NETGUEST=1" --utest)
    add_test(NAME nic-stall${sfx} COMMAND ${QEMU_RUN} ${nic_boot} --name nic-stall${sfx}
             --timeout 180
             --qemu-opts "-netdev user,id=n0,restrict=on -device ${NIC_CARD},mac=52:54:00:12:34:01"
             --append "${NIC_APPEND} NCPUS=${n} NETGUEST=1 NETSTALL=1" --utest
             --allow "------------\\[ cut here \\]" --allow "WARNING: .* dev_watchdog"
             --allow "---\\[ end trace ")
    # A burst of 20,000 frames from the host at the card, as fast as a tap device takes them, then
    # ping and TCP answered at once (usr/distro/nicburst.sh): the tap is in a network namespace
    # the run creates (scripts/run-net --host-tap), with QEMU and the host's side inside it.
    # Skipped without root or /dev/net/tun.
    add_test(NAME nic-burst${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --host-tap --burst 20000 --irq 3 --name nic-burst${sfx} --logdir ${QEMU_LOGS}
             -- ${nic_boot} --timeout 240 --realtime
             --append "${USER_CMDLINE} SCRIPT=/etc/nicburst.sh NETIRQ=3 NCPUS=${n}" --utest)
    set_tests_properties(nic-burst${sfx} PROPERTIES SKIP_RETURN_CODE 77 PROCESSORS 2)
    add_test(NAME nic-pair${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-pair${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETROLE=send NETPEER=2"
             --guest-append "2=NETGUEST=2 NETROLE=echo NETPEER=1"
             -- ${nic_boot} --timeout 240 --append "${NIC_APPEND} NCPUS=${n}" --utest)
    set_tests_properties(nic-pair${sfx} PROPERTIES PROCESSORS 2)
    add_test(NAME nic-arp${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-arp${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETARP=ask NETPEER=2"
             --guest-append "2=NETGUEST=2 NETARP=answer NETPEER=1"
             -- ${nic_boot} --timeout 240 --append "${NIC_APPEND} NCPUS=${n}" --utest)
    set_tests_properties(nic-arp${sfx} PROPERTIES PROCESSORS 2)
    add_test(NAME nic-ip${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-ip${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETIP=ping" --guest-append "2=NETGUEST=2 NETIP=pong"
             -- ${nic_boot} --timeout 240 --realtime --append "${IPNET_APPEND} NCPUS=${n}" --utest)
    set_tests_properties(nic-ip${sfx} PROPERTIES PROCESSORS 2)
    # IPv6 between two guests (usr/distro/ip6net.sh): addresses after duplicate address
    # detection, a duplicate refused, an advertised prefix, fragments at MTUs 1500 and 1280; and
    # across a router (run-net --router: two segments, no frame of a guest's own comes back to
    # it), path MTU from "packet too big".
    if(n LESS 4 AND USR_INITRAMFS_PYTHON)
      set(ip6_boot ${BOOT_ARGS} --smp ${n} --mem 512 --kernel $<TARGET_FILE:vmnorvo>
          --initrd ${USR_INITRAMFS_PYTHON})
      add_test(NAME nic-ip6${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
               --irq 3 --name nic-ip6${sfx} --logdir ${QEMU_LOGS}
               --guest-append "1=NETGUEST=1 NETIP6=one" --guest-append "2=NETGUEST=2 NETIP6=two"
               -- ${ip6_boot} --timeout 300 --realtime --append "${IP6NET_APPEND} NCPUS=${n}"
               --utest)
      set_tests_properties(nic-ip6${sfx} PROPERTIES PROCESSORS 2)
      add_test(NAME nic-ip6-fwd${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net
               --test --guests 3 --router --irq 3 --name nic-ip6-fwd${sfx} --logdir ${QEMU_LOGS}
               --guest-append "1=NETGUEST=1 NETIP6=a" --guest-append "2=NETGUEST=2 NETIP6=r"
               --guest-append "3=NETGUEST=3 NETIP6=c"
               -- ${ip6_boot} --timeout 300 --realtime --append "${IP6NET_APPEND} NCPUS=${n}"
               --utest)
      set_tests_properties(nic-ip6-fwd${sfx} PROPERTIES PROCESSORS 3)
      # python3's HTTP server, wget in the same guest and across the link, ss, tcpdump and ping
      # (usr/distro/httpnet.sh).
      add_test(NAME nic-http${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
               --irq 3 --name nic-http${sfx} --logdir ${QEMU_LOGS}
               --guest-append "1=NETGUEST=1 NETHTTP=fetch" --guest-append "2=NETGUEST=2 NETHTTP=serve"
               -- ${ip6_boot} --timeout 300 --realtime
               --append "${USER_CMDLINE} SCRIPT=/etc/httpnet.sh NETIRQ=3 NCPUS=${n}" --utest)
      set_tests_properties(nic-http${sfx} PROPERTIES PROCESSORS 2)
    endif()
    # TCP between two guests: 64 MiB through nc arrive whole at 1 CPU, 16 MiB at more
    # (usr/distro/tcpnet.sh; the large run is the longest two-guest transfer and repeating it shows nothing new); in
    # the flap runs (16 MiB) the receiver's cable is pulled for 3 s once a quarter is in, the other
    # three quarters still to come (QEMU's monitor takes its back end's link down when the guest
    # asks on its serial line, then says so in the console port's scratch register).
    if(n EQUAL 1)
      set(tcp_mb 64)
    else()
      set(tcp_mb 16)
    endif()
    add_test(NAME nic-tcp${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-tcp${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETTCP=send" --guest-append "2=NETGUEST=2 NETTCP=recv"
             -- ${nic_boot} --timeout 400 --realtime
             --append "${TCPNET_APPEND} NCPUS=${n} NETMB=${tcp_mb}" --utest)
    set_tests_properties(nic-tcp${sfx} PROPERTIES PROCESSORS 2)
    add_test(NAME nic-tcp-flap${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-tcp-flap${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETTCP=send NETFLAP=1"
             --guest-append "2=NETGUEST=2 NETTCP=recv NETFLAP=1"
             --guest-monitor-on "2=tcpnet: pull the cable=set_link n0 off; o /b 0x3ff 0x4f"
             --guest-monitor-on "2=tcpnet: put the cable back=set_link n0 on"
             -- ${nic_boot} --timeout 400 --realtime --append "${TCPNET_APPEND} NCPUS=${n} NETMB=16"
             --utest)
    set_tests_properties(nic-tcp-flap${sfx} PROPERTIES PROCESSORS 2)
    # The same transfer over IPv6 (16 MiB: one 64 MiB run is enough), and its
    # peer gone for good.
    add_test(NAME nic-tcp6${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-tcp6${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETTCP=send" --guest-append "2=NETGUEST=2 NETTCP=recv"
             -- ${nic_boot} --timeout 400 --realtime
             --append "${TCPNET_APPEND} NCPUS=${n} NETFAMILY=6 NETMB=16" --utest)
    set_tests_properties(nic-tcp6${sfx} PROPERTIES PROCESSORS 2)
    add_test(NAME nic-tcp6-gone${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-tcp6-gone${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETTCP=send NETGONE=1"
             --guest-append "2=NETGUEST=2 NETTCP=recv NETGONE=1"
             -- ${nic_boot} --timeout 200 --realtime
             --append "${TCPNET_APPEND} NCPUS=${n} NETFAMILY=6 NETMB=16" --utest)
    # The gone runs hold one CPU: the receiver is off after 3 s and the sender then waits for
    # its TCP timeout, idle (0.5 to 0.8 of a CPU over the run), and their one deadline (the
    # sender gives up within 30 s) has ten times the time-out's margin.
    set_tests_properties(nic-tcp6-gone${sfx} PROPERTIES PROCESSORS 1)
    add_test(NAME nic-tcp-gone${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-tcp-gone${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETTCP=send NETGONE=1"
             --guest-append "2=NETGUEST=2 NETTCP=recv NETGONE=1"
             -- ${nic_boot} --timeout 200 --realtime
             --append "${TCPNET_APPEND} NCPUS=${n} NETMB=16" --utest)
    set_tests_properties(nic-tcp-gone${sfx} PROPERTIES PROCESSORS 1)
    # 4 MiB through nc inside an ESP tunnel between the two guests, set up with ip xfrm; tcpdump on
    # the receiver's card sees ESP only (usr/distro/ipsecnet.sh).
    add_test(NAME nic-ipsec${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
             --irq 3 --name nic-ipsec${sfx} --logdir ${QEMU_LOGS}
             --guest-append "1=NETGUEST=1 NETIPSEC=send" --guest-append "2=NETGUEST=2 NETIPSEC=recv"
             -- ${nic_boot} --timeout 240 --realtime
             --append "${USER_CMDLINE} SCRIPT=/etc/ipsecnet.sh NETIRQ=3 NCPUS=${n} NETMB=4" --utest)
    set_tests_properties(nic-ipsec${sfx} PROPERTIES PROCESSORS 2)
    if(n LESS 4)
      add_test(NAME nic-fwd${sfx} COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-net --test
               --guests 3 --irq 3 --name nic-fwd${sfx} --logdir ${QEMU_LOGS}
               --guest-append "1=NETGUEST=1 NETIP=a" --guest-append "2=NETGUEST=2 NETIP=r"
               --guest-append "3=NETGUEST=3 NETIP=c"
               -- ${nic_boot} --timeout 240 --realtime --append "${IPNET_APPEND} NCPUS=${n}"
               --utest)
      set_tests_properties(nic-fwd${sfx} PROPERTIES PROCESSORS 3)
    endif()
  else()
    foreach(test nic${sfx} nic-stall${sfx} nic-burst${sfx} nic-pair${sfx} nic-arp${sfx} nic-ip${sfx} nic-tcp${sfx} nic-tcp-flap${sfx} nic-tcp-gone${sfx} nic-ipsec${sfx})
      add_test(NAME ${test} COMMAND ${PYTHON} -c
               "print('${test}: skipped: the i386 packages are not fetched (run scripts/setup as root)'); raise SystemExit(77)")
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endforeach()
# ---- order ------------------------------------------------------------------------------------
# ctest starts the tests of higher COST first (later runs go by the times it recorded), so that
# none of the long ones is still running alone at the end. A fresh clone has no recorded times:
# every test that boots QEMU needs its entry here (test "test-costs" fails on one without), and
# so does a host test that runs for more than a few seconds. The figures are the seconds the runs
# took in a fresh clone's "make test" on 2 CPUs of a shared host (30 December); the clang check's
# is what it once took on a fresh tree (now "make test"'s build has done its work first). The
# script groups of the distribution and Python images and the shared in-kernel boots (the last
# lines, which win over an older entry of the same name) are their runs beside other tests on a
# shared host; the names of former boots of their own still listed name no test and are passed
# over. The nic-* lines at the end are the two-guest runs on their Unix stream link, the nic group
# alone on 2 CPUs of a loaded host. An entry that was far from its run of 1 January (more than 5 s
# and 40 % either way) carries that run's figure: the host CPU time its processes took
# (NORVO_HOST_CPU=1, see scripts/norvo_qemu.py), or its wall time where that was longer, which on
# a 2-CPU host is about what the run then takes.
set(NORVO_TEST_COSTS
  user-check 400
  nic-tcp 20  utest-smp4-mt 40  utest-smp4-mt-waiting 27  ktest-net-smp4-mt 9  ktest-net-smp4-mt-waiting 30  python-test-suite-smp2 29
  python-test-suite 29  distro-pty-smp4 13
  ktest-net-smp4 35  bench-quick 20  ktest-kernel-smp4 27  nic-tcp-flap-smp4 9  nic-tcp6-smp4 10
  utest-smp4 20  nic-tcp-smp4 8  utest-smp2 25  distro-pty 9  fuzz-replay 29  nic-tcp-flap 28
  nic-tcp6 28  nic-tcp-flap-smp2 10  nic-tcp-smp2 8  nic-ip6-smp2 26  nic-ip6 25
  nic-tcp6-smp2 11  python-profile 9  ktest-net-smp2 14  python-profile-smp2 8
  python-profile-smp4 8  python-snapshot 12  python-snapshot-smp2 15  python-snapshot-smp4 20  python-snapshot-off 2  python-snapshot-resume 1  ktest-kernel 20  ktest-kernel-smp2 20  ktest-kernel-32m 19  fuzz-smp2 18
  ktest-kernel-1024m 18  syscall-protos 14  nic-ipsec 17  nic-ipsec-smp4 10  nic-ipsec-smp2 9
  distro-vmcore 8  distro-vmcore-smp2 10  distro-vmcore-smp4 7
  distro-proc 15  ktest-drivers-smp4 15  nic-http-smp2 8  nic-ip 6  nic-ip-smp4 8
  nic-ip6-fwd 14  nic-tcp-gone-smp4 7  nic-tcp6-gone 8  python-tcp 8  python-tcp-smp4 7
  distro-proc-smp2 13  distro-proc-smp4 13  ktest-drivers-smp2 13  nic-http 7  nic-ip-smp2 13
  python-tcp-smp2 9  python-tcp6-smp2 5  ktest-net-1024m 12  ktest-net-32m 12
  nic-tcp6-gone-smp2 11  nic-tcp6-gone-smp4 8  run-session-smp4 12  ktest-net 11
  nic-ip6-fwd-smp2 11  nic-tcp-gone-smp2 6  python-tcp6 5  python-xfrm-smp2 11  distro-smp2 5
  nic-tcp-gone 6  python-neigh-smp2 10  python-xfrm 10  run-session-smp2 10  utest 10
  distro-dummy-smp2 9  distro-kexec-smp2 9  distro-kexec-smp4 9  insn-objdump-sweep64 9
  ktest-drivers 9  ktest-drivers-1024m 9  ktest-drivers-32m 9  ktest-net-32m-1 9  nic-arp-smp4 9
  nic-fwd-smp2 9  distro 8  distro-dummy 8  distro-iplink-smp4 8  distro-ipv4-smp2 8
  distro-ipv6addr-smp2 8  distro-ipv6cfg-smp2 8  distro-kexec 8  nic-arp-smp2 8
  python-ipdgram-smp2 8  python-neigh 8
  python-unix-smp2 8  run-session 8
  distro-iplink 7  distro-iplink-smp2 7  distro-ipv6addr 7  distro-ipv6cfg 7
  ktest-kernel-smp4-mt 13  ktest-smp4-mt 7  ktest-net-1024m-1 7  nic-arp 7  nic-burst-smp2 7  nic-fwd 7  nic-pair 7
  nic-pair-smp4 7  python-icmp6 7  python-icmp6-smp2 7  python-ipdgram 7  python-ipv6sock-smp2 7
  python-pkt-smp4 7  python-udp6-smp2 7  python-unix 7  distro-ipv4 6  distro-ipv6route-smp2 6
  distro-keys 6  distro-keys-smp2 6  insn-objdump-sweep 6
  insn-objdump-vmnorvo-test 6  ktest-net-1 6  nic-burst-smp4 6
  nic-pair-smp2 6  nic-stall-smp4 4  python-filt 6  python-filt-smp2 6  python-mld-smp2 6
  python-pkt-smp2 6  python-tcp-fastopen 6  python-tcp-fastopen-smp2 6
  python-tcp-syncookies-smp2 6  python-udp6 6  boot-loader-initrd-100m 5  distro-igmp 5
  distro-igmp-smp2 5  distro-ipv6route 5  distro-modsign-enforced 5
  distro-modsign-enforced-smp2 5  distro-modules 5  distro-modules-smp2 5  distro-tcp-metrics 5
  distro-tcp-metrics-smp2 5  distro-tcq-smp4 5  nic-burst 5
  python-ipv6sock 5  python-mld 5  python-mroute-smp2 5  python-mroute6 5  python-mroute6-smp2 5  distro-memcg 4  distro-memcg-smp4 4  distro-memcg-swap 13  distro-memcg-swap-smp2 13  distro-memcg-swap-smp4 13  mm-memcg-charge 1  mm-memcg-swap 2  mm-memcg-swap-smp2 2  mm-memcg-swap-smp4 2  mm-lru-smp2-mt 5
  mm-swap-working-set 4  mm-swap-working-set-smp2 4
  mm-zswap-working-set 20  mm-zswap-working-set-smp2 20  mm-zswap 3  mm-zswap-smp2 3  mm-zswap-smp4 3
  mm-zswap-fallback 2  mm-zswap-image 2
  python-pkt 5  python-tcp-md5-smp2 5  python-tcp-syncookies 5  boot-sched-rt-borrow-smp4 4
  distro-asymmetric 4  distro-asymmetric-smp2 4  distro-devconf 4  distro-ipv4sysctl 4
  distro-kdump-smp2 4  distro-kdump-smp4 4  distro-tcpdump-smp2 4  distro-tcq-smp2 4
  nic-smp4 4  nic-stall 4  nic-stall-smp2 4  python-mroute 4
  python-tcp-md5 4  boot-rcu-stall 3  boot-sched-rt-throttling 3  distro-cls 3  distro-cls-smp2 3
  boot-rcu-idle-wake-smp2 3  boot-rcu-idle-wake-smp4 8  boot-rcu-idle-wake-smp4-mt 17
  distro-kdump 3  distro-netlink 3  distro-netlink-smp2 3  distro-netns 3  distro-netns-smp2 3
  distro-nf 3  distro-nf-smp2 3  distro-tcpdump 3  distro-tcq 3  insn-objdump-vmnorvo 3
  ktest-fs 3  ktest-fs-1024m 3  ktest-fs-32m 3  ktest-fs-smp4 3  ktest-mm-32m 3  ktest-x86-32m 3
  mm-memtest-passes 3  nic 3  nic-smp2 3  utest-fpu-eager-smp4 3  utest-fpu-lazy-smp4 3
  boot-apic-devices 2  boot-apic-smp4 2  boot-cpu-winchip 2  boot-devtmpfs-root-sysfs-1 2
  boot-devtmpfs-root-tmpfs-1 2  boot-e820-map 2  boot-early-int 2  boot-fxsr-eager 2
  boot-idle-bad 2  boot-idle-poll 2  boot-init-choice 2  boot-initramfs-cpio 2
  boot-initramfs-cpio-bz2 2  boot-initramfs-cpio-gz 2  boot-initramfs-cpio-lz4 2
  boot-initramfs-cpio-lzma 2  boot-initramfs-cpio-lzo 2  boot-initramfs-cpio-xz 2
  boot-initramfs-old-format 2  boot-io-delay 2  boot-io-delay-bad 2  boot-lpj 2
  boot-memmap-exactmap 2  boot-ramblk-reserved 4  boot-module-nx 2  boot-noapic 2  boot-pid-limits 2  boot-possible-cpus 2  boot-audit-off 2  boot-audit-on 2  boot-audit-backlog-bad 2
  distro-hibernate-swap-resume 11  distro-hibernate-swap-corrupt 10  distro-hibernate-swap-resume-smp2 13
  distro-hibernate-swap-corrupt-smp2 11
  boot-rdinit-choice 2  boot-rdinit-missing 2  boot-retain-initrd 2  boot-root-device 2
  boot-sched-cpuacct-smp4 2  boot-sched-dl-throttle-smp4 2  boot-sched-rt-borrow-smp1 2
  boot-sched-threads 2  boot-setup-data-e820 2  boot-setup-data-loop 2  boot-shutdown-order-smp2 2
  boot-smp2 2  boot-smp4 2  boot-tick-highres-off 2  boot-timer-nohz-smp2 2  boot-vfs-hashes-32m 2
  boot-vfs-hashes-parameters 2  boot-warning 2  boot-wq-show-state 2
  boot-xsave-eager-no-xsaveopt 2  boot-xsave-lazy 2  boot-xsave-max 2  boot-xsave-no-mpx 2
  busybox 2  busybox-modsign 2  busybox-modules 2  crypto-fips-builtin 2  crypto-fips-selftests 2
  dql-overcompleted-bug 2  earlyprintk-unknown-then-serial 2  firmware-script-smp2 2
  firmware-script-smp4 2  fuzz 2  fuzz-tcp 2  ktest-crypto 2  ktest-crypto-32m 2
  ktest-crypto-smp2 2  ktest-fs-smp2 2  ktest-init 2  ktest-init-1024m 2  ktest-ipc 2
  ktest-ipc-1024m 2  ktest-ipc-32m 2  ktest-platform-mesdev-1024m 2  ktest-platform-mesdev-smp2 2
  ktest-platform-mesdev-smp4 2  ktest-platform-xfrm 2  ktest-platform-xfrm-1024m 2
  ktest-platform-xfrm-32m 2  ktest-x86 2  ktest-x86-1024m 2  ktest-x86-smp2 2  ktest-x86-smp4 2
  lib-suites-1024m 2  mm-highmem-caps-ram 2  mm-highmem-more-than-exists 2  mm-noexec-no-value 2
  mm-noexec-off 2  mm-noexec-on 2  mm-percpu-embed-falls-back 2  mm-reservetop-15m 2
  mm-reservetop-16m 2  mm-rodata-notices 2  mm-vmalloc-1024m 2  mm-vmalloc-32m 2
  mm-vmalloc-largest 2  mm-vmalloc-no-lowmem-left 2  mm-vmalloc-option 2  params-array-at-boot 2
  skb-over-panic 2  sysrq-trigger-crash 2  sysrq-trigger-crash-dump 2  sysrq-trigger-poweroff 2  sysrq-trigger-poweroff-smp2 2
  utest-fpu-eager-fxsr 2  utest-fpu-eager-no-xsaveopt 2  utest-fpu-eager-smp1 2
  utest-fpu-eager-smp2 2  utest-fpu-lazy-smp1 2  utest-fpu-lazy-smp2 2  boot-apic-bad-level 1
  boot-acpi-madt 1  boot-acpi-off 1  boot-acpi-off-smp4 2
  boot-apic-bigsmp 1  boot-apic-smp2 1  boot-apic-up 1  boot-apic-verbose 1  boot-banner 1  boot-update-mptable 1  boot-alloc-mptable 1  boot-alloc-mptable-short 1
  boot-cgroup-options 1  boot-trace-options 1
  pci-pc 8  pci-pc-smp2 8  pci-pc-smp4 9  pci-q35 9  pci-q35-smp2 9  pci-q35-smp4 10
  pci-nommconf 9  pci-bios 8  pci-conf1 8  pci-off 4  pci-usb 5  pci-label 4  pci-pm 5  pci-pm-smp2 6
  boot-clock-jiffies 1  boot-clock-pmtmr 1  boot-clocksource-override 1  boot-clocksources 1
  boot-cpu-cyrix 1  boot-cpu-k6 1  boot-cpu-max 1  boot-cpu-n270 1  boot-cpu-nsc 1
  boot-cpu-opteron-g2 1  boot-cpu-pentium-pro 1  boot-cpu-pentium3 1  boot-cpu-phenom 1
  distro-ucode 2  boot-microcode-intel 1  boot-microcode-intel-rev 1  boot-microcode-intel-smp2 1  boot-microcode-amd 1  boot-microcode-amd-smp2 1  boot-microcode-disabled 1
  boot-cpu-qemu32 1  boot-cpu-transmeta 1  boot-cpu-unknown-vendor 1  boot-crashkernel 1
  boot-devtmpfs-mount 1  boot-devtmpfs-root-sysfs-0 1  boot-disable-cpu-apicid 1
  boot-early-fault 1  boot-early-fixup 1  boot-fsave-eager 1  boot-i8042-keyboard 1
  boot-i8042-noaux 1  boot-initramfs-truncated 1  boot-irq-stray 1  boot-loader-cpu-486 1
  boot-loader-cpu-pentium 1  boot-loader-too-little-ram 1  boot-long-cmdline 1  boot-mem-option 1
  boot-memmap-bad-pieces 1  boot-memmap-invalid 1  boot-nolapic 1  boot-notsc 1
  boot-oops-report 1  boot-orderly-power-off 1  boot-panic 1  boot-panic-on-warn 1
  boot-panic-timeout 1  boot-panic-unexpected 1  boot-pit-clock-event 1  boot-pmtmr 1
  boot-pmtmr-bad 1  boot-pmtmr-dead 1  boot-power-off 1  boot-power-off-q35 1  boot-acpi-reset-q35 1  boot-protocol-206 1
  boot-aml-firmware-q35 2  boot-acpi-initrd-override 1  boot-acpi-power-button 1  boot-acpi-s3 1
  boot-acpi-power-button-q35 1  boot-acpi-noapic 2  boot-acpi-rsdp-bad 1  boot-acpi-cpu-hot-add 1
  boot-acpi-cpu-hot-add-q35 1  boot-acpi-processor-hot-add 1  boot-acpi-processor-hot-add-q35 1
  boot-acpiphp-hot-plug 1  boot-acpiphp-hot-plug-q35 1
  distro-cpu-hot-add 3  distro-cpu-hot-add-q35 3  boot-acpi-startup-faults 1  boot-acpi-osi-off 1  boot-acpi-devices-q35 1  boot-acpi-dsd 1
  boot-apei-absent 1  boot-apei-store 4  boot-apei-crash 5  boot-apei-crash-after 5  boot-apei-mce 2
  boot-apei-mce-after 2  boot-apei-small 2  boot-apei-nmi 2  boot-apei-crash-warm 8
  boot-apei-crash-third 3
  boot-acpi-button-driver 1
  boot-acpi-hibernate-enter 1  boot-acpi-hibernate-enter-q35 1
  utest-hpet-q35 1  utest-hpet-off 1  utest-4608m 6  utest-5120m 6  utest-thp-swap 3  utest-thp-swap-smp4 3
  boot-ram-buffer 1  boot-rtc-cmos 1  boot-rtc-cmos-nopnp 1  boot-pnp 1  boot-pnp-q35 1  boot-sched-atomic 1  boot-sched-clock-short 1  boot-sched-cpuacct-smp1 1
  boot-sched-dl-throttle-smp1 1  boot-subarch-mid 1  boot-subarch-xen-traps 1  boot-tick-highres 1
  boot-msi-edu 2  boot-msi-edu-smp2 3  boot-msi-nomsi 2  boot-msix-virtio-net 2  boot-msix-e1000e 2
  boot-pciehp-q35 3
  boot-pcie-ports 2  boot-pcie-ports-compat 2
  boot-sriov-nvme 3
  boot-hpet-msi 3  boot-hpet-msi-arat 1  boot-tick-nohz-off 1  boot-too-many-init-args 1  boot-tsc 1  boot-vfs-hashes-128m 1  boot-quota-init 1
  dma-swiotlb-force 2  dma-swiotlb-force-1024m 2  dma-swiotlb-force-32m 2
  dma-swiotlb-no-low-mem-32m 1  swiotlb-full-write-panics 1  dma-iommu-soft 2
  boot-wall-clock 1  boot-wq-leak 1  boot-xsave-off 1  bug-trap-report 1  earlyprintk-keep 1
  earlyprintk-repeated 1  earlyprintk-second-option 1  earlyprintk-serial 1
  serial-earlycon 1  serial-console-uart8250 1  python-serial 15  python-serial-smp2 18  python-serial-pci 4  python-serial-pci-smp2 12
  earlyprintk-vga-serial 1  firmware-script 1  genalloc-free-unallocated-bug 1
  idr-remove-messages 1  ktest-crypto-1024m 1  ktest-init-32m 1  ktest-platform-acpi 1
  ktest-platform-acpi-1024m 1  ktest-platform-acpi-32m 1  ktest-platform-mesdev 1
  ktest-platform-mesdev-32m 1  ktest-security 1  ktest-security-1024m 1  ktest-security-32m 1
  list-corruption-messages 1  mm-boot-1024m 1  mm-boot-128m 1  mm-highmem-starves-lowmem 1
  mm-hugepages 1
  mm-thp 2  mm-thp-smp4 3
  mm-highmem-taken-from-lowmem 1  mm-highmem-too-big 1  mm-init-verify-layout 1
  mm-init-verify-zonelist 1  mm-initrd-kept 1  mm-initrd-moved 1  mm-percpu-page 1
  mm-percpu-unknown-method 1  mm-vmalloc-beyond-4g 1  placeholders 1  printk-ignore-loglevel 1
  printk-keep-bootcon 1  printk-log-buf-len 1  printk-log-buf-len-too-large 1
  range-out-of-slots-message 1  skb-under-panic 1  sysrq-always-enabled 1  sysrq-reset-sequence 1
  sysrq-trigger-reboot 1  ftrace-records 1  ftrace-boot-filter 1  tools-sign-module 1  vt-run-consoles 1  vt-vga-console 1
  distro-systools 13  distro-systools-smp2 14  distro-systools-smp4 24  distro-swapdemo 23  distro-swapdemo-smp4 28  distro-sys 42  distro-sleep 11  distro-ptable-gpt 5  distro-sleep-smp2 18  distro-sleep-smp4 14  distro-sys-smp2 7  distro-sys-smp4 23  distro-netdev 4  distro-netdev-smp2 5
  distro-netdev-smp4 4  distro-ip 5  distro-ip-smp2 4  python-dgram 14  python-dgram-smp2 14
  python-route 8  python-route-smp2 8  python-route-smp4 8  python-tcp 8  python-tcp-smp2 9
  python-tcp-smp4 7  ktest 17  ktest-1 7  ktest-32m 18  ktest-32m-1 1  ktest-lib-32m 4  ktest-1024m 17  ktest-1024m-1 7  ktest-smp2 15
  ktest-smp4 23  distro-fio 17  distro-fio-smp4 16
  nic-tcp6-smp2 11  nic-tcp 20  nic-tcp-flap-smp4 9  nic-ipsec-smp2 9  nic-tcp6-gone-smp4 8
  nic-tcp-smp4 8  nic-ip-smp4 8  nic-tcp6-gone-smp2 11  nic-ipsec-smp4 16  nic-tcp6-gone 8
  nic-tcp-smp2 8  nic-tcp-gone-smp4 7  nic-tcp6-smp4 10  nic-tcp-gone 6  nic-tcp-flap-smp2 17
  nic-ip6-smp2 16  nic-ip6 16  nic-tcp-gone-smp2 6  nic-ip6-fwd-smp2 14  nic-ip6-fwd 14
  nic-ip-smp2 14  nic-http-smp2 8  nic-ip 6  nic-http 7  nic-tcp-flap 12  nic-tcp6 11
  nic-ipsec 11  nic-arp 11  nic-pair-smp4 10  nic-arp-smp4 10  nic-stall-smp4 4  nic-smp4 4
  nic-fwd-smp2 9  nic-fwd 9  nic-arp-smp2 9  nic-stall-smp2 8  nic-pair 8  nic-stall 7
  nic-burst-smp2 7  nic 7  nic-smp2 6  nic-burst-smp4 6  nic-pair-smp2 4  nic-burst 4
  boot-mce-fatal-single 7  boot-mce-fatal 1  boot-mce-fatal-broadcast 1  boot-mce-recover 1
  boot-mce-options 1  boot-nomce 1  python-mce 3
  boot-reboot-a 1  boot-reboot-k 1  boot-reboot-p 1  boot-reboot-b 1  boot-reboot-e 1
  boot-reboot-t 1  boot-reboot-dmi 1  boot-reboot-dmi-given 1  boot-reboot-orderly-smp2 1
  boot-shootdown-twice 1  boot-efi-runtime 6  boot-efi-variables 6  boot-efi-noruntime 6
  ktest 10  ktest-1 7  ktest-32m 11  ktest-1024m 9  ktest-smp2 4  ktest-smp4 4  ktest-net-smp2 6
  ktest-net-smp4 10  ktest-net 5  ktest-net-1 2  ktest-net-32m 6  ktest-net-32m-1 2
  ktest-net-1024m 6  ktest-net-1024m-1 2  distro-sys 31  distro-sleep-smp4 25
  ktest-idle 1
  ktest-32m-idle 1  ktest-1024m-idle 1  ktest-smp2-idle 1  ktest-smp4-idle 2  ktest-mm-32m-idle 1
  ktest-net-idle 1  ktest-net-32m-idle 1  ktest-net-1024m-idle 2  ktest-net-smp2-idle 2
  ktest-net-smp4-idle 2)
# Sets property `prop` of each test of the "name value" pairs that follow (a name that is no
# test is passed over).
function(norvo_test_values prop)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES ${prop} ${value})
    endif()
  endwhile()
endfunction()
norvo_test_values(COST ${NORVO_TEST_COSTS})

# ---- host CPUs held ----------------------------------------------------------------------------
# A run on the host's clock holds a host CPU per guest CPU (PROCESSORS, above) so that its CPUs
# truly race; these few spend most of their run waiting for the guest's clock, and ctest would
# keep the CPUs they leave idle from every other test. Each holds what it uses: its CPU time over
# its wall time, run alone on an idle host (30 December: 0.56 for the two 4-CPU runs, 0.09 for the
# fuzzer at 2 CPUs, 0.7 for the bursts, whose host side is one sender). Its guest's CPUs still
# each get a host thread. Two such 4-CPU guests side by side on a 2-CPU host starve each other's
# CPUs for tens of seconds (soft lockups seen), so those runs take turns; beside one of them run
# tests under instruction counting, whose single host thread they share the host with.
# The one-CPU two- and three-guest runs of IPv4, IPv6 and the tunnel are mostly one guest waiting
# for the other's answer (1.03 to 1.21 CPUs over the run, 30 December): they hold one, and take
# turns with each other, so that no more than one such run shares the host with a test. So do the
# one-CPU TCP runs over IPv6 and with the cable pulled and the HTTP run (0.95 to 1.12 CPUs alone
# on 2 CPUs, 31 December: 9 s each; beside a counted run on 2 CPUs of a loaded host 10 to 14, 13
# to 17 and 8 to 14 s, ten runs each, every one passed).
# Their runs at more CPUs keep two: beside a counted run their guests' CPUs spin for one another
# (the tunnel at 2 CPUs 18 s against 9.5 s, the cable pulled at 4 CPUs 33 s against 11 s).
# The user-space suites' 4-CPU run holds two all the same: beside a counted run on a 2-CPU host
# its CPUs spin for one another while the host has descheduled the one they wait for (149 s, of
# which 127 s of CPU time; alone on the two CPUs 39 s and 26 s, 31 December). The in-kernel
# network run holds two as well: beside the 4-CPU counted kernel run on a 2-CPU host its four
# CPUs were starved into soft-lockup reports (195 s; alone on the two CPUs 40 s, 31 December).
set(NORVO_TEST_PROCESSORS
  utest-smp4-mt 2  ktest-net-smp4-mt 2  fuzz-smp2 1  nic-burst 1  nic-burst-smp2 1
  nic-burst-smp4 1  nic-ip 1  nic-ip6 1  nic-ipsec 1  nic-fwd 1  nic-tcp6 1  nic-tcp-flap 1
  nic-http 1)
norvo_test_values(PROCESSORS ${NORVO_TEST_PROCESSORS})
foreach(name utest-smp4-mt ktest-net-smp4-mt nic-burst-smp4)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK host-clock-smp4)
  endif()
endforeach()
foreach(name nic-ip nic-ip6 nic-ipsec nic-fwd nic-tcp6 nic-tcp-flap nic-http)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK host-clock-pair)
  endif()
endforeach()

# ---- slots of a quarter CPU -------------------------------------------------------------------
# ctest counts what a test holds in whole slots. scripts/run-tests gives it four per host CPU and
# two more: every test holds four for each CPU it holds above, and the runs on the host's clock
# whose guest mostly waits one, from those two. Those runs took a whole CPU of a 2-CPU host for
# their wall time while they used a tenth to a sixth of it (1 January: the recorded fuzzer and
# its replay 4.7 s of host CPU in 28 s, the 2-CPU fuzzer 1.7 s in 18 s, the waiting network
# suites 4.8 s in 29.7 s, the waiting user-space programs 3.5 s in 27 s beside two counted runs
# on 2 CPUs), and ctest starts a test
# only where it fits, so they must not take from the counted runs' slots either. The two 4-CPU
# runs on the host's clock that hold two CPUs take the spare slots as well: beside them even those
# light runs starve their CPUs (on 2 CPUs with both fuzzers beside it utest-smp4-mt took 152 s
# instead of 43). (A direct "ctest -j N" gives a quarter of the CPUs it names.)
# The two "-waiting" boots hold a whole CPU each all the same: at a quarter, beside two counted
# runs on a 2-CPU host, ktest-net-smp4-mt-waiting's guest stood still for 17 s in one run and for
# 23 s in another (2 January), long enough for the soft-lockup detector of all four of its CPUs
# (both times in packet_fanout, which now runs in the main boot again).
set(NORVO_TEST_QUARTERS fuzz-replay 1  fuzz-smp2 1  utest-smp4-mt 10  ktest-net-smp4-mt 10
    ktest-net-smp4-mt-waiting 4  utest-smp4-mt-waiting 4)
get_property(norvo_all_tests DIRECTORY PROPERTY TESTS)
foreach(name ${norvo_all_tests})
  get_test_property(${name} PROCESSORS cpus)
  if(NOT cpus)
    set(cpus 1)
  endif()
  math(EXPR cpus "${cpus} * 4")
  set_tests_properties(${name} PROPERTIES PROCESSORS ${cpus})
endforeach()
norvo_test_values(PROCESSORS ${NORVO_TEST_QUARTERS})
