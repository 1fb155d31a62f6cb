// System V semaphores: the records user space exchanges, and the undo state a process keeps.
#pragma once
#include <norvo/ipc.h>
#include <norvo/list.h>

struct task_struct;

#define SEM_UNDO 0x1000

#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19

struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};
static_assert(sizeof(struct sembuf) == 6);

struct semid64_ds {
	struct ipc64_perm sem_perm;
	unsigned long sem_otime;
	unsigned long __unused1;
	unsigned long sem_ctime;
	unsigned long __unused2;
	unsigned long sem_nsems;
	unsigned long __unused3;
	unsigned long __unused4;
};
static_assert(sizeof(struct semid64_ds) == 64);

struct semid_ds {
	struct ipc_perm sem_perm;
	int sem_otime;
	int sem_ctime;
	u32 sem_base;
	u32 sem_pending;
	u32 sem_pending_last;
	u32 undo;
	unsigned short sem_nsems;
};
static_assert(sizeof(struct semid_ds) == 44);

struct seminfo {
	int semmap;
	int semmni;
	int semmns;
	int semmnu;
	int semmsl;
	int semopm;
	int semume;
	int semusz;
	int semvmx;
	int semaem;
};
static_assert(sizeof(struct seminfo) == 40);

struct sem_undo_list;

// A task's semaphore state: the undo list it shares with its threads.
struct sysv_sem {
	struct sem_undo_list *undo_list;
};

extern "C" {
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
}
