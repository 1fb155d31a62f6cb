// The IPC namespace: the three System V object tables, their limits and counters, and the POSIX
// message-queue limits and mount. Tasks reach theirs through their namespace set.
#pragma once
#include <norvo/types.h>
#include <norvo/idr.h>
#include <norvo/rwsem.h>
#include <norvo/ns_common.h>
#include <norvo/notifier.h>
#include <asm/atomic.h>

struct user_namespace;
struct vfsmount;
struct kern_ipc_perm;

// One kind's table: creation, removal, key search and listing take rwsem.
struct ipc_ids {
	int in_use;
	unsigned short seq;
	struct rw_semaphore rwsem;
	struct idr ipcs_idr;
	int next_id;
};

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

#define SEMMSL 32000
#define SEMMNS (SEMMNI * SEMMSL)
#define SEMOPM 500
#define SEMMNI 32000
#define SEMVMX 32767
#define SEMAEM SEMVMX

#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 32000

#define SHMMAX 0xfeffffffUL
#define SHMALL 0xfeffffffUL
#define SHMMNI 4096
#define SHMMIN 1

#define DFLT_QUEUESMAX 256
#define MIN_MSGMAX 1
#define DFLT_MSG 10U
#define DFLT_MSGMAX 10
#define HARD_MSGMAX 65536
#define MIN_MSGSIZEMAX 128
#define DFLT_MSGSIZE 8192U
#define DFLT_MSGSIZEMAX 8192
#define HARD_MSGSIZEMAX (16 * 1024 * 1024)

struct ipc_namespace {
	atomic_t count;
	struct ipc_ids ids[3];

	int sem_ctls[4];
	int used_sems;

	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;

	unsigned long shm_ctlmax;
	unsigned long shm_ctlall;
	unsigned long shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;

	struct notifier_block ipcns_nb;

	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;

	struct user_namespace *user_ns;
	struct ns_common ns;
};

#define PROC_IPC_INIT_INO 0xEFFFFFFFU

extern "C" {
extern struct ipc_namespace init_ipc_ns;

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
				struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));

// The POSIX message-queue side of a namespace.
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
}

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
