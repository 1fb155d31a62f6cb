// What the three System V kinds share inside ipc/: the get protocol, lookups, permission and
// owner checks, the record conversions, the allocator with its reference header, and the
// listing files.
#pragma once
#include <norvo/ipc.h>
#include <norvo/ipc_namespace.h>
#include <norvo/rcupdate.h>
#include <norvo/spinlock.h>
#include <norvo/err.h>

struct seq_file;
struct ctl_table;

#define sem_ids(ns) ((ns)->ids[IPC_SEM_IDS])
#define msg_ids(ns) ((ns)->ids[IPC_MSG_IDS])
#define shm_ids(ns) ((ns)->ids[IPC_SHM_IDS])

// The arguments of a get call.
struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size; // segments
		int nsems; // semaphore sets
	} u;
};

// A kind's part of the get protocol.
struct ipc_ops {
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

// The reference header in front of every object: the object outlives lookups that dropped all
// locks (a sleeping sender, an undo allocation) while a reference is held.
struct ipc_rcu {
	struct rcu_head rcu;
	atomic_t refcount;
} __attribute__((aligned(64)));
static_assert(sizeof(struct ipc_rcu) == 64);

#define ipc_rcu_to_struct(p) ((void *)((struct ipc_rcu *)(p) + 1))

extern "C" {
void ipc_init_ids(struct ipc_ids *ids);
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm);
int ipc_get_maxid(struct ipc_ids *ids);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
	   struct ipc_params *params);
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, short flag);

struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids,
					     int id, int cmd, struct ipc64_perm *perm,
					     int extra_perm);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out);
int ipc_parse_version(int *cmd);

void *ipc_alloc(int size);
void ipc_free(void *ptr, int size);
void *ipc_rcu_alloc(int size);
int ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head));
void ipc_rcu_free(struct rcu_head *head);

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *));

// The kinds' start-up and namespace hooks.
// Handlers of the per-namespace tunables.
int proc_ipc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		      loff_t *ppos);
int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer,
			     size_t *lenp, loff_t *ppos);

void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
void sem_init(void);
void msg_init(void);
void shm_init(void);
void shm_destroy_orphaned(struct ipc_namespace *ns);

// The calls behind the ipc multiplexer.
long ksys_semtimedop(int semid, void __user *tsops, unsigned int nsops,
		     const void __user *timeout);
long ksys_semget(key_t key, int nsems, int semflg);
long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long ksys_msgget(key_t key, int msgflg);
long ksys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg);
long ksys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg);
long ksys_msgctl(int msqid, int cmd, void __user *buf);
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr,
	      unsigned long shmlba);
long ksys_shmdt(char __user *shmaddr);
long ksys_shmget(key_t key, size_t size, int shmflg);
long ksys_shmctl(int shmid, int cmd, void __user *buf);
}

static inline int ipcid_to_idx(int id)
{
	return id % IPCMNI;
}

static inline int ipcid_to_seqx(int id)
{
	return id / IPCMNI;
}

static inline int ipc_buildid(int idx, int seq)
{
	return (int)(IPCMNI * seq + idx);
}

static inline int ipc_checkid(struct kern_ipc_perm *ipcp, int id)
{
	return ipcid_to_seqx(id) != (int)ipcp->seq;
}

static inline void ipc_lock_object(struct kern_ipc_perm *perm)
{
	spin_lock(&perm->lock);
}

static inline void ipc_unlock_object(struct kern_ipc_perm *perm)
{
	spin_unlock(&perm->lock);
}

static inline void ipc_assert_locked_object(struct kern_ipc_perm *perm)
{
	BUG_ON(!spin_is_locked(&perm->lock));
}

static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
	ipc_unlock_object(perm);
	rcu_read_unlock();
}

// Readers under RCU may still find an object that is being removed: the flag is checked under
// its lock.
static inline bool ipc_valid_object(struct kern_ipc_perm *perm)
{
	return !perm->deleted;
}
