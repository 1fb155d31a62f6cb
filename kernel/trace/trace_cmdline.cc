// Saved command names: trace records carry a pid only, so the names printed beside them come from
// a small round-robin table of recently seen pids, filled from the scheduler's probes.
//
// trace_cmdline_lock (arch spinlock, preemption off) guards savedcmd and its contents. The recorder
// runs in the context-switch path and only tries the lock: a busy table costs a missed save, never
// a wait. A slot's name is read only while its pid maps to it, so fresh slots need no clearing.
#include <norvo/trace.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/preempt.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include "trace_internal.h"

#define SAVED_CMDLINES_MAX PID_MAX_DEFAULT

struct saved_cmdlines_buffer *savedcmd;
arch_spinlock_t trace_cmdline_lock = __ARCH_SPIN_LOCK_UNLOCKED;
atomic_t trace_record_cmdline_disabled;

static char *get_saved_cmdlines(int idx)
{
	return &savedcmd->saved_cmdlines[idx * TASK_COMM_LEN];
}

int allocate_cmdlines_buffer(unsigned int val, struct saved_cmdlines_buffer *s)
{
	s->map_cmdline_to_pid = (unsigned *)kmalloc_array(val, sizeof(*s->map_cmdline_to_pid), GFP_KERNEL);
	if (!s->map_cmdline_to_pid)
		return -ENOMEM;
	s->saved_cmdlines = (char *)kmalloc_array(val, TASK_COMM_LEN, GFP_KERNEL);
	if (!s->saved_cmdlines) {
		kfree(s->map_cmdline_to_pid);
		return -ENOMEM;
	}
	s->cmdline_idx = 0;
	s->cmdline_num = val;
	memset(&s->map_pid_to_cmdline, 0xff, sizeof(s->map_pid_to_cmdline));
	memset(s->map_cmdline_to_pid, 0xff, val * sizeof(*s->map_cmdline_to_pid));
	return 0;
}

static void free_saved_cmdlines_buffer(struct saved_cmdlines_buffer *s)
{
	if (!s)
		return;
	kfree(s->saved_cmdlines);
	kfree(s->map_cmdline_to_pid);
	kfree(s);
}

static struct saved_cmdlines_buffer *new_saved_cmdlines_buffer(unsigned int val)
{
	struct saved_cmdlines_buffer *s;

	s = (struct saved_cmdlines_buffer *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return nullptr;
	if (allocate_cmdlines_buffer(val, s) < 0) {
		kfree(s);
		return nullptr;
	}
	return s;
}

int trace_create_savedcmd(void)
{
	savedcmd = new_saved_cmdlines_buffer(SAVED_CMDLINES_DEFAULT);
	return savedcmd ? 0 : -ENOMEM;
}

void trace_free_savedcmd(void)
{
	free_saved_cmdlines_buffer(savedcmd);
	savedcmd = nullptr;
}

int trace_save_cmdline(struct task_struct *tsk)
{
	unsigned pid, idx;

	if (!tsk->pid || tsk->pid > PID_MAX_DEFAULT)
		return 0;
	// No interrupts are disabled here: spinning could deadlock against a reader on this CPU.
	if (!arch_spin_trylock(&trace_cmdline_lock))
		return 0;
	if (!savedcmd) {
		arch_spin_unlock(&trace_cmdline_lock);
		return 0;
	}

	idx = savedcmd->map_pid_to_cmdline[tsk->pid];
	if (idx == NO_CMDLINE_MAP) {
		idx = (savedcmd->cmdline_idx + 1) % savedcmd->cmdline_num;
		pid = savedcmd->map_cmdline_to_pid[idx];
		if (pid != NO_CMDLINE_MAP)
			savedcmd->map_pid_to_cmdline[pid] = NO_CMDLINE_MAP;
		savedcmd->map_cmdline_to_pid[idx] = tsk->pid;
		savedcmd->map_pid_to_cmdline[tsk->pid] = idx;
		savedcmd->cmdline_idx = idx;
	}
	memcpy(get_saved_cmdlines(idx), tsk->comm, TASK_COMM_LEN);

	arch_spin_unlock(&trace_cmdline_lock);
	return 1;
}

void __trace_find_cmdline(int pid, char comm[])
{
	unsigned map;

	if (!pid) {
		strcpy(comm, "<idle>");
		return;
	}
	if (WARN_ON_ONCE(pid < 0)) {
		strcpy(comm, "<XXX>");
		return;
	}
	if (pid > PID_MAX_DEFAULT || !savedcmd) {
		strcpy(comm, "<...>");
		return;
	}
	map = savedcmd->map_pid_to_cmdline[pid];
	if (map != NO_CMDLINE_MAP) {
		// A name that fills its slot has no terminator there; comm has room for 15 characters.
		memcpy(comm, get_saved_cmdlines(map), TASK_COMM_LEN - 1);
		comm[TASK_COMM_LEN - 1] = 0;
	} else {
		strcpy(comm, "<...>");
	}
}

void trace_find_cmdline(int pid, char comm[])
{
	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	__trace_find_cmdline(pid, comm);
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
}

void tracing_record_cmdline(struct task_struct *tsk)
{
	if (atomic_read(&trace_record_cmdline_disabled) || !tracing_is_on())
		return;
	if (!__this_cpu_read(trace_cmdline_save))
		return;
	if (trace_save_cmdline(tsk))
		__this_cpu_write(trace_cmdline_save, false);
}

int tracing_resize_saved_cmdlines(unsigned int val)
{
	struct saved_cmdlines_buffer *s, *savedcmd_temp;

	if (!val || val > SAVED_CMDLINES_MAX)
		return -EINVAL;
	s = new_saved_cmdlines_buffer(val);
	if (!s)
		return -ENOMEM;

	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	savedcmd_temp = savedcmd;
	savedcmd = s;
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
	free_saved_cmdlines_buffer(savedcmd_temp);
	return 0;
}
