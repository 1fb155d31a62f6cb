// Signal numbers, sets, actions, the siginfo record and the queue of pending signals, as the
// process layer and the signal code keep them. The user-visible layouts are fixed to the byte.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

#define _NSIG 64
#define _NSIG_BPW 32
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGRTMAX _NSIG

// si_code of SIGIO: what became possible.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

// Compared unsigned: 0 is valid too (permission check only, where callers say so).
#define valid_signal(sig) ((unsigned long)(sig) <= _NSIG)

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;
static_assert(sizeof(sigset_t) == 8);

// The 4-byte set of the old calls: signals 1-32.
typedef unsigned long old_sigset_t;

// A user-space address the kernel never calls (a function type takes no address space).
typedef void (*__sighandler_t)(int);
typedef void (*__sigrestore_t)(void);

#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)

#define SA_NOCLDSTOP 0x00000001U
#define SA_NOCLDWAIT 0x00000002U
#define SA_SIGINFO 0x00000004U
#define SA_RESTORER 0x04000000U
#define SA_ONSTACK 0x08000000U
#define SA_RESTART 0x10000000U
#define SA_NODEFER 0x40000000U
#define SA_RESETHAND 0x80000000U

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 20);

struct k_sigaction {
	struct sigaction sa;
};

// The layout of the old sigaction call.
struct old_sigaction {
	__sighandler_t sa_handler;
	old_sigset_t sa_mask;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
};
static_assert(sizeof(struct old_sigaction) == 16);

typedef struct sigaltstack {
	void __user *ss_sp;
	int ss_flags;
	size_t ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 12);

// Inside the kernel the upper 16 bits of si_code name the class of the record; user space sees
// only the lower 16 bits, sign-extended.
#define __SI_MASK 0xffff0000
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_SYS (7 << 16)
#define __SI_CODE(cls, code) ((cls) | (code))

#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER __SI_CODE(__SI_TIMER, -2)
#define SI_MESGQ __SI_CODE(__SI_MESGQ, -3)
#define SI_ASYNCIO -4
#define SI_SIGIO -5
#define SI_TKILL -6
// A code of 0 or below comes from user space.
#define SI_FROMUSER(siptr) ((siptr)->si_code <= 0)
#define SI_FROMKERNEL(siptr) ((siptr)->si_code > 0)

#define SEGV_MAPERR __SI_CODE(__SI_FAULT, 1)
#define SEGV_ACCERR __SI_CODE(__SI_FAULT, 2)
#define SEGV_BNDERR __SI_CODE(__SI_FAULT, 3)
#define BUS_ADRERR __SI_CODE(__SI_FAULT, 2)
#define BUS_MCEERR_AR __SI_CODE(__SI_FAULT, 4)
#define BUS_MCEERR_AO __SI_CODE(__SI_FAULT, 5)

// si_code of SIGCHLD as user space sees it; records carry them with the class __SI_CHLD.
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

typedef union sigval {
	int sival_int;
	void __user *sival_ptr;
} sigval_t;

// The user record: 128 bytes.
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[29];
		struct {
			pid_t _pid;
			uid_t _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private;
		} _timer;
		struct {
			pid_t _pid;
			uid_t _uid;
			sigval_t _sigval;
		} _rt;
		struct {
			pid_t _pid;
			uid_t _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			void __user *_addr;
			short _addr_lsb;
			struct {
				void __user *_lower;
				void __user *_upper;
			} _addr_bnd;
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		struct {
			void __user *_call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
};
typedef struct siginfo siginfo_t;
#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_lower _sifields._sigfault._addr_bnd._lower
#define si_upper _sifields._sigfault._addr_bnd._upper
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch
static_assert(sizeof(struct siginfo) == 128);
static_assert(__builtin_offsetof(struct siginfo, si_pid) == 12);
static_assert(__builtin_offsetof(struct siginfo, si_uid) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_status) == 20);
static_assert(__builtin_offsetof(struct siginfo, si_utime) == 24);
static_assert(__builtin_offsetof(struct siginfo, si_stime) == 28);
static_assert(__builtin_offsetof(struct siginfo, si_value) == 20);
static_assert(__builtin_offsetof(struct siginfo, si_addr_lsb) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_lower) == 20);
static_assert(__builtin_offsetof(struct siginfo, si_upper) == 24);
static_assert(__builtin_offsetof(struct siginfo, si_arch) == 20);

// Bytes of a record with a class that are copied: the header and the largest class part.
#define __ARCH_SI_PREAMBLE_SIZE 12
#define SI_COPY_SIZE 32

// One queued signal. An entry on no list is linked to itself.
#define SIGQ_PREALLOC 1
struct sigqueue {
	struct list_head list;
	int flags;
	struct siginfo info;
	struct user_struct *user;
};

// Signals pending for a thread (task_struct.pending) or a process (signal_struct.shared_pending):
// the queue, oldest first, and the set. A bit may be set without an entry.
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

// What restart_syscall runs for a call interrupted with -ERESTART_RESTARTBLOCK, with its saved
// arguments.
struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 __user *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 __user *uaddr2;
		} futex;
		struct {
			int clockid;
			void __user *rmtp;
			u64 expires;
		} nanosleep;
		unsigned long arg[6];
	};
};
