// The process status formats: stat (per process and per thread), status and statm. Process
// listers parse them by position, so field order, width and fallbacks are fixed.
//
// "Shared" memory has one meaning in statm and status: the resident file pages are reported as
// shared, and the data figure is the mapped size less the shared mappings (and the stack in
// status), so that faulting file pages in never moves it.
#include <norvo/cpuset.h>
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/pid_namespace.h>
#include <norvo/mm.h>
#include <norvo/seq_file.h>
#include <norvo/kernel_stat.h>
#include <norvo/jiffies.h>
#include <norvo/resource.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/fdtable.h>
#include <norvo/bitops.h>
#include <norvo/rcupdate.h>
#include <norvo/tty.h>
#include <norvo/fs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/page.h>

// The user register frame at the top of a task's kernel stack.
static inline struct pt_regs *task_pt_regs(struct task_struct *p)
{
	// The cast comes before the final - 1, so that step goes back by one whole pt_regs and not by
	// one byte. With a 16 KiB stack at B and no padding the frame starts at B + 0x4000 -
	// sizeof(struct pt_regs).
	return (struct pt_regs *)((unsigned long)task_stack_page(p) + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}

// Indexed by the position of the highest state bit, with 0 for no bit set; the trailing numbers
// are the bit values. The stat format prints just the first letter of the string, so that letter
// is part of the format too.
static const char *const task_state_array[] = {
	"R (running)", // 0
	"S (sleeping)", // 1
	"D (disk sleep)", // 2
	"T (stopped)", // 4
	"t (tracing stop)", // 8
	"X (dead)", // 16
	"Z (zombie)", // 32
};

// The highest set bit of the state wins: a stopped zombie is a zombie.
const char *get_task_state(struct task_struct *tsk)
{
	// The mask keeps six bits, so the index runs from 0 to 6 and stays inside the seven strings.
	// Stopped (4) with zombie (32) gives 36, whose highest bit is the sixth, so the result is "Z
	// (zombie)". A new state needs both a wider mask and another string.
	unsigned int state = ((unsigned int)tsk->state | (unsigned int)tsk->exit_state) & 0x3f;
	unsigned int idx = state ? (unsigned int)fls(state) : 0;

	return task_state_array[idx];
}

// ---- memory figures -----------------------------------------------------------------------------

static unsigned long counter(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat.count[member]);

	// A negative reading is shown as 0; a plain cast would turn -1 into an enormous page count.
	return v < 0 ? 0 : (unsigned long)v;
}

// In bytes, as stat prints it; statm and the helpers below count in pages.
unsigned long task_vsize(struct mm_struct *mm)
{
	return PAGE_SIZE * mm->total_vm;
}

// Fills in page counts and returns the total size, also in pages. The text range is widened to
// whole pages: with 4 KiB pages, code from 0x400100 to 0x402010 spans 0x400000 to 0x403000, which
// is 3 pages. The caller must hold a reference on mm.
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident)
{
	*shared = counter(mm, MM_FILEPAGES);
	*text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->total_vm - mm->shared_vm;
	*resident = *shared + counter(mm, MM_ANONPAGES);
	return mm->total_vm;
}

// Prints the Vm lines in kB. Page counts are shifted by PAGE_SHIFT - 10, which is a factor of 4
// for 4 KiB pages. The caller must hold a reference on mm.
void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long data, text, lib, swap, ptes, pmds;
	unsigned long hiwater_vm, total_vm, hiwater_rss, total_rss;

	// The recorded peak can lag behind the current size, so the larger of the two is shown. With a
	// recorded peak of 100 pages and a current size of 120, VmPeak is 120 pages; VmHWM is worked
	// out the same way. This keeps a peak from being printed below its current value.
	hiwater_vm = total_vm = mm->total_vm;
	if (hiwater_vm < mm->hiwater_vm)
		hiwater_vm = mm->hiwater_vm;
	hiwater_rss = total_rss = counter(mm, MM_FILEPAGES) + counter(mm, MM_ANONPAGES);
	if (hiwater_rss < mm->hiwater_rss)
		hiwater_rss = mm->hiwater_rss;

	data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	// Shifted by 10 and so already in kB, unlike the page count in task_statm. text and lib
	// therefore go into the output below without another shift.
	text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	lib = mm->exec_vm << (PAGE_SHIFT - 10);
	// The code's first and last pages may lie in mappings that are not executable: never
	// show a negative remainder as a huge number.
	lib = lib > text ? lib - text : 0;
	swap = counter(mm, MM_SWAPENTS);
	// Counts the memory of the page tables themselves: tables times entries times entry size. With
	// 512 entries of 8 bytes each table adds 4096 bytes, or 4 kB after the shift in the output.
	ptes = PTRS_PER_PTE * sizeof(pte_t) * (unsigned long)atomic_read(&mm->nr_ptes);
	pmds = PTRS_PER_PMD * sizeof(pmd_t) * (unsigned long)atomic_read(&mm->nr_pmds);
	seq_printf(m,
		   "VmPeak:\t%8lu kB\n"
		   "VmSize:\t%8lu kB\n"
		   "VmLck:\t%8lu kB\n"
		   "VmPin:\t%8lu kB\n"
		   "VmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\n"
		   "VmData:\t%8lu kB\n"
		   "VmStk:\t%8lu kB\n"
		   "VmExe:\t%8lu kB\n"
		   "VmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\n"
		   "VmPMD:\t%8lu kB\n"
		   "VmSwap:\t%8lu kB\n",
		   hiwater_vm << (PAGE_SHIFT - 10), total_vm << (PAGE_SHIFT - 10),
		   mm->locked_vm << (PAGE_SHIFT - 10), mm->pinned_vm << (PAGE_SHIFT - 10),
		   hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
		   data << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text, lib,
		   ptes >> 10, pmds >> 10, swap << (PAGE_SHIFT - 10));
}

// ---- status -------------------------------------------------------------------------------------

static void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	// Highest signals first, four to a digit.
	for (int i = _NSIG; i > 0; i -= 4) {
		// One hex digit covers signals i down to i - 3, the highest in the top bit. Signal 9 falls
		// in the group 12 to 9 as the lowest bit, which makes the third digit from the right a 1:
		// the set reads as ...100, bit 8 for signal 9.
		unsigned int x = 0;

		for (int j = 0; j < 4; j++)
			if (sigismember(set, i - j))
				x |= 8u >> j;
		seq_putc(m, (char)(x < 10 ? '0' + x : 'a' + x - 10));
	}
	seq_putc(m, '\n');
}

// Sorts the handlers into ignored and caught; signals with the default action go in neither set.
// Bits are only added, so the caller must empty both sets first, and it must hold the sighand lock
// while the action table is read.
static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_)
{
	// The table starts at index 0 with signal 1, so k and i advance together, one apart.
	struct k_sigaction *k = p->sighand->action;

	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa.sa_handler == SIG_IGN)
			sigaddset(ign, i);
		else if (k->sa.sa_handler != SIG_DFL)
			sigaddset(catch_, i);
	}
}

// Backslash and newline are escaped so that the name stays on its one line, which readers of this
// line-based format rely on.
static void task_name(struct seq_file *m, struct task_struct *p)
{
	char tcomm[TASK_COMM_LEN];

	get_task_comm(tcomm, p);
	seq_puts(m, "Name:\t");
	for (int i = 0; i < TASK_COMM_LEN && tcomm[i]; i++) {
		char c = tcomm[i];

		if (c == '\\')
			seq_puts(m, "\\\\");
		else if (c == '\n')
			seq_puts(m, "\\n");
		else
			seq_putc(m, c);
	}
	seq_putc(m, '\n');
}

// Prints the identity lines. Process numbers are given as seen from ns, while user and group ids
// are translated into the reader's user namespace. Values are collected under their locks first
// and printed afterwards.
static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		       struct task_struct *p)
{
	struct user_namespace *user_ns = m->user_ns ? m->user_ns : current_user_ns();
	struct group_info *group_info;
	const struct cred *cred;
	// ngid keeps its 0, so the Ngid line is present with a constant value.
	pid_t ppid, tpid = 0, tgid, ngid = 0;
	unsigned int max_fds = 0;

	// RCU covers the parent pointer and the credentials. get_cred() takes a reference because cred
	// is used well after the unlock, down to the end of the group list, where put_cred() gives it
	// back.
	rcu_read_lock();
	// The parent is followed only while the task is still alive as a pid; otherwise 0 is shown.
	ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
	if (pid_alive(p) && p->ptrace && p->parent)
		tpid = proc_task_pid_nr_ns(p->parent, ns);
	tgid = task_tgid_nr_ns(p, ns);
	cred = get_cred(__task_cred(p));
	rcu_read_unlock();

	// The task lock keeps p->files in place during the test and the use, and RCU inside it covers
	// the descriptor table. A task that has no files any more shows an FDSize of 0.
	task_lock(p);
	if (p->files) {
		rcu_read_lock();
		max_fds = files_fdtable(p->files)->max_fds;
		rcu_read_unlock();
	}
	task_unlock(p);

	// Uid and Gid list real, effective, saved and filesystem id in that order. The munged
	// conversions give the overflow id for an id that has no mapping in user_ns.
	seq_printf(m,
		   "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
		   "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
		   get_task_state(p), tgid, ngid, pid_nr_ns(pid, ns), ppid, tpid,
		   from_kuid_munged(user_ns, cred->uid), from_kuid_munged(user_ns, cred->euid),
		   from_kuid_munged(user_ns, cred->suid), from_kuid_munged(user_ns, cred->fsuid),
		   from_kgid_munged(user_ns, cred->gid), from_kgid_munged(user_ns, cred->egid),
		   from_kgid_munged(user_ns, cred->sgid), from_kgid_munged(user_ns, cred->fsgid),
		   max_fds);
	group_info = cred->group_info;
	for (int g = 0; group_info && g < group_info->ngroups; g++)
		seq_printf(m, "%d ", from_kgid_munged(user_ns, GROUP_AT(group_info, g)));
	put_cred(cred);

	// The NS lines give one number per namespace level, from the reader's level down to the
	// innermost one of pid. With ns at level 0 and pid at level 2 each line has three numbers,
	// outermost first.
	seq_puts(m, "\nNStgid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_printf(m, "\t%d", task_tgid_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSpid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_printf(m, "\t%d", proc_task_pid_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSpgid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_printf(m, "\t%d", __task_pid_nr_ns(p, PIDTYPE_PGID, pid->numbers[g].ns));
	seq_puts(m, "\nNSsid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_printf(m, "\t%d", __task_pid_nr_ns(p, PIDTYPE_SID, pid->numbers[g].ns));
	seq_putc(m, '\n');
}

// Takes a snapshot under the sighand lock and prints it after the unlock, so the signal sets
// belong to one moment and the lock is not held while formatting.
static void task_sig(struct seq_file *m, struct task_struct *p)
{
	unsigned long flags;
	sigset_t pending, shpending, blocked, ignored, caught;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;

	// The sets start empty because the lock can fail for a task that has already given up its
	// signal handlers; the lines are then still printed, with empty sets and zero counts.
	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	sigemptyset(&ignored);
	sigemptyset(&caught);
	if (lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = get_nr_threads(p);
		rcu_read_lock();
		// This count belongs to the user, not to the process, so signals queued for the user's
		// other processes are included. RCU covers the walk through the credentials.
		qsize = (unsigned long)atomic_read(&__task_cred(p)->user->sigpending);
		rcu_read_unlock();
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	render_sigset_t(m, "SigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_puts(m, header);
	// The highest word comes first and each is padded to 8 digits, so the words read as one
	// number: 0x3f above 0xffffffff gives 0000003fffffffff.
	for (int i = _KERNEL_CAPABILITY_U32S - 1; i >= 0; i--)
		seq_printf(m, "%08x", a->cap[i]);
	seq_putc(m, '\n');
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
	const struct cred *cred;
	kernel_cap_t inh, prm, eff, bnd;

	// The sets are copied by value inside the RCU section, so no reference on the credentials is
	// needed for the printing.
	rcu_read_lock();
	cred = __task_cred(p);
	inh = cred->cap_inheritable;
	prm = cred->cap_permitted;
	eff = cred->cap_effective;
	bnd = cred->cap_bset;
	rcu_read_unlock();
	render_cap_t(m, "CapInh:\t", &inh);
	render_cap_t(m, "CapPrm:\t", &prm);
	render_cap_t(m, "CapEff:\t", &eff);
	render_cap_t(m, "CapBnd:\t", &bnd);
}

// The order of these calls is the order of the lines in the output. A task without a memory map,
// such as a kernel thread, has no Vm lines at all instead of zeros.
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	task_name(m, task);
	task_state(m, ns, pid, task);
	if (mm) {
		task_mem(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	// No secure-computing filters on this system: mode 0 (disabled).
	seq_printf(m, "Seccomp:\t%d\n", 0);
	// For %*pb and %*pbl the width argument is the number of bits in the mask. The first prints
	// hex and the second ranges, so CPUs 0 to 3 appear as f and as 0-3.
	seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids,
		   cpumask_bits(&task->cpus_allowed));
	cpuset_task_status_allowed(m, task);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n",
		   task->nvcsw, task->nivcsw);
	return 0;
}

// ---- stat ---------------------------------------------------------------------------------------

// The group's times: the dead threads' totals plus every live thread's, made monotonic.
static void thread_group_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st)
{
	struct signal_struct *sig = p->signal;
	struct task_cputime times;
	struct task_struct *t;

	// Starts from what exited threads left in the signal struct. The loop below adds the live
	// threads, p itself first, until it comes round to p again.
	times.utime = sig->utime;
	times.stime = sig->stime;
	times.sum_exec_runtime = sig->sum_sched_runtime;
	rcu_read_lock();
	t = p;
	do {
		times.utime += t->utime;
		times.stime += t->stime;
		times.sum_exec_runtime += t->se.sum_exec_runtime;
	} while_each_thread(p, t);
	rcu_read_unlock();
	// prev_cputime is kept in the shared signal struct, so successive readers of the whole group
	// are measured against the same earlier values.
	cputime_adjust(&times, &sig->prev_cputime, ut, st);
}

// Serves both stat formats: whole nonzero adds up the thread group, 0 reports faults and times of
// the one thread. Everything is gathered first and then printed as one line. A value that is
// missing or withheld gets a placeholder, because leaving it out would shift each later field.
static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			struct task_struct *task, int whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	int priority, nice, tty_nr = 0, num_threads = 0;
	// These defaults are what is printed when the sighand lock cannot be taken; the terminal's
	// group also stays -1 when there is no controlling terminal.
	pid_t tty_pgrp = -1, pgid = -1, sid = -1, ppid = 0;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	cputime_t cutime = 0, cstime = 0, utime = 0, stime = 0, cgtime = 0, gtime = 0;
	unsigned long rsslim = 0;
	unsigned long long start_time;
	unsigned long flags;
	char state, tcomm[TASK_COMM_LEN];
	struct mm_struct *mm;
	bool permitted;

	state = *get_task_state(task);
	// A refusal does not fail the read. It only replaces addresses, the wait channel and the exit
	// code with placeholders further down.
	permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
	// This reference is kept until the end of the function, because the output section still reads
	// fields of mm.
	mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		if (permitted) {
			struct pt_regs *regs = task_pt_regs(task);

			eip = regs->ip;
			esp = regs->sp;
		}
	}
	get_task_comm(tcomm, task);

	// Holding the lock keeps task->signal and the thread list usable for everything read in this
	// block, including the walk over the threads.
	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;

		struct tty_struct *tty = sig->tty;

		if (tty) {
			// tty_get_pgrp() returns a counted reference, which is dropped once the number has
			// been read from it.
			struct pid *pgrp = tty_get_pgrp(tty);

			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			tty_nr = (int)new_encode_dev(tty_devnum(tty));
		}
		num_threads = get_nr_threads(task);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		if (whole) {
			struct task_struct *t = task;

			// Exited threads' totals come first, then each live thread is added: 10 faults left
			// behind plus 3 and 4 from two live threads gives 17.
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
			} while_each_thread(task, t);
			thread_group_cputime_adjusted(task, &utime, &stime);
		}
		sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
		unlock_task_sighand(task, &flags);
	}
	// A single thread's own counters need no group walk, so they are read after the unlock, and
	// also when the lock could not be taken.
	if (!whole) {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		task_cputime_adjusted(task, &utime, &stime);
		gtime = task->gtime;
	}
	// A group of several threads has no single wait channel to show.
	wchan = ~0UL;
	// num_threads was set under the lock above, so this test has to come after that block. When
	// the channel is withheld, ~0UL is what the reader sees.
	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);

	priority = task_prio(task);
	nice = task_nice(task);
	start_time = nsec_to_clock_t(task->real_start_time);

	// The fields from here on are found by position. The parentheses mark off the name, which may
	// contain spaces.
	seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
	seq_put_decimal_ll(m, ' ', ppid);
	seq_put_decimal_ll(m, ' ', pgid);
	seq_put_decimal_ll(m, ' ', sid);
	seq_put_decimal_ll(m, ' ', tty_nr);
	seq_put_decimal_ll(m, ' ', tty_pgrp);
	seq_put_decimal_ull(m, ' ', task->flags);
	seq_put_decimal_ull(m, ' ', min_flt);
	seq_put_decimal_ull(m, ' ', cmin_flt);
	seq_put_decimal_ull(m, ' ', maj_flt);
	seq_put_decimal_ull(m, ' ', cmaj_flt);
	// Times are kept in cputime units and go through jiffies to the clock ticks that user space
	// expects; the other time fields take the same route.
	seq_put_decimal_ull(m, ' ', (u64)jiffies_to_clock_t(cputime_to_jiffies(utime)));
	seq_put_decimal_ull(m, ' ', (u64)jiffies_to_clock_t(cputime_to_jiffies(stime)));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cputime_to_jiffies(cutime)));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cputime_to_jiffies(cstime)));
	seq_put_decimal_ll(m, ' ', priority);
	seq_put_decimal_ll(m, ' ', nice);
	seq_put_decimal_ll(m, ' ', num_threads);
	// A constant 0 that holds a place in the line, as do the other literal zeros below. Removing
	// one would move all later fields.
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', start_time);
	seq_put_decimal_ull(m, ' ', vsize);
	// In pages, although vsize just before it is in bytes.
	seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, ' ', rsslim);
	// 1 means that there is a memory map whose addresses are withheld, 0 that there is none.
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, ' ', esp);
	seq_put_decimal_ull(m, ' ', eip);
	// The legacy signal words: only the low 31 signals fit.
	seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffUL);
	{
		// The lock is taken again because the handler table may be read only under it. If that
		// fails, both sets stay empty and print as 0. The mask 0x7fffffff keeps bits 0 to 30,
		// which are signals 1 to 31.
		sigset_t sigign, sigcatch;

		sigemptyset(&sigign);
		sigemptyset(&sigcatch);
		if (lock_task_sighand(task, &flags)) {
			collect_sigign_sigcatch(task, &sigign, &sigcatch);
			unlock_task_sighand(task, &flags);
		}
		seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
		seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
	}
	seq_put_decimal_ull(m, ' ', wchan);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ll(m, ' ', task->exit_signal);
	seq_put_decimal_ll(m, ' ', task_cpu(task));
	seq_put_decimal_ull(m, ' ', task->rt_priority);
	seq_put_decimal_ull(m, ' ', task->policy);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', (u64)jiffies_to_clock_t(cputime_to_jiffies(gtime)));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cputime_to_jiffies(cgtime)));
	// Both branches must produce seven fields, so an address added above needs another 0 in the
	// string below.
	if (mm && permitted) {
		seq_put_decimal_ull(m, ' ', mm->start_data);
		seq_put_decimal_ull(m, ' ', mm->end_data);
		seq_put_decimal_ull(m, ' ', mm->start_brk);
		seq_put_decimal_ull(m, ' ', mm->arg_start);
		seq_put_decimal_ull(m, ' ', mm->arg_end);
		seq_put_decimal_ull(m, ' ', mm->env_start);
		seq_put_decimal_ull(m, ' ', mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
	seq_putc(m, '\n');
	// Given back only now, after the last use of mm above.
	if (mm)
		mmput(mm);
	return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task)
{
	// With 0 only faults, CPU times and guest time are those of this thread; the children's
	// totals, the thread count and the ids still come from the group.
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *,
		   struct task_struct *task)
{
	// A task without a memory map keeps these zeros and still gets a full line of seven numbers.
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	struct mm_struct *mm = get_task_mm(task);

	if (mm) {
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	// The delimiter 0 means that nothing is put before the first number; the others are preceded
	// by a space.
	seq_put_decimal_ull(m, 0, size);
	seq_put_decimal_ull(m, ' ', resident);
	seq_put_decimal_ull(m, ' ', shared);
	seq_put_decimal_ull(m, ' ', text);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', data);
	seq_put_decimal_ull(m, ' ', 0);
	seq_putc(m, '\n');
	return 0;
}

// ---- children ------------------------------------------------------------------------------------

// The child at pos, or the one after pid_prev while that is still a child here: a reader that
// loses its place (the previous child exited or was re-parented) starts over and skips pos.
static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct task_struct *start, *task;
	struct pid *pid = NULL;

	// The lock holds the list of children and the parent links still for the whole lookup. The
	// reference on the pid found is taken before the unlock, since the task may exit right after
	// it.
	read_lock(&tasklist_lock);
	start = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!start)
		goto out;
	if (pid_prev) {
		task = pid_task(pid_prev, PIDTYPE_PID);
		// The place is good only if the previous task still exists, still has this parent and is
		// still linked as a sibling. Otherwise the code falls through to counting from the start
		// of the list.
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				goto out;
			// Called with the node in place of the list head, list_first_entry() yields the
			// sibling after it. The check for the last one must come first, or this would take the
			// list head itself for a task.
			task = list_first_entry(&task->sibling, struct task_struct, sibling);
			pid = get_pid(task_pid(task));
			goto out;
		}
	}
	// pos counts from 0, so a pos of 2 passes over two children and returns the third. If the list
	// is shorter, pid stays null and the listing ends.
	list_for_each_entry(task, &start->children, sibling) {
		if (pos-- == 0) {
			pid = get_pid(task_pid(task));
			break;
		}
	}
out:
	read_unlock(&tasklist_lock);
	return pid;
}

static int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = (struct inode *)seq->private_;

	seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, proc_ns_of(inode)));
	return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	return get_children_pid((struct inode *)seq->private_, NULL, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The old pid marks the place in the list, so its reference is dropped only after the lookup.
	// *pos + 1 is the index to fall back on if that place is lost.
	struct pid *pid = get_children_pid((struct inode *)seq->private_, (struct pid *)v,
					   *pos + 1);

	put_pid((struct pid *)v);
	++*pos;
	return pid;
}

// Drops the reference on the entry at which the walk stopped; children_seq_next has already
// released those before it.
static void children_seq_stop(struct seq_file *, void *v)
{
	put_pid((struct pid *)v);
}

static const struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

static int children_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &children_seq_ops);

	// seq_open() stores the seq_file in private_data, so the inode can be attached only after it
	// has succeeded. The start, next and show steps take the inode from there to find the parent
	// task and the pid namespace.
	if (!ret)
		((struct seq_file *)file->private_data)->private_ = inode;
	return ret;
}

const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = children_seq_open,
	.release = seq_release,
};
