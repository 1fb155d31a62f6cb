// The system-call fuzzer: random calls with random arguments, made by worker processes as root and
// as an unprivileged user, under a supervisor that bounds their time, watches the kernel log for
// fault reports and checks at the end that the kernel gave back every page and slab object.
//
//	fuzz [--duration S] [--seed N]          supervise a run (what process 1 of the fuzz image does)
//	fuzz --seed N --calls M [--user] [--trace]   replay one worker: the calls are the same ones
//	... --only LO HI                        only the call numbers LO to HI - 1
//	... --tcp                               half the calls work on TCP sockets over loopback
//	... --tcp-skip MASK                     without some kinds of TCP steps (see tcp_skip)
//	... --net                               a quarter of the calls are socket steps of every family
//
// A worker's calls follow from its seed alone, so a finding is replayed with the seed and the
// number of calls the supervisor printed. The run's seed gives the workers' seeds.
#include "rt.h"

namespace {

// ---- the calls ---------------------------------------------------------------------------------

struct call_desc {
	long nr;
	const char *name;
};

#define __SYSCALL_I386(nr, sym) { nr, #sym },
const call_desc calls[] = {
#include <asm/syscalls_32.h>
};
#undef __SYSCALL_I386
constexpr int NCALLS = sizeof(calls) / sizeof(calls[0]);

enum : long {
	NR_exit = 1, NR_fork = 2, NR_kill = 37, NR_mknod = 14, NR_ptrace = 26, NR_setrlimit = 75,
	NR_symlink = 83, NR_reboot = 88, NR_old_mmap = 90, NR_munmap = 91, NR_setpriority = 97,
	NR_syslog = 103, NR_setitimer = 104, NR_ipc = 117, NR_clone = 120, NR_mprotect = 125,
	NR_mremap = 163, NR_rt_sigqueueinfo = 178, NR_vfork = 190, NR_mmap2 = 192, NR_madvise = 219,
	NR_fcntl64 = 221, NR_tkill = 238, NR_io_setup = 245, NR_epoll_ctl = 255,
	NR_timer_create = 259, NR_tgkill = 270, NR_mq_open = 277, NR_inotify_add_watch = 292,
	NR_timerfd_create = 322, NR_signalfd4 = 327, NR_eventfd2 = 328, NR_epoll_create1 = 329,
	NR_inotify_init1 = 332, NR_rt_tgsigqueueinfo = 335, NR_fanotify_init = 338,
	NR_prlimit64 = 340, NR_process_vm_readv = 347, NR_process_vm_writev = 348,
	NR_memfd_create = 356, NR_ugetrlimit = 191, 	NR_umount2 = 52, NR_sched_setaffinity = 241, NR_rmdir = 40,
	NR_init_module = 128,
};

// ---- a small random generator (splitmix64): the same seed, the same calls ---------------------

struct rng {
	uint64_t s;
	uint32_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return (uint32_t)(z ^ (z >> 31));
	}
	uint32_t below(uint32_t n) { return next() % n; }
	bool one_in(uint32_t n) { return below(n) == 0; }
};

// ---- what a worker shares with its supervisor -------------------------------------------------

struct record {
	long nr;
	long a[6];
	long ret;
};

constexpr int RING = 16;
constexpr uint32_t WORKER_CALLS = 1000;
constexpr long PENDING = (long)0xdeadbeef;

// Shared with the worker, whose calls can write anything there: the supervisor only reads it to
// report, and keeps what it acts on (the worker's pid, seed and kind) in a job of its own.
struct slot {
	volatile uint32_t calls;	// made by the current worker so far
	record ring[RING];
};

struct job {
	pid_t pid;
	uint64_t seed;
	uint32_t count;		// calls it is to make
	bool user;
};

slot *me;		// this worker's slot
bool tracing;

// ---- the worker's memory: buffers it hands to calls, and pointers of every kind ---------------

constexpr unsigned long PAGE = 4096;
constexpr int ARENA_PAGES = 16;
// Arena pages, then a read-only page, a page whose last byte borders the hole, a hole of two
// unmapped pages, and a scratch area that memory calls aimed at the fuzzer itself go to instead.
constexpr int REGION_PAGES = ARENA_PAGES + 1 + 1 + 2 + 16;
unsigned char *arena, *ro_page, *edge_page, *hole, *scratch;

struct range {
	unsigned long lo, hi;
};
range own[4];		// the program, its stack, the slots, the arena region
int nown;

extern "C" char __executable_start[], _end[];

bool overlaps_own(unsigned long addr, unsigned long len)
{
	uint64_t lo = addr, hi = (uint64_t)addr + (len ? len : 1);
	// Page-rounded as the kernel rounds them.
	lo &= ~(uint64_t)(PAGE - 1);
	hi = (hi + PAGE - 1) & ~(uint64_t)(PAGE - 1);
	for (int i = 0; i < nown; i++)
		if (lo < own[i].hi && hi > own[i].lo)
			return true;
	return false;
}

// ---- descriptors of many kinds and other handles ------------------------------------------------

int fds[48];
int nfds;
long handles[8];	// an AIO context, a POSIX timer id
int nhandles;
pid_t kids[16];		// children that fork-like calls made
int nkids;
pid_t self;

const char *const paths[] = {
	"file0", "file1", "dir0", "dir0/file2", "link0", "fifo0", "nonexistent", ".", "..", "",
	"/", "/proc/self/status", "/proc/self/maps", "/proc/self/fd", "/proc/meminfo",
	"/proc/self/stat", "/proc/self/environ", "/proc/self/cwd", "/proc/self/task",
	"/proc/sys/kernel/hostname", "/dev/null", "/dev/zero", "/dev/full", "/dev/urandom",
	"/dev/ptmx", "/dev/pts", "/dev/pts/0", "/sys/kernel", "/sys/devices", "/fuzz",
	"dir0/../file0", "link0/x", "file0/", "////", "/proc/self/fdinfo/3",
	"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
	"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
	"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
	"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
};
constexpr int NPATHS = sizeof(paths) / sizeof(paths[0]);

const unsigned long edges[] = {
	0, 1, 2, 0xffffffff, 0xfffffffe, 0x80000000, 0x7fffffff, 0x7ffffffe, 0x80000001,
	4095, 4096, 4097, 8191, 8192, 8193, 65535, 65536, 65537, 0x100000, 0xfffff000, 0xfff,
	0x7ffff000, 0x10000000, 0xffff, 0xff, 0x100, 0x40000000, 0xc0000000, 0xbffff000, 255, 256,
	1024, 1025, 32767, 32768, 0xfffffff0, 0xffffff9c /* AT_FDCWD */,
};
constexpr int NEDGES = sizeof(edges) / sizeof(edges[0]);

unsigned long pick_fd(rng &r)
{
	static const long bad[] = { -1, -100, (long)0x80000000, 1023, 1024, 65536, 0x7fffffff, -2 };
	if (nfds && !r.one_in(8))
		return (unsigned long)fds[r.below(nfds)];
	if (r.one_in(2))
		return r.below(64);
	return (unsigned long)bad[r.below(sizeof(bad) / sizeof(bad[0]))];
}

unsigned long pick_wild(rng &r)
{
	static const unsigned long kernel[] = {
		0xc0000000, 0xc0100000, 0xc0001000, 0xffffffff, 0xfffff000, 0xffffefff, 0xbfffffff,
		0xc0000000 - 1, 0xf0000000, 0xfee00000,
	};
	switch (r.below(7)) {
	case 0:
		return 0;
	case 1:
		return kernel[r.below(sizeof(kernel) / sizeof(kernel[0]))];
	case 2:
		return (unsigned long)hole + r.below(2 * PAGE);
	case 3:
		return (unsigned long)edge_page + PAGE - 1 - r.below(8);	// runs into the hole
	case 4:
		return (unsigned long)ro_page + r.below(PAGE);
	case 5:
		return (unsigned long)__executable_start + r.below(PAGE);	// text: read-only
	default:
		return r.below(PAGE) * PAGE + r.below(2) * (PAGE - 1);
	}
}

unsigned long pick_flags(rng &r)
{
	switch (r.below(4)) {
	case 0:
		return 1UL << r.below(32);
	case 1:
		return (1UL << r.below(32)) | (1UL << r.below(32)) | (1UL << r.below(12));
	case 2:
		return r.next();
	default:
		return r.next() & 0xfff;
	}
}

unsigned long pick_len(rng &r)
{
	switch (r.below(5)) {
	case 0:
		return r.below(64);
	case 1:
		return r.below(3) * PAGE + r.below(3) - 1;
	case 2:
		return edges[r.below(NEDGES)];
	case 3:
		return r.below(ARENA_PAGES * PAGE);
	default:
		return 1UL << r.below(32);
	}
}

// A buffer in the arena, filled with words a structure might hold: small numbers, lengths,
// descriptors and pointers into the arena (so that vectors of buffers point somewhere).
unsigned long pick_buffer(rng &r)
{
	unsigned long off;
	switch (r.below(4)) {
	case 0:
		off = ARENA_PAGES * PAGE - 1 - r.below(64);	// runs into the read-only page
		break;
	case 1:
		off = r.below(ARENA_PAGES * PAGE - 512) | r.below(4);
		break;
	default:
		off = r.below(ARENA_PAGES * PAGE / 512) * 512;
		break;
	}
	unsigned char *p = arena + off;
	unsigned long room = ARENA_PAGES * PAGE - off;
	unsigned long n = room < 256 ? room : 256;
	if (r.one_in(6)) {
		memset(p, 0, n);
		return (unsigned long)p;
	}
	for (unsigned long i = 0; i + 4 <= n; i += 4) {
		unsigned long w;
		switch (r.below(10)) {
		case 0: case 1: case 2:
			w = r.below(64);
			break;
		case 3: case 4:
			w = (unsigned long)arena + r.below(ARENA_PAGES * PAGE);
			break;
		case 5:
			w = r.below(PAGE + 1);
			break;
		case 6:
			w = edges[r.below(NEDGES)];
			break;
		case 7:
			w = nfds ? (unsigned long)fds[r.below(nfds)] : 0;
			break;
		default:
			w = r.next();
			break;
		}
		memcpy(p + i, &w, 4);
	}
	return (unsigned long)p;
}

unsigned long pick_arg(rng &r, int index)
{
	// The first argument is a descriptor more often than not; every kind can go anywhere.
	unsigned kind = r.below(index == 0 ? 14 : 12);
	switch (kind) {
	case 0:
		return r.below(16);
	case 1:
		return edges[r.below(NEDGES)];
	case 2:
		return pick_wild(r);
	case 3:
		return pick_flags(r);
	case 4:
		return pick_len(r);
	case 5: case 6:
		return pick_buffer(r);
	case 7:
		return (unsigned long)paths[r.below(NPATHS)];
	case 8:
		return nhandles && r.one_in(2) ? (unsigned long)handles[r.below(nhandles)] : r.next();
	case 9:
		return r.one_in(2) ? (unsigned long)self : (nkids ? (unsigned long)kids[r.below(nkids)] : 0);
	default:
		return pick_fd(r);
	}
}

// Calls can be limited to the numbers [only_lo, only_hi), to narrow down which call a finding
// needs.
long only_lo = 0, only_hi = 0;

long pick_call(rng &r)
{
	if (only_hi > only_lo) {
		for (;;) {
			long nr = calls[r.below(NCALLS)].nr;
			if (nr >= only_lo && nr < only_hi)
				return nr;
		}
	}
	switch (r.below(20)) {
	case 0:		// numbers between and past the table's rows
		return r.below(calls[NCALLS - 1].nr + 64);
	case 1: {
		static const long wild[] = { -1, 1000, 0x7fffffff, (long)0x80000000, 512, 4096, -4096 };
		return wild[r.below(sizeof(wild) / sizeof(wild[0]))];
	}
	default:
		return calls[r.below(NCALLS)].nr;
	}
}

// ---- what the fuzzer keeps out ------------------------------------------------------------------

bool own_pid(long pid)
{
	if (pid == 0 || pid == self || pid == -self)
		return true;
	for (int i = 0; i < nkids; i++)
		if (pid == kids[i] || pid == -kids[i])
			return true;
	return false;
}

// Adjusts or refuses a call that would end the run itself rather than test the kernel; returns
// false to skip it. Everything else goes through as generated.
bool keep(long nr, unsigned long *a)
{
	switch (nr) {
	case NR_reboot:		// would power the machine off (as root)
		return false;
	case NR_kill: case NR_tkill: case NR_rt_sigqueueinfo:
		// Signals reach the worker and its children only: kill(-1) or a signal to the
		// supervisor would end the run.
		if (!own_pid((long)a[0]))
			a[0] = self;
		return true;
	case NR_tgkill: case NR_rt_tgsigqueueinfo:
		if (!own_pid((long)a[0]) || !own_pid((long)a[1]))
			a[0] = a[1] = self;
		return true;
	case NR_ptrace:		// tracing the supervisor or process 1 would stop the run
	case NR_process_vm_readv: case NR_process_vm_writev:	// so would writing their memory
	case NR_prlimit64:	// and so would changing their limits
	case NR_sched_setaffinity:
		if (!own_pid((long)a[nr == NR_ptrace ? 1 : 0]))
			a[nr == NR_ptrace ? 1 : 0] = self;
		if (nr == NR_prlimit64 && (a[1] == 1 || a[1] == 9))
			a[2] = 0;	// see NR_setrlimit
		return true;
	case NR_setpriority:	// a root worker could starve its supervisor to a halt
		if (a[0] > 2 || !own_pid((long)a[1]) || a[0] == 2)
			a[0] = 0, a[1] = 0;
		return true;
	case NR_setrlimit:
		// The limits on file size and address space keep a root worker from taking the
		// machine's memory (and the supervisor with it); they are not raised.
		if (a[0] == 1 || a[0] == 9)
			a[1] = 0;
		return true;
	case NR_init_module:
		// The image is copied into vmalloc space whole, past every limit the worker has: a
		// length near the machine's memory takes it from everyone, and the page tables
		// that map it stay once built (they are never freed), which the memory count at
		// the end would take for a leak. The file-size limit bounds finit_module alike.
		if (a[1] > 16 << 20)
			a[1] = 16 << 20;
		return true;
	case NR_syslog:		// console off or quiet: fault reports would go unseen
		if (a[0] >= 6 && a[0] <= 8)
			a[0] = 10;
		return true;
	case NR_fcntl64: case 55:
		// F_SETOWN and F_SETOWN_EX aim SIGIO at a process: the worker's own only.
		if (a[1] == 8 && !own_pid((long)a[2]))
			a[2] = self;
		if (a[1] == 15 && a[2] - (unsigned long)arena < ARENA_PAGES * PAGE - 8) {
			long *owner = (long *)a[2];
			if (!own_pid(owner[1]))
				owner[1] = self;
		}
		return true;
	case 54:		// ioctl: FIOSETOWN, SIOCSPGRP likewise
		if ((a[1] == 0x8901 || a[1] == 0x8902) && a[2] - (unsigned long)arena < ARENA_PAGES * PAGE - 4) {
			long *owner = (long *)a[2];
			if (!own_pid(*owner))
				*owner = self;
		}
		return true;
	// Memory calls aimed at the fuzzer's own program, stack or buffers go to the scratch area:
	// the worker would only crash, and the same calls on the scratch area test the same paths.
	case NR_munmap: case NR_mprotect: case NR_madvise:
		if (overlaps_own(a[0], a[1]))
			a[0] = (unsigned long)scratch;
		return true;
	case NR_mremap:
		if (overlaps_own(a[0], a[1]))
			a[0] = (unsigned long)scratch;
		if ((a[3] & 2) && overlaps_own(a[4], a[2]))
			a[4] = (unsigned long)scratch;
		return true;
	case NR_mmap2:
		if ((a[3] & 0x10) && overlaps_own(a[0], a[1]))
			a[0] = (unsigned long)scratch;
		return true;
	case NR_old_mmap:
		if (a[0] - (unsigned long)arena < ARENA_PAGES * PAGE - 24) {
			unsigned long *m = (unsigned long *)a[0];
			if ((m[3] & 0x10) && overlaps_own(m[0], m[1]))
				m[0] = (unsigned long)scratch;
		}
		return true;
	case NR_ipc:		// shmat at a chosen address
		if (a[0] == 21 && overlaps_own(a[4], 16 << 20))
			a[4] = (unsigned long)scratch;
		return true;
	default:
		return true;
	}
}

// Fork-like calls: the child leaves at once with exit (not exit_group: a thread's exit must not
// end the worker), touching no memory, since it may share the parent's stack (vfork, CLONE_VM).
extern "C" long fuzz_forklike(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
asm(".text\n"
    ".globl fuzz_forklike\n"
    "fuzz_forklike:\n"
    "	pushl %ebp\n	pushl %edi\n	pushl %esi\n	pushl %ebx\n"
    "	movl 20(%esp), %eax\n	movl 24(%esp), %ebx\n	movl 28(%esp), %ecx\n"
    "	movl 32(%esp), %edx\n	movl 36(%esp), %esi\n	movl 40(%esp), %edi\n"
    "	movl 44(%esp), %ebp\n"
    "	int $0x80\n"
    "	testl %eax, %eax\n"
    "	jnz 1f\n"
    "	movl $1, %eax\n	xorl %ebx, %ebx\n"
    "2:	int $0x80\n	jmp 2b\n"
    "1:	popl %ebx\n	popl %esi\n	popl %edi\n	popl %ebp\n"
    "	ret\n");

// ---- the worker ---------------------------------------------------------------------------------

void sig_nothing(int) {}

void arm_interrupter()
{
	// A blocking call is interrupted within 20 ms: the run goes on instead of waiting for the
	// supervisor's time-out. A call may undo all this; the supervisor is the fallback.
	rt_sigaction(14, sig_nothing, 0);
	ksigset_t alrm = {};
	ksigaddset(&alrm, 14);
	rt_sigprocmask(1 /* SIG_UNBLOCK */, &alrm, nullptr);
	long it[4] = { 0, 20000, 0, 20000 };
	sys(NR_setitimer, 0, it, 0);
}

long open_(const char *p, int flags, int mode = 0666) { return sys(__NR_open, p, flags, mode); }

void add_fd(long fd)
{
	if (fd >= 0 && nfds < (int)(sizeof(fds) / sizeof(fds[0])))
		fds[nfds++] = (int)fd;
}

void make_pool(bool root)
{
	constexpr int O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000, O_DIRECTORY = 0200000;
	long fd = open_("file0", O_RDWR | O_CREAT);
	if (fd >= 0)
		write((int)fd, "fuzz: a file on tmpfs\n", 22);
	add_fd(fd);
	add_fd(open_("file1", O_RDWR | O_CREAT | 02000 /* O_APPEND */));
	sys(__NR_mkdir, "dir0", 0777);
	add_fd(open_("dir0/file2", O_RDWR | O_CREAT));
	sys(NR_symlink, "file0", "link0");
	sys(NR_mknod, "fifo0", 010000 /* S_IFIFO */ | 0666, 0);
	add_fd(open_("fifo0", O_RDWR | O_NONBLOCK));
	add_fd(open_(".", O_DIRECTORY));
	int p[2];
	if (sys(__NR_pipe2, p, 0) == 0)
		add_fd(p[0]), add_fd(p[1]);
	if (sys(__NR_pipe2, p, O_NONBLOCK) == 0)
		add_fd(p[0]), add_fd(p[1]);
	add_fd(sys(NR_eventfd2, 3, 0));
	long ep = sys(NR_epoll_create1, 0);
	add_fd(ep);
	if (ep >= 0 && nfds > 1) {
		uint32_t ev[3] = { 1 | 4, 0, 0 };
		sys(NR_epoll_ctl, ep, 1, fds[nfds - 2], ev);
	}
	add_fd(sys(NR_timerfd_create, 1, 0));
	ksigset_t m = {};
	ksigaddset(&m, 10);
	add_fd(sys(NR_signalfd4, -1, &m, 8, 0));
	long in = sys(NR_inotify_init1, 0);
	add_fd(in);
	if (in >= 0)
		sys(NR_inotify_add_watch, in, ".", 0xfff);
	if (root)
		add_fd(sys(NR_fanotify_init, 0, 0));
	long ptmx = open_("/dev/ptmx", O_RDWR | 0400000 /* O_NOCTTY */);
	add_fd(ptmx);
	int n = -1, unlock = 0;
	if (ptmx >= 0 && sys(54, ptmx, 0x40045431 /* TIOCSPTLCK */, &unlock) == 0 &&
	    sys(54, ptmx, 0x80045430 /* TIOCGPTN */, &n) == 0) {
		char name[32];
		snprintf(name, sizeof(name), "/dev/pts/%d", n);
		add_fd(open_(name, O_RDWR));
	}
	static const char *const devs[] = { "/dev/null", "/dev/zero", "/dev/full", "/dev/urandom",
					    "/proc/self/status", "/proc/meminfo", "/proc/self/maps",
					    "/proc/self" };
	for (const char *dev : devs)
	{
		long f = open_(dev, O_RDWR);
		add_fd(f >= 0 ? f : open_(dev, 0));
	}
	add_fd(sys(NR_memfd_create, "fuzz", 0));
	add_fd(sys(NR_mq_open, "fuzz", O_RDWR | O_CREAT, 0600, 0));
	unsigned long ctx = 0;
	if (sys(NR_io_setup, 8, &ctx) == 0)
		handles[nhandles++] = (long)ctx;
	int timer = -1;
	if (sys(NR_timer_create, 1, 0, &timer) == 0)
		handles[nhandles++] = timer;
}

bool map_region()
{
	// PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
	long r = sys(NR_mmap2, 0, REGION_PAGES * PAGE, 3, 0x22, -1, 0);
	if (r < 0 && r > -4096)
		return false;
	unsigned char *base = (unsigned char *)r;
	arena = base;
	ro_page = base + ARENA_PAGES * PAGE;
	edge_page = ro_page + PAGE;
	hole = edge_page + PAGE;
	scratch = hole + 2 * PAGE;
	sys(NR_mprotect, ro_page, PAGE, 1);
	sys(NR_munmap, hole, 2 * PAGE);
	own[nown++] = { (unsigned long)base, (unsigned long)scratch };
	return true;
}

// ---- TCP over loopback ----------------------------------------------------------------------------
// Random call numbers almost never build a connection, so with --tcp half a worker's calls work on
// TCP sockets of its own: listeners on 127.0.0.1, connecting and connected sockets, accepted
// children, and (as root) raw sockets that send hand-built segments at them. Each such step is one
// call, recorded in the ring like the others, so a finding replays from the seed as before.

bool tcp_mode;
// Kinds of steps left out, to narrow down what a finding needs: 1 forged segments, 2 sending and
// the other calls that carry data, 4 socket options, 8 forged payloads, 16 forged IP headers and
// addresses other than 127.0.0.1, 32 forged SACK blocks.
unsigned tcp_skip;

// The socket calls have no numbers of their own here (they go through socketcall, 102); the
// steps name them by the numbers other i386 tables give them, and sock_call makes the call.
enum : long {
	NR_poll = 168, NR_sendfile64 = 239, NR_splice = 313, NR_socket = 359, NR_socketpair = 360,
	NR_bind = 361, NR_connect = 362, NR_listen = 363, NR_accept4 = 364, NR_getsockopt = 365,
	NR_setsockopt = 366, NR_getsockname = 367, NR_getpeername = 368, NR_sendto = 369,
	NR_sendmsg = 370, NR_recvfrom = 371, NR_recvmsg = 372, NR_shutdown = 373,
};

// A socket step through the multiplexer; any other number as it is.
long sock_call(long nr, const unsigned long a[6])
{
	// socketcall's call numbers, from NR_socket on.
	static const unsigned char call[] = { 1, 8, 2, 3, 4, 18, 15, 14, 6, 7, 11, 16, 12, 17, 13 };
	if (nr < NR_socket || nr > NR_shutdown)
		return __syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
	return __syscall(102, call[nr - NR_socket], (long)a, 0, 0, 0, 0);
}

template <typename... A> long sock_sys(long nr, A... args)
{
	const unsigned long v[6] = { (unsigned long)args... };
	return sock_call(nr, v);
}

enum tcp_kind : uint8_t { T_FRESH, T_LISTENER, T_CONNECTING, T_ACCEPTED };

struct tcp_sock {
	int fd;
	tcp_kind kind;
};

// A segment the raw socket saw go by: its ports and numbers aim the forged ones at live
// connections.
struct seen_seg {
	uint16_t sport, dport;
	uint32_t seq, ack;
};

constexpr int TCP_SOCKS = 12, SEEN = 8;
tcp_sock tsocks[TCP_SOCKS];
int ntsocks;
seen_seg seen[SEEN];
int nseen, seen_next;
int raw_fd = -1, raw_hdr_fd = -1, tcp_pipe[2] = { -1, -1 }, tcp_file = -1;
uint16_t tcp_base_port;
// What the calls read from and write to: the random calls may scribble on the arena, so the
// forged segments and option values are built here, just before their call.
unsigned char tbuf[2048];
unsigned char tval[256];
int tlen_word;
unsigned char taddr[16];
struct { unsigned long base, len; } tiov[4];
struct {
	unsigned long name, namelen, iov, iovlen, control, controllen;
	unsigned flags;
} tmsg;
struct { int fd; short events, revents; } tpoll[TCP_SOCKS];

enum tcp_after { A_NONE, A_SOCKET, A_ACCEPT, A_CLOSE, A_LISTEN, A_CONNECT, A_RAW_SEEN };

void loopback_up()
{
	// SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP: the image has no tool for it.
	long s = sock_sys(NR_socket, 2, 2, 0);
	if (s < 0)
		return;
	unsigned char ifr[32] = { 'l', 'o' };
	if (sys(54, s, 0x8913, ifr) == 0) {
		ifr[16] |= 1;
		sys(54, s, 0x8914, ifr);
	}
	close((int)s);
}

void put16(unsigned char *p, uint32_t v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }
void put32(unsigned char *p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }
uint32_t get16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t get32(const unsigned char *p) { return get16(p) << 16 | get16(p + 2); }

void set_addr(unsigned char *sa, uint32_t ip, uint16_t port)
{
	memset(sa, 0, 16);
	sa[0] = 2;	// AF_INET
	put16(sa + 2, port);
	put32(sa + 4, ip);
}

constexpr uint32_t LOCALHOST = 0x7f000001;

uint16_t pick_port(rng &r)
{
	switch (r.below(8)) {
	case 0:
		return (uint16_t)r.next();
	case 1:
		return nseen ? seen[r.below(nseen)].dport : tcp_base_port;
	case 2:
		return 0;
	default:
		return (uint16_t)(tcp_base_port + r.below(4));
	}
}

void tcp_setup(bool root, uint64_t seed)
{
	tcp_base_port = (uint16_t)(20000 + (seed % 2000) * 8);
	if (root) {
		loopback_up();
		raw_fd = (int)sock_sys(NR_socket, 2, 3, 6);		// SOCK_RAW, IPPROTO_TCP
		raw_hdr_fd = (int)sock_sys(NR_socket, 2, 3, 255);	// IPPROTO_RAW: the header is ours
		int one = 1;
		if (raw_fd >= 0 && seed % 2)
			sock_sys(NR_setsockopt, raw_fd, 0, 3 /* IP_HDRINCL */, &one, 4);
		add_fd(raw_fd);
		add_fd(raw_hdr_fd);
	}
	if (sys(__NR_pipe2, tcp_pipe, 04000) == 0)
		add_fd(tcp_pipe[0]), add_fd(tcp_pipe[1]);
	tcp_file = (int)open_("tcpfile", 2 | 0100);
	if (tcp_file >= 0)
		for (int i = 0; i < 16; i++)
			write(tcp_file, arena, PAGE);
	// An unprivileged worker's directory outlives it (a root worker's is a tmpfs of its own):
	// the file goes with the worker's descriptor, not with the run, so that the memory count
	// at the end does not hold its pages against the kernel.
	sys(__NR_unlink, "tcpfile");
}

// Options that end a TCP header: known kinds with good and bad lengths, unknown kinds, padding.
unsigned tcp_options(rng &r, unsigned char *o, const seen_seg *near)
{
	unsigned n = 0, want = r.below(41);
	while (n < want) {
		unsigned char *p = o + n;
		unsigned room = 40 - n, len;
		switch (r.below(12)) {
		case 0:	p[0] = 1, len = 1; break;				// NOP
		case 1:	p[0] = 0, len = 1; break;				// EOL
		case 2:	p[0] = 2, p[1] = 4, put16(p + 2, r.one_in(3) ? r.below(600) : 536 + r.below(65000)), len = 4; break;
		case 3:	p[0] = 3, p[1] = 3, p[2] = (unsigned char)r.below(20), len = 3; break;
		case 4:	p[0] = 4, p[1] = 2, len = 2; break;			// SACK permitted
		case 5: {							// SACK blocks
			if (tcp_skip & 32) {
				p[0] = 1, len = 1;
				break;
			}
			unsigned blocks = 1 + r.below(4);
			len = 2 + 8 * blocks;
			p[0] = 5, p[1] = (unsigned char)len;
			uint32_t base = near ? near->ack : r.next();
			for (unsigned b = 0; b < blocks && 2 + 8 * b + 8 <= room; b++) {
				uint32_t s = base + r.below(200000) - 100000;
				put32(p + 2 + 8 * b, s);
				put32(p + 6 + 8 * b, r.one_in(4) ? s - r.below(1000) : s + r.below(70000));
			}
			break;
		}
		case 6:	p[0] = 8, p[1] = 10, put32(p + 2, r.one_in(2) ? r.below(100000) : r.next()),
			put32(p + 6, r.one_in(2) ? r.below(100000) : r.next()), len = 10; break;
		case 7:	p[0] = 19, p[1] = 18, len = 18;				// MD5 signature
			for (unsigned i = 2; i < 18 && i < room; i++)
				p[i] = (unsigned char)r.next();
			break;
		case 8: {							// Fast Open cookie
			unsigned c = r.below(18);
			p[0] = 34, p[1] = (unsigned char)(2 + c), len = 2 + c;
			for (unsigned i = 2; i < len && i < room; i++)
				p[i] = (unsigned char)r.next();
			break;
		}
		case 9:	p[0] = 254, p[1] = (unsigned char)(4 + r.below(12)), put16(p + 2, 0xf989),
			len = p[1]; break;					// experimental Fast Open
		case 10: p[0] = (unsigned char)r.next(), p[1] = (unsigned char)r.below(12), len = 2; break;
		default: p[0] = (unsigned char)(2 + r.below(40)), p[1] = (unsigned char)(r.one_in(2) ? r.below(2) : 200 + r.below(56)),
			len = 2; break;						// a length of 0, 1 or past the end
		}
		if (len > room)
			len = room;
		n += len;
	}
	return n;
}

uint16_t checksum(const unsigned char *p, unsigned n, uint32_t s)
{
	for (unsigned i = 0; i + 1 < n; i += 2)
		s += get16(p + i);
	if (n & 1)
		s += (uint32_t)p[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// A segment in tbuf (with an IP header in front when `header`); returns its length.
unsigned forge_segment(rng &r, bool header, uint32_t *dst)
{
	static const uint8_t flag_sets[] = { 0x02, 0x12, 0x10, 0x04, 0x14, 0x11, 0x18, 0x01, 0x03, 0x06,
					     0x30, 0x19, 0xc2, 0x52, 0x00, 0x3f };
	const seen_seg *near = nseen && !r.one_in(4) ? &seen[r.below(nseen)] : nullptr;
	uint32_t src = r.one_in(8) ? LOCALHOST + r.below(4) : LOCALHOST;
	*dst = r.one_in(8) ? LOCALHOST + r.below(4) : LOCALHOST;
	unsigned ip = header ? 20 : 0;
	unsigned char *t = tbuf + ip;
	memset(tbuf, 0, 80);
	bool reverse = near && r.one_in(3);
	put16(t, near ? (reverse ? near->dport : near->sport) : (uint16_t)(r.one_in(2) ? tcp_base_port + r.below(4) : r.next()));
	put16(t + 2, near ? (reverse ? near->sport : near->dport) : pick_port(r));
	uint32_t seq, ack;
	if (near) {
		uint32_t s = reverse ? near->ack : near->seq, a = reverse ? near->seq : near->ack;
		switch (r.below(4)) {
		case 0: seq = s, ack = a; break;
		case 1: seq = s + r.below(4096), ack = a + r.below(4096) - 2048; break;
		case 2: seq = s - r.below(70000) + 35000, ack = a + r.below(70000) - 35000; break;
		default: seq = s + 0x80000000u + r.below(3) - 1, ack = r.next(); break;
		}
	} else {
		seq = r.next(), ack = r.next();
	}
	put32(t + 4, seq);
	put32(t + 8, ack);
	t[13] = r.one_in(6) ? (uint8_t)r.next() : flag_sets[r.below(sizeof(flag_sets))];
	put16(t + 14, r.one_in(4) ? r.below(16) : (uint16_t)r.next());
	put16(t + 18, r.one_in(4) ? (uint16_t)r.next() : 0);		// urgent pointer
	unsigned opts = r.one_in(3) ? 0 : tcp_options(r, t + 20, near);
	unsigned hdr = (20 + opts + 3) & ~3u;
	t[12] = (unsigned char)((r.one_in(10) ? r.below(16) : hdr / 4) << 4 | (r.one_in(16) ? r.below(16) : 0));
	unsigned payload = r.below(4) ? 0 : (r.one_in(4) ? r.below(1460) : r.below(64));
	if (tcp_skip & 8)
		payload = 0;
	for (unsigned i = 0; i < payload; i++)
		t[hdr + i] = (unsigned char)r.next();
	unsigned len = hdr + payload;
	if (r.one_in(12))
		len = r.below(len + 1);			// cut short, even inside the header
	unsigned char pseudo[12];
	put32(pseudo, src);
	put32(pseudo + 4, *dst);
	put16(pseudo + 8, 6);
	put16(pseudo + 10, len);
	uint32_t s = 0;
	for (unsigned i = 0; i < 12; i += 2)
		s += get16(pseudo + i);
	if (len >= 18) {
		put16(t + 16, checksum(t, len, s));
		if (r.one_in(10))
			t[16] ^= (unsigned char)(1 + r.below(255));
	}
	if (header) {
		tbuf[0] = 0x45;
		tbuf[1] = (unsigned char)(r.one_in(4) ? r.next() : 0);
		put16(tbuf + 2, ip + len);
		put16(tbuf + 4, r.next());
		tbuf[6] = r.one_in(2) ? 0x40 : 0;
		tbuf[8] = 64;
		tbuf[9] = 6;
		put32(tbuf + 12, src);
		put32(tbuf + 16, *dst);
	}
	return ip + len;
}

void note_segment(long n)
{
	if (n < 20)
		return;
	unsigned ihl = (tbuf[0] & 15) * 4u;
	if ((tbuf[0] >> 4) != 4 || ihl < 20 || (unsigned long)n < ihl + 20 || tbuf[9] != 6)
		return;
	const unsigned char *t = tbuf + ihl;
	seen[seen_next] = { (uint16_t)get16(t), (uint16_t)get16(t + 2), get32(t + 4), get32(t + 8) };
	seen_next = (seen_next + 1) % SEEN;
	if (nseen < SEEN)
		nseen++;
}

// A value for setsockopt, or a buffer for getsockopt, fitting the option most of the time.
unsigned long option_value(rng &r, int level, int name, unsigned *len)
{
	memset(tval, 0, sizeof(tval));
	unsigned n = 4;
	uint32_t v;
	switch (r.below(6)) {
	case 0: v = r.below(3); break;
	case 1: v = (uint32_t)edges[r.below(NEDGES)]; break;
	case 2: v = r.next(); break;
	default: v = r.below(70000); break;
	}
	memcpy(tval, &v, 4);
	if (level == 6) {
		switch (name) {
		case 13: {	// TCP_CONGESTION
			static const char *const names[] = { "reno", "cubic", "nosuch", "", "renoreno0123456789" };
			const char *s = names[r.below(5)];
			n = (unsigned)strlen(s) + (r.one_in(2) ? 1 : 0);
			memcpy(tval, s, strlen(s) + 1);
			break;
		}
		case 14: {	// TCP_MD5SIG: address, flags, prefix length, key length, key
			set_addr(tval, r.one_in(4) ? r.next() : LOCALHOST, (uint16_t)r.next());
			if (r.one_in(6))
				tval[0] = (unsigned char)r.below(12);
			tval[128] = (unsigned char)r.below(4);
			tval[129] = (unsigned char)r.below(40);
			uint16_t keylen = (uint16_t)(r.one_in(5) ? r.below(200) : r.below(81));
			memcpy(tval + 130, &keylen, 2);
			for (int i = 136; i < 216; i++)
				tval[i] = (unsigned char)r.next();
			n = r.one_in(4) ? r.below(240) : 216;
			break;
		}
		case 19:	// TCP_REPAIR
			v = (uint32_t)((int)r.below(4) - 1);
			memcpy(tval, &v, 4);
			break;
		case 20:	// TCP_REPAIR_QUEUE
			v = r.below(4);
			memcpy(tval, &v, 4);
			break;
		case 22: {	// TCP_REPAIR_OPTIONS: code and value pairs
			static const uint32_t codes[] = { 2, 3, 4, 8, 0, 99 };
			unsigned k = r.below(6);
			for (unsigned i = 0; i < k; i++) {
				uint32_t pair[2] = { codes[r.below(6)], r.one_in(2) ? r.below(65536) : r.next() };
				memcpy(tval + 8 * i, pair, 8);
			}
			n = r.one_in(5) ? r.below(50) : 8 * k;
			break;
		}
		case 11: case 26:	// TCP_INFO, TCP_CC_INFO: lengths around the structure's
			n = r.one_in(2) ? r.below(256) : 100 + r.below(40);
			break;
		default:
			break;
		}
	} else if (level == 1 && name == 13) {		// SO_LINGER
		uint32_t l[2] = { r.below(2), r.one_in(3) ? r.below(2) : r.next() & 3 };
		memcpy(tval, l, 8);
		n = 8;
	} else if (level == 1 && (name == 20 || name == 21)) {	// SO_RCVTIMEO, SO_SNDTIMEO
		uint32_t tv[2] = { 0, r.below(50000) };
		memcpy(tval, tv, 8);
		n = 8;
	} else if (level == 0 && name == 4) {		// IP_OPTIONS
		n = r.below(44);
		for (unsigned i = 0; i < n; i++)
			tval[i] = r.one_in(3) ? (unsigned char)(r.one_in(2) ? 1 : 7) : (unsigned char)r.next();
		if (n >= 3 && r.one_in(2))
			tval[0] = (unsigned char)(r.one_in(2) ? 7 : 68), tval[1] = (unsigned char)n, tval[2] = 4;
	}
	if (r.one_in(8))
		n = r.one_in(2) ? r.below(9) : edges[r.below(NEDGES)];
	*len = n;
	return (unsigned long)tval;
}

void pick_option(rng &r, int *level, int *name)
{
	static const int sol_socket[] = { 1, 2, 4, 7, 8, 9, 10, 12, 13, 15, 18, 19, 20, 21, 32, 33, 36 };
	static const int ip[] = { 1, 2, 3, 4, 6, 10, 11, 14, 15, 21, 24 };
	switch (r.below(8)) {
	case 0:
		*level = 1, *name = sol_socket[r.below(sizeof(sol_socket) / sizeof(int))];
		break;
	case 1:
		*level = 0, *name = ip[r.below(sizeof(ip) / sizeof(int))];
		break;
	case 2:	// the repair options, which need a sequence of their own
		*level = 6, *name = 19 + (int)r.below(4);
		break;
	case 3:
		*level = r.one_in(4) ? (int)r.below(300) : 6, *name = (int)r.below(64);
		break;
	default:
		*level = 6, *name = 1 + (int)r.below(26);
		break;
	}
}

int pick_tsock(rng &r, int kind = -1)
{
	if (!ntsocks)
		return -1;
	if (kind >= 0)
		for (int tries = 0; tries < 4; tries++) {
			int i = (int)r.below(ntsocks);
			if (tsocks[i].kind == kind)
				return i;
		}
	return (int)r.below(ntsocks);
}

// The next TCP step: fills nr and a, and says what its result means for the sockets kept.
tcp_after pick_tcp(rng &r, long *nr, unsigned long *a, int *which)
{
	for (int k = 0; k < 6; k++)
		a[k] = 0;
	*which = -1;
	unsigned op = r.below(ntsocks < 3 ? 4 : 28);
	if (op >= 20 && op < 24 && (raw_fd < 0 || (tcp_skip & 1)))
		op = 8;
	if ((tcp_skip & 2) && (op == 10 || op == 11 || op == 14 || op == 26))
		op = 15;
	if ((tcp_skip & 4) && ((op >= 17 && op <= 19) || op == 24 || op == 25))
		op = 12;
	int i;
	switch (op) {
	case 0: case 1: case 2:
		if (ntsocks == TCP_SOCKS)
			break;
		*nr = NR_socket;
		a[0] = 2;
		a[1] = 1 | (r.one_in(3) ? 04000 : 0);	// SOCK_STREAM, sometimes SOCK_NONBLOCK
		a[2] = r.one_in(2) ? 6 : 0;
		return A_SOCKET;
	case 3: case 4:
		if ((i = pick_tsock(r, T_FRESH)) < 0)
			break;
		set_addr(taddr, r.one_in(4) ? 0 : LOCALHOST, pick_port(r));
		*nr = NR_bind, a[0] = tsocks[i].fd, a[1] = (unsigned long)taddr, a[2] = r.one_in(10) ? r.below(20) : 16;
		return A_NONE;
	case 5:
		if ((i = pick_tsock(r, T_FRESH)) < 0)
			break;
		*nr = NR_listen, a[0] = tsocks[i].fd, a[1] = r.one_in(6) ? edges[r.below(NEDGES)] : r.below(8);
		*which = i;
		return A_LISTEN;
	case 6: case 7:
		if ((i = pick_tsock(r, T_FRESH)) < 0)
			break;
		set_addr(taddr, r.one_in(10) ? LOCALHOST + 1 : LOCALHOST, pick_port(r));
		if (r.one_in(12))
			taddr[0] = r.one_in(2) ? 0 : 10;	// AF_UNSPEC disconnects
		*nr = NR_connect, a[0] = tsocks[i].fd, a[1] = (unsigned long)taddr, a[2] = 16;
		*which = i;
		return A_CONNECT;
	case 8: case 9:
		if ((i = pick_tsock(r, T_LISTENER)) < 0)
			break;
		tlen_word = 16;
		*nr = NR_accept4, a[0] = tsocks[i].fd, a[1] = r.one_in(2) ? (unsigned long)taddr : 0;
		a[2] = a[1] ? (unsigned long)&tlen_word : 0;
		a[3] = r.one_in(2) ? 04000 : 0;
		return ntsocks < TCP_SOCKS ? A_ACCEPT : A_NONE;
	case 10: case 11: {	// send, sometimes to an address (a Fast Open connect)
		static const unsigned long fl[] = { 0, 1, 0x40, 0x8000, 0x4000, 0x80, 0x20000000, 0x41, 0x8040 };
		if ((i = pick_tsock(r)) < 0)
			break;
		*nr = NR_sendto, a[0] = tsocks[i].fd, a[1] = (unsigned long)arena;
		a[2] = r.one_in(4) ? r.below(ARENA_PAGES * PAGE) : r.below(2000);
		a[3] = fl[r.below(sizeof(fl) / sizeof(fl[0]))] | (r.one_in(2) ? 0x40 : 0);
		if (a[3] & 0x20000000) {
			set_addr(taddr, LOCALHOST, pick_port(r));
			a[4] = (unsigned long)taddr, a[5] = 16;
		}
		return A_NONE;
	}
	case 12: case 13: {	// receive: out of band, peeking, waiting for all, truncating
		static const unsigned long fl[] = { 0, 1, 2, 0x100, 0x40, 0x20, 3, 0x42, 0x140, 0x102 };
		if ((i = pick_tsock(r)) < 0)
			break;
		*nr = NR_recvfrom, a[0] = tsocks[i].fd, a[1] = r.one_in(10) ? 0 : (unsigned long)arena;
		a[2] = r.one_in(3) ? r.below(ARENA_PAGES * PAGE) : r.below(200);
		a[3] = fl[r.below(sizeof(fl) / sizeof(fl[0]))] | (r.below(3) ? 0x40 : 0);
		return A_NONE;
	}
	case 14: {		// sendmsg, recvmsg on a few pieces of the arena
		if ((i = pick_tsock(r)) < 0)
			break;
		unsigned k = r.below(5);
		for (unsigned j = 0; j < k; j++)
			tiov[j] = { (unsigned long)arena + r.below(ARENA_PAGES * PAGE / 2), r.below(3000) };
		tmsg = { 0, 0, (unsigned long)tiov, k, 0, 0, 0 };
		if (r.one_in(4)) {
			set_addr(taddr, LOCALHOST, pick_port(r));
			tmsg.name = (unsigned long)taddr, tmsg.namelen = 16;
		}
		*nr = r.one_in(2) ? NR_sendmsg : NR_recvmsg;
		a[0] = tsocks[i].fd, a[1] = (unsigned long)&tmsg, a[2] = r.below(4) ? 0x40 : (r.one_in(2) ? 1 : 2);
		return A_NONE;
	}
	case 15:
		if ((i = pick_tsock(r)) < 0)
			break;
		*nr = NR_shutdown, a[0] = tsocks[i].fd, a[1] = r.one_in(8) ? r.next() : r.below(3);
		return A_NONE;
	case 16:		// close, with or without unread data; after SO_LINGER 0 a reset
		if ((i = pick_tsock(r)) < 0)
			break;
		*nr = __NR_close, a[0] = tsocks[i].fd;
		*which = i;
		return A_CLOSE;
	case 17: case 18: case 19: case 24: case 25: {	// options, get or set
		if ((i = pick_tsock(r)) < 0)
			break;
		int level, name;
		pick_option(r, &level, &name);
		if (op == 17 && r.one_in(2))
			level = 1, name = 13;	// SO_LINGER, for the close that follows
		unsigned len;
		a[3] = option_value(r, level, name, &len);
		a[0] = tsocks[i].fd, a[1] = (unsigned long)level, a[2] = (unsigned long)name;
		if (r.one_in(3)) {
			tlen_word = (int)len;
			*nr = NR_getsockopt, a[4] = (unsigned long)&tlen_word;
			if (r.one_in(20))
				a[4] = pick_wild(r);
		} else {
			*nr = NR_setsockopt, a[4] = len;
		}
		return A_NONE;
	}
	case 20: case 21: case 22: {	// a forged segment
		bool header = r.one_in(2) && raw_hdr_fd >= 0 && !(tcp_skip & 16);
		uint32_t dst;
		unsigned len = forge_segment(r, header, &dst);
		if (tcp_skip & 16)
			dst = LOCALHOST;
		set_addr(taddr, dst, 0);
		*nr = NR_sendto, a[0] = header ? raw_hdr_fd : raw_fd, a[1] = (unsigned long)tbuf, a[2] = len;
		a[3] = 0x40, a[4] = (unsigned long)taddr, a[5] = 16;
		return A_NONE;
	}
	case 23:		// what went by, to aim the next ones
		*nr = NR_recvfrom, a[0] = raw_fd, a[1] = (unsigned long)tbuf, a[2] = sizeof(tbuf), a[3] = 0x40;
		return A_RAW_SEEN;
	case 26: {		// splice, sendfile, poll, queue sizes, names
		if ((i = pick_tsock(r)) < 0)
			break;
		switch (r.below(6)) {
		case 0:
			*nr = NR_splice, a[0] = tsocks[i].fd, a[2] = tcp_pipe[1], a[4] = r.below(70000), a[5] = r.below(4) ? 2 : 0;
			break;
		case 1:
			*nr = NR_splice, a[0] = tcp_pipe[0], a[2] = tsocks[i].fd, a[4] = r.below(70000), a[5] = r.below(4) ? 2 | 4 : 4;
			break;
		case 2:
			*nr = NR_sendfile64, a[0] = tsocks[i].fd, a[1] = tcp_file, a[2] = 0, a[3] = r.below(70000);
			break;
		case 3: {
			static const unsigned long io[] = { 0x541b, 0x5411, 0x8905, 0x5421, 0x8906 };
			tlen_word = (int)r.below(2);
			*nr = 54, a[0] = tsocks[i].fd, a[1] = io[r.below(5)], a[2] = (unsigned long)&tlen_word;
			break;
		}
		case 4:
			tlen_word = 16;
			*nr = r.one_in(2) ? NR_getsockname : NR_getpeername;
			a[0] = tsocks[i].fd, a[1] = (unsigned long)taddr, a[2] = (unsigned long)&tlen_word;
			break;
		default:
			for (int j = 0; j < ntsocks; j++)
				tpoll[j] = { tsocks[j].fd, (short)(r.one_in(2) ? 0x3ff : (1 | 2 | 4)), 0 };
			*nr = NR_poll, a[0] = (unsigned long)tpoll, a[1] = ntsocks, a[2] = r.below(3) ? 0 : r.below(15);
			break;
		}
		return A_NONE;
	}
	default: {		// O_NONBLOCK on or off
		if ((i = pick_tsock(r)) < 0)
			break;
		*nr = NR_fcntl64, a[0] = tsocks[i].fd, a[1] = 4 /* F_SETFL */, a[2] = r.one_in(2) ? 04000 : 0;
		return A_NONE;
	}
	}
	*nr = NR_socket, a[0] = 2, a[1] = 1 | 04000, a[2] = 0;
	return ntsocks < TCP_SOCKS ? A_SOCKET : A_NONE;
}

void after_tcp(tcp_after what, int which, long ret)
{
	switch (what) {
	case A_SOCKET: case A_ACCEPT:
		if (ret >= 0 && ntsocks < TCP_SOCKS) {
			tsocks[ntsocks++] = { (int)ret, what == A_SOCKET ? T_FRESH : T_ACCEPTED };
			add_fd(ret);
		}
		break;
	case A_LISTEN:
		if (ret == 0)
			tsocks[which].kind = T_LISTENER;
		break;
	case A_CONNECT:
		if (ret == 0 || ret == -115 /* EINPROGRESS */)
			tsocks[which].kind = T_CONNECTING;
		break;
	case A_CLOSE:
		tsocks[which] = tsocks[--ntsocks];
		break;
	case A_RAW_SEEN:
		note_segment(ret);
		break;
	default:
		break;
	}
}

// ---- sockets of every family --------------------------------------------------------------------
// With --net a quarter of a worker's calls are socket steps: sockets of the families built (Unix,
// IPv4, IPv6, netlink, packet) and now and then of any number, bound and connected to addresses
// shaped for their family, their options set and read, messages sent with control messages and
// received with room for them, and netlink messages of random types with random attributes. The
// worker has a network namespace of its own, so what root does to devices, addresses and routes
// there ends with it. Each step is one call, built from the worker's generator alone: a finding
// replays from the seed as before.

bool net_mode;

constexpr int NET_SOCKS = 16;
struct net_sock {
	int fd;
	uint16_t family;
};
net_sock nsocks[NET_SOCKS];
int nnsocks;
// What the step's call reads: built here just before it, out of the random calls' reach.
unsigned char nbuf[4096];
unsigned char naddr[128];
unsigned char nctl[512];
unsigned char nval[256];
int nlen_word;
struct { unsigned long base, len; } niov[3];
struct {
	unsigned long name, namelen, iov, iovlen, control, controllen;
	unsigned flags;
} nmsg;

// Families, types and protocols: each family's usual kinds, and what they refuse.
struct sock_kind {
	uint16_t family;
	uint16_t type;
	uint16_t protocol;
};
const sock_kind kinds[] = {
	{ 1, 1, 0 }, { 1, 2, 0 }, { 1, 5, 0 },			// Unix stream, datagram, seqpacket
	{ 2, 1, 0 }, { 2, 2, 0 }, { 2, 2, 1 }, { 2, 3, 1 },	// TCP, UDP, ping, raw ICMP
	{ 2, 3, 17 }, { 2, 3, 255 }, { 2, 2, 136 },		// raw UDP, IP_HDRINCL, UDP-Lite
	{ 10, 1, 0 }, { 10, 2, 0 }, { 10, 2, 58 }, { 10, 3, 58 },
	{ 10, 3, 17 }, { 10, 3, 255 }, { 10, 3, 43 },
	{ 16, 3, 0 }, { 16, 2, 0 }, { 16, 3, 4 }, { 16, 3, 11 }, { 16, 3, 15 }, { 16, 3, 16 },
	{ 16, 3, 9 }, { 16, 3, 6 }, { 16, 3, 31 },
	{ 17, 3, 0x0300 }, { 17, 2, 0x0300 }, { 17, 3, 0 }, { 17, 10, 0x0300 },
	{ 2, 5, 0 }, { 10, 5, 132 }, { 1, 3, 0 }, { 30, 1, 0 }, { 0, 1, 0 },
};

uint16_t family_of(rng &r)
{
	return nnsocks && r.one_in(2) ? nsocks[r.below(nnsocks)].family : kinds[r.below(sizeof(kinds) / sizeof(kinds[0]))].family;
}

// An address for `family` in naddr (or of another family now and then); its length.
unsigned long net_addr(rng &r, uint16_t family)
{
	memset(naddr, 0, sizeof(naddr));
	if (r.one_in(10))
		family = (uint16_t)r.below(48);
	naddr[0] = (unsigned char)family, naddr[1] = (unsigned char)(family >> 8);
	static const uint16_t ports[] = { 0, 7, 5001, 5002, 5003, 65535 };
	uint16_t port = r.one_in(4) ? (uint16_t)r.next() : ports[r.below(6)];
	unsigned long len;
	switch (family) {
	case 1: {	// a path, an abstract name, or the autobind's empty one
		static const char *const names[] = { "s0", "s1", "/fuzz/sock", "dir0/s", "", "fifo0" };
		const char *n = names[r.below(6)];
		if (r.one_in(3)) {
			naddr[2] = 0;
			naddr[3] = (unsigned char)('a' + r.below(4));
			len = 2 + 2 + r.below(3);
		} else {
			strcpy((char *)naddr + 2, n);
			len = 2 + strlen(n) + r.below(2);
		}
		if (r.one_in(8))
			len = r.below(112);
		return len;
	}
	case 2: {
		static const uint32_t ips[] = { 0x7f000001, 0, 0xffffffff, 0xe0000001, 0x7f000002, 0x0a000001 };
		put16(naddr + 2, port);
		put32(naddr + 4, r.one_in(6) ? r.next() : ips[r.below(6)]);
		return r.one_in(8) ? r.below(20) : 16;
	}
	case 10: {
		put16(naddr + 2, port);
		unsigned char *a = naddr + 8;
		switch (r.below(6)) {
		case 0: a[15] = 1; break;					// ::1
		case 1: break;							// ::
		case 2: a[10] = a[11] = 0xff, a[12] = 127, a[15] = 1; break;	// ::ffff:127.0.0.1
		case 3: a[0] = 0xff, a[1] = 2, a[15] = 1; break;		// ff02::1
		case 4: a[0] = 0xfe, a[1] = 0x80, a[15] = 1; break;		// fe80::1
		default: for (int i = 0; i < 16; i++) a[i] = (unsigned char)r.next(); break;
		}
		put32(naddr + 4, r.one_in(4) ? r.next() : 0);			// flow information
		uint32_t scope = r.one_in(2) ? r.below(3) : r.next();
		memcpy(naddr + 24, &scope, 4);
		return r.one_in(8) ? r.below(32) : (r.one_in(4) ? 24 : 28);
	}
	case 16: {	// port id and multicast groups
		uint32_t pid = r.one_in(2) ? 0 : (r.one_in(2) ? r.below(8) : r.next());
		uint32_t groups = r.one_in(2) ? 0 : r.next();
		memcpy(naddr + 4, &pid, 4);
		memcpy(naddr + 8, &groups, 4);
		return r.one_in(8) ? r.below(16) : 12;
	}
	case 17: {	// protocol, interface, hardware type, packet type, address
		put16(naddr + 2, r.one_in(2) ? 0x0800 : (uint16_t)r.next());
		uint32_t ifindex = r.one_in(4) ? r.next() : r.below(3);
		memcpy(naddr + 4, &ifindex, 4);
		naddr[10] = (unsigned char)r.below(8);
		naddr[11] = (unsigned char)r.below(10);
		for (int i = 12; i < 20; i++)
			naddr[i] = (unsigned char)r.next();
		return r.one_in(8) ? r.below(24) : 20;
	}
	default:
		for (int i = 2; i < 32; i++)
			naddr[i] = (unsigned char)r.next();
		return r.below(sizeof(naddr));
	}
}

int pick_nsock(rng &r)
{
	return nnsocks ? (int)r.below(nnsocks) : -1;
}

unsigned long pick_nfd(rng &r)
{
	int i = pick_nsock(r);
	return i < 0 || r.one_in(16) ? pick_fd(r) : (unsigned long)nsocks[i].fd;
}

// Option levels and the names around each level's range.
void net_option(rng &r, unsigned long *level, unsigned long *name)
{
	static const uint16_t levels[] = { 1, 0, 41, 6, 17, 263, 270, 255, 58, 136 };
	*level = r.one_in(16) ? r.next() : levels[r.below(sizeof(levels) / sizeof(levels[0]))];
	*name = r.one_in(16) ? r.next() : r.below(*level == 41 ? 80 : 72);
}

// An option's value in nval: an integer, a structure of random words, or a block of edges.
unsigned long net_value(rng &r)
{
	unsigned long len;
	switch (r.below(4)) {
	case 0: {
		uint32_t v = r.one_in(2) ? r.below(4) : (uint32_t)edges[r.below(NEDGES)];
		memcpy(nval, &v, 4);
		len = r.one_in(4) ? r.below(8) : 4;
		break;
	}
	case 1:
		for (unsigned i = 0; i < sizeof(nval); i++)
			nval[i] = (unsigned char)r.next();
		len = r.below(sizeof(nval) + 1);
		break;
	case 2:	// an address in the middle of a request structure (group requests, filters)
		memset(nval, 0, sizeof(nval));
		memcpy(nval + 4 * r.below(3), naddr, 32);
		len = 8 + r.below(200);
		break;
	default:
		memset(nval, 0, sizeof(nval));
		len = r.below(sizeof(nval) + 1);
		break;
	}
	return len;
}

// Control messages in nctl: rights, credentials, packet information, hop limits, routing
// headers and random ones, their lengths sometimes wrong; the total.
unsigned long net_control(rng &r)
{
	struct cm { uint16_t level, type; };
	static const cm kinds_[] = {
		{ 1, 1 }, { 1, 2 }, { 0, 8 }, { 0, 2 }, { 0, 1 }, { 0, 7 }, { 41, 50 }, { 41, 52 },
		{ 41, 67 }, { 41, 54 }, { 41, 57 }, { 41, 59 }, { 41, 9 }, { 41, 55 }, { 1, 29 },
	};
	unsigned long off = 0;
	int n = 1 + (int)r.below(3);
	memset(nctl, 0, sizeof(nctl));
	for (int k = 0; k < n && off + 12 < sizeof(nctl); k++) {
		cm c = r.one_in(8) ? cm{ (uint16_t)r.below(300), (uint16_t)r.below(80) }
				   : kinds_[r.below(sizeof(kinds_) / sizeof(kinds_[0]))];
		unsigned long room = sizeof(nctl) - off - 12;
		unsigned long data = r.one_in(2) ? 4 * (1 + r.below(6)) : r.below(room < 160 ? room : 160);
		if (data > room)
			data = room;
		unsigned char *p = nctl + off;
		uint32_t len = (uint32_t)(12 + data), level = c.level, type = c.type;
		if (r.one_in(10))
			len = r.one_in(2) ? r.below(16) : r.next();
		memcpy(p, &len, 4), memcpy(p + 4, &level, 4), memcpy(p + 8, &type, 4);
		unsigned char *d = p + 12;
		if (level == 1 && type == 1) {		// descriptors, some of them sockets
			for (unsigned long i = 0; i + 4 <= data; i += 4) {
				uint32_t fd = (uint32_t)pick_nfd(r);
				memcpy(d + i, &fd, 4);
			}
		} else if (level == 1 && type == 2) {	// pid, uid, gid: our own or not
			uint32_t v[3] = { r.one_in(2) ? (uint32_t)self : r.below(4), r.below(2) ? 0u : 65534u,
					  r.below(2) ? 0u : 65534u };
			memcpy(d, v, data < 12 ? data : 12);
		} else if (level == 41 && type == 50 && data >= 20) {	// in6_pktinfo: ::1 and an interface
			d[15] = 1;
			uint32_t ifindex = r.below(3);
			memcpy(d + 16, &ifindex, 4);
		} else {
			for (unsigned long i = 0; i < data; i++)
				d[i] = r.one_in(2) ? (unsigned char)r.below(4) : (unsigned char)r.next();
		}
		off += (12 + data + 3) & ~3UL;
	}
	return off > sizeof(nctl) ? sizeof(nctl) : off;
}

// Netlink attributes from `p` up to `end`, nested now and then; the bytes written.
unsigned long nl_attrs(rng &r, unsigned char *p, unsigned char *end, int depth)
{
	unsigned char *start = p;
	int n = (int)r.below(8);
	for (int k = 0; k < n && end - p >= 8; k++) {
		unsigned long room = (unsigned long)(end - p) - 4;
		uint16_t type = (uint16_t)(r.one_in(8) ? r.next() : r.below(64));
		unsigned long data;
		if (depth < 2 && r.one_in(5)) {
			type |= 0x8000;		// nested
			data = nl_attrs(r, p + 4, end, depth + 1);
		} else {
			static const unsigned long sizes[] = { 0, 1, 2, 4, 4, 4, 6, 8, 16, 20 };
			data = r.one_in(3) ? r.below(64) : sizes[r.below(10)];
			if (data > room)
				data = room;
			for (unsigned long i = 0; i < data; i++)
				p[4 + i] = r.one_in(3) ? (unsigned char)r.next() : (unsigned char)r.below(3);
			if (data && r.one_in(4))	// a string, ended or not
				memcpy(p + 4, "lo\0eth0\0", data < 8 ? data : 8);
		}
		uint16_t len = (uint16_t)(4 + data);
		if (r.one_in(12))
			len = (uint16_t)(r.one_in(2) ? r.below(8) : r.next());
		memcpy(p, &len, 2), memcpy(p + 2, &type, 2);
		p += (4 + data + 3) & ~3UL;
	}
	return (unsigned long)(p - start);
}

// One or two netlink messages in nbuf: routing, diagnostic, generic, audit or random types
// with a family header and attributes; the length sent.
unsigned long nl_message(rng &r)
{
	static const uint16_t types[] = {
		16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 28, 29, 30, 32, 33, 34, 36, 37, 38, 40, 41,
		42, 44, 46, 48, 52, 64, 68, 72, 74, 78, 80, 84, 88, 92, 100, 104, 1, 2, 3, 4, 0x10,
		0x11, 0x12, 1000, 1001, 1011, 1021,
	};
	static const uint16_t heads[] = { 0, 4, 8, 12, 16, 20, 28, 36, 72 };
	memset(nbuf, 0, 1024);
	unsigned char *p = nbuf;
	int n = r.one_in(4) ? 2 : 1;
	for (int k = 0; k < n; k++) {
		unsigned char *end = nbuf + 1024;
		uint16_t type = r.one_in(8) ? (uint16_t)r.next() : types[r.below(sizeof(types) / sizeof(types[0]))];
		uint16_t flags = (uint16_t)(1 | (r.one_in(2) ? 4 : 0) | (r.one_in(3) ? 0x300 : 0) |
					    (r.one_in(3) ? 0x400 : 0) | (r.one_in(4) ? 0x200 : 0) |
					    (r.one_in(4) ? 0x100 : 0));
		if (r.one_in(8))
			flags = (uint16_t)r.next();
		unsigned long head = heads[r.below(sizeof(heads) / sizeof(heads[0]))];
		unsigned char *h = p + 16;
		for (unsigned long i = 0; i < head; i++)
			h[i] = r.one_in(2) ? 0 : (unsigned char)r.below(r.one_in(2) ? 3 : 256);
		if (head >= 8 && r.one_in(2))
			h[0] = (unsigned char)(r.one_in(2) ? 2 : 10);	// the header's family
		unsigned long body = head + nl_attrs(r, h + head, end, 0);
		uint32_t len = (uint32_t)(16 + body), seq = r.below(8), pid = r.one_in(4) ? r.next() : 0;
		if (r.one_in(12))
			len = r.one_in(2) ? r.below(20) : r.next();
		memcpy(p, &len, 4), memcpy(p + 4, &type, 2), memcpy(p + 6, &flags, 2);
		memcpy(p + 8, &seq, 4), memcpy(p + 12, &pid, 4);
		p += (16 + body + 3) & ~3UL;
		if (p >= end - 64)
			break;
	}
	return (unsigned long)(p - nbuf);
}

enum net_after { N_NONE, N_SOCKET, N_CLOSE };

net_after pick_net(rng &r, long *nr, unsigned long *a, int *which)
{
	int i;
	for (int k = 0; k < 6; k++)
		a[k] = 0;
	switch (r.below(20)) {
	case 0: case 1: case 2: {	// a socket: mostly one of the kinds, nonblocking
		const sock_kind &k = kinds[r.below(sizeof(kinds) / sizeof(kinds[0]))];
		*nr = NR_socket;
		a[0] = r.one_in(16) ? r.below(48) : k.family;
		a[1] = (r.one_in(16) ? r.below(12) : k.type) | (r.one_in(6) ? 0 : 04000) | (r.one_in(4) ? 02000000 : 0);
		a[2] = r.one_in(16) ? r.below(300) : k.protocol;
		return nnsocks < NET_SOCKS ? N_SOCKET : N_NONE;
	}
	case 3: case 4:			// bind, connect
		if ((i = pick_nsock(r)) < 0)
			break;
		*nr = r.one_in(2) ? NR_bind : NR_connect;
		a[0] = nsocks[i].fd;
		a[2] = net_addr(r, r.one_in(8) ? family_of(r) : nsocks[i].family);
		a[1] = (unsigned long)naddr;
		return N_NONE;
	case 5: case 6: case 7: {	// options, set
		*nr = NR_setsockopt;
		a[0] = pick_nfd(r);
		net_option(r, &a[1], &a[2]);
		if (r.one_in(4))
			net_addr(r, family_of(r));
		a[4] = net_value(r);
		a[3] = r.one_in(16) ? pick_wild(r) : (unsigned long)nval;
		return N_NONE;
	}
	case 8: case 9:			// and read
		*nr = NR_getsockopt;
		a[0] = pick_nfd(r);
		net_option(r, &a[1], &a[2]);
		nlen_word = r.one_in(4) ? (int)edges[r.below(NEDGES)] : (int)r.below(sizeof(nval) + 1);
		a[3] = (unsigned long)nval;
		a[4] = r.one_in(16) ? pick_wild(r) : (unsigned long)&nlen_word;
		return N_NONE;
	case 10: case 11: case 12: {	// a message with control messages, to an address or not
		if ((i = pick_nsock(r)) < 0)
			break;
		uint16_t fam = nsocks[i].family;
		unsigned long len = fam == 16 && !r.one_in(4) ? nl_message(r) : r.below(1500);
		if (fam != 16)
			for (unsigned long k = 0; k < len; k += 4) {
				uint32_t w = r.next();
				memcpy(nbuf + k, &w, 4);
			}
		niov[0] = { (unsigned long)nbuf, len };
		niov[1] = { (unsigned long)nbuf + 2048, r.below(2048) };
		memset(&nmsg, 0, sizeof(nmsg));
		if (r.one_in(2)) {
			nmsg.namelen = net_addr(r, fam);
			nmsg.name = (unsigned long)naddr;
		}
		nmsg.iov = (unsigned long)niov;
		nmsg.iovlen = r.one_in(4) ? 2 : 1;
		if (r.one_in(2)) {
			nmsg.controllen = net_control(r);
			nmsg.control = (unsigned long)nctl;
		}
		*nr = NR_sendmsg;
		a[0] = nsocks[i].fd;
		a[1] = (unsigned long)&nmsg;
		a[2] = 0x40 /* MSG_DONTWAIT */ | (r.one_in(4) ? 0x4000 /* MSG_NOSIGNAL */ : 0) |
		       (r.one_in(8) ? pick_flags(r) : 0);
		return N_NONE;
	}
	case 13: case 14: {		// a netlink message alone, to the kernel
		if ((i = pick_nsock(r)) < 0)
			break;
		*nr = NR_sendto;
		a[0] = nsocks[i].fd;
		a[1] = (unsigned long)nbuf;
		a[2] = nl_message(r);
		a[3] = 0x40;
		memset(naddr, 0, 12);
		naddr[0] = 16;
		a[4] = (unsigned long)naddr;
		a[5] = 12;
		return N_NONE;
	}
	case 15: case 16: {		// receive, with room for control messages
		if ((i = pick_nsock(r)) < 0)
			break;
		niov[0] = { (unsigned long)nbuf, r.one_in(4) ? r.below(32) : sizeof(nbuf) };
		memset(&nmsg, 0, sizeof(nmsg));
		nmsg.name = (unsigned long)naddr;
		nmsg.namelen = r.one_in(4) ? r.below(sizeof(naddr)) : sizeof(naddr);
		nmsg.iov = (unsigned long)niov;
		nmsg.iovlen = 1;
		nmsg.control = (unsigned long)nctl;
		nmsg.controllen = r.one_in(3) ? r.below(64) : sizeof(nctl);
		*nr = NR_recvmsg;
		a[0] = nsocks[i].fd;
		a[1] = (unsigned long)&nmsg;
		a[2] = 0x40 | (r.one_in(4) ? 2 /* MSG_PEEK */ : 0) | (r.one_in(4) ? 0x20 /* MSG_TRUNC */ : 0) |
		       (r.one_in(4) ? 0x2000 /* MSG_ERRQUEUE */ : 0) | (r.one_in(8) ? 0x40000000 : 0) |
		       (r.one_in(8) ? 1 /* MSG_OOB */ : 0);
		return N_NONE;
	}
	case 17:			// close
		if ((i = pick_nsock(r)) < 0)
			break;
		*nr = __NR_close;
		a[0] = nsocks[i].fd;
		*which = i;
		return N_CLOSE;
	default: {			// listen, accept, shutdown, names, pairs
		if ((i = pick_nsock(r)) < 0)
			break;
		a[0] = nsocks[i].fd;
		switch (r.below(6)) {
		case 0: *nr = NR_listen, a[1] = r.below(8); return N_NONE;
		case 1:
			*nr = NR_accept4, a[1] = (unsigned long)naddr, nlen_word = sizeof(naddr);
			a[2] = (unsigned long)&nlen_word, a[3] = 04000;
			return nnsocks < NET_SOCKS ? N_SOCKET : N_NONE;
		case 2: *nr = NR_shutdown, a[1] = r.below(4); return N_NONE;
		case 3:
			*nr = r.one_in(2) ? NR_getsockname : NR_getpeername;
			nlen_word = r.one_in(4) ? (int)r.below(16) : (int)sizeof(naddr);
			a[1] = (unsigned long)naddr, a[2] = (unsigned long)&nlen_word;
			return N_NONE;
		case 4: {	// an interface request: by name or index
			static const unsigned long reqs[] = { 0x8912, 0x8913, 0x8915, 0x8921, 0x8927, 0x8933, 0x8910, 0x8942 };
			memset(nval, 0, 64);
			memcpy(nval, r.one_in(2) ? "lo" : "eth0", 5);
			uint32_t v = r.below(4);
			memcpy(nval + 16, &v, 4);
			*nr = 54, a[1] = reqs[r.below(sizeof(reqs) / sizeof(reqs[0]))], a[2] = (unsigned long)nval;
			return N_NONE;
		}
		default: {	// a pair: Unix only, the others refuse
			static int pair[2];
			*nr = NR_socketpair, a[0] = r.one_in(4) ? family_of(r) : 1;
			a[1] = (r.one_in(3) ? 2 : (r.one_in(2) ? 1 : 5)) | 04000, a[2] = 0;
			a[3] = (unsigned long)pair;
			return N_NONE;
		}
		}
	}
	}
	*nr = NR_socket, a[0] = 1, a[1] = 2 | 04000, a[2] = 0;
	return nnsocks < NET_SOCKS ? N_SOCKET : N_NONE;
}

void after_net(net_after what, int which, long nr, const unsigned long *a, long ret)
{
	if (what == N_SOCKET && ret >= 0 && nnsocks < NET_SOCKS) {
		uint16_t family = nr == NR_socket ? (uint16_t)a[0] : 0;
		if (nr != NR_socket)
			for (int i = 0; i < nnsocks; i++)
				if ((unsigned long)nsocks[i].fd == a[0])
					family = nsocks[i].family;
		nsocks[nnsocks++] = { (int)ret, family };
		add_fd(ret);
	} else if (what == N_CLOSE) {
		nsocks[which] = nsocks[--nnsocks];
	}
}

// Runs `count` calls from `seed`; the caller has set the identity, the namespaces and the
// directory.
[[noreturn]] void worker(uint64_t seed, uint32_t count, bool root)
{
	rng r = { seed };
	self = getpid();
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	own[nown++] = { (unsigned long)__executable_start, (unsigned long)_end };
	own[nown++] = { (sp & ~(PAGE - 1)) - 256 * PAGE, 0xc0000000 };
	own[nown++] = { (unsigned long)me & ~(PAGE - 1), ((unsigned long)(me + 1) + PAGE - 1) & ~(PAGE - 1) };
	if (!map_region())
		_exit(2);
	// Signals the calls may bring (a broken pipe, a file-size limit, a terminal's job control,
	// timers) would end the worker early; they are ignored, as far as the calls leave them.
	for (int sig = 1; sig <= 64; sig++)
		if (sig != 9 && sig != 19 && sig != 14 && (sig < 4 || sig > 8) && sig != 11 && sig != 17)
			rt_sigaction(sig, KSIG_IGN, 0);
	make_pool(root);
	if (tcp_mode)
		tcp_setup(root, seed);
	for (uint32_t i = 0; i < count; i++) {
		if (i % 32 == 0)
			arm_interrupter();
		long nr;
		unsigned long a[6];
		tcp_after after = A_NONE;
		net_after nafter = N_NONE;
		int which = -1;
		bool go = true;
		bool sock_step = false;
		if (net_mode && r.one_in(4)) {
			nafter = pick_net(r, &nr, a, &which);
			sock_step = true;
		} else if (tcp_mode && r.one_in(2)) {
			after = pick_tcp(r, &nr, a, &which);
			sock_step = true;
		} else {
			nr = pick_call(r);
			for (int k = 0; k < 6; k++)
				a[k] = pick_arg(r, k);
			go = keep(nr, a);
		}
		record *rec = &me->ring[i % RING];
		rec->nr = nr;
		for (int k = 0; k < 6; k++)
			rec->a[k] = (long)a[k];
		rec->ret = PENDING;
		if (tracing)
			dprintf(2, "fuzz: %u: %ld(%lx, %lx, %lx, %lx, %lx, %lx)%s\n", i, nr, a[0], a[1],
				a[2], a[3], a[4], a[5], go ? "" : " skipped");
		me->calls = i + 1;
		if (!go)
			continue;
		long ret;
		if (nr == NR_fork || nr == NR_vfork || nr == NR_clone) {
			ret = fuzz_forklike(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
			if (ret > 0 && nkids < (int)(sizeof(kids) / sizeof(kids[0])))
				kids[nkids++] = (pid_t)ret;
		} else {
			ret = sock_step ? sock_call(nr, a) : __syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
		}
		rec->ret = ret;
		after_tcp(after, which, ret);
		after_net(nafter, which, nr, a, ret);
	}
	_exit(0);
}

// ---- the supervisor ----------------------------------------------------------------------------

enum : int {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR_ = 2, O_CREAT_ = 0100, O_NONBLOCK_ = 04000,
	CLONE_NEWNS = 0x00020000, CLONE_NEWUTS = 0x04000000, CLONE_NEWIPC = 0x08000000,
	CLONE_NEWNET = 0x40000000,
	WNOHANG = 1, WALL = 0x40000000, NOBODY = 65534,
};

uint64_t mix(uint64_t run_seed, uint32_t n)
{
	rng r = { run_seed ^ ((uint64_t)n << 32 | n) };
	r.next();
	return ((uint64_t)r.next() << 32 | r.next()) & 0xffffffffffffULL;
}

long long now_ms()
{
	struct ktimespec ts;
	sys(__NR_clock_gettime, 1, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms)
{
	struct ktimespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	sys(__NR_nanosleep, &ts, 0);
}

void print_ring(const slot *s, const job *j)
{
	uint32_t made = s->calls;
	if (made > j->count)	// the worker wrote over its count
		made = j->count;
	printf("fuzz: worker %d (%s) seed %llu after %u calls; replay: fuzz --seed %llu --calls %u%s%s%s\n",
	       j->pid, j->user ? "user" : "root", (unsigned long long)j->seed, made,
	       (unsigned long long)j->seed, made, j->user ? " --user" : "", tcp_mode ? " --tcp" : "", net_mode ? " --net" : "");
	uint32_t n = made < RING ? made : RING;
	for (uint32_t i = made - n; i < made; i++) {
		const record *c = &s->ring[i % RING];
		const char *name = "?";
		for (const call_desc &d : calls)
			if (d.nr == c->nr)
				name = d.name;
		if (c->ret == PENDING)
			printf("fuzz:   %u: %s/%ld(%lx, %lx, %lx, %lx, %lx, %lx) = (not returned)\n", i,
			       name, c->nr, c->a[0], c->a[1], c->a[2], c->a[3], c->a[4], c->a[5]);
		else
			printf("fuzz:   %u: %s/%ld(%lx, %lx, %lx, %lx, %lx, %lx) = %ld\n", i, name, c->nr,
			       c->a[0], c->a[1], c->a[2], c->a[3], c->a[4], c->a[5], c->ret);
	}
}

// Starts a worker in its own session and namespaces (mounts, host name, IPC objects: what it
// does there ends with it), with its limits and identity, in its directory.
pid_t start_worker(slot *s, job *j, uint64_t seed, uint32_t count, bool user, int index)
{
	s->calls = 0;
	memset(s->ring, 0, sizeof(s->ring));
	j->seed = seed;
	j->count = count;
	j->user = user;
	pid_t pid = fork();
	if (pid != 0) {
		j->pid = pid;
		return pid;
	}
	me = s;
	sys(__NR_setsid);
	sys(__NR_unshare, CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | (net_mode ? CLONE_NEWNET : 0));
	// The namespace's loopback starts down, and the unprivileged worker could not bring it up.
	if (net_mode)
		loopback_up();
	char dir[48];
	snprintf(dir, sizeof(dir), "/fuzz/%s%d", user ? "u" : "r", index);
	sys(__NR_mkdir, dir, 0777);
	sys(__NR_chmod, dir, 0777);
	// A root worker gets a small tmpfs of its own: remounting or filling it touches no one else.
	if (!user)
		sys(__NR_mount, "fuzz", dir, "tmpfs", 0, "size=8m");
	if (sys(__NR_chdir, dir) < 0)
		_exit(3);
	struct rt_rlimit lim = { 16 << 20, 16 << 20 };
	sys(NR_setrlimit, 1, &lim);		// file size
	lim = { 96 << 20, 96 << 20 };
	sys(NR_setrlimit, 9, &lim);		// address space
	if (user) {
		sys(__NR_setgroups32, 0, 0);
		if (sys(__NR_setresgid32, NOBODY, NOBODY, NOBODY) < 0 ||
		    sys(__NR_setresuid32, NOBODY, NOBODY, NOBODY) < 0)
			_exit(4);
	}
	if (!tracing)
		for (int fd = 0; fd < 256; fd++)
			close(fd);
	else
		for (int fd = 3; fd < 256; fd++)
			close(fd);
	if (!tracing) {
		long null = open_("/dev/null", O_RDWR_);
		sys(__NR_dup2, null, 1);
		sys(__NR_dup2, null, 2);
	}
	worker(seed, count, !user);
}

// ---- fault reports in the kernel log ------------------------------------------------------------

int kmsg = -1;

bool fault_line(const char *t)
{
	static const char *const faults[] = {
		"Kernel panic", "cut here", "WARNING:", "kernel BUG", "BUG:", "Oops", "Call Trace",
		"general protection fault", "Unable to handle", "end trace", "Unknown interrupt",
		"hung_task", "blocked for more than", "soft lockup", "hard LOCKUP",
	};
	for (const char *f : faults) {
		size_t n = strlen(f);
		for (const char *p = t; *p; p++)
			if (!strncmp(p, f, n))
				return true;
	}
	return false;
}

// Reads the records logged since the last look; true when one reports a fault.
bool kernel_faulted()
{
	static char rec[1024];
	bool found = false;
	if (kmsg < 0)
		return false;
	for (;;) {
		long n = read(kmsg, rec, sizeof(rec) - 1);
		if (n == -32 /* EPIPE: records were overwritten */)
			continue;
		if (n <= 0)
			break;
		rec[n] = 0;
		const char *text = rec;
		for (const char *p = rec; *p; p++)
			if (*p == ';') {
				text = p + 1;
				break;
			}
		if (fault_line(text))
			found = true;
	}
	return found;
}

// ---- leaks: free pages and slab objects before and after -------------------------------------

struct cache_count {
	char name[24];
	long active, limit, batch, shared, perslab, pages, slabs;
};

struct mem_state {
	long free_kb;
	int ncaches;
	cache_count caches[160];
};

mem_state before_state, after_state;
char text[48 * 1024];

long read_file(const char *path)
{
	long fd = open_(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while ((r = read((int)fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	close((int)fd);
	text[n] = 0;
	return n;
}

const char *next_number(const char *p, long *v)
{
	while (*p && *p != '\n' && (*p < '0' || *p > '9'))
		p++;
	*v = 0;
	while (*p >= '0' && *p <= '9')
		*v = *v * 10 + (*p++ - '0');
	return p;
}

void settle()
{
	long fd = open_("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		write((int)fd, "3\n", 2);
		close((int)fd);
	}
	// RCU callbacks and the slab reaper run in the meantime.
	sleep_ms(3000);
}

void take_state(mem_state *m)
{
	settle();
	m->free_kb = -1;
	m->ncaches = 0;
	if (read_file("/proc/meminfo") > 0) {
		const char *p = text;
		while (*p) {
			if (!strncmp(p, "MemFree:", 8)) {
				next_number(p, &m->free_kb);
				break;
			}
			while (*p && *p++ != '\n') {}
		}
	}
	if (read_file("/proc/slabinfo") <= 0)
		return;
	const char *p = text;
	while (*p && m->ncaches < (int)(sizeof(m->caches) / sizeof(m->caches[0]))) {
		const char *line = p;
		while (*p && *p++ != '\n') {}
		if (*line == '#' || !strncmp(line, "slabinfo", 8))
			continue;
		cache_count *c = &m->caches[m->ncaches];
		int i = 0;
		while (line[i] && line[i] != ' ' && i < (int)sizeof(c->name) - 1) {
			c->name[i] = line[i];
			i++;
		}
		c->name[i] = 0;
		long total, objsize;
		const char *q = next_number(line + i, &c->active);
		q = next_number(q, &total);
		q = next_number(q, &objsize);
		q = next_number(q, &c->perslab);
		q = next_number(q, &c->pages);
		q = next_number(q, &c->limit);
		q = next_number(q, &c->batch);
		q = next_number(q, &c->shared);
		long active_slabs;
		q = next_number(q, &active_slabs);
		next_number(q, &c->slabs);
		m->ncaches++;
	}
}

// Connections outlive their descriptors for a while: in TIME-WAIT, or orphaned while they close
// (a minute each by the default time-outs). The memory count waits for TCP to have no socket left;
// false when some stay past `max_ms`.
bool tcp_quiet(long max_ms)
{
	long long start = now_ms();
	for (;;) {
		const char *line = nullptr;
		if (read_file("/proc/net/sockstat") > 0 && (line = strstr(text, "TCP: inuse"))) {
			long inuse, orphan, tw, alloc;
			const char *q = next_number(line, &inuse);
			q = next_number(q, &orphan);
			q = next_number(q, &tw);
			next_number(q, &alloc);
			if (alloc == 0 && tw == 0)
				return true;
		}
		if (now_ms() - start > max_ms) {
			if (line) {
				char copy[96];
				size_t n = strchr(line, '\n') ? (size_t)(strchr(line, '\n') - line) : strlen(line);
				n = n < sizeof(copy) - 1 ? n : sizeof(copy) - 1;
				memcpy(copy, line, n);
				copy[n] = 0;
				printf("fuzz: after %ld s, %s\n", max_ms / 1000, copy);
			}
			if (read_file("/proc/net/tcp") > 0)
				printf("%s", text);
			return false;
		}
		sleep_ms(1000);
	}
}

int ncpus()
{
	unsigned long mask[8] = {};
	long n = sys(242 /* sched_getaffinity */, 0, sizeof(mask), mask);
	int c = 0;
	for (long i = 0; i < n / 4; i++)
		for (unsigned long w = mask[i]; w; w &= w - 1)
			c++;
	return c ? c : 1;
}

// Compares two states; prints what grew beyond what the CPUs' object stacks and page lists may
// hold at any time. Those stacks are drained by a reaper that does not wake idle CPUs, so objects
// freed on one CPU may sit there: per cache, every CPU's stack limit and the shared stack. The free
// pages may be short by the slabs those caches grew by and by the page allocator's per-CPU lists.
int compare_states(const mem_state &a, const mem_state &b)
{
	int cpus = ncpus(), leaks = 0, bits = 0;
	for (int c = cpus; c; c >>= 1)
		bits++;
	// Besides the per-CPU page lists: up to 32 zeroed page-table pages wait for the next fork;
	// and the page tables that map vmalloc space are never freed once built. Freed ranges stay
	// reserved until a purge (bits x 32 MiB of them), so new ones, the largest a 16 MiB module
	// image, reach that much above what was mapped before: a table page per 2 MiB.
	long slack_pages = cpus * 64 + 32 + (bits * 32 + 16) / 2;
	for (int i = 0; i < b.ncaches; i++) {
		const cache_count *nb = &b.caches[i], *na = nullptr;
		for (int j = 0; j < a.ncaches; j++)
			if (!strcmp(a.caches[j].name, nb->name))
				na = &a.caches[j];
		long slack = cpus * nb->limit + nb->batch * nb->shared;
		// A freed vmalloc range stays reserved, with its record (a kmalloc-64 object), until
		// the kernel purges such ranges in bulk: fls(CPUs) x 8192 pages of them, a page and
		// its guard page each at the least. Only a leak larger than that shows here.
		if (!strcmp(nb->name, "kmalloc-64"))
			slack += bits * 8192 / 2;
		long grew = nb->active - (na ? na->active : 0);
		long more_slabs = nb->slabs - (na ? na->slabs : 0);
		if (more_slabs > 0)
			slack_pages += more_slabs * nb->pages;
		if (grew > slack) {
			printf("fuzz: leak: slab cache %s holds %ld objects more than before (%ld -> %ld)\n",
			       nb->name, grew, na ? na->active : 0, nb->active);
			leaks++;
		}
	}
	long lost_kb = a.free_kb - b.free_kb;
	if (a.free_kb < 0 || b.free_kb < 0) {
		printf("fuzz: leak: /proc/meminfo has no MemFree line\n");
		leaks++;
	} else if (lost_kb > slack_pages * 4) {
		printf("fuzz: leak: %ld KiB fewer free pages than before (slack %ld KiB)\n", lost_kb,
		       slack_pages * 4);
		leaks++;
		// Pages go with the objects that hold them (a packet its buffers' pages): what grew
		// at all points at them.
		for (int i = 0; i < b.ncaches; i++)
			for (int j = 0; j < a.ncaches; j++)
				if (!strcmp(a.caches[j].name, b.caches[i].name) && b.caches[i].active > a.caches[j].active)
					printf("fuzz: slab cache %s: %ld -> %ld objects\n", b.caches[i].name,
					       a.caches[j].active, b.caches[i].active);
		static const char *const where[] = { "/proc/meminfo", "/proc/net/sockstat" };
		for (const char *f : where) {
			if (read_file(f) <= 0)
				continue;
			// A line at a time: the whole file is more than one printf writes.
			for (char *line = text; *line;) {
				char *end = strchr(line, '\n');
				if (end)
					*end = 0;
				printf("fuzz: %s: %s\n", f, line);
				if (!end)
					break;
				line = end + 1;
			}
		}
	}
	printf("fuzz: memory: free %ld KiB before, %ld KiB after (slack %ld KiB)\n", a.free_kb,
	       b.free_kb, slack_pages * 4);
	return leaks;
}

// Where a stuck task is: its state line, its wait channel and its kernel stack.
void show_task(pid_t pid)
{
	static const char *const files[] = { "stat", "wchan", "stack" };
	for (const char *f : files) {
		char path[48];
		snprintf(path, sizeof(path), "/proc/%d/%s", pid, f);
		if (read_file(path) > 0)
			printf("fuzz: %s: %s\n", path, text);
	}
}

// ---- a run --------------------------------------------------------------------------------------

struct run_result {
	uint32_t workers, calls, stalled, killed_by_signal;
	bool found;
};

constexpr long STALL_MS = 3000;
constexpr long UNKILLABLE_MS = 30000;
// A line now and then shows, when a long run's console goes quiet, whether user space still ran.
constexpr long BEAT_MS = 60000;
// TIME-WAIT and an orphan's FIN-WAIT-2 take a minute each.
constexpr long TCP_QUIET_MS = 180000;

// Runs workers, as many at a time as there are slots, until the time is up or the kernel reports
// a fault. Half the slots run as root, half as the unprivileged user.
run_result run_phase(slot *slots, int nslots, uint64_t run_seed, uint32_t *worker_no, long ms)
{
	run_result res = {};
	long long start = now_ms(), end = start + ms, next_beat = start + BEAT_MS;
	long long last_change[16] = {}, killed_at[16] = {};
	uint32_t last_calls[16] = {};
	job jobs[16] = {};

	sys(__NR_mount, "fuzz", "/fuzz", "tmpfs", 0, "size=16m,mode=1777");
	for (;;) {
		long long now = now_ms();
		bool running = false;
		for (int i = 0; i < nslots; i++) {
			slot *s = &slots[i];
			job *j = &jobs[i];
			if (!j->pid && now < end && !res.found) {
				uint64_t seed = mix(run_seed, (*worker_no)++);
				start_worker(s, j, seed, WORKER_CALLS, i % 2, i);
				res.workers++;
				last_change[i] = now, killed_at[i] = 0, last_calls[i] = 0;
			}
			if (!j->pid)
				continue;
			running = true;
			if (s->calls != last_calls[i])
				last_calls[i] = s->calls, last_change[i] = now;
			if (!killed_at[i] && (now - last_change[i] > STALL_MS || now >= end || res.found)) {
				kill(j->pid, 9);
				kill(-j->pid, 9);
				killed_at[i] = now;
				if (now < end)
					res.stalled++;
			}
			if (killed_at[i] && now - killed_at[i] > UNKILLABLE_MS && !res.found) {
				printf("fuzz: FOUND: a worker does not die on SIGKILL\n");
				print_ring(s, j);
				show_task(j->pid);
				res.found = true;
			}
		}
		int status;
		pid_t pid;
		while ((pid = (pid_t)sys(__NR_wait4, -1, &status, WNOHANG | WALL, 0)) > 0) {
			// A worker that asked to be traced reports its stops to us, its parent: it
			// is still there, and is killed when its calls stop moving.
			if ((status & 0xff) == 0x7f)
				continue;
			for (int i = 0; i < nslots; i++) {
				if (jobs[i].pid != pid)
					continue;
				uint32_t calls = slots[i].calls;
				res.calls += calls < WORKER_CALLS ? calls : WORKER_CALLS;
				if (WIFSIGNALED(status) && WTERMSIG(status) != 9)
					res.killed_by_signal++;
				jobs[i].pid = 0;
			}
		}
		if (kernel_faulted() && !res.found) {
			printf("fuzz: FOUND: the kernel reported a fault; the workers running were:\n");
			for (int i = 0; i < nslots; i++)
				if (jobs[i].pid)
					print_ring(&slots[i], &jobs[i]);
			res.found = true;
		}
		if (!running && (now >= end || res.found))
			break;
		if (now >= next_beat) {
			printf("fuzz: %lld s: %u workers, %u calls, %u stalled\n", (now - start) / 1000,
			       res.workers, res.calls, res.stalled);
			next_beat += BEAT_MS;
		}
		sleep_ms(20);
	}
	// What the workers left running goes too: a child in a session or group of its own, or one
	// stopped for good, would otherwise keep what it holds past the count. Orphans come to
	// process 1; so does the signal to all (which spares only the sender).
	if (getpid() == 1)
		kill(-1, 9);
	for (long long start = now_ms();;) {
		long r = sys(__NR_wait4, -1, 0, WNOHANG | WALL, 0);
		if (r > 0)
			continue;
		if (r == -10 /* ECHILD */ || getpid() != 1)
			break;
		if (now_ms() - start > UNKILLABLE_MS) {
			if (!res.found)
				printf("fuzz: FOUND: a process the workers left does not die on SIGKILL\n");
			res.found = true;
			break;
		}
		sleep_ms(20);
	}
	if (sys(NR_umount2, "/fuzz", 0) < 0) {
		sleep_ms(500);
		long e = sys(NR_umount2, "/fuzz", 0);
		if (e < 0)
			printf("fuzz: cannot unmount /fuzz: error %ld\n", -e);
	}
	return res;
}

unsigned long long parse_u64(const char *s)
{
	unsigned long long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long long)(*s++ - '0');
	return v;
}

uint64_t fresh_seed()
{
	uint64_t v = 0;
	sys(__NR_getrandom, &v, sizeof(v), 0);
	return v & 0xffffffffffffULL;
}

void mount_basics()
{
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mkdir, "/sys", 0555);
	sys(__NR_mkdir, "/dev/pts", 0755);
	sys(__NR_mkdir, "/fuzz", 0777);
	sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=666");
}

int supervise(uint64_t run_seed, long duration_s)
{
	int cpus = ncpus();
	int nslots = cpus < 2 ? 2 : (cpus > 8 ? 8 : cpus);
	slot *slots = (slot *)mmap_shared_anon(16 * sizeof(slot));
	uint32_t worker_no = 0;

	// The supervisor is the last thing the kernel should pick when memory runs out.
	long fd = open_("/proc/self/oom_score_adj", O_WRONLY);
	if (fd >= 0) {
		write((int)fd, "-1000\n", 6);
		close((int)fd);
	}
	static const int quiet[] = { 1, 2, 3, 13, 15, 10, 12, 29, 23, 21, 22, 20 };
	for (int sig : quiet)
		rt_sigaction(sig, KSIG_IGN, 0);
	kmsg = (int)open_("/dev/kmsg", O_RDONLY | O_NONBLOCK_);
	if (kmsg >= 0)
		sys(__NR_lseek, kmsg, 0, 2 /* SEEK_END */);
	printf("fuzz: seed %llu, %ld s, %d CPUs, %d workers at a time (half root, half uid %d)%s%s\n",
	       (unsigned long long)run_seed, duration_s, cpus, nslots, NOBODY, tcp_mode ? ", TCP" : "",
	       net_mode ? ", sockets" : "");
	// The unprivileged workers cannot bring loopback up themselves.
	if (tcp_mode)
		loopback_up();

	// A first short run makes what the kernel sets up once (caches, tables) before the count.
	printf("utest: [RUN ] fuzz.calls\n");
	run_result warm = run_phase(slots, nslots, run_seed, &worker_no, 1000);
	if (tcp_mode)
		tcp_quiet(TCP_QUIET_MS);
	take_state(&before_state);
	run_result res = warm.found ? warm : run_phase(slots, nslots, run_seed, &worker_no, duration_s * 1000);
	printf("fuzz: %u workers, %u calls, %u stalled (killed), %u ended by a signal\n",
	       res.workers + warm.workers, res.calls + warm.calls, res.stalled + warm.stalled,
	       res.killed_by_signal + warm.killed_by_signal);
	printf("utest: %s fuzz.calls\n", res.found ? "[FAIL]" : "[ OK ]");

	printf("utest: [RUN ] fuzz.no_leak\n");
	int leaks = 0;
	if (!res.found) {
		int stuck = 0;
		if (tcp_mode && !tcp_quiet(TCP_QUIET_MS)) {
			printf("fuzz: leak: TCP sockets outlive their time-outs\n");
			stuck = 1;
		}
		take_state(&after_state);
		leaks = stuck + compare_states(before_state, after_state);
		// Some memory comes back only after timers and work items have run: a dying network
		// namespace takes its devices down one by one, each after a grace period. A leak stays
		// away; memory still coming back is looked at again, up to 10 times.
		long last_free = after_state.free_kb;
		for (int k = 0; k < 10 && leaks; k++) {
			take_state(&after_state);
			leaks = stuck + compare_states(before_state, after_state);
			if (k >= 2 && after_state.free_kb <= last_free)
				break;
			last_free = after_state.free_kb;
		}
	}
	printf("utest: %s fuzz.no_leak\n", leaks || res.found ? "[FAIL]" : "[ OK ]");
	return res.found || leaks ? 1 : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	uint64_t seed = 0;
	bool have_seed = false, user = false;
	long duration = 20;
	uint32_t count = 0;

	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--seed") && i + 1 < argc)
			seed = parse_u64(argv[++i]), have_seed = true;
		else if (!strcmp(argv[i], "--calls") && i + 1 < argc)
			count = (uint32_t)parse_u64(argv[++i]);
		else if (!strcmp(argv[i], "--duration") && i + 1 < argc)
			duration = (long)parse_u64(argv[++i]);
		else if (!strcmp(argv[i], "--user"))
			user = true;
		else if (!strcmp(argv[i], "--only") && i + 2 < argc)
			only_lo = (long)parse_u64(argv[i + 1]), only_hi = (long)parse_u64(argv[i + 2]), i += 2;
		else if (!strcmp(argv[i], "--trace"))
			tracing = true;
		else if (!strcmp(argv[i], "--tcp"))
			tcp_mode = true;
		else if (!strcmp(argv[i], "--net"))
			net_mode = true;
		else if (!strcmp(argv[i], "--tcp-skip") && i + 1 < argc)
			tcp_skip = (unsigned)parse_u64(argv[++i]);
	}
	if (!have_seed)
		seed = fresh_seed();
	if (getpid() == 1)
		mount_basics();

	int failed;
	if (count) {
		// One worker, its calls replayed.
		slot *s = (slot *)mmap_shared_anon(sizeof(slot));
		sys(__NR_mount, "fuzz", "/fuzz", "tmpfs", 0, "size=16m,mode=1777");
		if (tcp_mode)
			loopback_up();
		job j = {};
		pid_t pid = start_worker(s, &j, seed, count, user, 0);
		int status = 0;
		while (wait4(pid, &status, WALL, nullptr) == -4) {}
		print_ring(s, &j);
		printf("fuzz: the worker %s %d\n", WIFSIGNALED(status) ? "was killed by signal" : "exited with",
		       WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
		failed = 0;
	} else {
		failed = supervise(seed, duration);
	}
	if (getpid() != 1)
		return failed;
	printf("%d passed, %d failed\n", !failed, failed);
	sys(__NR_sync);
	sys(__NR_reboot, 0xfee1dead, 672274793, 0x4321fedc, 0);
	for (;;)
		sys(__NR_pause);
}
