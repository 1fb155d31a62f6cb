// The host-name namespace's names as sysctl files (kernel.ostype, osrelease, version, hostname,
// domainname). The table points at the initial namespace's fields; each access is redirected to
// the same field of the caller's own namespace, under uts_sem.
#include <norvo/utsname.h>
#include <norvo/nsproxy.h>
#include <norvo/sysctl.h>
#include <norvo/sched.h>
#include <norvo/rwsem.h>
#include <norvo/init.h>
#include <norvo/string.h>

// The entry's data moved from the initial namespace to the same field of the caller's.
static void *get_uts(struct ctl_table *table)
{
	char *which = (char *)table->data;

	which = (which - (char *)&init_uts_ns) + (char *)current->nsproxy->uts_ns;
	return which;
}

extern "C" int proc_do_uts_string(struct ctl_table *table, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	struct ctl_table uts_table;
	int r;

	memcpy(&uts_table, table, sizeof(uts_table));
	uts_table.data = get_uts(table);
	if (write)
		down_write(&uts_sem);
	else
		down_read(&uts_sem);
	r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write)
		up_write(&uts_sem);
	else
		up_read(&uts_sem);
	if (write)
		proc_sys_poll_notify(table->poll);
	return r;
}

static struct ctl_table_poll hostname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait),
};
static struct ctl_table_poll domainname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait),
};

static struct ctl_table uts_kern_table[] = {
	{ .procname = "ostype", .data = init_uts_ns.name.sysname,
	  .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "osrelease", .data = init_uts_ns.name.release,
	  .maxlen = sizeof(init_uts_ns.name.release), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "version", .data = init_uts_ns.name.version,
	  .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "hostname", .data = init_uts_ns.name.nodename,
	  .maxlen = sizeof(init_uts_ns.name.nodename), .mode = 0644,
	  .proc_handler = proc_do_uts_string, .poll = &hostname_poll },
	{ .procname = "domainname", .data = init_uts_ns.name.domainname,
	  .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644,
	  .proc_handler = proc_do_uts_string, .poll = &domainname_poll },
	{},
};

// Called when a name is set by system call: pollers of its file see the change.
void uts_proc_notify(enum uts_proc proc)
{
	struct ctl_table *table = &uts_kern_table[proc];

	proc_sys_poll_notify(table->poll);
}

static int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);
