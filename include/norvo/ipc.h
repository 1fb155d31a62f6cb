// System V IPC: the records user space exchanges with every kind of object, and the permission
// header every semaphore set, message queue and shared-memory segment starts with.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/uidgid.h>

typedef int key_t;

#define IPC_PRIVATE ((key_t)0)

// Get flags, above the nine permission bits.
#define IPC_CREAT 00001000
#define IPC_EXCL 00002000
#define IPC_NOWAIT 00004000

// Control commands shared by the three kinds; the kinds number their own from 11 up.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3

// Ored into a control command by callers that use the 64-bit record layouts.
#define IPC_64 0x0100
#define IPC_OLD 0

// The 36-byte permission record of the 64-bit layouts.
struct ipc64_perm {
	key_t key;
	u32 uid;
	u32 gid;
	u32 cuid;
	u32 cgid;
	unsigned short mode;
	unsigned short __pad1;
	unsigned short seq;
	unsigned short __pad2;
	unsigned long __unused1;
	unsigned long __unused2;
};
static_assert(sizeof(struct ipc64_perm) == 36);

// The 16-byte record of the old layouts: 16-bit ids.
struct ipc_perm {
	key_t key;
	unsigned short uid;
	unsigned short gid;
	unsigned short cuid;
	unsigned short cgid;
	unsigned short mode;
	unsigned short seq;
};
static_assert(sizeof(struct ipc_perm) == 16);

// The calls of the ipc multiplexer; the version sits in the upper 16 bits.
#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define SEMTIMEDOP 4
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define SHMAT 21
#define SHMDT 22
#define SHMGET 23
#define SHMCTL 24

// The largest number of objects of one kind; an identifier is seq * IPCMNI + index.
#define IPCMNI 32768

// The first member of every object: lookups find the object through it.
struct kern_ipc_perm {
	spinlock_t lock;
	bool deleted;
	int id;
	key_t key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	umode_t mode;
	unsigned long seq;
	void *security;
};
