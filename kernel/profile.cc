// The kernel profiler. Hits land first in a per-CPU hash page of {bucket, hits} records, filled
// with interrupts off by the CPU that owns it; each CPU has two such pages and fills the one its
// flip value selects, so that a reader can fold the other one into the global counters while the
// CPU goes on. The global counters are atomics and need no lock.
//
// profile_flip_mutex serialises flushes and resets (both flip every CPU and fold the idle page).
// The hit pages of a CPU change only under the CPU hot-plug registration lock, and only while the
// CPU is not running.
#include <norvo/profile.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/mutex.h>
#include <norvo/notifier.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/irqflags.h>
#include <asm/sections.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/percpu.h>
#include "profile_internal.h"

int prof_on;
unsigned long prof_shift;
unsigned long prof_len;
atomic_t *prof_buffer;
struct cpumask prof_cpu_mask;

DEFINE_PER_CPU(struct profile_hit *, cpu_profile_hits)[2];
DEFINE_PER_CPU(int, cpu_profile_flip);
static DEFINE_MUTEX(profile_flip_mutex);

static BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
static ATOMIC_NOTIFIER_HEAD(task_free_notifier);
static BLOCKING_NOTIFIER_HEAD(munmap_notifier);

static unsigned long profile_text_size(void)
{
	return (unsigned long)(_etext - _stext);
}

// The largest shift that still leaves one bucket for text_size bytes: a wider bucket would make
// prof_len 0, and every hit would then be counted at index -1, outside the counters.
unsigned long profile_clamp_shift(long shift, unsigned long text_size)
{
	unsigned long max_shift = 0;

	if (shift <= 0)
		return 0;
	while (max_shift < BITS_PER_LONG - 1 && (text_size >> (max_shift + 1)) != 0)
		max_shift++;
	return (unsigned long)shift > max_shift ? max_shift : (unsigned long)shift;
}

// Trust boundary: the value comes from the command line; a shift too wide for the text is
// narrowed so that at least one bucket exists.
int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char sleepstr[] = "sleep";
	static const char kvmstr[] = "hvq";
	long par;

	if (!str)
		return 1;
	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		pr_warn("kernel sleep profiling requires CONFIG_SCHEDSTATS\n");
	} else if (!strncmp(str, schedstr, strlen(schedstr))) {
		prof_on = SCHED_PROFILING;
		if (str[strlen(schedstr)] == ',')
			str += strlen(schedstr) + 1;
		else
			str = NULL;
		par = str ? simple_strtol(str, NULL, 0) : 0;
		prof_shift = profile_clamp_shift(par, profile_text_size());
		pr_info("kernel schedule profiling enabled (shift: %ld)\n", (long)prof_shift);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		prof_on = KVM_PROFILING;
		if (str[strlen(kvmstr)] == ',')
			str += strlen(kvmstr) + 1;
		else
			str = NULL;
		par = str ? simple_strtol(str, NULL, 0) : 0;
		prof_shift = profile_clamp_shift(par, profile_text_size());
		pr_info("kernel HVQ profiling enabled (shift: %ld)\n", (long)prof_shift);
	} else {
		char *end;

		par = simple_strtol(str, &end, 0);
		if (end != str) {
			prof_shift = profile_clamp_shift(par, profile_text_size());
			prof_on = CPU_PROFILING;
			pr_info("kernel profiling enabled (shift: %ld)\n", (long)prof_shift);
		}
	}
	return 1;
}
__setup("profile=", profile_setup);

int profile_init(void)
{
	size_t buffer_bytes;

	if (!prof_on)
		return 0;
	prof_shift = profile_clamp_shift((long)prof_shift, profile_text_size());
	prof_len = profile_text_size() >> prof_shift;
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	buffer_bytes = prof_len * sizeof(atomic_t);

	prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)vzalloc(buffer_bytes);
	if (prof_buffer)
		return 0;
	return -ENOMEM;
}

// ---- the notifier chains ----

void profile_task_exit(struct task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

int profile_handoff_task(struct task_struct *task)
{
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);

	return ret == NOTIFY_OK ? 1 : 0;
}

void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

int task_handoff_register(struct notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}

int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}

int profile_event_register(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}

int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}

// ---- hits ----

unsigned long profile_bucket(unsigned long pc)
{
	// Addresses below the text wrap to huge values and so land in the last bucket.
	unsigned long b = (pc - (unsigned long)_stext) >> prof_shift;

	return b < prof_len - 1 ? b : prof_len - 1;
}

static void __profile_flip_buffers(void *)
{
	int cpu = (int)smp_processor_id();

	per_cpu(cpu_profile_flip, cpu) = !per_cpu(cpu_profile_flip, cpu);
}

void profile_flip_buffers(void)
{
	int i, j, cpu;

	mutex_lock(&profile_flip_mutex);
	j = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	on_each_cpu(__profile_flip_buffers, NULL, 1);
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[j];

		if (!hits)
			continue;
		for (i = 0; i < (int)NR_PROFILE_HIT; ++i) {
			if (!hits[i].hits) {
				if (hits[i].pc)
					hits[i].pc = 0;
				continue;
			}
			atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
	mutex_unlock(&profile_flip_mutex);
}

static void profile_discard_flip_buffers(void)
{
	int i, cpu;

	mutex_lock(&profile_flip_mutex);
	i = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	on_each_cpu(__profile_flip_buffers, NULL, 1);
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i];

		if (hits)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
	}
	mutex_unlock(&profile_flip_mutex);
}

void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	unsigned long primary, secondary, flags, pc = (unsigned long)__pc;
	int i, j, cpu;
	struct profile_hit *hits;

	if (prof_on != type || !prof_buffer)
		return;
	pc = profile_bucket(pc);
	local_irq_save(flags);
	cpu = (int)smp_processor_id();
	hits = per_cpu(cpu_profile_hits, cpu)[per_cpu(cpu_profile_flip, cpu)];
	if (!hits)
		goto out;
	// Open addressing over groups: the secondary step is odd in groups, so the walk visits every
	// group before it comes back to the primary one.
	primary = (pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	secondary = (~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	i = (int)primary;
	do {
		for (j = 0; j < PROFILE_GRPSZ; ++j) {
			if (hits[i + j].pc == pc) {
				hits[i + j].hits += nr_hits;
				goto out;
			} else if (!hits[i + j].hits) {
				hits[i + j].pc = (u32)pc;
				hits[i + j].hits = nr_hits;
				goto out;
			}
		}
		i = (int)((i + secondary) & (NR_PROFILE_HIT - 1));
	} while (i != (int)primary);

	// The page is full: count this hit directly and empty the page into the counters.
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	for (i = 0; i < (int)NR_PROFILE_HIT; ++i) {
		atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
out:
	local_irq_restore(flags);
}

void profile_tick(int type)
{
	struct pt_regs *regs = get_irq_regs();

	if (!regs || user_mode(regs))
		return;
	if (prof_buffer && cpumask_test_cpu((int)smp_processor_id(), &prof_cpu_mask))
		profile_hit(type, (void *)instruction_pointer(regs));
}

// ---- per-CPU hit pages ----

static void profile_free_cpu_pages(int cpu)
{
	for (int i = 0; i < 2; i++) {
		struct profile_hit *page = per_cpu(cpu_profile_hits, cpu)[i];

		if (page) {
			per_cpu(cpu_profile_hits, cpu)[i] = NULL;
			free_page((unsigned long)page);
		}
	}
}

int profile_alloc_cpu_pages(int cpu)
{
	per_cpu(cpu_profile_flip, cpu) = 0;
	for (int i = 0; i < 2; i++) {
		if (per_cpu(cpu_profile_hits, cpu)[i])
			continue;
		unsigned long page = get_zeroed_page(GFP_KERNEL);

		if (!page) {
			profile_free_cpu_pages(cpu);
			return -ENOMEM;
		}
		per_cpu(cpu_profile_hits, cpu)[i] = (struct profile_hit *)page;
	}
	return 0;
}

void profile_free_all_cpu_pages(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		profile_free_cpu_pages(cpu);
}

static int profile_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		if (profile_alloc_cpu_pages(cpu))
			return notifier_from_errno(-ENOMEM);
		break;
	case CPU_ONLINE:
		cpumask_set_cpu((unsigned int)cpu, &prof_cpu_mask);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		cpumask_clear_cpu(cpu, &prof_cpu_mask);
		profile_free_cpu_pages(cpu);
		break;
	}
	return NOTIFY_OK;
}

// ---- /proc/profile ----

// The file is a header word holding the bucket width, then the counters; the header is copied
// byte by byte because a read may start inside it.
ssize_t read_profile(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	ssize_t read;
	char *pnt;
	u32 sample_step = 1u << prof_shift;

	profile_flip_buffers();
	if (*ppos < 0 || p >= (prof_len + 1) * sizeof(u32))
		return 0;
	if (count > (prof_len + 1) * sizeof(u32) - p)
		count = (prof_len + 1) * sizeof(u32) - p;
	read = 0;
	while (p < sizeof(u32) && count > 0) {
		if (put_user(*((char *)(&sample_step) + p), buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	pnt = (char *)prof_buffer + p - sizeof(atomic_t);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

ssize_t write_profile(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;

		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		int err = setup_profiling_timer(multiplier);

		if (err)
			return err;
	}
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

static const struct file_operations proc_profile_operations = {
	.llseek = default_llseek,
	.read = read_profile,
	.write = write_profile,
};

int create_proc_profile(void)
{
	static struct notifier_block profile_cpu_nb = { .notifier_call = profile_cpu_callback,
							.priority = 0 };
	struct proc_dir_entry *entry;
	int cpu, err = 0;

	if (!prof_on)
		return 0;
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		if (profile_alloc_cpu_pages(cpu)) {
			err = -ENOMEM;
			break;
		}
	}
	if (err) {
		prof_on = 0;
		// No CPU may still be inside profile_hits with a page about to be freed.
		on_each_cpu([](void *) {}, NULL, 1);
		profile_free_all_cpu_pages();
		goto out;
	}
	entry = proc_create("profile", S_IWUSR | S_IRUGO, NULL, &proc_profile_operations);
	if (!entry)
		goto out;
	proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
	__register_cpu_notifier(&profile_cpu_nb);
out:
	cpu_maps_update_done();
	return err;
}
static int __init create_proc_profile_init(void)
{
	return create_proc_profile();
}
subsys_initcall(create_proc_profile_init);

// ---- /proc/irq/prof_cpu_mask ----

static int prof_cpu_mask_proc_show(struct seq_file *m, void *)
{
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&prof_cpu_mask));
	return 0;
}

static int prof_cpu_mask_proc_open(struct inode *, struct file *file)
{
	return single_open(file, prof_cpu_mask_proc_show, NULL);
}

// Trust boundary: the text comes from a user's write and is parsed by the checked bitmap parser.
static ssize_t prof_cpu_mask_proc_write(struct file *, const char __user *buffer, size_t count,
					loff_t *)
{
	struct cpumask new_value;
	int err;

	if (count > INT_MAX)
		return -EINVAL;
	cpumask_clear(&new_value);
	err = cpumask_parse_user(buffer, (int)count, &new_value);
	if (err)
		return err;
	cpumask_copy(&prof_cpu_mask, &new_value);
	return (ssize_t)count;
}

static const struct file_operations prof_cpu_mask_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = prof_cpu_mask_proc_write,
	.open = prof_cpu_mask_proc_open,
	.release = single_release,
};

void create_prof_cpu_mask(void)
{
	proc_create("irq/prof_cpu_mask", 0600, NULL, &prof_cpu_mask_proc_fops);
}
