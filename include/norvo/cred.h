// Credentials: the ids, supplementary groups and capability sets a task acts with. A published
// cred is never changed: a change is made on a private copy (prepare_creds) and published whole
// (commit_creds), so readers take references without locks.
#pragma once
#include <norvo/types.h>
#include <norvo/uidgid.h>
#include <norvo/capability.h>
#include <norvo/types.h>
#include <norvo/bug.h>
#include <asm/atomic.h>
#include <asm/current.h>
#include <norvo/atomic-long.h>
#include <norvo/list.h>
#include <asm/page.h>

struct user_namespace;
struct user_struct;
struct key;
struct task_struct;

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK ((unsigned int)(PAGE_SIZE / sizeof(kgid_t)))
#define NGROUPS_MAX 65536

// Supplementary groups, sorted ascending; group i is blocks[i / 1024][i % 1024].
struct group_info {
	atomic_t usage;
	int ngroups;
	int nblocks;
	kgid_t small_block[NGROUPS_SMALL];
	kgid_t *blocks[];
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	struct rcu_head rcu;
};

// Secure bits.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define issecure_mask(bit) (1U << (bit))
#define SECBIT_KEEP_CAPS issecure_mask(SECURE_KEEP_CAPS)
#define SECURE_ALL_BITS 0x15U
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

extern "C" {
extern struct cred init_cred;
extern struct group_info init_groups;

void cred_init(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
void __put_cred(struct cred *cred);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
const struct cred *get_task_cred(struct task_struct *task);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *gi);
void set_groups(struct cred *new_cred, struct group_info *gi);
int set_current_groups(struct group_info *gi);
void groups_sort(struct group_info *gi);
int groups_search(const struct group_info *gi, kgid_t grp);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);
}

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}
static inline const struct cred *get_cred(const struct cred *cred)
{
	return get_new_cred((struct cred *)cred);
}
static inline void put_cred(const struct cred *_cred)
{
	struct cred *cred = (struct cred *)_cred;

	if (atomic_dec_and_test(&cred->usage))
		__put_cred(cred);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

// The caller's subjective credentials; the task's own to read without a reference.
#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_user() (current_cred()->user)
#define current_user_ns() (current_cred()->user_ns)

// Another task's objective credentials, under RCU.
#define __task_cred(task) (READ_ONCE((task)->real_cred))
#define task_uid(task) (__task_cred(task)->uid)
#define task_euid(task) (__task_cred(task)->euid)

// The per-user record of a kernel uid: the processes and other resources charged to that user.
struct user_struct {
	atomic_t __count;
	atomic_t processes;
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t fanotify_listeners;
	atomic_long_t epoll_watches;
	unsigned long mq_bytes;
	unsigned long locked_shm;
	struct key *uid_keyring;
	struct key *session_keyring;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
};

extern "C" {
extern struct user_struct root_user;
void uid_cache_init(void);
struct user_struct *find_user(kuid_t uid);
struct user_struct *alloc_uid(kuid_t uid);
void free_uid(struct user_struct *up);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}
