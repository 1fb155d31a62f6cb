// Timer statistics: while switched on, how often each timer expired, keyed by the timer, the code
// that armed it, its callback and the arming task; rendered as the "timer_stats" file's text.
//
// Records live in a static table and are never freed while collecting. Counting runs on the
// expiring CPU under that CPU's lookup lock and walks the hash chains without table_lock;
// insertions take table_lock and publish a complete record with a full barrier before linking
// it. Switching off cycles every CPU's lookup lock so that no count is still running. Reading and
// switching are serialised by show_mutex.
#include "timer-internal.h"
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/kallsyms.h>
#include <norvo/seq_buf.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/cpumask.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/math64.h>
#include <norvo/sched.h>
#include <norvo/atomic.h>
#include <norvo/init.h>
#include <asm/barrier.h>

struct entry {
	struct entry *next;

	void *timer;
	void *start_func;
	void *expire_func;
	pid_t pid;

	unsigned long count;
	unsigned int timer_flag;

	char comm[TASK_COMM_LEN + 1];
} __attribute__((aligned(64)));

static DEFINE_PER_CPU(raw_spinlock_t, tstats_lookup_lock);
static DEFINE_RAW_SPINLOCK(table_lock);
static DEFINE_MUTEX(show_mutex);

int timer_stats_active;
struct static_key timer_stats_key = STATIC_KEY_INIT_FALSE;
static s64 time_start, time_stop;

#define MAX_ENTRIES_BITS 10
#define MAX_ENTRIES (1UL << MAX_ENTRIES_BITS)

static unsigned long nr_entries;
static struct entry entries[MAX_ENTRIES];
static atomic_t overflow_count;

#define TSTAT_HASH_BITS (MAX_ENTRIES_BITS - 1)
#define TSTAT_HASH_SIZE (1UL << TSTAT_HASH_BITS)
#define TSTAT_HASH_MASK (TSTAT_HASH_SIZE - 1)
static struct entry *tstat_hash_table[TSTAT_HASH_SIZE];

static s64 tstats_now(void)
{
	return ktime_get();
}

static void reset_entries(void)
{
	nr_entries = 0;
	memset(entries, 0, sizeof(entries));
	memset(tstat_hash_table, 0, sizeof(tstat_hash_table));
	atomic_set(&overflow_count, 0);
}

static struct entry *alloc_entry(void)
{
	if (nr_entries >= MAX_ENTRIES)
		return NULL;
	return entries + nr_entries++;
}

static int match_entries(struct entry *entry1, struct entry *entry2)
{
	return entry1->timer == entry2->timer && entry1->start_func == entry2->start_func &&
	       entry1->expire_func == entry2->expire_func && entry1->pid == entry2->pid;
}

static inline unsigned long tstat_hashfn(struct entry *entry)
{
	return ((unsigned long)entry->timer ^ (unsigned long)entry->start_func ^
		(unsigned long)entry->expire_func ^ (unsigned long)entry->pid) & TSTAT_HASH_MASK;
}

// The record matching `entry`, created from it when there is none; null when the table is full.
static struct entry *tstat_lookup(struct entry *entry, char *comm)
{
	struct entry **head, *curr, *prev;

	head = tstat_hash_table + tstat_hashfn(entry);
	curr = *head;
	// Without table_lock: records are only appended, each published complete.
	while (curr) {
		if (match_entries(curr, entry))
			return curr;
		curr = curr->next;
	}

	raw_spin_lock(&table_lock);
	// Another CPU may have added it meanwhile.
	curr = *head;
	prev = NULL;
	while (curr) {
		if (match_entries(curr, entry))
			goto out_unlock;
		prev = curr;
		curr = curr->next;
	}

	curr = alloc_entry();
	if (curr) {
		*curr = *entry;
		curr->count = 0;
		curr->next = NULL;
		memcpy(curr->comm, comm, TASK_COMM_LEN);
		curr->comm[TASK_COMM_LEN] = '\0';
		// The record is complete before lock-free walkers can reach it.
		smp_mb();
		if (prev)
			prev->next = curr;
		else
			*head = curr;
	}
out_unlock:
	raw_spin_unlock(&table_lock);
	return curr;
}

void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
			      u32 timer_flag)
{
	raw_spinlock_t *lock;
	struct entry *entry, input;
	unsigned long flags;

	if (likely(!READ_ONCE(timer_stats_active)))
		return;

	lock = &per_cpu(tstats_lookup_lock, raw_smp_processor_id());
	memset(&input, 0, sizeof(input));
	input.timer = timer;
	input.start_func = startf;
	input.expire_func = timerf;
	input.pid = pid;
	input.timer_flag = timer_flag;

	raw_spin_lock_irqsave(lock, flags);
	// Collection may have been switched off while we took the lock.
	if (!READ_ONCE(timer_stats_active))
		goto out_unlock;
	entry = tstat_lookup(&input, comm);
	if (likely(entry))
		entry->count++;
	else
		atomic_inc(&overflow_count);
out_unlock:
	raw_spin_unlock_irqrestore(lock, flags);
}

void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr)
{
	if (timer->start_site)
		return;
	// The site alone marks the task's name and pid valid, so init_timer_key clears only the
	// site: they go in first. Pairs with the expiry's READ_ONCE of the site.
	memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
	timer->start_pid = current->pid;
	smp_wmb();
	WRITE_ONCE(timer->start_site, addr);
}

static void print_name_offset(struct seq_buf *m, void *sym)
{
	char symname[KSYM_NAME_LEN];

	if (lookup_symbol_name((unsigned long)sym, symname) < 0)
		seq_buf_printf(m, "<%p>", sym);
	else
		seq_buf_printf(m, "%s", symname);
}

// The text of the timer statistics file.
int tstats_show(struct seq_buf *m)
{
	unsigned long ms, events = 0;
	struct entry *entry;
	u64 period_ns;
	u32 nsec;
	long sec;
	unsigned long i;

	mutex_lock(&show_mutex);
	if (timer_stats_active)
		time_stop = tstats_now();

	period_ns = (u64)(time_stop - time_start);
	sec = (long)div_u64_rem(period_ns, NSEC_PER_SEC, &nsec);
	ms = nsec / 1000000;

	seq_buf_puts(m, "Timer Stats Version: v0.3\n");
	seq_buf_printf(m, "Sample period: %ld.%03ld s\n", sec, ms);
	if (atomic_read(&overflow_count))
		seq_buf_printf(m, "Overflow: %d entries\n", atomic_read(&overflow_count));
	seq_buf_printf(m, "Collection: %s\n", timer_stats_active ? "active" : "inactive");

	for (i = 0; i < nr_entries; i++) {
		entry = entries + i;
		if (entry->timer_flag & TIMER_FLAG_DEFERRABLE)
			seq_buf_printf(m, "%4luD, %5d %-16s ", entry->count, entry->pid, entry->comm);
		else
			seq_buf_printf(m, " %4lu, %5d %-16s ", entry->count, entry->pid, entry->comm);
		print_name_offset(m, entry->start_func);
		seq_buf_puts(m, " (");
		print_name_offset(m, entry->expire_func);
		seq_buf_puts(m, ")\n");
		events += entry->count;
	}

	ms += sec * 1000;
	if (!ms)
		ms = 1;
	if (events && sec) {
		// In 64 bits: a million times the events overflows 32 bits past 4,294 events.
		u64 per_sec_milli = div_u64((u64)events * 1000000, (u32)ms);

		seq_buf_printf(m, "%ld total events, %ld.%03ld events/sec\n", (long)events,
			       (long)div_u64((u64)events * 1000, (u32)ms),
			       (long)(per_sec_milli % 1000));
	} else {
		seq_buf_printf(m, "%ld total events\n", (long)events);
	}
	mutex_unlock(&show_mutex);
	return 0;
}

static void sync_access(void)
{
	unsigned long flags;
	int cpu;

	for_each_online_cpu(cpu) {
		raw_spinlock_t *lock = &per_cpu(tstats_lookup_lock, cpu);

		raw_spin_lock_irqsave(lock, flags);
		// Nothing: every counter that ran under the lock has finished.
		raw_spin_unlock_irqrestore(lock, flags);
	}
}

// Switches collection: "1\n" on (clearing earlier results), "0\n" off. Only a write of exactly
// two bytes at offset 0 is accepted. User memory is the trust boundary here.
ssize_t tstats_write(const char __user *buf, size_t count, loff_t *offs)
{
	char ctl[2];

	if (count != sizeof(ctl) || *offs)
		return -EINVAL;
	if (copy_from_user(ctl, buf, count))
		return -EFAULT;

	mutex_lock(&show_mutex);
	switch (ctl[0]) {
	case '0':
		if (timer_stats_active) {
			WRITE_ONCE(timer_stats_active, 0);
			time_stop = tstats_now();
			sync_access();
			static_key_slow_dec(&timer_stats_key);
		}
		break;
	case '1':
		if (!timer_stats_active) {
			static_key_slow_inc(&timer_stats_key);
			reset_entries();
			time_start = tstats_now();
			smp_mb();
			WRITE_ONCE(timer_stats_active, 1);
		}
		break;
	default:
		count = -EINVAL;
	}
	mutex_unlock(&show_mutex);
	return count;
}

void __init init_timer_stats(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		raw_spin_lock_init(&per_cpu(tstats_lookup_lock, cpu));
}
