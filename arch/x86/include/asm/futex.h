// Atomic operations on a futex word in user memory. Callers hold a bucket lock, so page faults
// are disabled around each access: a missing page ends it at its exception-table fix-up with
// -EFAULT, and the caller faults the page in outside the lock and retries.
#pragma once
#include <norvo/types.h>
#include <norvo/errno.h>
#include <asm/uaccess.h>
#include <asm/extable.h>

#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8

#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// *uval receives the value found; the exchange happened when it equals oldval.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval,
						u32 newval)
{
	int ret = 0;
	u32 prev;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	stac();
	asm volatile("1: lock cmpxchgl %4, %2\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "3: movl %5, %0\n"
		     "   jmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(ret), "=a"(prev), "+m"(*(u32 *)uaddr)
		     : "1"(oldval), "r"(newval), "i"(-EFAULT)
		     : "memory");
	clac();
	*uval = prev;
	return ret;
}

// The atomic read-modify-write of wake-op; *oldval receives the value before it.
static inline int futex_atomic_rmw_inatomic(int op, u32 oparg, u32 __user *uaddr, u32 *oldval)
{
	int ret = 0;
	u32 old, cur, upd;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	switch (op) {
	case FUTEX_OP_SET:
	case FUTEX_OP_ADD:
		old = oparg;
		stac();
		if (op == FUTEX_OP_SET)
			asm volatile("1: xchgl %1, %2\n"
				     "2:\n"
				     ".pushsection .fixup, \"ax\"\n"
				     "3: movl %3, %0\n"
				     "   jmp 2b\n"
				     ".popsection\n" _ASM_EXTABLE(1b, 3b)
				     : "+r"(ret), "+r"(old), "+m"(*(u32 *)uaddr)
				     : "i"(-EFAULT)
				     : "memory");
		else
			asm volatile("1: lock xaddl %1, %2\n"
				     "2:\n"
				     ".pushsection .fixup, \"ax\"\n"
				     "3: movl %3, %0\n"
				     "   jmp 2b\n"
				     ".popsection\n" _ASM_EXTABLE(1b, 3b)
				     : "+r"(ret), "+r"(old), "+m"(*(u32 *)uaddr)
				     : "i"(-EFAULT)
				     : "memory");
		clac();
		*oldval = old;
		return ret;
	case FUTEX_OP_OR:
	case FUTEX_OP_ANDN:
	case FUTEX_OP_XOR:
		break;
	default:
		return -ENOSYS;
	}

	// The others: a compare-exchange loop from the value read.
	if (__get_user(cur, uaddr))
		return -EFAULT;
	for (;;) {
		if (op == FUTEX_OP_OR)
			upd = cur | oparg;
		else if (op == FUTEX_OP_ANDN)
			upd = cur & ~oparg;
		else
			upd = cur ^ oparg;
		ret = futex_atomic_cmpxchg_inatomic(&old, uaddr, cur, upd);
		if (ret)
			return ret;
		if (old == cur)
			break;
		cur = old;
	}
	*oldval = cur;
	return 0;
}

extern "C" int futex_atomic_op_inuser(int encoded_op, u32 __user *uaddr);
