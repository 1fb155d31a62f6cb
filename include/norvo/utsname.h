// System names: the host-name namespace and the records uname copies out.
#pragma once
#include <norvo/types.h>
#include <norvo/kref.h>
#include <norvo/rwsem.h>
#include <norvo/ns_common.h>

#define __OLD_UTS_LEN 8
#define __NEW_UTS_LEN 64

struct oldold_utsname {
	char sysname[9];
	char nodename[9];
	char release[9];
	char version[9];
	char machine[9];
};

struct old_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
};

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct oldold_utsname) == 45);
static_assert(sizeof(struct old_utsname) == 325);
static_assert(sizeof(struct new_utsname) == 390);

struct user_namespace;
struct nsproxy;

struct uts_namespace {
	struct kref kref;
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ns_common ns;
};

// The sysctl files of the names, in their table's order.
enum uts_proc {
	UTS_PROC_OSTYPE = 0,
	UTS_PROC_OSRELEASE = 1,
	UTS_PROC_VERSION = 2,
	UTS_PROC_HOSTNAME = 3,
	UTS_PROC_DOMAINNAME = 4,
};

extern "C" {
extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;
struct new_utsname *utsname(void);
struct new_utsname *init_utsname(void);
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);
void uts_proc_notify(enum uts_proc proc);
}

static inline void get_uts_ns(struct uts_namespace *ns)
{
	kref_get(&ns->kref);
}

// The initial namespace holds references that are never dropped, so it is never freed.
static inline void put_uts_ns(struct uts_namespace *ns)
{
	kref_put(&ns->kref, free_uts_ns);
}
