// The per-CPU wheel behind include/norvo/timer.h, shared with the wheel's renderers and tests.
//
// Five levels of buckets: tv1 holds the next 256 jiffies one jiffy per bucket, tv2 to tv5 each
// 64 times coarser than the level below. A timer sits in the bucket its expiry hashes to at the
// level its distance from timer_jiffies chooses; when timer_jiffies crosses a level's boundary
// the next coarser slot is cascaded down. Everything here is protected by the wheel's lock,
// taken with interrupts disabled.
#pragma once
#include <norvo/timer.h>
#include <norvo/spinlock.h>
#include <norvo/interrupt.h>
#include <asm/percpu.h>

#define TVN_BITS 6
#define TVR_BITS 8
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_MASK (TVN_SIZE - 1)
#define TVR_MASK (TVR_SIZE - 1)
// The largest distance a timer can have: tv5 covers the whole 32-bit range.
#define MAX_TVAL ((unsigned long)((1ULL << (TVR_BITS + 4 * TVN_BITS)) - 1))

struct tvec {
	struct list_head vec[TVN_SIZE];
};

struct tvec_root {
	struct list_head vec[TVR_SIZE];
};

struct tvec_base {
	spinlock_t lock;
	struct timer_list *running_timer;
	unsigned long timer_jiffies;
	unsigned long next_timer;
	unsigned long active_timers;
	unsigned long all_timers;
	int cpu;
	struct tvec_root tv1;
	struct tvec tv2;
	struct tvec tv3;
	struct tvec tv4;
	struct tvec tv5;
};

extern "C" {
DECLARE_PER_CPU(struct tvec_base *, tvec_bases);
void run_timer_softirq(struct softirq_action *h);
}

static inline struct tvec_base *tbase_get_base(struct tvec_base *base)
{
	return (struct tvec_base *)((unsigned long)base & ~TIMER_FLAG_MASK);
}

static inline unsigned int tbase_get_deferrable(struct tvec_base *base)
{
	return (unsigned long)base & TIMER_FLAG_DEFERRABLE;
}

static inline unsigned int tbase_get_irqsafe(struct tvec_base *base)
{
	return (unsigned long)base & TIMER_FLAG_IRQSAFE;
}

struct seq_buf;

extern "C" {
// The renderers of the "timer_stats" and "timer_list" files: the whole text into m, and the
// statistics switch ("1\n" on, "0\n" off; -EINVAL for anything but two bytes at offset 0).
int tstats_show(struct seq_buf *m);
ssize_t tstats_write(const char __user *buf, size_t count, loff_t *offs);
void timer_list_show_all(struct seq_buf *m);
void sysrq_timer_list_show(void);
}
