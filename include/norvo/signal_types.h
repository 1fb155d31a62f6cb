// Signal numbers, sets and actions as the process layer keeps them, and the siginfo record the
// wait calls fill. Queueing and delivery belong to the signal code.
#pragma once
#include <norvo/types.h>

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
#define SIGIO 29

// si_code of SIGIO: what became possible.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

#define valid_signal(sig) ((unsigned long)(sig) <= _NSIG)

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

// A user-space address the kernel never calls (a function type takes no address space).
typedef void (*__sighandler_t)(int);

#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)

#define SA_NOCLDSTOP 0x00000001U
#define SA_NOCLDWAIT 0x00000002U

struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction sa;
};

// si_code of SIGCHLD.
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// The user record: 128 bytes, the SIGCHLD fields at their places.
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[29];
		struct {
			pid_t _pid;
			uid_t _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
	} _sifields;
};
typedef struct siginfo siginfo_t;
#define si_pid _sifields._sigchld._pid
#define si_uid _sifields._sigchld._uid
#define si_status _sifields._sigchld._status
static_assert(sizeof(struct siginfo) == 128);
static_assert(__builtin_offsetof(struct siginfo, si_status) == 20);
