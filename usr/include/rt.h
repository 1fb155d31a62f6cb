// The user-space runtime of the test programs: start-up, system calls, a few string and output
// helpers. Calls return what the kernel returns: a value, or a negated error number, so that a
// test can check the exact error without a global errno.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include "rt_nr.h"

typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef long ssize_t;
typedef long off_t;

extern "C" {
long __syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6);

// The program's entry, called by the start-up code.
int main(int argc, char **argv, char **envp);
extern char **environ;
// eax, ebx, ecx, edx, esi, edi and ebp as the kernel started the program.
extern "C" unsigned long __entry_regs[7];
// eflags, cs, ss, ds, es, fs and gs as the kernel started the program.
extern "C" unsigned long __entry_state[7];

size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
// As in C: the terminating NUL can be searched for, and an empty needle is found at the start.
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *hay, const char *needle);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

// Formatting: %d %i %u %x %X %o %c %s %p %%, the l and ll length modifiers, a field width, and the
// - and 0 flags. The output is always terminated when size > 0; the return value is the length
// the full output would have had.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Written with one write() call each, so that lines of different processes do not interleave.
int dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void exit(int status);

// Starts fn(arg) on a new thread (clone with `flags`) running on the stack whose top is given;
// the thread exits with fn's result. The parent gets the thread's id or a negative error.
int spawn_thread(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg);
// The same with the thread-id word that CLONE_CHILD_SETTID and CLONE_CHILD_CLEARTID in flags
// have the kernel set when the thread starts and clear (with a futex wake-up) when it ends.
int spawn_tid_thread(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg,
		     volatile uint32_t *ctid);
}

template <typename... A> static inline long sys(long nr, A... args)
{
	static_assert(sizeof...(A) <= 6, "the i386 interface passes six arguments at most");
	long v[6] = { (long)args... };
	return __syscall(nr, v[0], v[1], v[2], v[3], v[4], v[5]);
}

static inline ssize_t write(int fd, const void *buf, size_t n) { return sys(__NR_write, fd, buf, n); }
static inline ssize_t read(int fd, void *buf, size_t n) { return sys(__NR_read, fd, buf, n); }
static inline int close(int fd) { return (int)sys(__NR_close, fd); }
static inline pid_t getpid(void) { return (pid_t)sys(__NR_getpid); }
static inline pid_t getppid(void) { return (pid_t)sys(__NR_getppid); }
static inline pid_t fork(void) { return (pid_t)sys(__NR_fork); }
static inline pid_t wait4(pid_t pid, int *status, int options, void *rusage)
{
	return (pid_t)sys(__NR_wait4, pid, status, options, rusage);
}
static inline int execve(const char *path, char *const argv[], char *const envp[])
{
	return (int)sys(__NR_execve, path, argv, envp);
}
[[noreturn]] static inline void _exit(int status)
{
	for (;;)
		sys(__NR_exit_group, status);
}

// Calls that several test programs make alike.
static inline long fcntl(long fd, unsigned cmd, unsigned long arg = 0)
{
	return sys(__NR_fcntl64, fd, cmd, arg);
}
static inline long munmap(long addr, unsigned long len) { return sys(__NR_munmap, addr, len); }
static inline pid_t gettid_(void) { return (pid_t)sys(__NR_gettid); }
static inline long readlink_(const char *p, char *buf, size_t n)
{
	return sys(__NR_readlink, p, buf, n);
}

// Exit statuses as wait4 reports them.
static inline bool WIFEXITED(int s) { return (s & 0x7f) == 0; }
static inline int WEXITSTATUS(int s) { return (s >> 8) & 0xff; }
static inline bool WIFSIGNALED(int s) { return (s & 0x7f) != 0 && (s & 0x7f) != 0x7f; }
static inline int WTERMSIG(int s) { return s & 0x7f; }

// ---- Process, identity and segment calls (the proc, ident and tls tests) -------------------------
enum : long { __NR_unshare = 310, __NR_kcmp = 349 };

struct rt_user_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
};

struct rt_rlimit {
	unsigned long rlim_cur, rlim_max;
};

struct rt_utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

static inline int sched_yield(void) { return (int)sys(__NR_sched_yield); }
static inline pid_t vfork(void) { return (pid_t)sys(__NR_vfork); }
static inline void *mmap_shared_anon(size_t len)
{
	// PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS
	return (void *)sys(__NR_mmap2, 0, len, 3, 0x21, -1, 0);
}
// ---- Signals and futexes (the signal and futex tests) ----
// The kernel's layouts: an 8-byte set, the 20-byte rt_sigaction record, the 128-byte siginfo.
typedef struct {
	unsigned long sig[2];
} ksigset_t;

struct ksigaction {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)(void);
	ksigset_t mask;
};

struct ksiginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int pad[29];
		struct {
			int pid;
			unsigned int uid;
			int status_or_value;
		} f;
	};
};

struct kstack {
	void *ss_sp;
	int ss_flags;
	size_t ss_size;
};

struct ktimespec {
	long tv_sec;
	long tv_nsec;
};

#define KSIG_DFL ((void (*)(int))0)
#define KSIG_IGN ((void (*)(int))1)
#define KSA_NOCLDSTOP 0x1U
#define KSA_NOCLDWAIT 0x2U
#define KSA_SIGINFO 0x4U
#define KSA_RESTORER 0x04000000U
#define KSA_ONSTACK 0x08000000U
#define KSA_RESTART 0x10000000U
#define KSA_NODEFER 0x40000000U
#define KSA_RESETHAND 0x80000000U

// The handlers' return: the stack is not executable, so the frame's own code cannot be used.
// A handler without SA_SIGINFO gets the old frame (signal number, sigcontext, extra mask word),
// which only sigreturn reads: its stub drops the signal number first, as sigreturn expects the
// frame 8 bytes below the stack pointer. rt_sigreturn reads the SA_SIGINFO frame.
asm(".pushsection .text.__sigreturn_stub, \"axG\", @progbits, __sigreturn_stub, comdat\n"
    ".weak __sigreturn_stub\n"
    "__sigreturn_stub:\n"
    "	popl %eax\n"
    "	movl $119, %eax\n"
    "	int $0x80\n"
    ".popsection\n");
asm(".pushsection .text.__rt_sigreturn_stub, \"axG\", @progbits, __rt_sigreturn_stub, comdat\n"
    ".weak __rt_sigreturn_stub\n"
    "__rt_sigreturn_stub:\n"
    "	movl $173, %eax\n"
    "	int $0x80\n"
    ".popsection\n");
extern "C" void __sigreturn_stub(void);
extern "C" void __rt_sigreturn_stub(void);

static inline void ksigaddset(ksigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32); }
static inline bool ksigismember(const ksigset_t *s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }

static inline int rt_sigaction(int sig, void (*handler)(int), unsigned long flags,
			       const ksigset_t *mask = nullptr, struct ksigaction *old = nullptr)
{
	struct ksigaction act = { handler, flags | KSA_RESTORER,
				  (flags & KSA_SIGINFO) ? __rt_sigreturn_stub : __sigreturn_stub, {} };

	if (mask)
		act.mask = *mask;
	return (int)sys(__NR_rt_sigaction, sig, &act, old, 8);
}
static inline int rt_sigprocmask(int how, const ksigset_t *set, ksigset_t *old)
{
	return (int)sys(__NR_rt_sigprocmask, how, set, old, 8);
}
static inline int rt_sigpending(ksigset_t *set, size_t size = 8) { return (int)sys(__NR_rt_sigpending, set, size); }
static inline int rt_sigsuspend(const ksigset_t *set) { return (int)sys(__NR_rt_sigsuspend, set, 8); }
static inline int rt_sigtimedwait(const ksigset_t *set, struct ksiginfo *info, const struct ktimespec *ts)
{
	return (int)sys(__NR_rt_sigtimedwait, set, info, ts, 8);
}
static inline int rt_sigqueueinfo(pid_t pid, int sig, struct ksiginfo *info)
{
	return (int)sys(__NR_rt_sigqueueinfo, pid, sig, info);
}
static inline int kill(pid_t pid, int sig) { return (int)sys(__NR_kill, pid, sig); }
static inline int tgkill(pid_t tgid, pid_t tid, int sig) { return (int)sys(__NR_tgkill, tgid, tid, sig); }
static inline int sigaltstack(const struct kstack *ss, struct kstack *old) { return (int)sys(__NR_sigaltstack, ss, old); }
static inline int pause(void) { return (int)sys(__NR_pause); }
static inline long futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *timeout = nullptr,
			 volatile uint32_t *uaddr2 = nullptr, uint32_t val3 = 0)
{
	return sys(__NR_futex, uaddr, op, val, timeout, uaddr2, val3);
}

