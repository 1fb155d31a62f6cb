// The small system-wide text files at the root of /proc. Each formats counters that other parts
// of the kernel own; the line formats are fixed, since programs parse them.
#include <norvo/memory-failure.h>
#include <norvo/hugetlb.h>
#include "internal.h"
#include <norvo/seq_file.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/vmalloc.h>
#include <norvo/swap.h>
#include <norvo/sched.h>
#include <norvo/sched/loadavg.h>
#include <norvo/pid_namespace.h>
#include <norvo/utsname.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/kernel_stat.h>
#include <norvo/interrupt.h>
#include <norvo/irqnr.h>
#include <norvo/irqdesc.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <asm/hw_irq.h>
#include <asm/fixmap.h>
#include <asm/processor.h>

extern "C" {
extern const char norvo_proc_banner[];
}

// Every global page counter is read as 0 when a racing update leaves it negative.
static unsigned long page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

#define DEFINE_SINGLE_FILE(name)                                                               \
	static int name##_open(struct inode *inode, struct file *file)                         \
	{                                                                                      \
		(void)inode;                                                                   \
		return single_open(file, name##_show, NULL);                                   \
	}                                                                                      \
	static const struct file_operations name##_fops = {                                    \
		.llseek = seq_lseek,                                                           \
		.read = seq_read,                                                              \
		.open = name##_open,                                                           \
		.release = single_release,                                                     \
	}

// ---- cmdline ------------------------------------------------------------------------------------

static int cmdline_show(struct seq_file *m, void *)
{
	seq_printf(m, "%s\n", saved_command_line);
	return 0;
}
DEFINE_SINGLE_FILE(cmdline);

static int __init proc_cmdline_init(void)
{
	proc_create("cmdline", 0, NULL, &cmdline_fops);
	return 0;
}
fs_initcall(proc_cmdline_init);

// ---- version ------------------------------------------------------------------------------------

static int version_show(struct seq_file *m, void *)
{
	struct new_utsname *uts = utsname();

	seq_printf(m, norvo_proc_banner, uts->sysname, uts->release, uts->version);
	return 0;
}
DEFINE_SINGLE_FILE(version);

static int __init proc_version_init(void)
{
	proc_create("version", 0, NULL, &version_fops);
	return 0;
}
fs_initcall(proc_version_init);

// ---- loadavg ------------------------------------------------------------------------------------

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

static int loadavg_show(struct seq_file *m, void *)
{
	unsigned long avnrun[3];

	// Adding 10 before the split rounds the two decimals.
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]),
		   LOAD_FRAC(avnrun[0]), LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]),
		   LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]), (long)nr_running(), nr_threads,
		   task_active_pid_ns(current)->last_pid);
	return 0;
}
DEFINE_SINGLE_FILE(loadavg);

static int __init proc_loadavg_init(void)
{
	proc_create("loadavg", 0, NULL, &loadavg_fops);
	return 0;
}
fs_initcall(proc_loadavg_init);

// ---- uptime -------------------------------------------------------------------------------------

static int uptime_show(struct seq_file *m, void *)
{
	struct timespec64 uptime;
	u64 idletime = 0;
	u32 idle_rem;
	u64 idle_sec;
	int i;

	for_each_possible_cpu(i)
		idletime += kcpustat_cpu(i).cpustat[CPUTIME_IDLE];
	// The counters are in ticks of 4 ms.
	idle_sec = div_u64_rem(idletime * (NSEC_PER_SEC / HZ), NSEC_PER_SEC, &idle_rem);
	uptime = ns_to_timespec64(ktime_to_ns(ktime_get_boottime()));
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
		   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
		   (unsigned long)(idle_rem / (NSEC_PER_SEC / 100)));
	return 0;
}
DEFINE_SINGLE_FILE(uptime);

static int __init proc_uptime_init(void)
{
	proc_create("uptime", 0, NULL, &uptime_fops);
	return 0;
}
fs_initcall(proc_uptime_init);

// ---- meminfo ------------------------------------------------------------------------------------

static void show_val_kb(struct seq_file *m, const char *s, unsigned long pages)
{
	seq_printf(m, "%-16s%8lu kB\n", s, pages << (PAGE_SHIFT - 10));
}

static int meminfo_show(struct seq_file *m, void *)
{
	struct sysinfo i;
	unsigned long committed;
	long cached, available;
	unsigned long pagecache, wmark_low = 0;
	unsigned long pages[NR_LRU_LISTS];
	struct vmalloc_info vmi;
	struct zone *zone;
	int lru;

	si_meminfo(&i);
	si_swapinfo(&i);
	committed = vm_memory_committed();
	// No block-device buffers on this machine; the swap cache is counted apart.
	cached = (long)page_state(NR_FILE_PAGES) - (long)total_swapcache_pages();
	if (cached < 0)
		cached = 0;
	get_vmalloc_info(&vmi);
	for (lru = 0; lru < NR_LRU_LISTS; lru++)
		pages[lru] = page_state((enum zone_stat_item)(NR_LRU_BASE + lru));
	for_each_zone(zone)
		wmark_low += zone->watermark[WMARK_LOW];

	// What could be had without swapping: the free pages above the reserves, plus the part of
	// the page cache and of the reclaimable slab that reclaim can realistically give back.
	available = (long)i.freeram - (long)wmark_low;
	pagecache = pages[LRU_ACTIVE_FILE] + pages[LRU_INACTIVE_FILE];
	pagecache -= min(pagecache / 2, wmark_low);
	available += (long)pagecache;
	available += (long)page_state(NR_SLAB_RECLAIMABLE) -
		     (long)min(page_state(NR_SLAB_RECLAIMABLE) / 2, wmark_low);
	if (available < 0)
		available = 0;

	show_val_kb(m, "MemTotal:", i.totalram);
	show_val_kb(m, "MemFree:", i.freeram);
	show_val_kb(m, "MemAvailable:", (unsigned long)available);
	show_val_kb(m, "Buffers:", i.bufferram);
	show_val_kb(m, "Cached:", (unsigned long)cached);
	show_val_kb(m, "SwapCached:", total_swapcache_pages());
	show_val_kb(m, "Active:", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon):", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file):", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:", page_state(NR_MLOCK));
	show_val_kb(m, "HighTotal:", i.totalhigh);
	show_val_kb(m, "HighFree:", i.freehigh);
	show_val_kb(m, "LowTotal:", i.totalram - i.totalhigh);
	show_val_kb(m, "LowFree:", i.freeram - i.freehigh);
	show_val_kb(m, "SwapTotal:", i.totalswap);
	show_val_kb(m, "SwapFree:", i.freeswap);
	show_val_kb(m, "Dirty:", page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:", page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:", page_state(NR_ANON_PAGES));
	show_val_kb(m, "Mapped:", page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:", i.sharedram);
	show_val_kb(m, "Slab:", page_state(NR_SLAB_RECLAIMABLE) + page_state(NR_SLAB_UNRECLAIMABLE));
	show_val_kb(m, "SReclaimable:", page_state(NR_SLAB_RECLAIMABLE));
	show_val_kb(m, "SUnreclaim:", page_state(NR_SLAB_UNRECLAIMABLE));
	seq_printf(m, "%-16s%8lu kB\n", "KernelStack:", page_state(NR_KERNEL_STACK) * THREAD_SIZE / 1024);
	show_val_kb(m, "PageTables:", page_state(NR_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:", page_state(NR_UNSTABLE_NFS));
	show_val_kb(m, "Bounce:", page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:", page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:", vm_commit_limit());
	show_val_kb(m, "Committed_AS:", committed);
	seq_printf(m, "%-16s%8lu kB\n", "VmallocTotal:", (VMALLOC_END - VMALLOC_START) >> 10);
	seq_printf(m, "%-16s%8lu kB\n", "VmallocUsed:", vmi.used >> 10);
	seq_printf(m, "%-16s%8lu kB\n", "VmallocChunk:", vmi.largest_chunk >> 10);
	seq_printf(m, "HardwareCorrupted: %5lu kB\n",
		   (unsigned long)atomic_long_read(&num_poisoned_pages) << (PAGE_SHIFT - 10));
	seq_printf(m, "AnonHugePages:  %8lu kB\n",
		   page_state(NR_ANON_TRANSPARENT_HUGEPAGES) * 512 * 4);
	hugetlb_report_meminfo(m);
	return 0;
}
DEFINE_SINGLE_FILE(meminfo);

static int __init proc_meminfo_init(void)
{
	proc_create("meminfo", 0, NULL, &meminfo_fops);
	return 0;
}
fs_initcall(proc_meminfo_init);

// ---- softirqs -----------------------------------------------------------------------------------

static int softirqs_show(struct seq_file *m, void *)
{
	int i, j;

	seq_puts(m, "                    ");
	for_each_possible_cpu(i)
		seq_printf(m, "CPU%-8d", i);
	seq_putc(m, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(m, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_printf(m, " %10u", kstat_softirqs_cpu((unsigned int)i, j));
		seq_putc(m, '\n');
	}
	return 0;
}
DEFINE_SINGLE_FILE(softirqs);

static int __init proc_softirqs_init(void)
{
	proc_create("softirqs", 0, NULL, &softirqs_fops);
	return 0;
}
fs_initcall(proc_softirqs_init);

// ---- interrupts ---------------------------------------------------------------------------------

static void *int_seq_start(struct seq_file *, loff_t *pos)
{
	return *pos <= nr_irqs ? pos : NULL;
}

static void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : NULL;
}

static void int_seq_stop(struct seq_file *, void *)
{
}

static const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

static int interrupts_open(struct inode *, struct file *filp)
{
	return seq_open(filp, &int_seq_ops);
}

static const struct file_operations proc_interrupts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = interrupts_open,
	.release = seq_release,
};

static int __init proc_interrupts_init(void)
{
	proc_create("interrupts", 0, NULL, &proc_interrupts_operations);
	return 0;
}
fs_initcall(proc_interrupts_init);

static int cpuinfo_open(struct inode *, struct file *file)
{
	return seq_open(file, &cpuinfo_op);
}

static const struct file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

static int __init proc_cpuinfo_init(void)
{
	proc_create("cpuinfo", 0, NULL, &proc_cpuinfo_operations);
	return 0;
}
fs_initcall(proc_cpuinfo_init);

// ---- stat ---------------------------------------------------------------------------------------

static void stat_cpu_line(struct seq_file *m, const u64 *v)
{
	static const int order[] = { CPUTIME_USER,    CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,
				     CPUTIME_IOWAIT,  CPUTIME_IRQ,   CPUTIME_SOFTIRQ, CPUTIME_STEAL,
				     CPUTIME_GUEST,   CPUTIME_GUEST_NICE };

	for (int k = 0; k < NR_STATS; k++)
		seq_printf(m, " %llu", (unsigned long long)jiffies_64_to_clock_t(v[order[k]]));
	seq_putc(m, '\n');
}

static int stat_show(struct seq_file *m, void *)
{
	u64 sum[NR_STATS] = {};
	u64 sum_irqs = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	int i, j;

	getboottime64(&boottime);
	for_each_possible_cpu(i) {
		for (j = 0; j < NR_STATS; j++)
			sum[j] += kcpustat_cpu(i).cpustat[j];
		sum_irqs += kstat_cpu(i).irqs_sum + arch_irq_stat_cpu((unsigned int)i);
		for (j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu((unsigned int)j, i);

			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum_irqs += arch_irq_stat();

	seq_puts(m, "cpu ");
	stat_cpu_line(m, sum);
	for_each_online_cpu(i) {
		seq_printf(m, "cpu%d", i);
		stat_cpu_line(m, kcpustat_cpu(i).cpustat);
	}
	seq_printf(m, "intr %llu", (unsigned long long)sum_irqs);
	for (j = 0; j < nr_irqs; j++)
		seq_printf(m, " %u", kstat_irqs_usr((unsigned int)j));
	seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(),
		   nr_iowait());
	seq_printf(m, "softirq %llu", (unsigned long long)sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_printf(m, " %u", per_softirq_sums[i]);
	seq_putc(m, '\n');
	return 0;
}

static int stat_open(struct inode *, struct file *file)
{
	size_t size = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;

	return single_open_size(file, stat_show, NULL, size);
}

static const struct file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

static int __init proc_stat_init(void)
{
	proc_create("stat", 0, NULL, &proc_stat_operations);
	return 0;
}
fs_initcall(proc_stat_init);
