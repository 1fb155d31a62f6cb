// The IPC tunables under /proc/sys/kernel (and the message-queue ones under /proc/sys/fs/mqueue).
// Each is per namespace: the table names the field of the initial namespace, and the handlers move
// it to the same field of the caller's namespace.
#include "util.h"
#include <norvo/sysctl.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/kernel.h>

// Serves reads and writes of the IPC tunables from one static table for callers of different
// namespaces. get_ipc takes the offset of an entry's data inside init_ipc_ns and adds it to the
// caller's ipc_ns, so an entry for init_ipc_ns.shm_ctlmni reaches the caller's shm_ctlmni. The
// handlers put that address into a stack copy of the entry and pass the copy to the generic proc
// routine. An entry that goes through get_ipc needs a data pointer inside init_ipc_ns; auto_msgmni
// has none, and its handler supplies a local instead.
static void *get_ipc(struct ctl_table *table)
{
	char *which = (char *)table->data;

	return which - (char *)&init_ipc_ns + (char *)current->nsproxy->ipc_ns;
}

int proc_ipc_dointvec(struct ctl_table *table, int write, void __user *buffer,
			     size_t *lenp, loff_t *ppos)
{
	// The table is shared by all callers, so only this copy is redirected. Writing the address
	// into the table itself would send a concurrent caller to another namespace's field and spoil
	// the offset for the next call.
	struct ctl_table ipc_table = *table;

	ipc_table.data = get_ipc(table);
	return proc_dointvec(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer,
				    size_t *lenp, loff_t *ppos)
{
	struct ctl_table ipc_table = *table;

	ipc_table.data = get_ipc(table);
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

static int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write,
					    void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (err < 0)
		return err;
	// Runs after the value is stored, and only if the handler succeeded. The test looks at the
	// flag and not at write, so a read with the flag set runs the cleanup as well.
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

static int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer,
				      size_t *lenp, loff_t *ppos)
{
	struct ctl_table ipc_table = *table;

	ipc_table.data = get_ipc(table);
	return proc_doulongvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

// Kept so that old tools that write it keep working; the queue limit is fixed now.
static int proc_ipc_auto_msgmni(struct ctl_table *table, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	int dummy = 0;

	// A read shows 0; a write is parsed and checked against the bounds 0 and 1, then lost with the
	// local.
	ipc_table.data = &dummy;
	if (write)
		printk_once(KERN_INFO "writing to auto_msgmni has no effect");
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

static int zero;
static int one = 1;
static int int_max = INT_MAX;

// The handler has to fit the field's width: shmmax and shmall use the unsigned long one, the
// others int ones. maxlen sets how many values a file carries, so sem shows four ints. The empty
// entry ends the table.
static struct ctl_table ipc_kern_table[] = {
	{ .procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax,
	  .maxlen = sizeof(init_ipc_ns.shm_ctlmax), .mode = 0644,
	  .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmall", .data = &init_ipc_ns.shm_ctlall,
	  .maxlen = sizeof(init_ipc_ns.shm_ctlall), .mode = 0644,
	  .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni,
	  .maxlen = sizeof(init_ipc_ns.shm_ctlmni), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec },
	{ .procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced,
	  .maxlen = sizeof(init_ipc_ns.shm_rmid_forced), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one },
	{ .procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax,
	  .maxlen = sizeof(init_ipc_ns.msg_ctlmax), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni,
	  .maxlen = sizeof(init_ipc_ns.msg_ctlmni), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "auto_msgmni", .data = NULL, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_ipc_auto_msgmni, .extra1 = &zero, .extra2 = &one },
	{ .procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb,
	  .maxlen = sizeof(init_ipc_ns.msg_ctlmnb), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec },
	{ .procname = "sem_next_id", .data = &init_ipc_ns.ids[IPC_SEM_IDS].next_id,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "msg_next_id", .data = &init_ipc_ns.ids[IPC_MSG_IDS].next_id,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "shm_next_id", .data = &init_ipc_ns.ids[IPC_SHM_IDS].next_id,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &int_max },
	{},
};

static int __init ipc_sysctl_init(void)
{
	register_sysctl("kernel", ipc_kern_table);
	return 0;
}
device_initcall(ipc_sysctl_init);
