// Futexes: 32-bit words in user memory that threads sleep on, found by a key that is the same
// for every mapping of the word, in a global hash of wait queues.
#pragma once
#include <norvo/types.h>
#include <norvo/plist.h>
#include <norvo/spinlock.h>
#include <norvo/atomic.h>

struct task_struct;
struct mm_struct;
struct inode;

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))
#define FUTEX_BITSET_MATCH_ANY 0xffffffffU

// Kinds of key, in the low bits of offset.
#define FUT_OFF_INODE 1
#define FUT_OFF_MMSHARED 2

union futex_key {
	struct {
		unsigned long pgoff;
		struct inode *inode;
		int offset;
	} shared;
	struct {
		unsigned long address;
		struct mm_struct *mm;
		int offset;
	} private_;
	struct {
		unsigned long word;
		void *ptr;
		int offset;
	} both;
};

#define FUTEX_KEY_INIT { .both = { .word = 0, .ptr = NULL, .offset = 0 } }

extern "C" {
long do_futex(u32 __user *uaddr, int op, u32 val, s64 *timeout, u32 __user *uaddr2, u32 val2,
	      u32 val3);
extern int futex_cmpxchg_enabled;
}

// ---- Robust lists and priority-inheritance states ----
// The robust-list head a thread registers (user ABI): a circular list of held locks, the offset
// from a list entry to its lock word, and the lock being taken or released right now.
struct robust_list {
	struct robust_list __user *next;
};
struct robust_list_head {
	struct robust_list list;
	long futex_offset;
	struct robust_list __user *list_op_pending;
};
static_assert(sizeof(struct robust_list_head) == 12);

#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU
// Entries walked at most, so that a looping list cannot hold an exiting thread forever.
#define ROBUST_LIST_LIMIT 2048

extern "C" {
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
}
