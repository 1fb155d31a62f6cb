// The ipc multiplexer: the only entry to System V IPC on this machine. The call number is in the
// low 16 bits, a layout version in the high ones.
#include "util.h"
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/shm.h>
#include <norvo/errno.h>

// The record an old-version msgrcv passes instead of the pointer and type.
struct ipc_kludge {
	void __user *msgp;
	long msgtyp;
};

SYSCALL_DEFINE6(ipc, unsigned int, call, int, first, unsigned long, second, unsigned long, third,
		void __user *, ptr, long, fifth)
{
	int version = (int)(call >> 16);

	switch (call & 0xffff) {
	case SEMOP:
		return ksys_semtimedop(first, ptr, (unsigned int)second, NULL);
	case SEMTIMEDOP:
		return ksys_semtimedop(first, ptr, (unsigned int)second, (const void __user *)fifth);
	case SEMGET:
		return ksys_semget(first, (int)second, (int)third);
	case SEMCTL: {
		unsigned long arg;

		if (!ptr)
			return -EINVAL;
		if (get_user(arg, (unsigned long __user *)ptr))
			return -EFAULT;
		return ksys_semctl(first, (int)second, (int)third, arg);
	}
	case MSGSND:
		return ksys_msgsnd(first, ptr, second, (int)third);
	case MSGRCV:
		if (version == 0) {
			struct ipc_kludge tmp;

			if (!ptr)
				return -EINVAL;
			if (copy_from_user(&tmp, ptr, sizeof(tmp)))
				return -EFAULT;
			return ksys_msgrcv(first, tmp.msgp, second, tmp.msgtyp, (int)third);
		}
		return ksys_msgrcv(first, ptr, second, fifth, (int)third);
	case MSGGET:
		return ksys_msgget((key_t)first, (int)second);
	case MSGCTL:
		return ksys_msgctl(first, (int)second, ptr);
	case SHMAT: {
		unsigned long raddr;
		long ret;

		if (version == 1)
			return -EINVAL;
		ret = do_shmat(first, (char __user *)ptr, (int)second, &raddr, SHMLBA);
		if (ret)
			return ret;
		return put_user(raddr, (unsigned long __user *)third);
	}
	case SHMDT:
		return ksys_shmdt((char __user *)ptr);
	case SHMGET:
		return ksys_shmget(first, second, (int)third);
	case SHMCTL:
		return ksys_shmctl(first, (int)second, ptr);
	default:
		return -ENOSYS;
	}
}
