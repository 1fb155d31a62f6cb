// The host-name namespace: the system's names as uname reports them. Only the initial namespace
// exists so far.
#include <norvo/utsname.h>
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/sched.h>

#ifndef NORVO_VERSION
#define NORVO_VERSION "#1 SMP"
#endif

struct uts_namespace init_uts_ns = {
	.kref = { { 2 } },
	.name = {
		.sysname = "Norvo",
		.nodename = "(none)",
		.release = NORVO_RELEASE,
		.version = NORVO_VERSION,
		.machine = "i386",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.proc_inum = 0xEFFFFFFEU,
};

// Readers and writers of a namespace's names.
DECLARE_RWSEM(uts_sem);

struct new_utsname *utsname(void)
{
	return &current->nsproxy->uts_ns->name;
}

struct new_utsname *init_utsname(void)
{
	return &init_uts_ns.name;
}
