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
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <asm/nops.h>
#include <asm/sections.h>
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
		if (ftrace_location(ip) != ip ||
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
	struct ktest_log log;
	char line[160];
	long n = -1, m = -1;
	// Only while the log still holds the start of the boot (a boot of this suite alone).
	bool complete = false;
	ktest_log_rewind(&log);
	while (ktest_log_next(&log, line, sizeof(line))) {
		const char *s = strstr(line, "ftrace: allocating ");
		if (strstr(line, "Norvo version "))
			complete = true;
		if (s && sscanf(s, "ftrace: allocating %ld entries in %ld pages", &n, &m) == 2)
			break;
	}
	if (complete) {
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

KTEST_SUITE(ftrace, KTEST_CASE(records_match_the_table), KTEST_CASE(location_lookup),
	    KTEST_CASE(callback_fires_and_stops), KTEST_CASE(two_callbacks_on_one_function),
	    KTEST_CASE(recursion_is_dropped), KTEST_CASE(function_tracer_records),
	    KTEST_CASE(switch_off_and_on),
	    KTEST_CASE(patching_while_others_run));
