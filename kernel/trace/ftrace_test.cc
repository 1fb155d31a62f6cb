// Function tracing on the running kernel: the call-site records against the image's table and
// the start-up line, the rewriting of a site when a callback selects it and back, two callbacks
// on one function, the recursion guard, the function tracer's records, and sites rewritten while
// other CPUs keep calling them.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include "trace_internal.h"
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <asm/nops.h>
#include <asm/sections.h>
#include <norvo/ktest_file.h>
#include <norvo/init.h>
#include <norvo/kallsyms.h>
#include <norvo/trace_events.h>
#include <norvo/fs.h>
#include <norvo/bitops.h>
#include <asm/bitops.h>
#include "ftrace_internal.h"
#include "trace_ktest.h"
#include "trace_entries.h"

extern "C" char _sinittext[], _einittext[];

// Traced functions of the test: each has a site of its own, and nothing else calls them.
static int traced_calls;
extern "C" noinline __attribute__((__noclone__)) void ftrace_ktest_a(void)
{
	WRITE_ONCE(traced_calls, traced_calls + 1);
	asm volatile("" ::: "memory");
}
extern "C" noinline __attribute__((__noclone__)) void ftrace_ktest_b(void)
{
	WRITE_ONCE(traced_calls, traced_calls + 1);
	asm volatile("" ::: "memory");
}
extern "C" noinline __attribute__((__noclone__)) void ftrace_ktest_caller(void)
{
	ftrace_ktest_a();
	asm volatile("" ::: "memory");
}

static unsigned long site_of(void (*fn)(void))
{
	return ftrace_location_range((unsigned long)fn, (unsigned long)fn + 15);
}

static bool site_is_nop(unsigned long ip)
{
	return !memcmp((const void *)ip, ideal_nops[NOP_ATOMIC5], MCOUNT_INSN_SIZE);
}

static bool site_calls(unsigned long ip, unsigned long target)
{
	const u8 *p = (const u8 *)ip;
	s32 rel;

	memcpy(&rel, p + 1, sizeof(rel));
	return p[0] == 0xe8 && ip + MCOUNT_INSN_SIZE + (unsigned long)(long)rel == target;
}

// A callback that counts the calls of one function, and of which function they were.
struct counting_ops {
	struct ftrace_ops ops;
	int calls;
	unsigned long last_ip, last_parent;
};

static void count_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
		       struct pt_regs *)
{
	struct counting_ops *c = container_of(op, struct counting_ops, ops);

	WRITE_ONCE(c->calls, c->calls + 1);
	c->last_ip = ip;
	c->last_parent = parent_ip;
}

static void init_counting(struct ktest *t, struct counting_ops *c, void (*fn)(void))
{
	memset(c, 0, sizeof(*c));
	c->ops.func = count_call;
	c->ops.flags = FTRACE_OPS_FL_RECURSION_SAFE;
	unsigned long ip = site_of(fn);
	KTEST_ASSERT(t, ip != 0);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&c->ops, ip, 0, 1), 0);
}

// The counts of the start-up line "ftrace: allocating N entries in M pages", while the log still
// holds the start of the boot (a boot of this suite alone).
static bool boot_line_entries(long *n, long *m)
{
	struct ktest_log log;
	char line[160];
	bool complete = false;

	*n = *m = -1;
	ktest_log_rewind(&log);
	while (ktest_log_next(&log, line, sizeof(line))) {
		const char *s = strstr(line, "ftrace: allocating ");
		if (strstr(line, "Norvo version "))
			complete = true;
		if (s && sscanf(s, "ftrace: allocating %ld entries in %ld pages", n, m) == 2)
			break;
	}
	return complete && *n >= 0;
}

static void records_match_the_table(struct ktest *t)
{
	unsigned long image = 0, in_init = 0, bad = 0, unordered = 0, prev = 0;

	// Cases run one at a time: no module comes or goes during the walk.
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		unsigned long ip = ftrace_rec_iter_record(it)->ip;

		if (ip < (unsigned long)_stext || ip >= (unsigned long)_etext)
			continue;
		image++;
		if (ip <= prev)
			unordered++;
		prev = ip;
		if (ip >= (unsigned long)_sinittext && ip < (unsigned long)_einittext)
			in_init++;
		// The last byte finds the site too, also where it lies on the next text page.
		if (ftrace_location(ip) != ip ||
		    ftrace_location_range(ip + MCOUNT_INSN_SIZE - 1, ip + MCOUNT_INSN_SIZE - 1) != ip ||
		    (!site_is_nop(ip) && !site_calls(ip, (unsigned long)ftrace_caller)))
			bad++;
	}
	KTEST_EXPECT_GT(t, image, 1000UL);
	KTEST_EXPECT_EQ(t, in_init, 0UL);
	KTEST_EXPECT_EQ(t, unordered, 0UL);
	// Every image site is a no-op now, unless a callback wants it.
	KTEST_EXPECT_EQ(t, bad, 0UL);
	KTEST_EXPECT_EQ(t, ftrace_enabled, 1);
	KTEST_EXPECT_EQ(t, ftrace_is_dead(), 0);
	KTEST_EXPECT_GE(t, ftrace_total_records(), image);
	KTEST_EXPECT_GE(t, ftrace_update_tot_cnt, image);
	// The table went back to the page allocator once its records were made.
	KTEST_EXPECT_GT(t, __stop_mcount_loc - __start_mcount_loc, 0);
	KTEST_EXPECT(t, !PageReserved(virt_to_page(__start_mcount_loc)));
	KTEST_EXPECT(t, !PageReserved(virt_to_page(__stop_mcount_loc - 1)));

	// The start-up line names the image's count and one block page per 512 records plus one.
	long n, m;
	if (boot_line_entries(&n, &m)) {
		KTEST_EXPECT_EQ(t, n, (long)image);
		KTEST_EXPECT_EQ(t, m, n / 512 + 1);
	}
}

static void location_lookup(struct ktest *t)
{
	unsigned long ip = site_of(ftrace_ktest_a);
	const struct {
		unsigned long start, end;
		unsigned long want;
	} cases[] = {
		{ ip, ip, ip },
		{ ip + 4, ip + 4, ip },
		{ ip + 5, ip + 5, 0 },
		{ ip - 1, ip - 1, 0 },
		{ ip - 3, ip, ip },
		{ (unsigned long)_sinittext, (unsigned long)_einittext - 1, 0 },
	};

	KTEST_ASSERT(t, ip != 0);
	KTEST_EXPECT_NE(t, site_of(ftrace_ktest_b), ip);
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, ftrace_location_range(c.start, c.end), c.want);
	KTEST_EXPECT_EQ(t, ftrace_text_reserved((void *)ip, (void *)ip), 1);
	KTEST_EXPECT_EQ(t, ftrace_location(0), 0UL);
	// Ranges that start below the first site or end beyond the last one.
	KTEST_EXPECT_NE(t, ftrace_location_range(0, ip), 0UL);
	KTEST_EXPECT_NE(t, ftrace_location_range(ip, ~0UL), 0UL);
}

static void callback_fires_and_stops(struct ktest *t)
{
	static struct counting_ops c;
	unsigned long ip = site_of(ftrace_ktest_a);

	init_counting(t, &c, ftrace_ktest_a);
	KTEST_EXPECT(t, site_is_nop(ip));
	KTEST_ASSERT(t, register_ftrace_function(&c.ops) == 0);
	KTEST_EXPECT(t, site_calls(ip, (unsigned long)ftrace_caller));
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_b)));
	for (int i = 0; i < 10; i++)
		ftrace_ktest_caller();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, READ_ONCE(c.calls), 10);
	KTEST_EXPECT_EQ(t, c.last_ip, ip);
	// The parent is the return address into the caller.
	unsigned long caller = (unsigned long)ftrace_ktest_caller;
	KTEST_EXPECT(t, c.last_parent > caller && c.last_parent < caller + 32);

	// Registering it again is refused, and so is unregistering one never registered.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, register_ftrace_function(&c.ops), -EBUSY);
	KTEST_FAULT_END(t);
	static struct counting_ops never;
	init_counting(t, &never, ftrace_ktest_b);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&never.ops), -EBUSY);
	ftrace_free_filter(&never.ops);

	// Not a site, and a removal of what is not there.
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&c.ops, ip + 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&c.ops, site_of(ftrace_ktest_b), 1, 0), -ENOENT);

	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&c.ops), 0);
	KTEST_EXPECT(t, site_is_nop(ip));
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, READ_ONCE(c.calls), 10);
	ftrace_free_filter(&c.ops);
}

static void two_callbacks_on_one_function(struct ktest *t)
{
	static struct counting_ops one, two;
	unsigned long ip = site_of(ftrace_ktest_a);

	init_counting(t, &one, ftrace_ktest_a);
	init_counting(t, &two, ftrace_ktest_a);
	// The second also wants b: the list function must keep their selections apart.
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&two.ops, site_of(ftrace_ktest_b), 0, 0), 0);
	KTEST_ASSERT(t, register_ftrace_function(&one.ops) == 0);
	KTEST_EXPECT(t, ftrace_trace_function == count_call);
	KTEST_ASSERT(t, register_ftrace_function(&two.ops) == 0);
	KTEST_EXPECT(t, ftrace_trace_function == ftrace_ops_list_func);
	ftrace_ktest_a();
	ftrace_ktest_a();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, one.calls, 2);
	KTEST_EXPECT_EQ(t, two.calls, 3);

	// Removing one leaves the other firing, called directly again.
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&one.ops), 0);
	KTEST_EXPECT(t, ftrace_trace_function == count_call);
	KTEST_EXPECT(t, site_calls(ip, (unsigned long)ftrace_caller));
	ftrace_ktest_a();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, one.calls, 2);
	KTEST_EXPECT_EQ(t, two.calls, 5);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&two.ops), 0);
	KTEST_EXPECT(t, ftrace_trace_function == ftrace_stub);
	KTEST_EXPECT(t, site_is_nop(ip) && site_is_nop(site_of(ftrace_ktest_b)));
	ftrace_free_filter(&one.ops);
	ftrace_free_filter(&two.ops);
}

// A callback without its own guard that calls the function it traces: the wrapper drops the
// inner call, so each outer call is seen once (without the guard it would recurse until the
// stack ran out).
static struct counting_ops recursing;
static void call_traced_again(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			      struct pt_regs *regs)
{
	count_call(ip, parent_ip, op, regs);
	ftrace_ktest_a();
}

static void recursion_is_dropped(struct ktest *t)
{
	init_counting(t, &recursing, ftrace_ktest_a);
	recursing.ops.func = call_traced_again;
	recursing.ops.flags = 0;
	KTEST_ASSERT(t, register_ftrace_function(&recursing.ops) == 0);
	traced_calls = 0;
	for (int i = 0; i < 5; i++)
		ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, recursing.calls, 5);
	KTEST_EXPECT_EQ(t, traced_calls, 10);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&recursing.ops), 0);
	ftrace_free_filter(&recursing.ops);

	// The guard's bits: one per context, so an interrupt inside a callback gets its own.
	KTEST_EXPECT_EQ(t, current->trace_recursion, 0UL);
	int outer = trace_test_and_set_recursion(TRACE_FTRACE_START, TRACE_FTRACE_MAX);
	KTEST_EXPECT_GT(t, outer, 0);
	KTEST_EXPECT_EQ(t, trace_test_and_set_recursion(TRACE_FTRACE_START, TRACE_FTRACE_MAX), -1);
	local_bh_disable();
	int soft = trace_test_and_set_recursion(TRACE_FTRACE_START, TRACE_FTRACE_MAX);
	KTEST_EXPECT_GT(t, soft, 0);
	KTEST_EXPECT_NE(t, soft, outer);
	trace_clear_recursion(soft);
	local_bh_enable();
	// Under the list function's group, a callback's own guard takes no bit.
	int list = trace_test_and_set_recursion(TRACE_LIST_START, TRACE_LIST_MAX);
	KTEST_EXPECT_GT(t, list, 0);
	KTEST_EXPECT_EQ(t, trace_test_and_set_recursion(TRACE_FTRACE_START, TRACE_FTRACE_MAX), 0);
	trace_clear_recursion(list);
	trace_clear_recursion(outer);
	KTEST_EXPECT_EQ(t, current->trace_recursion, 0UL);
}

static void function_tracer_records(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	unsigned long ip = site_of(ftrace_ktest_a);

	KTEST_ASSERT(t, ftrace_set_filter_ip(&global_ops, ip, 0, 1) == 0);
	KTEST_ASSERT(t, tracing_set_tracer(tr, "function") == 0);
	tracing_reset_online_cpus(&tr->trace_buffer);
	int cpu = raw_smp_processor_id();
	int was_on = tracer_tracing_is_on(tr);
	tracer_tracing_on(tr);
	for (int i = 0; i < 3; i++)
		ftrace_ktest_caller();
	ftrace_ktest_b();
	if (!was_on)
		tracer_tracing_off(tr);

	int found = 0, others = 0;
	struct ring_buffer_event *ev;
	u64 ts;
	unsigned long caller = (unsigned long)ftrace_ktest_caller;
	while ((ev = ring_buffer_consume(tr->trace_buffer.buffer, cpu, &ts, nullptr))) {
		auto *e = (struct ftrace_entry *)ring_buffer_event_data(ev);
		if (e->ent.type != TRACE_FN)
			continue;
		if (e->ip == ip && e->parent_ip > caller && e->parent_ip < caller + 32)
			found++;
		else
			others++;
	}
	KTEST_EXPECT_EQ(t, found, 3);
	KTEST_EXPECT_EQ(t, others, 0);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(tr, "nop"), 0);
	KTEST_EXPECT(t, site_is_nop(ip));
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&global_ops, 0, 0, 1), 0);
}

// "func_stack_trace": while it is set each entry of the top array is followed by a kernel stack
// record; cleared, the entries stand alone again. Options of another tracer's name are refused.
static void stack_option_follows_each_entry(struct ktest *t)
{
	struct trace_array *tr = &global_trace;
	unsigned long ip = site_of(ftrace_ktest_a);
	char on[] = "func_stack_trace", off[] = "nofunc_stack_trace", bogus[] = "func_nosuch";

	KTEST_ASSERT(t, ftrace_set_filter_ip(&global_ops, ip, 0, 1) == 0);
	KTEST_ASSERT(t, tracing_set_tracer(tr, "function") == 0);
	KTEST_EXPECT_EQ(t, trace_set_options(tr, bogus), -EINVAL);
	int cpu = raw_smp_processor_id();
	int was_on = tracer_tracing_is_on(tr);
	for (int round = 0; round < 2; round++) {
		KTEST_EXPECT_EQ(t, trace_set_options(tr, round ? off : on), 0);
		tracing_reset_online_cpus(&tr->trace_buffer);
		tracer_tracing_on(tr);
		for (int i = 0; i < 2; i++)
			ftrace_ktest_caller();
		if (!was_on)
			tracer_tracing_off(tr);

		int entries = 0, stacks = 0, stack_after_entry = 0;
		unsigned short last = 0;
		struct ring_buffer_event *ev;
		u64 ts;
		while ((ev = ring_buffer_consume(tr->trace_buffer.buffer, cpu, &ts, nullptr))) {
			auto *e = (struct trace_entry *)ring_buffer_event_data(ev);
			if (e->type == TRACE_FN && ((struct ftrace_entry *)e)->ip == ip)
				entries++;
			if (e->type == TRACE_STACK) {
				stacks++;
				stack_after_entry += last == TRACE_FN;
			}
			last = e->type;
		}
		KTEST_EXPECT_EQ(t, entries, 2);
		KTEST_EXPECT_MSG(t, stacks == (round ? 0 : 2) && stack_after_entry == stacks,
				 "round %d: %d stacks, %d after an entry", round, stacks, stack_after_entry);
	}
	KTEST_EXPECT_EQ(t, tracing_set_tracer(tr, "nop"), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&global_ops, 0, 0, 1), 0);
}

// kernel.ftrace_enabled as its file reads and writes it.
static char sysctl_io[16];
static int sysctl_rw(int write, const char *text)
{
	struct ctl_table tbl = { .procname = "ftrace_enabled", .data = &ftrace_enabled,
				 .maxlen = sizeof(int), .mode = 0644,
				 .proc_handler = ftrace_enable_sysctl };
	loff_t pos = 0;
	size_t len = write ? strlen(text) : sizeof(sysctl_io) - 1;

	memset(sysctl_io, 0, sizeof(sysctl_io));
	if (write)
		memcpy(sysctl_io, text, len);
	return ftrace_enable_sysctl(&tbl, write, ktest_user_ptr(sysctl_io), &len, &pos);
}

static void switch_off_and_on(struct ktest *t)
{
	static struct counting_ops c;
	unsigned long ip = site_of(ftrace_ktest_a);

	KTEST_EXPECT_EQ(t, sysctl_rw(0, nullptr), 0);
	KTEST_EXPECT_STREQ(t, sysctl_io, "1\n");
	init_counting(t, &c, ftrace_ktest_a);
	KTEST_ASSERT(t, register_ftrace_function(&c.ops) == 0);
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, sysctl_rw(1, "0"), 0);
	KTEST_EXPECT_EQ(t, ftrace_enabled, 0);
	KTEST_EXPECT(t, site_is_nop(ip));
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, c.calls, 1);
	// Still registered while off; on again, its site calls once more.
	KTEST_EXPECT_EQ(t, sysctl_rw(1, "1"), 0);
	KTEST_EXPECT(t, site_calls(ip, (unsigned long)ftrace_caller));
	KTEST_EXPECT(t, ftrace_trace_function == count_call);
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, c.calls, 2);
	KTEST_EXPECT_EQ(t, sysctl_rw(1, "x"), -EINVAL);
	KTEST_EXPECT_EQ(t, ftrace_enabled, 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&c.ops), 0);
	KTEST_EXPECT(t, site_is_nop(ip));
	ftrace_free_filter(&c.ops);
}

// Other CPUs call the traced functions all along while this one switches their sites on and off.
static int hammer_stop;
static int hammer_loops[NR_CPUS];

static int hammer(void *arg)
{
	int cpu = (int)(long)arg;

	while (!READ_ONCE(hammer_stop) && !kthread_should_stop()) {
		ftrace_ktest_caller();
		ftrace_ktest_b();
		hammer_loops[cpu]++;
		if (!(hammer_loops[cpu] & 63))
			cond_resched();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void patching_while_others_run(struct ktest *t)
{
	static struct counting_ops c;
	struct task_struct *threads[NR_CPUS] = {};
	int self = raw_smp_processor_id(), started = 0;

	init_counting(t, &c, ftrace_ktest_a);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&c.ops, site_of(ftrace_ktest_b), 0, 0), 0);
	hammer_stop = 0;
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == self)
			continue;
		hammer_loops[cpu] = 0;
		threads[cpu] = kthread_create(hammer, (void *)(long)cpu, "ftrace_hammer/%d", cpu);
		if (!IS_ERR(threads[cpu])) {
			kthread_bind(threads[cpu], cpu);
			wake_up_process(threads[cpu]);
			started++;
		} else {
			threads[cpu] = nullptr;
		}
	}
	// Alone, this CPU calls them itself between the switches.
	KTEST_EXPECT_EQ(t, started, (int)num_online_cpus() - 1);
	int last = 0, grew = 0;
	for (int round = 0; round < 12; round++) {
		KTEST_ASSERT(t, register_ftrace_function(&c.ops) == 0);
		// Bounded: a hammer that stopped calling is a failure, not a hang.
		for (int w = 0; w < 200 && READ_ONCE(c.calls) == last; w++) {
			if (!started)
				ftrace_ktest_caller();
			else
				msleep(1);
		}
		if (READ_ONCE(c.calls) > last)
			grew++;
		KTEST_ASSERT(t, unregister_ftrace_function(&c.ops) == 0);
		last = READ_ONCE(c.calls);
	}
	WRITE_ONCE(hammer_stop, 1);
	for_each_online_cpu(cpu)
		if (threads[cpu])
			kthread_stop(threads[cpu]);
	KTEST_EXPECT_EQ(t, grew, 12);
	for_each_online_cpu(cpu)
		KTEST_EXPECT(t, cpu == self || hammer_loops[cpu] > 0);
	// Nothing is counted once the callback is gone.
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, READ_ONCE(c.calls), last);
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)) && site_is_nop(site_of(ftrace_ktest_b)));
	ftrace_free_filter(&c.ops);
}

// The stub loads the ops argument, then calls; a CPU held between the two (an interrupt, a host
// that stopped the virtual CPU) keeps the ops it loaded through any number of cross-CPU calls.
// This CPU plays that one: it loads the ops while nobody traces, stays in the stub's place (no
// schedule, interrupts on) while another CPU registers a direct callback, then makes the call the
// stub's code now makes. The callback must not be handed an ops that is not its own: a counting
// callback given the list's end writes its neighbours in memory (the ftrace lock among them) as
// its own fields.
static struct counting_ops paired;
static int foreign_ops, pair_done;

static void count_own_call(unsigned long, unsigned long, struct ftrace_ops *op, struct pt_regs *)
{
	if (op != &paired.ops) {
		WRITE_ONCE(foreign_ops, foreign_ops + 1);
		return;
	}
	WRITE_ONCE(paired.calls, paired.calls + 1);
}

static int register_paired(void *)
{
	smp_store_release(&pair_done, register_ftrace_function(&paired.ops) == 0 ? 1 : -1);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// What the stub's call goes to now.
static ftrace_func_t stub_call_target(void)
{
	const unsigned char *p = (const unsigned char *)&ftrace_call;
	s32 rel;

	if (p[0] != 0xe8)
		return nullptr;
	memcpy(&rel, p + 1, sizeof(rel));
	return (ftrace_func_t)((unsigned long)p + MCOUNT_INSN_SIZE + (unsigned long)(long)rel);
}

// A CPU inside the stub while another registers a direct callback (only that other CPU can make
// the change meanwhile; alone, this one just registers it).
static void hold_stub_while_registering(struct ktest *t, int other)
{
	struct ftrace_ops *op = READ_ONCE(function_trace_op);
	struct task_struct *k = kthread_create(register_paired, nullptr, "ftrace_pair");

	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, other);
	wake_up_process(k);
	// Held for at most a second: a registration that waits for this CPU to leave the stub
	// finishes once it has. Once the registering thread has handed out the new ops and sleeps,
	// it is waiting for this CPU, and nothing more can happen to the stub until this CPU moves:
	// holding on would only pass the time. Until then (and up to pair_done in a kernel that
	// does not wait) it patches without sleeping.
	for (unsigned long end = jiffies + HZ; !smp_load_acquire(&pair_done) && time_before(jiffies, end);) {
		if (READ_ONCE(function_trace_op) == &paired.ops && READ_ONCE(k->state) == TASK_UNINTERRUPTIBLE)
			break;
		cpu_relax();
	}
	ftrace_func_t f = stub_call_target();

	KTEST_EXPECT(t, f);
	if (f)
		f(site_of(ftrace_ktest_a), (unsigned long)__builtin_return_address(0), op, nullptr);
	KTEST_EXPECT_EQ(t, READ_ONCE(foreign_ops), 0);
	for (int i = 0; i < 5 * HZ && !smp_load_acquire(&pair_done); i++)
		schedule_timeout_uninterruptible(1);
	kthread_stop(k);
}

static void ops_stay_paired_with_their_callback(struct ktest *t)
{
	const int self = raw_smp_processor_id();
	int other = -1, cpu;

	for_each_online_cpu(cpu)
		if (cpu != self && other < 0)
			other = cpu;
	init_counting(t, &paired, ftrace_ktest_a);
	paired.ops.func = count_own_call;
	foreign_ops = 0;
	pair_done = 0;
	KTEST_ASSERT(t, !ftrace_has_callbacks());
	if (other >= 0)
		hold_stub_while_registering(t, other);
	else
		pair_done = register_ftrace_function(&paired.ops) == 0 ? 1 : -1;
	KTEST_ASSERT(t, smp_load_acquire(&pair_done) == 1);
	// Registered, the site's calls are counted as the callback's own.
	const int before = READ_ONCE(paired.calls);

	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, READ_ONCE(paired.calls), before + 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(foreign_ops), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&paired.ops), 0);
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, READ_ONCE(paired.calls), before + 1);
	ftrace_free_filter(&paired.ops);
}

// ---- the filter files, the pid filter and the function commands, through tracefs

#define MNT "/ktest_ftrace"

static bool ft_mounted;

static bool ft_mount(struct ktest *t)
{
	return trace_ktest_mount(t, MNT, &ft_mounted);
}

// One open of MNT/name with flags, one write of text, one close (which installs an edit): the
// write's result, or the open's error.
static long ft_write(const char *name, const char *text, int flags)
{
	static char path[96];

	snprintf(path, sizeof(path), MNT "/%s", name);
	long fd = sys_open(ktest_user_str(path), O_WRONLY | flags, 0);
	if (fd < 0)
		return fd;
	long n = *text ? sys_write((unsigned int)fd, ktest_user_ptr(text), strlen(text)) : 0;
	ktest_close_now(fd);
	return n;
}

static char ft_text[4096];

static const char *ft_read(const char *name)
{
	static char path[96];

	snprintf(path, sizeof(path), MNT "/%s", name);
	if (ktest_read_file(path, ft_text, sizeof(ft_text)) < 0)
		ft_text[0] = 0;
	return ft_text;
}

static int count_lines(const char *s)
{
	int n = 0;

	for (; *s; s++)
		n += *s == '\n';
	return n;
}

// Which of the three test functions a listing names, as bits a=1, b=2, caller=4.
static int listed(const char *s)
{
	return (strstr(s, "ftrace_ktest_a\n") ? 1 : 0) | (strstr(s, "ftrace_ktest_b\n") ? 2 : 0) |
	       (strstr(s, "ftrace_ktest_caller\n") ? 4 : 0);
}

static void ft_reset_files(void)
{
	ft_write("set_ftrace_filter", "", O_TRUNC);
	ft_write("set_ftrace_notrace", "", O_TRUNC);
	ft_write("set_ftrace_pid", "", O_TRUNC);
}

static void filter_globs_select(struct ktest *t)
{
	const struct {
		const char *file, *text;
		int flags;
		long result;
		int want;
	} cases[] = {
		{ "set_ftrace_filter", "ftrace_ktest_a\n", O_TRUNC, 15, 1 },
		{ "set_ftrace_filter", "ftrace_ktest_*", O_TRUNC, 14, 7 },
		{ "set_ftrace_filter", "!ftrace_ktest_b\n", 0, 16, 5 },
		{ "set_ftrace_filter", "*ktest_caller\n", O_TRUNC, 14, 4 },
		{ "set_ftrace_filter", "*_ktest_*\n", O_TRUNC, 10, 7 },
		// Everything from the second star on is ignored: a prefix of the first part.
		{ "set_ftrace_filter", "ftrace_ktest_a*b\n", O_TRUNC, 17, 1 },
		{ "set_ftrace_filter", "  ftrace_ktest_b\tftrace_ktest_caller ", O_TRUNC, 37, 6 },
		{ "set_ftrace_filter", "!*\n", 0, 3, 0 },
		// The failed token changes nothing; the truncation still empties the filter.
		{ "set_ftrace_filter", "ftrace_ktest_nosuch\n", O_TRUNC, -EINVAL, 0 },
		{ "set_ftrace_notrace", "ftrace_ktest_b\n", O_TRUNC, 15, 2 },
		{ "set_ftrace_notrace", "Ftrace_ktest_A\n", 0, -EINVAL, 2 },
		{ "set_ftrace_notrace", "", O_TRUNC, 0, 0 },
	};

	KTEST_ASSERT(t, ft_mount(t));
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, ft_write(c.file, c.text, c.flags), c.result);
		const char *s = ft_read(c.file);
		KTEST_EXPECT_EQ(t, listed(s), c.want);
		if (c.want) {
			KTEST_EXPECT_EQ(t, count_lines(s), hweight32(c.want));
		} else {
			KTEST_EXPECT_STREQ(t, s, strcmp(c.file, "set_ftrace_filter")
							 ? "#### no functions disabled ####\n"
							 : "#### all functions enabled ####\n");
		}
	}
	ft_reset_files();
}

static void filter_file_errors(struct ktest *t)
{
	static char longer[300];
	const struct {
		const char *file, *text;
		long result;
	} cases[] = {
		{ "set_ftrace_filter", "ftrace_ktest_a:nosuchcmd\n", -EINVAL },
		{ "set_ftrace_notrace", "ftrace_ktest_a:traceoff\n", -EINVAL },
		{ "set_ftrace_filter", "*:mod\n", -EINVAL },
		{ "set_ftrace_filter", "*:mod:\n", -EINVAL },
		{ "set_ftrace_filter", "*:mod:nosuch_module\n", -EINVAL },
		{ "set_ftrace_filter", longer, -EINVAL },
		{ "set_ftrace_filter", "ftrace_ktest_a:enable_event:sched\n", -EINVAL },
		{ "set_ftrace_filter", "ftrace_ktest_a:enable_event:nosys:noevent\n", -EINVAL },
		{ "set_ftrace_filter", "ftrace_ktest_nosuch:enable_event:sched:sched_switch\n",
		  -ENOENT },
		{ "set_ftrace_notrace", "ftrace_ktest_a:enable_event:sched:sched_switch\n", -EINVAL },
		{ "set_ftrace_filter", "ftrace_ktest_a:traceoff:many\n", -EINVAL },
		{ "set_ftrace_pid", "lots", -EINVAL },
		{ "set_ftrace_pid", "999999", -EINVAL },
		{ "set_ftrace_pid", longer + 200, -EINVAL },
	};

	KTEST_ASSERT(t, ft_mount(t));
	memset(longer, 'x', sizeof(longer) - 1);
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, ft_write(c.file, c.text, O_TRUNC), c.result);
	// None of them left a probe, and the event they named is not held in soft mode.
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_filter"), "#### all functions enabled ####\n");
	mutex_lock(&event_mutex);
	struct ftrace_event_file *sw = find_event_file(&global_trace, "sched", "sched_switch");
	KTEST_EXPECT(t, sw && !(sw->flags & FTRACE_EVENT_FL_SOFT_MODE));
	mutex_unlock(&event_mutex);
	// A command the writer never ended is a plain pattern at close, which matches nothing.
	KTEST_EXPECT_EQ(t, ft_write("set_ftrace_filter", "ftrace_ktest_a:traceoff", O_TRUNC), 23L);
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_filter"), "#### all functions enabled ####\n");
	ft_reset_files();
}

// The records of TRACE_FN type in a buffer (consumed), by function: a, b, caller, any other.
static void fn_records(struct trace_array *tr, int counts[4], pid_t pid = 0)
{
	unsigned long ips[3] = { site_of(ftrace_ktest_a), site_of(ftrace_ktest_b),
				 site_of(ftrace_ktest_caller) };
	struct ring_buffer_event *ev;
	u64 ts;
	int cpu;

	memset(counts, 0, 4 * sizeof(int));
	for_each_online_cpu(cpu) {
		while ((ev = ring_buffer_consume(tr->trace_buffer.buffer, cpu, &ts, nullptr))) {
			auto *e = (struct ftrace_entry *)ring_buffer_event_data(ev);
			if (e->ent.type != TRACE_FN || (pid && e->ent.pid != pid))
				continue;
			int i = 0;
			while (i < 3 && e->ip != ips[i])
				i++;
			counts[i]++;
		}
	}
}

static void filter_and_notrace_drive_the_tracer(struct ktest *t)
{
	int n[4];

	KTEST_ASSERT(t, ft_mount(t));
	KTEST_ASSERT(t, ft_write("set_ftrace_filter", "ftrace_ktest_*\n", O_TRUNC) > 0);
	KTEST_ASSERT(t, ft_write("set_ftrace_notrace", "ftrace_ktest_b\n", O_TRUNC) > 0);
	KTEST_ASSERT(t, ft_write("current_tracer", "function\n", O_TRUNC) > 0);
	int was_on = tracer_tracing_is_on(&global_trace);
	tracer_tracing_on(&global_trace);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	ftrace_ktest_caller();
	ftrace_ktest_caller();
	ftrace_ktest_b();
	const char *s = ft_read("enabled_functions");
	KTEST_EXPECT_EQ(t, listed(s), 0);
	KTEST_EXPECT(t, strstr(s, "ftrace_ktest_a (1)") && strstr(s, "ftrace_ktest_caller (1)"));
	KTEST_EXPECT(t, !strstr(s, "ftrace_ktest_b"));
	fn_records(&global_trace, n);
	KTEST_EXPECT_EQ(t, n[0], 2);
	KTEST_EXPECT_EQ(t, n[1], 0);
	KTEST_EXPECT_EQ(t, n[2], 2);
	KTEST_EXPECT_EQ(t, n[3], 0);
	KTEST_EXPECT(t, ft_write("current_tracer", "nop\n", O_TRUNC) > 0);
	if (!was_on)
		tracer_tracing_off(&global_trace);
	KTEST_EXPECT_STREQ(t, ft_read("enabled_functions"), "");
	ft_reset_files();
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)));
}

static void records_and_listings_agree(struct ktest *t)
{
	KTEST_ASSERT(t, ft_mount(t));
	long total = -1;
	KTEST_EXPECT_EQ(t, sscanf(ft_read("dyn_ftrace_total_info"), "%ld", &total), 1);
	KTEST_EXPECT_EQ(t, total, (long)ftrace_update_tot_cnt);
	// The listing is far larger than one buffer: its lines are counted as it is read.
	long fd = sys_open(ktest_user_str(MNT "/available_filter_functions"), O_RDONLY, 0), got;
	long lines = 0;
	KTEST_ASSERT(t, fd >= 0);
	while ((got = sys_read((unsigned int)fd, ktest_user_ptr(ft_text), sizeof(ft_text))) > 0)
		for (long i = 0; i < got; i++)
			lines += ft_text[i] == '\n';
	ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, got, 0L);
	KTEST_EXPECT_EQ(t, lines, (long)ftrace_total_records());
	// Before any module came, both say what the start-up line said.
	long n, m, image = 0;
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		unsigned long ip = ftrace_rec_iter_record(it)->ip;
		image += ip >= (unsigned long)_stext && ip < (unsigned long)_etext;
	}
	if (boot_line_entries(&n, &m) && total == lines && lines == image) {
		KTEST_EXPECT_EQ(t, total, n);
		KTEST_EXPECT_EQ(t, lines, n);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/set_ftrace_filter") & 0777, 0644U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/enabled_functions") & 0777, 0444U);
}

// Read a few bytes at a time, the listing names every record once and in the records' order:
// a walk that goes on where the last read stopped must neither skip nor repeat a line, and one
// sent back to the start by a seek begins at the first record again.
static void listing_read_in_pieces(struct ktest *t)
{
	static char line[KSYM_SYMBOL_LEN + 8], want[KSYM_SYMBOL_LEN + 8];
	KTEST_ASSERT(t, ft_mount(t));
	long fd = sys_open(ktest_user_str(MNT "/available_filter_functions"), O_RDONLY, 0), got;
	KTEST_ASSERT(t, fd >= 0);
	struct ftrace_rec_iter *rec = ftrace_rec_iter_start();
	long lines = 0, wrong = 0, len = 0;
	// 61 bytes: every piece ends inside a line, so each read starts with a line begun before.
	while ((got = sys_read((unsigned int)fd, ktest_user_ptr(ft_text), 61)) > 0) {
		for (long i = 0; i < got; i++) {
			if (ft_text[i] != '\n') {
				if (len < (long)sizeof(line) - 1)
					line[len++] = ft_text[i];
				continue;
			}
			line[len] = 0;
			len = 0;
			lines++;
			if (!rec) {
				wrong++;
				continue;
			}
			snprintf(want, sizeof(want), "%ps", (void *)ftrace_rec_iter_record(rec)->ip);
			bool same = !strcmp(line, want);
			// The first few that differ are named; the count says how many there were.
			KTEST_EXPECT_MSG(t, same || wrong >= 3, "line %ld: \"%s\", record \"%s\"", lines,
					 line, want);
			wrong += !same;
			rec = ftrace_rec_iter_next(rec);
		}
	}
	KTEST_EXPECT_EQ(t, got, 0L);
	KTEST_EXPECT_EQ(t, wrong, 0L);
	KTEST_EXPECT(t, !rec);
	KTEST_EXPECT_EQ(t, lines, (long)ftrace_total_records());
	// Back to the start after the end: the first record's line again.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned int)fd, 0, SEEK_SET), 0L);
	got = sys_read((unsigned int)fd, ktest_user_ptr(ft_text), 200);
	KTEST_ASSERT(t, got > 0 && (rec = ftrace_rec_iter_start()));
	snprintf(want, sizeof(want), "%ps\n", (void *)ftrace_rec_iter_record(rec)->ip);
	KTEST_EXPECT(t, !strncmp(ft_text, want, strlen(want)));
	ktest_close_now(fd);
}

static void instance_keeps_its_own_filter(struct ktest *t)
{
	int top[4], inst[4];

	KTEST_ASSERT(t, ft_mount(t));
	KTEST_ASSERT(t, sys_mkdir(ktest_user_str(MNT "/instances/ftk"), 0755) == 0);
	struct trace_array *tr = trace_ktest_instance("ftk");
	KTEST_ASSERT(t, tr && tr->ops && tr->ops != &global_ops);
	KTEST_EXPECT(t, ft_write("set_ftrace_filter", "ftrace_ktest_a\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("instances/ftk/set_ftrace_filter", "ftrace_ktest_b\n", O_TRUNC) > 0);
	KTEST_EXPECT_EQ(t, listed(ft_read("instances/ftk/set_ftrace_filter")), 2);
	KTEST_EXPECT_EQ(t, listed(ft_read("set_ftrace_filter")), 1);
	KTEST_EXPECT(t, ft_write("current_tracer", "function\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("instances/ftk/current_tracer", "function\n", O_TRUNC) > 0);
	int was_on = tracer_tracing_is_on(&global_trace);
	tracer_tracing_on(&global_trace);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	tracing_reset_online_cpus(&tr->trace_buffer);
	ftrace_ktest_a();
	ftrace_ktest_b();
	ftrace_ktest_b();
	fn_records(&global_trace, top);
	fn_records(tr, inst);
	KTEST_EXPECT(t, top[0] == 1 && top[1] == 0 && top[3] == 0);
	KTEST_EXPECT(t, inst[0] == 0 && inst[1] == 2 && inst[3] == 0);
	KTEST_EXPECT(t, ft_write("instances/ftk/current_tracer", "nop\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("current_tracer", "nop\n", O_TRUNC) > 0);
	if (!was_on)
		tracer_tracing_off(&global_trace);
	// While its filter file is open the instance stays; afterwards it goes, callback and all.
	long fd = sys_open(ktest_user_str(MNT "/instances/ftk/set_ftrace_filter"), O_WRONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/ftk")), (long)-EBUSY);
	if (fd >= 0)
		ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/ftk")), 0L);
	ft_reset_files();
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_b)));
}

static int other_called;

static int call_a_once(void *)
{
	ftrace_ktest_a();
	WRITE_ONCE(other_called, 1);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void pid_filter_selects_tasks(struct ktest *t)
{
	char mine[16];
	int n[4];

	KTEST_ASSERT(t, ft_mount(t));
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_pid"), "no pid\n");
	snprintf(mine, sizeof(mine), "%d\n", task_pid_vnr(current));
	KTEST_EXPECT_EQ(t, ft_write("set_ftrace_pid", mine, 0), (long)strlen(mine));
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_pid"), mine);
	KTEST_EXPECT_EQ(t, ft_write("set_ftrace_pid", mine, 0), (long)strlen(mine));
	KTEST_EXPECT_EQ(t, count_lines(ft_read("set_ftrace_pid")), 1);
	KTEST_EXPECT(t, ft_write("set_ftrace_filter", "ftrace_ktest_a\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("current_tracer", "function\n", O_TRUNC) > 0);
	int was_on = tracer_tracing_is_on(&global_trace);
	tracer_tracing_on(&global_trace);
	for (int round = 0; round < 2; round++) {
		// Round 0: only this task is traced; round 1, with the list emptied: every task.
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		ftrace_ktest_a();
		other_called = 0;
		struct task_struct *other = kthread_run(call_a_once, nullptr, "ftrace_pid_other");
		KTEST_ASSERT(t, !IS_ERR(other));
		// Bounded: the other task calls it as soon as it runs.
		for (int w = 0; w < 1000 && !READ_ONCE(other_called); w++)
			msleep(1);
		KTEST_EXPECT(t, READ_ONCE(other_called));
		kthread_stop(other);
		fn_records(&global_trace, n);
		KTEST_EXPECT_EQ(t, n[0], round ? 2 : 1);
		KTEST_EXPECT_EQ(t, ft_write("set_ftrace_pid", "", O_TRUNC), 0L);
		KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_pid"), "no pid\n");
		KTEST_EXPECT(t, !test_bit(TSK_TRACE_FL_TRACE_BIT, &current->trace));
	}
	KTEST_EXPECT(t, global_ops.func == global_ops.saved_func);
	// 0 stands for the idle tasks of every CPU.
	KTEST_EXPECT_EQ(t, ft_write("set_ftrace_pid", "0", 0), 1L);
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_pid"), "swapper tasks\n");
	KTEST_EXPECT(t, test_bit(TSK_TRACE_FL_TRACE_BIT, &idle_task(raw_smp_processor_id())->trace));
	KTEST_EXPECT(t, global_ops.func == ftrace_pid_func);
	KTEST_EXPECT(t, ft_write("current_tracer", "nop\n", O_TRUNC) > 0);
	if (!was_on)
		tracer_tracing_off(&global_trace);
	ft_reset_files();
	KTEST_EXPECT(t, !test_bit(TSK_TRACE_FL_TRACE_BIT, &idle_task(raw_smp_processor_id())->trace));
}

static int entries_of_type(struct ring_buffer *buffer, int type)
{
	struct ring_buffer_event *ev;
	u64 ts;
	int cpu, n = 0;

	for_each_online_cpu(cpu)
		while ((ev = ring_buffer_consume(buffer, cpu, &ts, nullptr)))
			n += ((struct trace_entry *)ring_buffer_event_data(ev))->type == type;
	return n;
}

static void function_commands_act_and_list(struct ktest *t)
{
	struct trace_array *tr = &global_trace;

	KTEST_ASSERT(t, ft_mount(t));
	int was_on = tracing_is_on();
	const char *filter = "set_ftrace_filter";

	// traceoff with a count: fires once, then lists its count as spent.
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_a:traceoff:1\n", 0) > 0);
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:traceoff\n", 0) > 0);
	// The filter is empty: its summary line, then the probes.
	KTEST_EXPECT(t, strstr(ft_read(filter), "#### all functions enabled ####\n") == ft_text);
	KTEST_EXPECT(t, strstr(ft_text, "ftrace_ktest_a:traceoff:count=1\n"));
	KTEST_EXPECT(t, strstr(ft_text, "ftrace_ktest_b:traceoff:unlimited\n"));
	KTEST_EXPECT_EQ(t, count_lines(ft_text), 3);
	KTEST_EXPECT(t, site_calls(site_of(ftrace_ktest_a), (unsigned long)ftrace_caller));
	tracing_on();
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 0);
	tracing_on();
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 1);
	KTEST_EXPECT(t, strstr(ft_read(filter), "ftrace_ktest_a:traceoff:count=0\n"));
	// The "!" form removes the probes of the same kind only.
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_*:traceoff\n", 0) > 0);
	KTEST_EXPECT_EQ(t, count_lines(ft_read(filter)), 2);
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_a:traceoff:0\n", 0) > 0);
	KTEST_EXPECT_STREQ(t, ft_read(filter), "#### all functions enabled ####\n");
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)));

	// stacktrace:2 records exactly two stacks however often the function runs.
	tracing_on();
	tracing_reset_online_cpus(&tr->trace_buffer);
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:stacktrace:2\n", 0) > 0);
	for (int i = 0; i < 5; i++)
		ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, entries_of_type(tr->trace_buffer.buffer, TRACE_STACK), 2);
	KTEST_EXPECT(t, strstr(ft_read(filter), "ftrace_ktest_b:stacktrace:count=0\n"));
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_b:stacktrace:0\n", 0) > 0);

	// snapshot:1 moves what was recorded so far into the snapshot buffer, once.
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:snapshot:1\n", 0) > 0);
	KTEST_EXPECT(t, tr->allocated_snapshot);
	tracing_reset_online_cpus(&tr->trace_buffer);
	KTEST_EXPECT(t, trace_ktest_print(tr->trace_buffer.buffer, "before the snapshot"));
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, entries_of_type(tr->max_buffer.buffer, TRACE_PRINT), 1);
	KTEST_EXPECT(t, strstr(ft_read(filter), "ftrace_ktest_b:snapshot:count=0\n"));
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_b:snapshot:0\n", 0) > 0);

	// dump lists with its one dump, and its "!" form removes it.
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:dump\n", 0) > 0);
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:cpudump:5\n", 0) > 0);
	KTEST_EXPECT(t, strstr(ft_read(filter), "ftrace_ktest_b:dump:count=1\n"));
	KTEST_EXPECT(t, strstr(ft_text, "ftrace_ktest_b:cpudump:count=1\n"));
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_b:cpudump\n", 0) > 0);
	// At the first call it prints the buffers into the log (and stops tracing, as a dump
	// does); at the second nothing more.
	struct ktest_log log;
	tracing_on();
	tracing_reset_online_cpus(&tr->trace_buffer);
	KTEST_EXPECT(t, trace_ktest_print(tr->trace_buffer.buffer, "ftrace-ktest dump marker"));
	ktest_log_start(&log);
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 0);
	tracing_on();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Dumping ftrace buffer:"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ftrace-ktest dump marker"), 1);
	KTEST_EXPECT(t, strstr(ft_read(filter), "ftrace_ktest_b:dump:count=0\n"));
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_b:dump\n", 0) > 0);
	KTEST_EXPECT_STREQ(t, ft_read(filter), "#### all functions enabled ####\n");

	// enable_event/disable_event switch sched_switch's recording, held in soft mode meanwhile.
	mutex_lock(&event_mutex);
	struct ftrace_event_file *sw = find_event_file(tr, "sched", "sched_switch");
	mutex_unlock(&event_mutex);
	KTEST_ASSERT(t, sw);
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_a:enable_event:sched:sched_switch\n", 0) > 0);
	KTEST_EXPECT(t, ft_write(filter, "ftrace_ktest_b:disable_event:sched:sched_switch:1\n", 0) > 0);
	ft_read(filter);
	KTEST_EXPECT(t, strstr(ft_text, "ftrace_ktest_a:enable_event:sched:sched_switch:unlimited\n"));
	KTEST_EXPECT(t, strstr(ft_text, "ftrace_ktest_b:disable_event:sched:sched_switch:count=1\n"));
	KTEST_EXPECT(t, sw->flags & FTRACE_EVENT_FL_SOFT_MODE);
	KTEST_EXPECT(t, sw->flags & FTRACE_EVENT_FL_SOFT_DISABLED);
	ftrace_ktest_a();
	KTEST_EXPECT(t, !(sw->flags & FTRACE_EVENT_FL_SOFT_DISABLED));
	ftrace_ktest_b();
	KTEST_EXPECT(t, sw->flags & FTRACE_EVENT_FL_SOFT_DISABLED);
	ftrace_ktest_a();
	ftrace_ktest_b();
	KTEST_EXPECT(t, !(sw->flags & FTRACE_EVENT_FL_SOFT_DISABLED));
	KTEST_EXPECT(t, strstr(ft_read(filter), "disable_event:sched:sched_switch:count=0\n"));
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_a:enable_event:sched:sched_switch\n", 0) > 0);
	KTEST_EXPECT(t, sw->flags & FTRACE_EVENT_FL_SOFT_MODE);
	KTEST_EXPECT(t, ft_write(filter, "!ftrace_ktest_b:disable_event:sched:sched_switch:1\n", 0) > 0);
	KTEST_EXPECT(t, !(sw->flags & FTRACE_EVENT_FL_SOFT_MODE));

	KTEST_EXPECT_STREQ(t, ft_read(filter), "#### all functions enabled ####\n");
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)) && site_is_nop(site_of(ftrace_ktest_b)));
	if (!was_on)
		tracing_off();
	else
		tracing_on();
	ft_reset_files();
}

// Probes of the test's own: each counts its hits; the counted one takes from its word.
static atomic_t probe_hits[2];

static void probe_count_hit(unsigned long, unsigned long, void **)
{
	atomic_inc(&probe_hits[0]);
}

static void probe_take_hit(unsigned long, unsigned long, void **data)
{
	if (ftrace_probe_take(data))
		atomic_inc(&probe_hits[1]);
}

static struct ftrace_probe_ops counting_probe = { .func = probe_count_hit };
static struct ftrace_probe_ops taking_probe = { .func = probe_take_hit };

// A probe on b as well keeps the probes' selection from becoming empty (which would select every
// function): the removal must keep a selected for the probe that remains on it.
static void probe_stays_while_another_remains(struct ktest *t)
{
	char glob[32], all[] = "*";

	atomic_set(&probe_hits[0], 0);
	atomic_set(&probe_hits[1], 0);
	strcpy(glob, "ftrace_ktest_a");
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(glob, &counting_probe, nullptr), 1);
	strcpy(glob, "ftrace_ktest_b");
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(glob, &counting_probe, nullptr), 1);
	strcpy(glob, "ftrace_ktest_a");
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(glob, &taking_probe, (void *)-1L), 1);
	ftrace_ktest_a();
	KTEST_EXPECT(t, atomic_read(&probe_hits[0]) == 1 && atomic_read(&probe_hits[1]) == 1);
	strcpy(glob, "ftrace_ktest_a");
	unregister_ftrace_function_probe_func(glob, &counting_probe);
	ftrace_ktest_a();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[0]), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[1]), 2);
	KTEST_EXPECT(t, site_calls(site_of(ftrace_ktest_a), (unsigned long)ftrace_caller));
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_caller)));
	unregister_ftrace_function_probe_func(all, &taking_probe);
	unregister_ftrace_function_probe_func(nullptr, &counting_probe);
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)) && site_is_nop(site_of(ftrace_ktest_b)));
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[1]), 2);
}

// Every CPU calls the function at once; a count of 3 is taken exactly three times and stays 0.
static int probe_racers_stop;

static int probe_racer(void *)
{
	while (!READ_ONCE(probe_racers_stop) && !kthread_should_stop()) {
		ftrace_ktest_a();
		cond_resched();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void counted_probes_race(struct ktest *t)
{
	struct task_struct *threads[NR_CPUS] = {};
	char glob[] = "ftrace_ktest_a";
	int self = raw_smp_processor_id(), cpu;

	atomic_set(&probe_hits[1], 0);
	KTEST_ASSERT(t, ft_mount(t));
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(glob, &taking_probe, (void *)3L), 1);
	int was_on = tracing_is_on();
	tracing_on();
	KTEST_EXPECT(t, ft_write("set_ftrace_filter", "ftrace_ktest_a:traceoff:1\n", 0) > 0);
	probe_racers_stop = 0;
	for_each_online_cpu(cpu) {
		if (cpu == self)
			continue;
		threads[cpu] = kthread_create(probe_racer, nullptr, "ftrace_racer/%d", cpu);
		if (IS_ERR(threads[cpu])) {
			threads[cpu] = nullptr;
			continue;
		}
		kthread_bind(threads[cpu], cpu);
		wake_up_process(threads[cpu]);
	}
	for (int i = 0; i < 200; i++) {
		ftrace_ktest_a();
		if (i % 20 == 0)
			msleep(1);
	}
	WRITE_ONCE(probe_racers_stop, 1);
	for_each_online_cpu(cpu)
		if (threads[cpu])
			kthread_stop(threads[cpu]);
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[1]), 3);
	KTEST_EXPECT_EQ(t, tracing_is_on(), 0);
	const char *s = ft_read("set_ftrace_filter");
	KTEST_EXPECT(t, strstr(s, "ftrace_ktest_a:traceoff:count=0\n"));
	// Spent: on again, it stays on.
	tracing_on();
	ftrace_ktest_a();
	KTEST_EXPECT_EQ(t, tracing_is_on(), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[1]), 3);
	KTEST_EXPECT(t, ft_write("set_ftrace_filter", "!ftrace_ktest_a:traceoff:1\n", 0) > 0);
	unregister_ftrace_function_probe_func(nullptr, &taking_probe);
	KTEST_EXPECT(t, site_is_nop(site_of(ftrace_ktest_a)));
	if (!was_on)
		tracing_off();
}

// Which of the three test functions the graph lists let through: the function list's and the
// notrace list's answers, as bits a=1, b=2, caller=4.
static int graph_passes(bool (*pass)(unsigned long))
{
	return (pass(site_of(ftrace_ktest_a)) ? 1 : 0) | (pass(site_of(ftrace_ktest_b)) ? 2 : 0) |
	       (pass(site_of(ftrace_ktest_caller)) ? 4 : 0);
}

static void graph_lists_edit_and_list(struct ktest *t)
{
	const char *fn = "set_graph_function", *nt = "set_graph_notrace";
	const struct {
		const char *file, *text;
		int flags;
		long result;
		int want;
	} cases[] = {
		{ fn, "ftrace_ktest_a\n", O_TRUNC, 15, 1 },
		// One pattern per write call: the rest of the text is the writer's to send again.
		{ fn, "ftrace_ktest_b ftrace_ktest_caller\n", 0, 15, 3 },
		{ fn, "ftrace_ktest_*", 0, 14, 7 },
		{ fn, "ftrace_ktest_a\n", 0, 15, 7 },
		{ fn, "!ftrace_ktest_b\n", 0, 16, 5 },
		{ fn, "!ftrace_ktest_b\n", 0, -EINVAL, 5 },
		{ fn, "ftrace_ktest_nosuch\n", 0, -EINVAL, 5 },
		{ fn, "  \n", 0, 3, 5 },
		{ fn, "!ftrace_ktest_*\n", 0, 16, 0 },
		{ nt, "*ktest_b\n", O_TRUNC, 9, 2 },
		{ nt, "ftrace_ktest_caller\n", 0, 20, 6 },
		{ nt, "", O_TRUNC, 0, 0 },
	};

	KTEST_ASSERT(t, ft_mount(t));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/set_graph_function") & 0777, 0444U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/set_graph_notrace") & 0777, 0444U);
	for (const auto &c : cases) {
		bool is_nt = c.file == nt;
		KTEST_EXPECT_EQ(t, ft_write(c.file, c.text, c.flags), c.result);
		const char *s = ft_read(c.file);
		KTEST_EXPECT_EQ(t, listed(s), c.want);
		if (c.want)
			KTEST_EXPECT_EQ(t, count_lines(s), hweight32(c.want));
		else
			KTEST_EXPECT_STREQ(t, s, is_nt ? "#### no functions disabled ####\n"
							 : "#### all functions enabled ####\n");
		// An empty function list lets every function through; the notrace list only what
		// it names.
		if (is_nt)
			KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_notrace_addr), c.want);
		else
			KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_addr), c.want ? c.want : 7);
	}

	// The list holds 32 functions: a pattern that matches more fills it and succeeds, the
	// next addition is refused, and a removal makes room again.
	KTEST_EXPECT_EQ(t, ft_write(fn, "*\n", O_TRUNC), 2L);
	KTEST_EXPECT_EQ(t, count_lines(ft_read(fn)), 32);
	char first[KSYM_NAME_LEN + 2] = "!";
	const char *nl = strchr(ft_text, '\n');
	KTEST_ASSERT(t, nl && nl - ft_text < KSYM_NAME_LEN);
	memcpy(first + 1, ft_text, (size_t)(nl - ft_text + 1));
	first[nl - ft_text + 2] = 0;
	KTEST_EXPECT_EQ(t, ft_write(fn, "ftrace_ktest_a\n", 0), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, ft_write(fn, first, 0), (long)strlen(first));
	KTEST_EXPECT_LT(t, count_lines(ft_read(fn)), 32);
	KTEST_EXPECT_EQ(t, ft_write(fn, "ftrace_ktest_a\n", 0), 15L);
	KTEST_EXPECT_EQ(t, listed(ft_read(fn)), 1);
	KTEST_EXPECT_EQ(t, ft_write(fn, "", O_TRUNC), 0L);
	KTEST_EXPECT_STREQ(t, ft_read(fn), "#### all functions enabled ####\n");
}

// A departing module's addresses leave every selection: the root's and an instance's hashes,
// a registered callback's, an edit still open, and both graph lists. Function b stands in for
// the module's code. A filter or function list that named only departed functions selects
// nothing afterwards, not everything; the notrace lists simply lose them.
static void departed_code_leaves_selections(struct ktest *t)
{
	static struct counting_ops c;
	unsigned long b = site_of(ftrace_ktest_b);
	int n[4];

	KTEST_ASSERT(t, ft_mount(t));
	KTEST_ASSERT(t, sys_mkdir(ktest_user_str(MNT "/instances/ftgone"), 0755) == 0);
	KTEST_EXPECT(t, ft_write("instances/ftgone/set_ftrace_filter",
				 "ftrace_ktest_a ftrace_ktest_b\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("set_ftrace_notrace", "ftrace_ktest_b\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("set_graph_function", "ftrace_ktest_b\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("set_graph_notrace", "ftrace_ktest_a\n", O_TRUNC) > 0);
	KTEST_EXPECT(t, ft_write("set_graph_notrace", "ftrace_ktest_b\n", 0) > 0);
	init_counting(t, &c, ftrace_ktest_b);
	KTEST_ASSERT(t, register_ftrace_function(&c.ops) == 0);
	long fd = sys_open(ktest_user_str(MNT "/set_ftrace_filter"), O_WRONLY | O_TRUNC, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_str("ftrace_ktest_b\n"), 15), 15L);

	// Its probes go too, and the event one of them switched leaves soft mode.
	char glob[] = "ftrace_ktest_*";
	atomic_set(&probe_hits[0], 0);
	KTEST_EXPECT_EQ(t, register_ftrace_function_probe(glob, &counting_probe, nullptr), 3);
	KTEST_EXPECT(t, ft_write("set_ftrace_filter",
				 "ftrace_ktest_b:enable_event:sched:sched_switch\n", 0) > 0);
	mutex_lock(&event_mutex);
	struct ftrace_event_file *sw = find_event_file(&global_trace, "sched", "sched_switch");
	mutex_unlock(&event_mutex);
	KTEST_ASSERT(t, sw && (sw->flags & FTRACE_EVENT_FL_SOFT_MODE));

	ftrace_release_probes(b, b + MCOUNT_INSN_SIZE);
	ftrace_forget_range(b, b + MCOUNT_INSN_SIZE);
	ktest_close_now(fd);

	KTEST_EXPECT(t, !(sw->flags & FTRACE_EVENT_FL_SOFT_MODE));
	ftrace_ktest_a();
	ftrace_ktest_b();
	KTEST_EXPECT_EQ(t, atomic_read(&probe_hits[0]), 1);
	unregister_ftrace_function_probe_func(nullptr, &counting_probe);

	KTEST_EXPECT_EQ(t, listed(ft_read("instances/ftgone/set_ftrace_filter")), 1);
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_notrace"), "#### no functions disabled ####\n");
	KTEST_EXPECT_STREQ(t, ft_read("set_graph_function"), "");
	KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_addr), 0);
	KTEST_EXPECT_STREQ(t, ft_read("set_graph_notrace"), "ftrace_ktest_a\n");
	KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_notrace_addr), 1);
	struct ftrace_hash *ch = c.ops.func_hash->filter_hash;
	KTEST_EXPECT(t, ch && ch->count == 1 && !ftrace_lookup_ip(ch, b));
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&c.ops), 0);
	ftrace_free_filter(&c.ops);
	// The edit closed after the departure names nothing and traces nothing.
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_filter"), "");
	KTEST_EXPECT(t, ft_write("current_tracer", "function\n", O_TRUNC) > 0);
	int was_on = tracer_tracing_is_on(&global_trace);
	tracer_tracing_on(&global_trace);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	ftrace_ktest_caller();
	ftrace_ktest_b();
	fn_records(&global_trace, n);
	KTEST_EXPECT(t, !n[0] && !n[1] && !n[2] && !n[3]);
	KTEST_EXPECT(t, ft_write("current_tracer", "nop\n", O_TRUNC) > 0);
	if (!was_on)
		tracer_tracing_off(&global_trace);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MNT "/instances/ftgone")), 0L);
	ft_write("set_graph_function", "", O_TRUNC);
	ft_write("set_graph_notrace", "", O_TRUNC);
	ft_reset_files();
	KTEST_EXPECT_STREQ(t, ft_read("set_ftrace_filter"), "#### all functions enabled ####\n");
}

// Booted with ftrace=function and the filter options, the tracer has run since the initcalls
// with the selection they gave; booted without, nothing is selected.
static void boot_line_selection(struct ktest *t)
{
	struct ftrace_hash *filter = global_ops.func_hash->filter_hash;
	struct ftrace_hash *skip = global_ops.func_hash->notrace_hash;

	if (!strstr(saved_command_line, "ftrace_filter=")) {
		KTEST_EXPECT(t, !filter || !filter->count);
		KTEST_EXPECT(t, !skip || !skip->count);
		KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_addr), 7);
		KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_notrace_addr), 0);
		KTEST_EXPECT(t, global_trace.current_trace != nullptr &&
					strcmp(global_trace.current_trace->name, "function"));
		return;
	}
	unsigned long fs_site = ftrace_location_range((unsigned long)register_filesystem,
						      (unsigned long)register_filesystem + 15);
	KTEST_ASSERT(t, filter && skip);
	KTEST_EXPECT_STREQ(t, global_trace.current_trace->name, "function");
	KTEST_EXPECT_EQ(t, filter->count, 4UL);
	KTEST_EXPECT(t, ftrace_lookup_ip(filter, fs_site));
	KTEST_EXPECT(t, ftrace_lookup_ip(filter, site_of(ftrace_ktest_b)));
	KTEST_EXPECT_EQ(t, skip->count, 1UL);
	KTEST_EXPECT(t, ftrace_lookup_ip(skip, site_of(ftrace_ktest_b)));
	// The file systems registered at start-up were recorded then.
	struct ring_buffer_event *ev;
	u64 ts;
	int cpu, early = 0;
	for_each_online_cpu(cpu) {
		while ((ev = ring_buffer_consume(global_trace.trace_buffer.buffer, cpu, &ts, nullptr))) {
			auto *e = (struct ftrace_entry *)ring_buffer_event_data(ev);
			early += e->ent.type == TRACE_FN && e->ip == fs_site;
		}
	}
	KTEST_EXPECT_GT(t, early, 0);
	int n[4];
	tracer_tracing_on(&global_trace);
	ftrace_ktest_a();
	ftrace_ktest_b();
	fn_records(&global_trace, n);
	KTEST_EXPECT(t, n[0] == 1 && n[1] == 0);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "nop"), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&global_ops, 0, 0, 1), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_notrace_ip(&global_ops, 0, 0, 1), 0);
	// The graph lists' patterns: a name, one that matches nothing (skipped), a prefix.
	KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_addr), 5);
	KTEST_EXPECT_EQ(t, graph_passes(ftrace_graph_notrace_addr), 2);
	KTEST_ASSERT(t, ft_mount(t));
	KTEST_EXPECT_EQ(t, ft_write("set_graph_function", "", O_TRUNC), 0L);
	KTEST_EXPECT_EQ(t, ft_write("set_graph_notrace", "", O_TRUNC), 0L);
}


KTEST_SUITE(ftrace, KTEST_CASE(records_match_the_table), KTEST_CASE(location_lookup),
	    KTEST_CASE(callback_fires_and_stops), KTEST_CASE(two_callbacks_on_one_function),
	    KTEST_CASE(recursion_is_dropped), KTEST_CASE(function_tracer_records), KTEST_CASE(stack_option_follows_each_entry),
	    KTEST_CASE(switch_off_and_on), KTEST_CASE(patching_while_others_run),
	    KTEST_CASE(ops_stay_paired_with_their_callback),
	    KTEST_CASE(filter_globs_select), KTEST_CASE(filter_file_errors),
	    KTEST_CASE(filter_and_notrace_drive_the_tracer), KTEST_CASE(records_and_listings_agree),
	    KTEST_CASE(listing_read_in_pieces),
	    KTEST_CASE(instance_keeps_its_own_filter), KTEST_CASE(pid_filter_selects_tasks),
	    KTEST_CASE(function_commands_act_and_list),
	    KTEST_CASE(probe_stays_while_another_remains), KTEST_CASE(counted_probes_race),
	    KTEST_CASE(graph_lists_edit_and_list), KTEST_CASE(departed_code_leaves_selections),
	    KTEST_CASE(boot_line_selection));
