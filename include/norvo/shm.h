// System V shared memory: the records user space exchanges, and the list of segments a task
// created.
#pragma once
#include <norvo/ipc.h>
#include <norvo/list.h>

struct task_struct;
struct file;

#define SHM_R 0400
#define SHM_W 0200
#define SHM_HUGETLB 04000
#define SHM_NORESERVE 010000
// Bits 26 and up: log2 of the huge-page size (0: the default size).
#define SHM_HUGE_SHIFT 26
#define SHM_HUGE_MASK 0x3f

#define SHM_DEST 01000
#define SHM_LOCKED 02000

#define SHM_RDONLY 010000
#define SHM_RND 020000
#define SHM_REMAP 040000
#define SHM_EXEC 0100000

#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14

#define SHMLBA 4096

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	size_t shm_segsz;
	unsigned long shm_atime;
	unsigned long __unused1;
	unsigned long shm_dtime;
	unsigned long __unused2;
	unsigned long shm_ctime;
	unsigned long __unused3;
	int shm_cpid;
	int shm_lpid;
	unsigned long shm_nattch;
	unsigned long __unused4;
	unsigned long __unused5;
};
static_assert(sizeof(struct shmid64_ds) == 84);

struct shmid_ds {
	struct ipc_perm shm_perm;
	int shm_segsz;
	int shm_atime;
	int shm_dtime;
	int shm_ctime;
	unsigned short shm_cpid;
	unsigned short shm_lpid;
	unsigned short shm_nattch;
	unsigned short shm_unused;
	u32 shm_unused2;
	u32 shm_unused3;
};
static_assert(sizeof(struct shmid_ds) == 48);

struct shminfo64 {
	unsigned long shmmax;
	unsigned long shmmin;
	unsigned long shmmni;
	unsigned long shmseg;
	unsigned long shmall;
	unsigned long __unused1;
	unsigned long __unused2;
	unsigned long __unused3;
	unsigned long __unused4;
};
static_assert(sizeof(struct shminfo64) == 36);

struct shminfo {
	int shmmax;
	int shmmin;
	int shmmni;
	int shmseg;
	int shmall;
};

struct shm_info {
	int used_ids;
	unsigned long shm_tot;
	unsigned long shm_rss;
	unsigned long shm_swp;
	unsigned long swap_attempts;
	unsigned long swap_successes;
};
static_assert(sizeof(struct shm_info) == 24);

// A task's segments: those it created, orphaned when it exits.
struct sysv_shm {
	struct list_head shm_clist;
};

extern "C" {
void exit_shm(struct task_struct *task);
bool is_file_shm_hugepages(struct file *file);
}
