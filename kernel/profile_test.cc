// The profiler: the "profile=" forms and the shift that must leave a bucket, the hash page's
// accumulation and overflow, and /proc/profile's read and reset. The cases drive the hypervisor
// kind, which no tick or scheduler call feeds here, so the counters hold only the cases' hits.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/profile.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/preempt.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/sections.h>
#include "profile_internal.h"

struct profile_fixture {
	int on;
	unsigned long shift, len;
	atomic_t *buffer;
};

static bool profile_fixture_open(struct ktest *t, struct profile_fixture *f, unsigned long len,
				 unsigned long shift)
{
	int cpu;

	f->on = prof_on;
	f->shift = prof_shift;
	f->len = prof_len;
	f->buffer = prof_buffer;
	prof_on = 0;
	prof_shift = shift;
	prof_len = len;
	prof_buffer = (atomic_t *)kzalloc(len * sizeof(atomic_t), GFP_KERNEL);
	KTEST_EXPECT(t, prof_buffer != NULL);
	if (!prof_buffer)
		return false;
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, profile_alloc_cpu_pages(cpu), 0);
	prof_on = KVM_PROFILING;
	return !t->failed;
}

static void profile_fixture_close(struct profile_fixture *f)
{
	atomic_t *buffer = prof_buffer;

	prof_on = f->on;
	prof_buffer = f->buffer;
	prof_shift = f->shift;
	prof_len = f->len;
	if (!f->buffer)
		profile_free_all_cpu_pages();
	kfree(buffer);
}

static void *text_at(unsigned long off)
{
	return _stext + off;
}

static unsigned long profile_sum(void)
{
	unsigned long sum = 0;

	for (unsigned long i = 0; i < prof_len; i++)
		sum += (unsigned long)atomic_read(&prof_buffer[i]);
	return sum;
}

static void profile_setup_forms(struct ktest *t)
{
	static const struct {
		const char *arg;
		int on;
		long shift; // -1: left as it was
	} cases[] = {
		{ "2", CPU_PROFILING, 2 },
		{ "0", CPU_PROFILING, 0 },
		{ "schedule", SCHED_PROFILING, 0 },
		{ "schedule,3", SCHED_PROFILING, 3 },
		{ "schedulexyz", SCHED_PROFILING, 0 },
		{ "hvq,1", KVM_PROFILING, 1 },
		{ "sleep", 0, -1 },
		{ "bogus", 0, -1 },
		{ "-4", CPU_PROFILING, 0 },
	};
	int on = prof_on;
	unsigned long shift = prof_shift;

	for (auto &c : cases) {
		char arg[32];

		prof_on = 0;
		prof_shift = 7;
		strlcpy(arg, c.arg, sizeof(arg));
		KTEST_EXPECT_EQ(t, profile_setup(arg), 1);
		KTEST_EXPECT_MSG(t, prof_on == c.on, "%s: kind %d", c.arg, prof_on);
		KTEST_EXPECT_MSG(t, prof_shift == (c.shift < 0 ? 7ul : (unsigned long)c.shift),
				 "%s: shift %lu", c.arg, prof_shift);
	}
	prof_on = on;
	prof_shift = shift;
}

// A shift wider than the text would leave no bucket at all; every hit would then be counted at
// index -1. The shift is narrowed to the widest that keeps one bucket.
static void profile_wide_shift_keeps_a_bucket(struct ktest *t)
{
	unsigned long text = (unsigned long)(_etext - _stext);
	static const char *const args[] = { "40", "31", "schedule,64", "hvq,1000" };
	int on = prof_on;
	unsigned long shift = prof_shift;

	for (const char *a : args) {
		char arg[32];

		strlcpy(arg, a, sizeof(arg));
		profile_setup(arg);
		KTEST_EXPECT_MSG(t, prof_shift < 32 && (text >> prof_shift) >= 1,
				 "%s: shift %lu leaves %lu buckets", a, prof_shift,
				 prof_shift < 32 ? text >> prof_shift : 0);
		KTEST_EXPECT_MSG(t, (text >> (prof_shift + 1)) == 0, "%s: shift %lu narrowed too far",
				 a, prof_shift);
	}
	static const struct {
		long shift;
		unsigned long size, want;
	} clamp[] = { { 5, 4096, 5 }, { 12, 4096, 12 }, { 13, 4096, 12 }, { 99, 1, 0 }, { -1, 100, 0 } };
	for (auto &c : clamp)
		KTEST_EXPECT_EQ(t, profile_clamp_shift(c.shift, c.size), c.want);
	prof_on = on;
	prof_shift = shift;
}

static void profile_buckets(struct ktest *t)
{
	struct profile_fixture f;

	if (!profile_fixture_open(t, &f, 16, 2))
		goto out;
	static const struct {
		unsigned long pc;
		unsigned long bucket;
	} cases[] = {
		{ (unsigned long)_stext, 0 },
		{ (unsigned long)_stext + 3, 0 },
		{ (unsigned long)_stext + 4, 1 },
		{ (unsigned long)_stext + 4 * 15 + 3, 15 },
		{ (unsigned long)_stext + 4 * 1000, 15 }, // past the counters: the last one
		{ (unsigned long)_stext - 1, 15 },         // below the text: wraps to the last one
	};
	for (auto &c : cases)
		KTEST_EXPECT_MSG(t, profile_bucket(c.pc) == c.bucket, "pc %#lx: bucket %lu", c.pc,
				 profile_bucket(c.pc));
out:
	profile_fixture_close(&f);
}

// Hits of one bucket gather in one record until a flush; the read gives the bucket width, then
// the counters, and a read may begin inside the header.
static void profile_read_format(struct ktest *t)
{
	struct profile_fixture f;
	u32 file[1 + 8];
	u8 part[4];
	loff_t pos = 0;

	if (!profile_fixture_open(t, &f, 8, 2))
		goto out;
	preempt_disable();
	profile_hits(KVM_PROFILING, text_at(0), 1);
	profile_hits(KVM_PROFILING, text_at(1), 2); // same bucket
	profile_hits(KVM_PROFILING, text_at(4 * 5), 7);
	profile_hits(CPU_PROFILING, text_at(4 * 6), 9); // not the active kind
	preempt_enable();
	KTEST_EXPECT_EQ(t, profile_sum(), 0ul); // still in the hit page

	KTEST_EXPECT_EQ(t, read_profile(NULL, ktest_user_ptr((char *)file), sizeof(file), &pos),
			(long)sizeof(file));
	KTEST_EXPECT_EQ(t, pos, (loff_t)sizeof(file));
	static const u32 want[] = { 4, 3, 0, 0, 0, 0, 7, 0, 0 };
	KTEST_EXPECT_MEMEQ(t, file, want, sizeof(want));
	KTEST_EXPECT_EQ(t, read_profile(NULL, ktest_user_ptr((char *)file), 4, &pos), 0);

	pos = 2;
	KTEST_EXPECT_EQ(t, read_profile(NULL, ktest_user_ptr((char *)part), 4, &pos), 4);
	static const u8 want_part[] = { 0, 0, 3, 0 };
	KTEST_EXPECT_MEMEQ(t, part, want_part, 4);
	KTEST_EXPECT_EQ(t, pos, 6);

	// A count past the end is cut to the end.
	pos = sizeof(file) - 4;
	KTEST_EXPECT_EQ(t, read_profile(NULL, ktest_user_ptr((char *)file), 100, &pos), 4);
out:
	profile_fixture_close(&f);
}

// A page full of other buckets is folded into the counters together with the hit that did not
// fit; nothing is lost.
static void profile_hit_page_overflow(struct ktest *t)
{
	struct profile_fixture f;
	const unsigned long n = NR_PROFILE_HIT + 1;

	if (!profile_fixture_open(t, &f, 2 * NR_PROFILE_HIT, 0))
		goto out;
	preempt_disable();
	for (unsigned long i = 0; i < NR_PROFILE_HIT; i++)
		profile_hits(KVM_PROFILING, text_at(i), 1);
	KTEST_EXPECT_EQ(t, profile_sum(), 0ul);
	profile_hits(KVM_PROFILING, text_at(NR_PROFILE_HIT), 5);
	preempt_enable();
	KTEST_EXPECT_EQ(t, profile_sum(), n - 1 + 5);
	KTEST_EXPECT_EQ(t, atomic_read(&prof_buffer[NR_PROFILE_HIT]), 5);
	KTEST_EXPECT_EQ(t, atomic_read(&prof_buffer[NR_PROFILE_HIT - 1]), 1);
	// The page was emptied: a flush adds nothing twice.
	profile_flip_buffers();
	profile_flip_buffers();
	KTEST_EXPECT_EQ(t, profile_sum(), n - 1 + 5);
out:
	profile_fixture_close(&f);
}

// Any write but a 4-byte one resets, pending hits included; a 4-byte one is a timer multiplier,
// which this machine refuses without touching the counters.
static void profile_write_resets(struct ktest *t)
{
	struct profile_fixture f;
	u32 word = 2;
	char junk[3] = { 'x', 'y', 'z' };
	loff_t pos = 0;

	if (!profile_fixture_open(t, &f, 8, 0))
		goto out;
	profile_hits(KVM_PROFILING, text_at(1), 4);
	profile_flip_buffers();
	profile_hits(KVM_PROFILING, text_at(2), 6); // pending in a hit page
	KTEST_EXPECT_EQ(t, write_profile(NULL, ktest_user_ptr((const char *)&word), 4, &pos),
			-EINVAL);
	KTEST_EXPECT_EQ(t, profile_sum(), 4ul);
	KTEST_EXPECT_EQ(t, write_profile(NULL, ktest_user_ptr((const char *)junk), 3, &pos), 3);
	KTEST_EXPECT_EQ(t, profile_sum(), 0ul);
	profile_flip_buffers();
	KTEST_EXPECT_EQ(t, profile_sum(), 0ul);
	KTEST_EXPECT_EQ(t, write_profile(NULL, ktest_user_ptr((const char *)junk), 0, &pos), 0);
out:
	profile_fixture_close(&f);
}

// The scheduling kind counts calls into the scheduler (this task's sleeps among them), and only
// that kind does.
static void profile_schedule_kind(struct ktest *t)
{
	struct profile_fixture f;

	if (!profile_fixture_open(t, &f, 1, 0))
		goto out;
	for (int i = 0; i < 10; i++)
		schedule_timeout_uninterruptible(1);
	profile_flip_buffers();
	KTEST_EXPECT_EQ(t, profile_sum(), 0ul);
	prof_on = SCHED_PROFILING;
	for (int i = 0; i < 10; i++)
		schedule_timeout_uninterruptible(1);
	prof_on = 0;
	profile_flip_buffers();
	KTEST_EXPECT_MSG(t, profile_sum() >= 10, "%lu hits", profile_sum());
out:
	profile_fixture_close(&f);
}

static int handoff_ok(struct notifier_block *, unsigned long, void *)
{
	return NOTIFY_OK;
}

static void profile_chains(struct ktest *t)
{
	struct notifier_block nb = { .notifier_call = handoff_ok };

	KTEST_EXPECT_EQ(t, profile_event_register((enum profile_type)2, &nb), -EINVAL);
	KTEST_EXPECT_EQ(t, profile_event_unregister((enum profile_type)2, &nb), -EINVAL);
	KTEST_EXPECT_EQ(t, profile_handoff_task(current), 0);
	KTEST_EXPECT_EQ(t, task_handoff_register(&nb), 0);
	KTEST_EXPECT_EQ(t, profile_handoff_task(current), 1);
	KTEST_EXPECT_EQ(t, task_handoff_unregister(&nb), 0);
}

KTEST_SUITE(profile, KTEST_CASE(profile_setup_forms), KTEST_CASE(profile_wide_shift_keeps_a_bucket),
	    KTEST_CASE(profile_buckets), KTEST_CASE(profile_read_format),
	    KTEST_CASE(profile_hit_page_overflow), KTEST_CASE(profile_write_resets),
	    KTEST_CASE(profile_schedule_kind),
	    KTEST_CASE(profile_chains));
