// Tracepoints: probe order and data, duplicates, removal, the key that switches the call sites,
// regfunc/unregfunc around the first and last probe, the system-call flag count, the kernel's
// table, and probes changing while another CPU fires the point.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/tracepoint.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/rcupdate.h>
#include <norvo/delay.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <asm/atomic.h>

DECLARE_TRACE(ktest_tp_plain, TP_PROTO(int value), TP_ARGS(value));
DECLARE_TRACE(ktest_tp_hooked, TP_PROTO(int value, const char *text), TP_ARGS(value, text));

static int reg_calls, unreg_calls;
static void tp_reg(void)
{
	reg_calls++;
}
static void tp_unreg(void)
{
	unreg_calls++;
}

DEFINE_TRACE(ktest_tp_plain);
DEFINE_TRACE_FN(ktest_tp_hooked, tp_reg, tp_unreg);

// Each call of a probe appends (probe id, data, value) to the log.
struct tp_call {
	int probe;
	long data;
	int value;
};
static struct tp_call tp_log[16];
static int tp_logged;

static void tp_record(int probe, void *data, int value)
{
	if (tp_logged < (int)ARRAY_SIZE(tp_log))
		tp_log[tp_logged] = { probe, (long)data, value };
	tp_logged++;
}
static void probe_a(void *data, int value)
{
	tp_record(1, data, value);
}
static void probe_b(void *data, int value)
{
	tp_record(2, data, value);
}
static void probe_hooked(void *data, int value, const char *text)
{
	tp_record(3, data, value + (int)strlen(text));
}

static void fire_plain(int value)
{
	tp_logged = 0;
	trace_ktest_tp_plain(value);
}

// New probes are called last; the same probe with other data is another probe.
static void probes_in_registration_order(struct ktest *t)
{
	fire_plain(1);
	KTEST_EXPECT_EQ(t, tp_logged, 0);
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp_plain.key));

	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(probe_a, (void *)10), 0);
	KTEST_EXPECT(t, static_key_enabled(&__tracepoint_ktest_tp_plain.key));
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(probe_b, (void *)10), 0);
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(probe_a, (void *)20), 0);
	// Still one enabler: the key counts the point, not its probes.
	KTEST_EXPECT_EQ(t, static_key_count(&__tracepoint_ktest_tp_plain.key), 1);

	fire_plain(7);
	static const struct tp_call want[] = { { 1, 10, 7 }, { 2, 10, 7 }, { 1, 20, 7 } };
	KTEST_ASSERT(t, tp_logged == 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, tp_log[i].probe == want[i].probe && tp_log[i].data == want[i].data &&
				   tp_log[i].value == want[i].value);

	// The same probe with the same data again is refused, and nothing changes.
	struct ktest_log w;
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(probe_b, (void *)10), -EEXIST);
	KTEST_FAULT_END(t);
	fire_plain(8);
	KTEST_EXPECT_EQ(t, tp_logged, 3);

	KTEST_EXPECT_EQ(t, tracepoint_probe_unregister(&__tracepoint_ktest_tp_plain, nullptr, nullptr), 0);
}

// What removal leaves, case by case, starting each time from probes a/10, b/10, a/20.
static void removal_table(struct ktest *t)
{
	static const struct {
		const char *what;
		void *probe;
		long data;
		int ret;
		int left; // probes still called
		bool on;
	} cases[] = {
		{ "one of two a's", (void *)probe_a, 10, 0, 2, true },
		{ "b", (void *)probe_b, 10, 0, 2, true },
		{ "a with data never given", (void *)probe_a, 30, 0, 3, true },
		{ "b with a's data", (void *)probe_b, 20, 0, 3, true },
		{ "all (null probe)", nullptr, 0, 0, 0, false },
	};
	for (const auto &c : cases) {
		KTEST_ASSERT(t, register_trace_ktest_tp_plain(probe_a, (void *)10) == 0);
		KTEST_ASSERT(t, register_trace_ktest_tp_plain(probe_b, (void *)10) == 0);
		KTEST_ASSERT(t, register_trace_ktest_tp_plain(probe_a, (void *)20) == 0);
		KTEST_EXPECT_MSG(t, tracepoint_probe_unregister(&__tracepoint_ktest_tp_plain, c.probe,
								(void *)c.data) == c.ret, "%s", c.what);
		fire_plain(1);
		// The probes left, in their order: those that did not match, or none for a null probe.
		static const struct tp_call all[] = { { 1, 10, 1 }, { 2, 10, 1 }, { 1, 20, 1 } };
		int probe_id = c.probe == (void *)probe_a ? 1 : 2, j = 0;
		bool same = true;
		for (const auto &p : all) {
			if (!c.probe || (p.probe == probe_id && p.data == c.data))
				continue;
			same &= j < tp_logged && tp_log[j].probe == p.probe && tp_log[j].data == p.data;
			j++;
		}
		KTEST_EXPECT_MSG(t, same && tp_logged == j && j == c.left, "%s: %d probes called",
				 c.what, tp_logged);
		KTEST_EXPECT_MSG(t, static_key_enabled(&__tracepoint_ktest_tp_plain.key) == c.on, "%s",
				 c.what);
		if (c.on)
			tracepoint_probe_unregister(&__tracepoint_ktest_tp_plain, nullptr, nullptr);
		KTEST_EXPECT(t, !__tracepoint_ktest_tp_plain.funcs);
		KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp_plain.key));
	}

	// Nothing to remove from a point without probes.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp_plain(probe_a, (void *)10), -ENOENT);
	KTEST_FAULT_END(t);
	// A null probe is refused with a warning.
	struct ktest_log w;
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, tracepoint_probe_register(&__tracepoint_ktest_tp_plain, nullptr, nullptr),
			-EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "WARNING: "), 1);
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp_plain.key));
}

// regfunc runs before the first probe goes in, unregfunc after the last one left, and a first
// registration that fails takes back what regfunc did.
static void regfunc_around_first_and_last(struct ktest *t)
{
	reg_calls = unreg_calls = 0;
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_hooked(probe_hooked, (void *)1), 0);
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp_hooked(probe_hooked, (void *)2), 0);
	KTEST_EXPECT_EQ(t, reg_calls, 1);
	tp_logged = 0;
	trace_ktest_tp_hooked(3, "abcd");
	KTEST_ASSERT(t, tp_logged == 2);
	KTEST_EXPECT(t, tp_log[0].data == 1 && tp_log[1].data == 2 && tp_log[1].value == 7);

	KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp_hooked(probe_hooked, (void *)1), 0);
	KTEST_EXPECT_EQ(t, unreg_calls, 0);
	KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp_hooked(probe_hooked, (void *)2), 0);
	KTEST_EXPECT_EQ(t, unreg_calls, 1);
	KTEST_EXPECT_EQ(t, reg_calls, 1);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, tracepoint_probe_register(&__tracepoint_ktest_tp_hooked, nullptr, nullptr),
			-EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, reg_calls, 2);
	KTEST_EXPECT_EQ(t, unreg_calls, 2);
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp_hooked.key));
}

// The two system-call points share one count: the flag is on every thread while either is on.
static int flag_waiter(void *)
{
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

static void syscall_flag_count(struct ktest *t)
{
	struct task_struct *other = kthread_run(flag_waiter, nullptr, "ktest-tpflag");
	KTEST_ASSERT(t, !IS_ERR(other));
	bool before = test_tsk_thread_flag(current, THREAD_SYSCALL_TRACEPOINT);
	KTEST_EXPECT(t, !before);

	syscall_regfunc(); // sys_enter on
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_SYSCALL_TRACEPOINT));
	KTEST_EXPECT(t, test_tsk_thread_flag(other, THREAD_SYSCALL_TRACEPOINT));
	syscall_regfunc(); // sys_exit on
	syscall_unregfunc(); // sys_enter off: sys_exit still needs the flag
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_SYSCALL_TRACEPOINT));
	KTEST_EXPECT(t, test_tsk_thread_flag(other, THREAD_SYSCALL_TRACEPOINT));
	syscall_unregfunc();
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_SYSCALL_TRACEPOINT));
	KTEST_EXPECT(t, !test_tsk_thread_flag(other, THREAD_SYSCALL_TRACEPOINT));
	kthread_stop(other);
}

struct tp_seen {
	int plain, hooked, other;
};
static void count_point(struct tracepoint *tp, void *priv)
{
	auto *s = (struct tp_seen *)priv;

	if (!strcmp(tp->name, "ktest_tp_plain"))
		s->plain++;
	else if (!strcmp(tp->name, "ktest_tp_hooked"))
		s->hooked++;
	else
		s->other++;
}

// The image's table holds each point once, by its name.
static void kernel_table_lists_each_point_once(struct ktest *t)
{
	struct tp_seen seen = {};

	for_each_kernel_tracepoint(count_point, &seen);
	KTEST_EXPECT_EQ(t, seen.plain, 1);
	KTEST_EXPECT_EQ(t, seen.hooked, 1);
	KTEST_EXPECT_EQ(t, (int)(__stop___tracepoints_ptrs - __start___tracepoints_ptrs),
			seen.plain + seen.hooked + seen.other);
}

// Probes come and go while other CPUs fire the point without pause: every call reaches a probe
// of a published array with its own data (never a freed or half-built one).
static atomic_t storm_calls, storm_bad;
static void storm_probe(void *data, int value)
{
	if ((long)data == 0x5157 && value == 1)
		atomic_inc(&storm_calls);
	else
		atomic_inc(&storm_bad);
}
static atomic_t storm_other_calls;
static void storm_other(void *data, int)
{
	if ((long)data == 99)
		atomic_inc(&storm_other_calls);
}
static int storm_fire(void *)
{
	while (!kthread_should_stop()) {
		trace_ktest_tp_plain(1);
		cond_resched();
	}
	return 0;
}

static void probes_change_under_fire(struct ktest *t)
{
	struct task_struct *firers[NR_CPUS];
	int n = 0, cpu, self = raw_smp_processor_id();

	atomic_set(&storm_calls, 0);
	atomic_set(&storm_bad, 0);
	// One firer on each other CPU (on this one when it is the only one), so that the changes
	// are not starved by their own firers.
	for_each_online_cpu(cpu) {
		if (cpu == self && num_online_cpus() > 1)
			continue;
		struct task_struct *f = kthread_create(storm_fire, nullptr, "ktest-tpfire/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(f));
		kthread_bind(f, cpu);
		wake_up_process(f);
		firers[n++] = f;
	}
	for (int round = 0; round < 20; round++) {
		KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(storm_probe, (void *)0x5157), 0);
		KTEST_EXPECT_EQ(t, register_trace_ktest_tp_plain(storm_other, (void *)99), 0);
		// Each round waits until a firer has reached the probe: with one CPU a firer runs only
		// when this thread lets it, and on a loaded host the other CPUs' threads may lag.
		for (int calls = atomic_read(&storm_calls), waited = 0;
		     atomic_read(&storm_calls) == calls && waited < 1000; waited++)
			yield();
		KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp_plain(storm_other, (void *)99), 0);
		if (round % 2)
			KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp_plain(storm_probe, (void *)0x5157), 0);
		else
			tracepoint_probe_unregister(&__tracepoint_ktest_tp_plain, nullptr, nullptr);
		cond_resched();
	}
	for (int i = 0; i < n; i++)
		kthread_stop(firers[i]);
	rcu_barrier_sched();
	KTEST_EXPECT(t, !__tracepoint_ktest_tp_plain.funcs);
	KTEST_EXPECT_EQ(t, atomic_read(&storm_bad), 0);
	KTEST_EXPECT_GT(t, atomic_read(&storm_calls), 0);
}

KTEST_SUITE(tracepoint, KTEST_CASE(probes_in_registration_order), KTEST_CASE(removal_table),
	    KTEST_CASE(regfunc_around_first_and_last), KTEST_CASE(syscall_flag_count),
	    KTEST_CASE(kernel_table_lists_each_point_once), KTEST_CASE(probes_change_under_fire));
