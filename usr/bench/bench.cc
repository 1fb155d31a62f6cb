// The micro-benchmarks of "make bench": each one times a batch of the same operation with the
// time-stamp counter, repeats the batch and prints the median per operation as one line,
// "bench: NAME CYCLES". Run under QEMU's -icount the counter advances by one per guest
// instruction, so the same program gives instruction counts there and real cycles elsewhere;
// scripts/bench runs it both ways and makes the table. The counter's rate, measured against the
// monotonic clock over the whole run (whose ticks are too coarse for one batch), comes last as
// "bench: tsc_khz N".
//
// Arguments: the number of repetitions of every batch (default 11), then optionally the names of
// the benchmarks to run (all of them when none is named).
#include "rt.h"

enum : long { NR_umount2 = 52, NR_exit_group = 252, NR_statfs64 = 268 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000 };
enum : unsigned long { AT_NULL = 0, AT_SYSINFO = 32 };

static constexpr int MAX_REPS = 64;
static constexpr size_t MiB = 1024 * 1024;
static constexpr size_t CHUNK = 64 * 1024;
static constexpr const char *HELLO = "/bench/hello";
static constexpr const char *TMPFILE = "/tmp/bench-file";

static int reps = 11;
static bool quick; // a smoke run ("BENCH_QUICK=1"): the heavy set-ups are scaled down
static char **only; // the names asked for, or null for all
static unsigned long vsyscall_gate;
static char chunk[CHUNK];
static char scratch[CHUNK];

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;

	asm volatile("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return (uint64_t)hi << 32 | lo;
}

static uint64_t now_ns(void)
{
	struct ktimespec ts;

	sys(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

[[noreturn]] static void die(const char *what, long err)
{
	printf("bench: failed: %s: error %ld\n", what, -err);
	_exit(1);
}

static void check(long ret, const char *what)
{
	if (ret < 0)
		die(what, ret);
}

// One batch's cost: counter ticks for `ops` operations.
struct sample {
	uint64_t cycles;
	uint64_t ops;
};

// Times a batch of `ops` operations (or only the part of its work that it means to measure).
typedef sample (*batch_fn)(uint64_t ops, void *arg);

static void sort(uint64_t *v, int n)
{
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
			uint64_t t = v[j];
			v[j] = v[j - 1];
			v[j - 1] = t;
		}
}

static uint64_t median(uint64_t *v, int n)
{
	sort(v, n);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Batch sizes of the heavier rows: a tenth in a quick run, which only shows that they work.
static uint64_t scaled(uint64_t ops)
{
	return quick ? (ops + 9) / 10 : ops;
}

static bool wanted(const char *name)
{
	if (!only)
		return true;
	for (char **n = only; *n; n++)
		if (!strcmp(*n, name))
			return true;
	return false;
}

// Runs the batch once untimed (caches, page tables, slab), then `reps` times, and prints the
// median per operation.
static void run(const char *name, batch_fn fn, uint64_t ops, void *arg = nullptr)
{
	uint64_t cyc[MAX_REPS];

	if (!wanted(name))
		return;
	fn(ops, arg);
	for (int r = 0; r < reps; r++) {
		sample s = fn(ops, arg);
		cyc[r] = s.cycles / s.ops;
	}
	printf("bench: %s %llu\n", name, (unsigned long long)median(cyc, reps));
}

struct timer {
	uint64_t c0;
	timer() : c0(rdtsc()) {}
	sample done(uint64_t ops) const { return { rdtsc() - c0, ops }; }
};

// ---- system calls -------------------------------------------------------------------------------

static sample null_int80(uint64_t ops, void *)
{
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		long ret;
		asm volatile("int $0x80" : "=a"(ret) : "0"(__NR_getppid) : "memory");
	}
	return t.done(ops);
}

static sample null_sysenter(uint64_t ops, void *)
{
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		long ret;
		asm volatile("call *%1" : "=a"(ret) : "m"(vsyscall_gate), "0"(__NR_getppid) : "memory");
	}
	return t.done(ops);
}

struct fds {
	int rfd, wfd;
};

static sample read_one(uint64_t ops, void *arg)
{
	int fd = ((fds *)arg)->rfd;
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		read(fd, scratch, 1);
	return t.done(ops);
}

static sample write_one(uint64_t ops, void *arg)
{
	int fd = ((fds *)arg)->wfd;
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		write(fd, scratch, 1);
	return t.done(ops);
}

// One byte through a pipe and back out of it, in one process: the pair is the operation.
static sample pipe_write_read(uint64_t ops, void *arg)
{
	fds *p = (fds *)arg;
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		write(p->wfd, scratch, 1);
		read(p->rfd, scratch, 1);
	}
	return t.done(ops);
}

static sample open_close(uint64_t ops, void *)
{
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		int fd = (int)sys(__NR_open, TMPFILE, O_RDONLY, 0);
		check(fd, "open");
		close(fd);
	}
	return t.done(ops);
}

static sample stat_file(uint64_t ops, void *)
{
	static char st[128]; // struct stat64 is 96 bytes
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		check(sys(__NR_stat64, TMPFILE, st), "stat64");
	return t.done(ops);
}

// stat of one name, or of `count` names in turn (a table of paths).
struct paths {
	const char *const *path;
	uint32_t count;
};

static sample stat_paths(uint64_t ops, void *arg)
{
	static char st[128];
	paths *p = (paths *)arg;
	uint32_t n = 0;
	timer t;
	// The index wraps by hand: a 64-bit remainder would be a library call in the timed loop.
	for (uint64_t i = 0; i < ops; i++) {
		check(sys(__NR_stat64, p->path[n], st), "stat64");
		if (++n == p->count)
			n = 0;
	}
	return t.done(ops);
}

static void make_file(const char *path)
{
	int fd = (int)sys(__NR_open, path, O_WRONLY | O_CREAT, 0644);
	check(fd, "create a file");
	close(fd);
}

// Files 1 to 32 directories deep, all in /tmp's tmpfs: "/tmp/f", "/tmp/d/f", "/tmp/d/d/f", ...
// The first of them is the "stat" row's walk; each further level is one more component.
static constexpr int MAX_DEPTH = 32;
static constexpr int DEPTHS[] = { 1, 2, 4, 8, 16, 32 };
static constexpr size_t TMP_LEN = 5; // "/tmp/"

static void stat_depths(void)
{
	// "/tmp/" then "d/" for each directory made, then the file's name.
	static char path[TMP_LEN + 2 * MAX_DEPTH + 1] = "/tmp/";
	bool any = false;

	for (int depth : DEPTHS) {
		char name[32];
		snprintf(name, sizeof(name), "stat_depth%d", depth);
		any |= wanted(name);
	}
	if (!any)
		return;
	char *made = path + TMP_LEN;
	for (int i = 0; i < MAX_DEPTH - 1; i++) {
		memcpy(made + 2 * i, "d", 2);
		check(sys(__NR_mkdir, path, 0755), "mkdir");
		made[2 * i + 1] = '/';
	}
	for (int depth : DEPTHS) {
		char name[32], *file = made + 2 * (depth - 1);
		memcpy(file, "f", 2);
		make_file(path);
		const char *one[] = { path };
		paths p = { one, 1 };
		snprintf(name, sizeof(name), "stat_depth%d", depth);
		run(name, stat_paths, scaled(1000), &p);
		check(sys(__NR_unlink, path), "unlink");
		if (depth < MAX_DEPTH)
			memcpy(file, "d/", 2);
	}
	for (int i = MAX_DEPTH - 2; i >= 0; i--) {
		made[2 * i + 1] = 0;
		check(sys(__NR_rmdir, path), "rmdir");
	}
}

// Lookups in a directory of 10 entries and in one of `big` entries (100,000; fewer in a quick
// run), /tmp/s and /tmp/b, walked as the "stat" row's file is plus one component. /tmp's inode
// limit (by default half the pages of memory) is raised for them and put back after. Names are
// three characters from a 62-letter alphabet, the shortest fixed length for 100,000 names:
// fixed, so that hashing and comparing cost the same in both.
static constexpr int LOOKUP_NAMES = 10;
static constexpr size_t STATFS64_SIZE = 84, STATFS64_FILES = 32;
enum : unsigned long { MS_REMOUNT = 32 };

static void entry_name(char *buf, char dir, unsigned long i)
{
	static constexpr char letters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
	memcpy(buf, "/tmp/", TMP_LEN);
	buf[5] = dir;
	buf[6] = '/';
	buf[7] = letters[i % 62];
	buf[8] = letters[i / 62 % 62];
	buf[9] = letters[i / (62 * 62) % 62];
	buf[10] = 0;
}

static void remount_tmp_inodes(unsigned long long inodes)
{
	char opts[40];

	snprintf(opts, sizeof(opts), "nr_inodes=%llu", inodes);
	check(sys(__NR_mount, "tmpfs", "/tmp", "tmpfs", MS_REMOUNT, opts), "remount /tmp");
}

static void lookup_sizes(unsigned long big)
{
	static char small_names[LOOKUP_NAMES][11], big_names[LOOKUP_NAMES][11];
	const char *small_paths[LOOKUP_NAMES], *big_paths[LOOKUP_NAMES];
	char path[11];
	uint32_t st[STATFS64_SIZE / 4];

	if (!wanted("lookup_small") && !wanted("lookup_big"))
		return;
	check(sys(NR_statfs64, "/tmp", STATFS64_SIZE, st), "statfs64 /tmp");
	unsigned long long limit;
	memcpy(&limit, (char *)st + STATFS64_FILES, sizeof(limit));
	// 0 is no limit, which a remount could not put back.
	if (limit)
		remount_tmp_inodes(limit + LOOKUP_NAMES + big + 2);
	check(sys(__NR_mkdir, "/tmp/s", 0755), "mkdir");
	check(sys(__NR_mkdir, "/tmp/b", 0755), "mkdir");
	for (unsigned long i = 0; i < LOOKUP_NAMES; i++) {
		entry_name(path, 's', i);
		make_file(path);
	}
	for (unsigned long i = 0; i < big; i++) {
		entry_name(path, 'b', i);
		make_file(path);
	}
	printf("bench: lookup_big_entries %lu\n", big);
	// The big directory's names looked up are spread over all of it.
	for (int i = 0; i < LOOKUP_NAMES; i++) {
		entry_name(small_names[i], 's', (unsigned long)i);
		entry_name(big_names[i], 'b', (unsigned long)i * big / LOOKUP_NAMES + big / 20);
		small_paths[i] = small_names[i];
		big_paths[i] = big_names[i];
	}
	paths small = { small_paths, LOOKUP_NAMES }, large = { big_paths, LOOKUP_NAMES };
	run("lookup_small", stat_paths, scaled(1000), &small);
	run("lookup_big", stat_paths, scaled(1000), &large);
	for (unsigned long i = 0; i < LOOKUP_NAMES; i++) {
		entry_name(path, 's', i);
		check(sys(__NR_unlink, path), "unlink");
	}
	for (unsigned long i = 0; i < big; i++) {
		entry_name(path, 'b', i);
		check(sys(__NR_unlink, path), "unlink");
	}
	check(sys(__NR_rmdir, "/tmp/s"), "rmdir");
	check(sys(__NR_rmdir, "/tmp/b"), "rmdir");
	if (limit)
		remount_tmp_inodes(limit);
}

// ---- processes ----------------------------------------------------------------------------------

static void *map_anon(size_t len);

static void reap(pid_t pid, const char *what)
{
	int status = 0;

	check(pid, what);
	if (wait4(pid, &status, 0, nullptr) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
		die(what, -status);
}

// Two processes pass a byte back and forth over two pipes; every round trip is two switches.
static sample context_switch(uint64_t ops, void *)
{
	int a[2], b[2];
	check(sys(__NR_pipe, a), "pipe");
	check(sys(__NR_pipe, b), "pipe");
	uint64_t rounds = ops / 2;
	pid_t pid = fork();
	if (pid == 0) {
		for (uint64_t i = 0; i < rounds; i++) {
			if (read(a[0], scratch, 1) != 1)
				_exit(2);
			write(b[1], scratch, 1);
		}
		_exit(0);
	}
	check(pid, "fork");
	// Let the child reach its first read, so that every timed round trip is two switches.
	sched_yield();
	timer t;
	for (uint64_t i = 0; i < rounds; i++) {
		write(a[1], scratch, 1);
		read(b[0], scratch, 1);
	}
	sample s = t.done(rounds * 2);
	reap(pid, "context switch child");
	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
	return s;
}

static sample fork_exit_wait(uint64_t ops, void *)
{
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		reap(pid, "fork");
	}
	return t.done(ops);
}

// fork + exit + wait with `pages` more anonymous pages resident in the parent.
static void fork_resident(void)
{
	static constexpr uint64_t PAGES[] = { 0, 256, 1024, 4096 };

	for (uint64_t pages : PAGES) {
		char name[32];
		snprintf(name, sizeof(name), "fork_res%llu", (unsigned long long)pages);
		if (!wanted(name))
			continue;
		volatile char *p = pages ? (volatile char *)map_anon(pages * 4096) : nullptr;
		for (uint64_t i = 0; i < pages; i++)
			p[i * 4096] = 1;
		run(name, fork_exit_wait, scaled(20));
		if (pages)
			sys(__NR_munmap, p, pages * 4096);
	}
}

static sample fork_execve(uint64_t ops, void *)
{
	char *const argv[] = { (char *)HELLO, nullptr };
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			execve(HELLO, argv, environ);
			_exit(127);
		}
		reap(pid, "fork+execve");
	}
	return t.done(ops);
}

// The child of vfork runs on the parent's stack until it calls execve: it must not return from
// a function or touch the stack in between, so both calls are made from one piece of assembly.
static pid_t vfork_execve(const char *path, char *const argv[], char *const envp[])
{
	pid_t pid;

	asm volatile("int $0x80\n\t"
		     "testl %%eax, %%eax\n\t"
		     "jnz 1f\n\t"
		     "movl %[execve], %%eax\n\t"
		     "int $0x80\n\t"
		     "movl %[exit_group], %%eax\n\t"
		     "movl $127, %%ebx\n\t"
		     "int $0x80\n"
		     "1:"
		     : "=a"(pid)
		     : "0"(__NR_vfork), "b"(path), "c"(argv), "d"(envp), [execve] "i"(__NR_execve),
		       [exit_group] "i"(NR_exit_group)
		     : "memory");
	return pid;
}

static sample vfork_exec(uint64_t ops, void *)
{
	char *const argv[] = { (char *)HELLO, nullptr };
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		reap(vfork_execve(HELLO, argv, environ), "vfork+execve");
	return t.done(ops);
}

// ---- memory -------------------------------------------------------------------------------------

static void *map_anon(size_t len)
{
	// PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
	long p = sys(__NR_mmap2, 0, len, 3, 0x22, -1, 0);
	if (p < 0 && p > -4096)
		die("mmap2", p);
	return (void *)p;
}

// Only the first touches are timed: each one faults a zeroed page in.
static sample page_fault(uint64_t ops, void *)
{
	volatile char *p = (volatile char *)map_anon(ops * 4096);
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		p[i * 4096] = 1;
	sample s = t.done(ops);
	sys(__NR_munmap, p, ops * 4096);
	return s;
}

// Clearing one page the way the kernel clears a page it gives to a fault (clear_page: rep stosl
// of zeros over the page's words), so that the fault's cost besides clearing can be told: under
// -icount every iteration of a rep-prefixed instruction counts as one instruction.
static sample clear_page(uint64_t ops, void *)
{
	static char page[4096] __attribute__((aligned(4096)));
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		int d0, d1;
		asm volatile("rep stosl"
			     : "=&c"(d0), "=&D"(d1)
			     : "a"(0), "0"(sizeof(page) / 4), "1"(page)
			     : "memory");
	}
	return t.done(ops);
}

// A huge-page fault: a 2 MiB page of the pool, reserved at mmap, taken and cleared at the
// first touch; the unmapping gives it back to the pool for the next batch.
static sample huge_page_fault(uint64_t ops, void *)
{
	const size_t huge = 2 << 20;
	// PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB
	long p = sys(__NR_mmap2, 0, ops * huge, 3, 0x40022, -1, 0);
	if (p < 0 && p > -4096)
		die("mmap2 MAP_HUGETLB", p);
	volatile char *q = (volatile char *)p;
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		q[i * huge] = 1;
	sample s = t.done(ops);
	sys(__NR_munmap, q, ops * huge);
	return s;
}

// The pool of the huge-page row: made for it, emptied after it, through a mount of its own of
// the process file system (the image mounts none).
static void huge_pool(const char *pages)
{
	sys(__NR_mkdir, "/tmp/bench-proc", 0755);
	check(sys(__NR_mount, "proc", "/tmp/bench-proc", "proc", 0, nullptr), "mount proc");
	int fd = (int)sys(__NR_open, "/tmp/bench-proc/sys/vm/nr_hugepages", O_WRONLY, 0);
	check(fd, "open nr_hugepages");
	check(write(fd, pages, strlen(pages)) == (ssize_t)strlen(pages) ? 0 : -1, "nr_hugepages");
	close(fd);
	check(sys(__NR_umount, "/tmp/bench-proc"), "umount proc");
}

// ---- same-page merging ---------------------------------------------------------------------------

static constexpr const char *KSM_DIR = "/tmp/bench-sys/kernel/mm/ksm/";

static long ksm_file(const char *name, const char *value)
{
	char path[64], buf[32];

	snprintf(path, sizeof(path), "%s%s", KSM_DIR, name);
	int fd = (int)sys(__NR_open, path, value ? O_WRONLY : O_RDONLY, 0);
	check(fd, path);
	long n = value ? write(fd, value, strlen(value)) : read(fd, buf, sizeof(buf) - 1);
	close(fd);
	check(n, path);
	if (value)
		return 0;
	buf[n] = 0;
	long v = 0;
	for (const char *c = buf; *c >= '0' && *c <= '9'; c++)
		v = v * 10 + (*c - '0');
	return v;
}

// Merging `ops` identical pages: from writing 1 to run until ksmd (scanning without pauses) has
// made them one page, three full scans; writing 2 to run unshares them again for the next batch.
static sample ksm_merge(uint64_t ops, void *)
{
	unsigned int *p = (unsigned int *)map_anon(ops * 4096);
	for (uint64_t i = 0; i < ops; i++)
		for (unsigned w = 0; w < 1024; w += 16)
			p[i * 1024 + w] = w * 2654435761U;
	check(sys(__NR_madvise, p, ops * 4096, 12 /* MADV_MERGEABLE */), "madvise");
	timer t;
	ksm_file("run", "1");
	while (ksm_file("pages_sharing", nullptr) != (long)ops - 1)
		sched_yield();
	sample s = t.done(ops);
	ksm_file("run", "2");
	sys(__NR_munmap, p, ops * 4096);
	return s;
}

static void ksm_rows(void)
{
	if (!wanted("ksm_merge"))
		return;
	sys(__NR_mkdir, "/tmp/bench-sys", 0755);
	check(sys(__NR_mount, "sysfs", "/tmp/bench-sys", "sysfs", 0, nullptr), "mount sysfs");
	ksm_file("pages_to_scan", "100000");
	ksm_file("sleep_millisecs", "0");
	run("ksm_merge", ksm_merge, 64);
	ksm_file("run", "0");
	ksm_file("pages_to_scan", "100");
	ksm_file("sleep_millisecs", "20");
	check(sys(__NR_umount, "/tmp/bench-sys"), "umount sysfs");
}

// A transparent huge-page fault: the first write of each advised 2 MiB block takes a huge page
// of the allocator and clears it.
static sample thp_fault(uint64_t ops, void *)
{
	const size_t huge = 2 << 20, len = (ops + 1) * huge;
	// PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
	long p = sys(__NR_mmap2, 0, len, 3, 0x22, -1, 0);
	if (p < 0 && p > -4096)
		die("mmap2", p);
	volatile char *q = (volatile char *)(((unsigned long)p + huge - 1) & ~(huge - 1));
	check(sys(__NR_madvise, q, ops * huge, 14 /* MADV_HUGEPAGE */), "madvise");
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		q[i * huge] = 1;
	sample s = t.done(ops);
	sys(__NR_munmap, p, len);
	return s;
}

// The huge-page policy for the row above: "madvise" while it runs, then the word it had (the
// benchmark guest is below the size where huge pages start on), through a mount of its own of
// sysfs.
static void thp_policy(bool on)
{
	static char old[16] = "never";
	char buf[64];
	sys(__NR_mkdir, "/tmp/bench-sys", 0755);
	check(sys(__NR_mount, "sysfs", "/tmp/bench-sys", "sysfs", 0, nullptr), "mount sysfs");
	int fd = (int)sys(__NR_open, "/tmp/bench-sys/kernel/mm/transparent_hugepage/enabled",
			  on ? O_RDWR : O_WRONLY, 0);
	check(fd, "open transparent_hugepage/enabled");
	if (on) {
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		const char *a = strchr(buf, '['), *b = a ? strchr(a, ']') : nullptr;
		if (a && b && b - a - 1 < (long)sizeof(old)) {
			memcpy(old, a + 1, (size_t)(b - a - 1));
			old[b - a - 1] = 0;
		}
	}
	const char *word = on ? "madvise" : old;
	check(write(fd, word, strlen(word)) == (ssize_t)strlen(word) ? 0 : -1, "enabled");
	close(fd);
	check(sys(__NR_umount, "/tmp/bench-sys"), "umount sysfs");
}

static sample mmap_munmap(uint64_t ops, void *)
{
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		sys(__NR_munmap, map_anon(MiB), MiB);
	return t.done(ops);
}

// ---- bandwidth (one operation is one MiB) -------------------------------------------------------

static sample pipe_bandwidth(uint64_t mib, void *)
{
	int p[2];
	check(sys(__NR_pipe, p), "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		close(p[1]);
		while (read(p[0], scratch, CHUNK) > 0)
			;
		_exit(0);
	}
	check(pid, "fork");
	close(p[0]);
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / CHUNK); i++)
		if (write(p[1], chunk, CHUNK) != (ssize_t)CHUNK)
			die("pipe write", -1);
	close(p[1]);
	reap(pid, "pipe reader");
	return t.done(mib);
}

// ---- Unix-domain stream sockets ---------------------------------------------------------------

enum {
	NR_socketcall = 102,
	SYS_SOCKET = 1,
	SYS_BIND = 2,
	SYS_CONNECT = 3,
	SYS_LISTEN = 4,
	SYS_ACCEPT = 5,
	SYS_GETSOCKNAME = 6,
	SYS_SOCKETPAIR = 8,
	SYS_SEND = 9,
	SYS_RECV = 10,
	SYS_SENDTO = 11,
	SYS_RECVFROM = 12,
};

// A connected pair of Unix stream sockets, or the error of socketpair.
static long unix_stream_pair(int sv[2])
{
	long args[4] = { 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)sv };
	return sys(NR_socketcall, SYS_SOCKETPAIR, args);
}

// Two processes pass a byte back and forth over one socket pair: one operation is a round trip.
static sample unix_ping_pong(uint64_t ops, void *)
{
	int sv[2];
	check(unix_stream_pair(sv), "socketpair");
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		for (uint64_t i = 0; i < ops; i++) {
			if (read(sv[1], scratch, 1) != 1)
				_exit(2);
			write(sv[1], scratch, 1);
		}
		_exit(0);
	}
	check(pid, "fork");
	close(sv[1]);
	sched_yield();
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		write(sv[0], scratch, 1);
		read(sv[0], scratch, 1);
	}
	sample s = t.done(ops);
	reap(pid, "ping-pong child");
	close(sv[0]);
	return s;
}

// struct sockaddr_in: family, port and address in network order, padding.
struct sockaddr_in4 {
	uint16_t family;
	uint16_t port;
	uint32_t addr;
	uint8_t zero[8];
};

// Loopback comes up with 127.0.0.1 the first time it is brought up; the interface flags go
// through an AF_INET datagram socket's ioctls.
static long loopback_up(void)
{
	enum : unsigned long { SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914 };
	struct {
		char name[16];
		short flags;
		char pad[22];
	} ifr = {};
	long args[3] = { 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0 };
	long fd = sys(NR_socketcall, SYS_SOCKET, args);
	if (fd < 0)
		return fd;
	memcpy(ifr.name, "lo", 3);
	long err = sys(__NR_ioctl, fd, SIOCGIFFLAGS, &ifr);
	if (!err) {
		ifr.flags |= 1; // IFF_UP
		err = sys(__NR_ioctl, fd, SIOCSIFFLAGS, &ifr);
	}
	close((int)fd);
	return err;
}

// A UDP socket bound to 127.0.0.1 on a port of the kernel's choice, which *me receives.
static int udp_on_loopback(sockaddr_in4 *me)
{
	long args[3] = { 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0 };
	int fd = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(fd, "UDP socket");
	*me = { 2, 0, 0x0100007f, {} };
	uint32_t len = sizeof(*me);
	long bargs[3] = { fd, (long)me, sizeof(*me) };
	check(sys(NR_socketcall, SYS_BIND, bargs), "bind 127.0.0.1");
	long nargs[3] = { fd, (long)me, (long)&len };
	check(sys(NR_socketcall, SYS_GETSOCKNAME, nargs), "getsockname");
	return fd;
}

// One UDP socket on 127.0.0.1 sends a 64-byte datagram to itself and reads it back: one
// operation is one datagram through the whole send and receive paths.
static sample udp_loopback(uint64_t ops, void *)
{
	sockaddr_in4 me;
	int fd = udp_on_loopback(&me);
	long sargs[6] = { fd, (long)chunk, 64, 0, (long)&me, sizeof(me) };
	long rargs[6] = { fd, (long)scratch, sizeof(scratch), 0, 0, 0 };
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		if (sys(NR_socketcall, SYS_SENDTO, sargs) != 64 ||
		    sys(NR_socketcall, SYS_RECVFROM, rargs) != 64)
			die("UDP datagram to itself", 0);
	}
	sample s = t.done(ops);
	close(fd);
	return s;
}

// The same datagram on a UDP socket connected to itself (127.0.0.1 and its own port), sent and
// read with send and recv: the path of a connected socket, whose route connect cached.
static sample udp_connected(uint64_t ops, void *)
{
	sockaddr_in4 me;
	int fd = udp_on_loopback(&me);
	long cargs[3] = { fd, (long)&me, sizeof(me) };
	check(sys(NR_socketcall, SYS_CONNECT, cargs), "connect to itself");
	long sargs[4] = { fd, (long)chunk, 64, 0 };
	long rargs[4] = { fd, (long)scratch, sizeof(scratch), 0 };
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		if (sys(NR_socketcall, SYS_SEND, sargs) != 64 ||
		    sys(NR_socketcall, SYS_RECV, rargs) != 64)
			die("UDP datagram on a connected socket", 0);
	}
	sample s = t.done(ops);
	close(fd);
	return s;
}

// A TCP listener on 127.0.0.1 at a port of the kernel's choosing; its address in *me.
static int tcp_listener(sockaddr_in4 *me)
{
	long args[3] = { 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0 };
	int fd = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(fd, "TCP socket");
	*me = { 2, 0, 0x0100007f, {} };
	uint32_t len = sizeof(*me);
	long bargs[3] = { fd, (long)me, sizeof(*me) };
	check(sys(NR_socketcall, SYS_BIND, bargs), "bind 127.0.0.1");
	long largs[2] = { fd, 16 };
	check(sys(NR_socketcall, SYS_LISTEN, largs), "listen");
	long nargs[3] = { fd, (long)me, (long)&len };
	check(sys(NR_socketcall, SYS_GETSOCKNAME, nargs), "getsockname");
	return fd;
}

// A client connected to the listener at *to, and the listener's side of it in *accepted.
static int tcp_connect(int listener, const sockaddr_in4 *to, int *accepted)
{
	long args[3] = { 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0 };
	int fd = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(fd, "TCP socket");
	long cargs[3] = { fd, (long)to, sizeof(*to) };
	check(sys(NR_socketcall, SYS_CONNECT, cargs), "connect");
	long aargs[3] = { listener, 0, 0 };
	*accepted = (int)sys(NR_socketcall, SYS_ACCEPT, aargs);
	check(*accepted, "accept");
	return fd;
}

// Two processes pass a byte back and forth over a loopback TCP connection: one operation is a
// round trip (two segments each way at most: data, and data that carries the ACK).
static sample tcp_round_trip(uint64_t ops, void *)
{
	sockaddr_in4 me;
	int lsn = tcp_listener(&me), peer;
	int fd = tcp_connect(lsn, &me, &peer);
	close(lsn);
	pid_t pid = fork();
	if (pid == 0) {
		close(fd);
		for (uint64_t i = 0; i < ops; i++) {
			if (read(peer, scratch, 1) != 1)
				_exit(2);
			write(peer, scratch, 1);
		}
		_exit(0);
	}
	check(pid, "fork");
	close(peer);
	sched_yield();
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		write(fd, scratch, 1);
		if (read(fd, scratch, 1) != 1)
			die("TCP round trip", -1);
	}
	sample s = t.done(ops);
	reap(pid, "round-trip child");
	close(fd);
	return s;
}

// One process writes 64 KiB at a time into a loopback TCP connection, another reads it all.
static sample tcp_bandwidth(uint64_t mib, void *)
{
	sockaddr_in4 me;
	int lsn = tcp_listener(&me), peer;
	int fd = tcp_connect(lsn, &me, &peer);
	close(lsn);
	pid_t pid = fork();
	if (pid == 0) {
		close(fd);
		while (read(peer, scratch, CHUNK) > 0)
			;
		_exit(0);
	}
	check(pid, "fork");
	close(peer);
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / CHUNK); i++)
		if (write(fd, chunk, CHUNK) != (ssize_t)CHUNK)
			die("TCP write", -1);
	close(fd);
	reap(pid, "TCP reader");
	return t.done(mib);
}

// Connection set-up and tear-down on loopback: connect, accept and both closes.
static sample tcp_connect_close(uint64_t ops, void *)
{
	sockaddr_in4 me;
	int lsn = tcp_listener(&me);
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		int peer, fd = tcp_connect(lsn, &me, &peer);
		close(fd);
		close(peer);
	}
	sample s = t.done(ops);
	close(lsn);
	return s;
}

// ---- event polling ------------------------------------------------------------------------------

enum : long { NR_epoll_ctl = 255, NR_epoll_wait = 256, NR_epoll_create1 = 329 };
enum : unsigned { EPOLLIN = 0x1 };
enum { EPOLL_CTL_ADD = 1, SYS_ACCEPT4 = 18 };

struct epoll_event {
	uint32_t events;
	uint64_t data;
} __attribute__((packed));

static long epoll_add(int ep, int fd, uint32_t events)
{
	epoll_event ev = { events, (uint64_t)fd };
	return sys(NR_epoll_ctl, ep, EPOLL_CTL_ADD, fd, &ev);
}

// An instance watching one end of each of EPOLL_SET socket pairs, level-triggered; the pair
// in the middle has a byte waiting, so every wait finds that one item ready and only it.
static constexpr int EPOLL_SET = 100;

struct epoll_set {
	int ep;
	int ready;
	int sv[EPOLL_SET][2];
};

static void epoll_set_up(epoll_set *s)
{
	s->ep = (int)sys(NR_epoll_create1, 0);
	check(s->ep, "epoll_create1");
	for (int i = 0; i < EPOLL_SET; i++) {
		check(unix_stream_pair(s->sv[i]), "socketpair");
		check(epoll_add(s->ep, s->sv[i][0], EPOLLIN), "epoll_ctl add");
	}
	s->ready = s->sv[EPOLL_SET / 2][0];
	if (write(s->sv[EPOLL_SET / 2][1], scratch, 1) != 1)
		die("write to the ready socket", -1);
}

static void epoll_set_down(epoll_set *s)
{
	for (int i = 0; i < EPOLL_SET; i++) {
		close(s->sv[i][0]);
		close(s->sv[i][1]);
	}
	close(s->ep);
}

static sample epoll_wait_one(uint64_t ops, void *arg)
{
	epoll_set *s = (epoll_set *)arg;
	epoll_event ev[64];
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		if (sys(NR_epoll_wait, s->ep, ev, 64, -1) != 1 || ev[0].data != (uint64_t)s->ready)
			die("epoll_wait of the one ready socket", -1);
	return t.done(ops);
}

// A server process in an epoll loop on a loopback listener, the way an event-driven server
// runs: a ready listener is accepted from and the new connection added to the set; a ready
// connection gets its request read, the same bytes written back and is closed. SERVER_IDLE
// connections stay open and idle in its set throughout. The client connects, sends a request
// of REQUEST bytes, reads the reply and closes: one operation is one request.
static constexpr int SERVER_IDLE = 100;
static constexpr size_t REQUEST = 64;

struct server {
	pid_t pid;
	sockaddr_in4 addr;
	int idle[SERVER_IDLE];
};

[[noreturn]] static void server_loop(int lsn)
{
	int ep = (int)sys(NR_epoll_create1, 0);
	epoll_event ev[64];
	char buf[REQUEST];

	if (ep < 0 || epoll_add(ep, lsn, EPOLLIN) < 0)
		_exit(2);
	for (;;) {
		long n = sys(NR_epoll_wait, ep, ev, 64, -1);
		if (n < 0)
			_exit(3);
		for (long i = 0; i < n; i++) {
			int fd = (int)ev[i].data;
			if (fd == lsn) {
				long args[4] = { lsn, 0, 0, 0 };
				int c = (int)sys(NR_socketcall, SYS_ACCEPT4, args);
				if (c < 0 || epoll_add(ep, c, EPOLLIN) < 0)
					_exit(4);
				continue;
			}
			ssize_t got = read(fd, buf, sizeof(buf));
			if (got > 0 && buf[0] == 'q')
				_exit(0);
			if (got > 0 && write(fd, buf, (size_t)got) != got)
				_exit(5);
			close(fd);
		}
	}
}

static int server_connect(const server *s)
{
	long args[3] = { 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0 };
	int fd = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(fd, "TCP socket");
	long cargs[3] = { fd, (long)&s->addr, sizeof(s->addr) };
	check(sys(NR_socketcall, SYS_CONNECT, cargs), "connect to the server");
	return fd;
}

// A request on a connection of its own: its first byte says what the server is to do ('r':
// reply, 'q': quit).
static int server_send(const server *s, char what)
{
	static char request[REQUEST];
	int fd = server_connect(s);
	request[0] = what;
	if (write(fd, request, REQUEST) != (ssize_t)REQUEST)
		die("server request", -1);
	return fd;
}

// One request, its reply read in full.
static void server_request(const server *s)
{
	int fd = server_send(s, 'r');
	size_t got = 0;
	while (got < REQUEST) {
		ssize_t n = read(fd, scratch + got, REQUEST - got);
		if (n <= 0)
			die("server reply", n);
		got += (size_t)n;
	}
	close(fd);
}

static void server_up(server *s)
{
	s->addr = { 2, 0, 0x0100007f, {} };
	long args[3] = { 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0 };
	int lsn = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(lsn, "TCP socket");
	uint32_t len = sizeof(s->addr);
	long bargs[3] = { lsn, (long)&s->addr, sizeof(s->addr) };
	check(sys(NR_socketcall, SYS_BIND, bargs), "bind 127.0.0.1");
	// The idle connections all wait in the backlog before the server first runs.
	long largs[2] = { lsn, 2 * SERVER_IDLE };
	check(sys(NR_socketcall, SYS_LISTEN, largs), "listen");
	long nargs[3] = { lsn, (long)&s->addr, (long)&len };
	check(sys(NR_socketcall, SYS_GETSOCKNAME, nargs), "getsockname");
	s->pid = fork();
	if (s->pid == 0)
		server_loop(lsn);
	check(s->pid, "fork");
	close(lsn);
	for (int i = 0; i < SERVER_IDLE; i++)
		s->idle[i] = server_connect(s);
	// Answered after every idle connection has been accepted: the listener's queue is in order.
	server_request(s);
}

static void server_down(server *s)
{
	int fd = server_send(s, 'q');
	reap(s->pid, "server");
	close(fd);
	for (int i = 0; i < SERVER_IDLE; i++)
		close(s->idle[i]);
}

static sample server_requests(uint64_t ops, void *arg)
{
	server *s = (server *)arg;
	timer t;
	for (uint64_t i = 0; i < ops; i++)
		server_request(s);
	return t.done(ops);
}

static sample unix_stream_bandwidth(uint64_t mib, void *)
{
	int sv[2];
	check(unix_stream_pair(sv), "socketpair");
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		while (read(sv[1], scratch, CHUNK) > 0)
			;
		_exit(0);
	}
	check(pid, "fork");
	close(sv[1]);
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / CHUNK); i++)
		if (write(sv[0], chunk, CHUNK) != (ssize_t)CHUNK)
			die("socket write", -1);
	close(sv[0]);
	reap(pid, "socket reader");
	return t.done(mib);
}

static sample tmpfs_write(uint64_t mib, void *)
{
	int fd = (int)sys(__NR_open, TMPFILE, O_RDWR | O_CREAT | O_TRUNC, 0644);
	check(fd, "open for writing");
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / CHUNK); i++)
		if (write(fd, chunk, CHUNK) != (ssize_t)CHUNK)
			die("file write", -1);
	sample s = t.done(mib);
	close(fd);
	return s;
}

static sample tmpfs_read(uint64_t mib, void *)
{
	int fd = (int)sys(__NR_open, TMPFILE, O_RDONLY, 0);
	check(fd, "open for reading");
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / CHUNK); i++)
		if (read(fd, scratch, CHUNK) != (ssize_t)CHUNK)
			die("file read", -1);
	sample s = t.done(mib);
	close(fd);
	return s;
}

// ---- block I/O on the memory disk (ramblk.ko) ---------------------------------------------------
// 4 KiB random reads (one operation is one read) and sequential reads (one operation is one MiB)
// on a 16 MiB disk written whole first, through the single-queue path with noop, deadline and
// cfq and the multi-queue path with one and with two hardware queues, direct and buffered;
// a buffered batch starts from an empty cache (BLKFLSBUF).
#define BENCH_MODULE "/bench/ramblk.ko"
#define BENCH_DEV "/tmp/bench-dev"
#define BENCH_SYS "/tmp/bench-sys"
#define BENCH_DISK BENCH_DEV "/ramblk0"
static constexpr long NR_pread64 = 180, NR_pwrite64 = 181, NR_init_module = 128,
		      NR_delete_module = 129;
static constexpr int O_DIRECT_ = 040000, O_NONBLOCK_ = 04000;
static constexpr unsigned long BLKFLSBUF = 0x1261;
static constexpr uint64_t DISK_BYTES = 16 * MiB, SEQ_CHUNK = 256 * 1024;

struct blk_bench {
	int fd;
	bool direct;
	char *buf; // page-aligned, SEQ_CHUNK bytes
	uint32_t seed;
	uint64_t pos;
};

static long pio(long nr, int fd, void *buf, uint64_t len, uint64_t off)
{
	return sys(nr, fd, buf, (long)len, (long)(uint32_t)off, (long)(uint32_t)(off >> 32));
}

static void blk_flush_cache(blk_bench *b)
{
	if (!b->direct)
		check(sys(__NR_ioctl, b->fd, BLKFLSBUF, 0), "BLKFLSBUF");
}

static sample blk_randread(uint64_t ops, void *arg)
{
	auto *b = (blk_bench *)arg;

	blk_flush_cache(b);
	timer t;
	for (uint64_t i = 0; i < ops; i++) {
		b->seed = b->seed * 1103515245u + 12345u;
		uint64_t off = (uint64_t)((b->seed >> 8) % (DISK_BYTES / 4096)) * 4096;

		if (pio(NR_pread64, b->fd, b->buf, 4096, off) != 4096)
			die("disk read", -1);
	}
	return t.done(ops);
}

static sample blk_seqread(uint64_t mib, void *arg)
{
	auto *b = (blk_bench *)arg;

	blk_flush_cache(b);
	timer t;
	for (uint64_t i = 0; i < mib * (MiB / SEQ_CHUNK); i++) {
		if (pio(NR_pread64, b->fd, b->buf, SEQ_CHUNK, b->pos) != (long)SEQ_CHUNK)
			die("disk read", -1);
		b->pos = (b->pos + SEQ_CHUNK) % DISK_BYTES;
	}
	return t.done(mib);
}

static void write_text(const char *path, const char *text)
{
	int fd = (int)sys(__NR_open, path, O_WRONLY, 0);

	check(fd, path);
	check(write(fd, text, strlen(text)), path);
	close(fd);
}

// The memory-disk module's image, read whole (null when the image carries none).
static char *ramblk_image(long *size)
{
	int mfd = (int)sys(__NR_open, BENCH_MODULE, O_RDONLY, 0);
	if (mfd < 0) {
		printf("bench: no %s\n", BENCH_MODULE);
		return nullptr;
	}
	*size = sys(__NR_lseek, mfd, 0, 2);
	check(*size, "size of " BENCH_MODULE);
	sys(__NR_lseek, mfd, 0, 0);
	auto *image = (char *)map_anon((size_t)*size);
	for (long got = 0; got < *size;) {
		long n = read(mfd, image + got, (size_t)(*size - got));
		check(n ? n : -5, "read " BENCH_MODULE);
		got += n;
	}
	close(mfd);
	return image;
}

// Loads the module with args and opens its first disk (devtmpfs mounted on BENCH_DEV).
static int ramblk_load(char *image, long size, const char *args, int flags)
{
	check(sys(NR_init_module, image, size, args), "load ramblk");
	// devtmpfs makes the node from its own thread.
	int fd = -1;
	for (int i = 0; i < 1000 && fd < 0; i++) {
		fd = (int)sys(__NR_open, BENCH_DISK, flags, 0);
		if (fd < 0)
			sched_yield();
	}
	check(fd, "open " BENCH_DISK);
	return fd;
}

static void blk_rows(void)
{
	static const struct {
		const char *key, *args, *sched;
	} cfgs[] = {
		{ "sq_noop", "queue_mode=1 size_mb=16", "noop" },
		{ "sq_deadline", "queue_mode=1 size_mb=16", "deadline" },
		{ "sq_cfq", "queue_mode=1 size_mb=16", "cfq" },
		{ "mq1", "queue_mode=2 nr_hw_queues=1 size_mb=16", nullptr },
		{ "mq2", "queue_mode=2 nr_hw_queues=2 size_mb=16", nullptr },
	};
	static const char *const kinds[] = { "randread_direct", "randread_buffered", "seqread_direct",
					     "seqread_buffered" };
	char name[64];
	bool any = false;

	for (const auto &c : cfgs)
		for (const char *k : kinds) {
			snprintf(name, sizeof(name), "blk_%s_%s", c.key, k);
			any |= wanted(name);
		}
	if (!any)
		return;
	long size;
	char *image = ramblk_image(&size);
	if (!image)
		return;
	sys(__NR_mkdir, BENCH_DEV, 0755);
	sys(__NR_mkdir, BENCH_SYS, 0755);
	check(sys(__NR_mount, "devtmpfs", BENCH_DEV, "devtmpfs", 0, nullptr), "mount devtmpfs");
	check(sys(__NR_mount, "sysfs", BENCH_SYS, "sysfs", 0, nullptr), "mount sysfs");
	auto *buf = (char *)map_anon(SEQ_CHUNK);

	for (const auto &c : cfgs) {
		int fd = ramblk_load(image, size, c.args, O_RDWR | O_DIRECT_);
		if (c.sched)
			write_text(BENCH_SYS "/block/ramblk0/queue/scheduler", c.sched);
		// Written whole: reads find data, not the zeros of pages never written.
		memset(buf, 'b', SEQ_CHUNK);
		for (uint64_t off = 0; off < DISK_BYTES; off += SEQ_CHUNK)
			if (pio(NR_pwrite64, fd, buf, SEQ_CHUNK, off) != (long)SEQ_CHUNK)
				die("disk write", -1);
		int bfd = (int)sys(__NR_open, BENCH_DISK, O_RDONLY, 0);
		check(bfd, "open " BENCH_DISK);
		blk_bench direct = { fd, true, buf, 1, 0 }, buffered = { bfd, false, buf, 1, 0 };

		snprintf(name, sizeof(name), "blk_%s_randread_direct", c.key);
		run(name, blk_randread, scaled(2000), &direct);
		snprintf(name, sizeof(name), "blk_%s_randread_buffered", c.key);
		run(name, blk_randread, scaled(500), &buffered);
		snprintf(name, sizeof(name), "blk_%s_seqread_direct", c.key);
		run(name, blk_seqread, 4, &direct);
		snprintf(name, sizeof(name), "blk_%s_seqread_buffered", c.key);
		run(name, blk_seqread, 4, &buffered);
		close(bfd);
		close(fd);
		check(sys(NR_delete_module, "ramblk", O_NONBLOCK_), "unload ramblk");
	}
	sys(NR_umount2, BENCH_SYS, 0);
	sys(NR_umount2, BENCH_DEV, 0);
	sys(__NR_munmap, buf, SEQ_CHUNK);
	sys(__NR_munmap, image, size);
}

// ---- swap ----------------------------------------------------------------------------------------

#define BENCH_PROC "/tmp/bench-proc"
static constexpr long NR_swapon = 87, NR_swapoff = 115, NR_fsync = 118;
// Room for the set, the 8 MiB the fill goes beyond free memory, and what reclaim takes to bring
// free memory back over the high watermark (raised for huge pages): 16 MiB filled up.
static constexpr uint64_t SWAP_DISK_MB = 24;
static int parse(const char *s);

static uint64_t vmstat(const char *key)
{
	static char text[8192];
	int fd = (int)sys(__NR_open, BENCH_PROC "/vmstat", O_RDONLY, 0);
	check(fd, "open vmstat");
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	check(n, "read vmstat");
	text[n] = 0;
	size_t len = strlen(key);
	for (char *l = text; *l;) {
		if (!strncmp(l, key, len) && l[len] == ' ')
			return (uint64_t)parse(l + len + 1);
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return 0;
}

struct swap_bench {
	uint64_t pages;    // the set pushed out and read back
	uint64_t pressure; // pages of the fill that pushes it out
	volatile char *set;
};

// The set made resident, then a fill of the rest of memory that pushes it to swap: cycles per
// page written out (the fill's own faults included; page_fault is their price alone).
static sample swap_out(uint64_t, void *arg)
{
	auto *b = (swap_bench *)arg;

	if (b->set)
		sys(__NR_munmap, b->set, b->pages * 4096);
	b->set = (volatile char *)map_anon(b->pages * 4096);
	for (uint64_t i = 0; i < b->pages; i++)
		b->set[i * 4096] = (char)i;
	// Past free memory by design: MAP_NORESERVE, or the overcommit guess may refuse it.
	long f = sys(__NR_mmap2, 0, b->pressure * 4096, 3, 0x22 | 0x4000, -1, 0);
	if (f < 0 && f > -4096)
		die("mmap2 (fill)", f);
	volatile char *fill = (volatile char *)f;
	uint64_t out0 = vmstat("pswpout");
	timer t;
	for (uint64_t i = 0; i < b->pressure; i++)
		fill[i * 4096] = 1;
	sample s = t.done(1);
	uint64_t out = vmstat("pswpout") - out0;
	s.ops = out ? out : 1;
	sys(__NR_munmap, fill, b->pressure * 4096);
	return s;
}

// The set, pushed out by swap_out, faulted back a page at a time (with the read-ahead window the
// faults get): cycles per page.
static sample swap_in(uint64_t, void *arg)
{
	auto *b = (swap_bench *)arg;
	char sum = 0;

	swap_out(0, arg);
	timer t;
	for (uint64_t i = 0; i < b->pages; i++)
		sum = (char)(sum + b->set[i * 4096]);
	sample s = t.done(b->pages);
	sys(__NR_munmap, b->set, b->pages * 4096);
	b->set = nullptr;
	asm volatile("" : : "r"(sum));
	return s;
}

// An area on a memory disk, made active: false when the image carries no disk module. The
// header is written from a mapping of its own, so that this process leaves with the resident
// pages and areas it came with.
static bool swap_area_up(void)
{
	long size;
	char *image = ramblk_image(&size);
	if (!image)
		return false;
	sys(__NR_mkdir, BENCH_DEV, 0755);
	check(sys(__NR_mount, "devtmpfs", BENCH_DEV, "devtmpfs", 0, nullptr), "mount devtmpfs");
	char args[64];
	snprintf(args, sizeof(args), "queue_mode=0 nr_disks=1 size_mb=%llu",
		 (unsigned long long)SWAP_DISK_MB);
	int fd = ramblk_load(image, size, args, O_RDWR | O_DIRECT_);
	// The kernel holds its own copy now. Kept mapped, the image would be one more VMA of
	// resident pages for every fork below to copy and tear down: about 2,500 instructions that
	// the rows without swap do not pay, and that are this process's size, not swap's cost.
	sys(__NR_munmap, image, size);
	// Written whole first: the disk takes its memory as sectors are first written, which swap-out
	// under pressure must not have to find.
	// Past the page cache, which would hold a second copy of the disk.
	auto *header = (uint32_t *)map_anon(4096);
	memset(header, 'b', 4096);
	for (uint64_t off = 0; off < SWAP_DISK_MB * MiB; off += 4096)
		if (pio(NR_pwrite64, fd, header, 4096, off) != 4096)
			die("disk write", -1);
	// The header as the formatting tool writes it: version 1, the last page, the signature.
	memset(header, 0, 4096);
	header[1024 / 4] = 1;
	header[1024 / 4 + 1] = (uint32_t)(SWAP_DISK_MB * 256 - 1);
	memcpy((char *)header + 4096 - 10, "SWAPSPACE2", 10);
	if (pio(NR_pwrite64, fd, header, 4096, 0) != 4096)
		die("swap header", -1);
	sys(__NR_munmap, header, 4096);
	sys(NR_fsync, fd);
	close(fd);
	check(sys(NR_swapon, BENCH_DISK, 0), "swapon");
	return true;
}

static void swap_area_down(void)
{
	check(sys(NR_swapoff, BENCH_DISK), "swapoff");
	check(sys(NR_delete_module, "ramblk", O_NONBLOCK_), "unload ramblk");
	sys(NR_umount2, BENCH_DEV, 0);
}

// The fault and fork figures again with an area active, whose budgets hold with swap on. Run
// right after the rows they repeat, on a process of the same shape: the later rows leave more
// of this process resident (its static buffers), which every fork would copy and tear down.
static void swap_budget_rows(void)
{
	if (!wanted("page_fault_swapon") && !wanted("fork_exit_swapon") &&
	    !wanted("fork_execve_swapon"))
		return;
	if (!swap_area_up())
		return;
	run("page_fault_swapon", page_fault, 256);
	run("fork_exit_swapon", fork_exit_wait, 30);
	run("fork_execve_swapon", fork_execve, 20);
	swap_area_down();
}

// With an area active on a memory disk: what a page costs going out and coming back.
static void swap_rows(void)
{
	if (!wanted("swap_out") && !wanted("swap_in"))
		return;
	sys(__NR_mkdir, BENCH_PROC, 0755);
	if (!swap_area_up())
		return;

	struct {
		uint32_t w[16];
	} info;
	check(sys(__NR_sysinfo, &info), "sysinfo");
	// freeram × mem_unit, and 8 MiB beyond: the fill pushes the set out, within what swap holds.
	uint64_t free_pages = (uint64_t)info.w[5] * info.w[13] / 4096;
	swap_bench b = { 1024, free_pages + 2048, nullptr };
	// Only the swap-out figure reads the counters.
	check(sys(__NR_mount, "proc", BENCH_PROC, "proc", 0, nullptr), "mount proc");
	run("swap_out", swap_out, 1, &b);
	if (b.set)
		sys(__NR_munmap, b.set, b.pages * 4096);
	b.set = nullptr;
	run("swap_in", swap_in, 1, &b);
	sys(NR_umount2, BENCH_PROC, 0);
	swap_area_down();
}

static unsigned long auxv(char **envp, unsigned long type)
{
	while (*envp)
		envp++;
	for (unsigned long *a = (unsigned long *)(envp + 1); a[0] != AT_NULL; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

static int parse(const char *s)
{
	int v = 0;

	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// ---- audit and control groups ------------------------------------------------------------------

// One audit control request through a netlink socket, answered by its acknowledgement: 0 or the
// request's error.
static long audit_request(int fd, uint16_t type, const void *payload, uint32_t len)
{
	static uint32_t seq;
	struct {
		uint32_t len;
		uint16_t type, flags;
		uint32_t seq, pid;
		char data[1040];
	} msg = {};
	char reply[512];

	msg.len = 16 + len;
	msg.type = type;
	msg.flags = 1 | 4; // a request, acknowledged
	msg.seq = ++seq;
	memcpy(msg.data, payload, len);
	long kernel[3] = { 16 /* AF_NETLINK */, 0, 0 };
	unsigned long args[6] = { (unsigned long)fd, (unsigned long)&msg, msg.len, 0,
				  (unsigned long)kernel, 12 };
	long n = sys(NR_socketcall, SYS_SENDTO, args);
	if (n < 0)
		return n;
	for (;;) {
		unsigned long rargs[4] = { (unsigned long)fd, (unsigned long)reply, sizeof(reply), 0 };
		n = sys(NR_socketcall, SYS_RECV, rargs);
		if (n < 20)
			return n < 0 ? n : -5;
		uint16_t rtype;
		uint32_t rseq;
		int32_t err;
		memcpy(&rtype, reply + 4, 2);
		memcpy(&rseq, reply + 8, 4);
		memcpy(&err, reply + 16, 4);
		if (rtype == 2 /* NLMSG_ERROR */ && rseq == msg.seq)
			return err;
	}
}

static long audit_enable(int fd, uint32_t on)
{
	uint32_t status[10] = { 1 /* the enabled flag */, on };
	return audit_request(fd, 1001 /* AUDIT_SET */, status, sizeof(status));
}

// An exit rule for open calls of this architecture: a rule the timed calls never match.
static long audit_open_rule(int fd, uint16_t type)
{
	uint32_t rule[260] = {};
	rule[0] = 4; // the exit list
	rule[1] = 2; // always
	rule[2] = 1; // one field
	rule[3 + 5 / 32] |= 1u << (5 % 32); // open
	rule[67] = 11; // the architecture field
	rule[131] = 0x40000003;
	rule[195] = 0x40000000; // equal
	return audit_request(fd, type, rule, sizeof(rule));
}

// The null call in a process made after auditing was turned on, which therefore has a context:
// first with no rule, then with one exit rule on another call.
static void audit_rows(void)
{
	if (!wanted("null_audit") && !wanted("null_audit_rule"))
		return;
	unsigned long args[3] = { 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 9 /* NETLINK_AUDIT */ };
	int fd = (int)sys(NR_socketcall, SYS_SOCKET, args);
	check(fd, "audit socket");
	check(audit_enable(fd, 1), "enable auditing");
	for (int with_rule = 0; with_rule < 2; with_rule++) {
		if (with_rule)
			check(audit_open_rule(fd, 1011 /* AUDIT_ADD_RULE */), "add an exit rule");
		pid_t pid = fork();
		if (pid == 0) {
			run(with_rule ? "null_audit_rule" : "null_audit", null_int80, 2000);
			_exit(0);
		}
		reap(pid, "audited process");
		if (with_rule)
			check(audit_open_rule(fd, 1012 /* AUDIT_DEL_RULE */), "delete the exit rule");
	}
	check(audit_enable(fd, 0), "disable auditing");
	close(fd);
}

// fork + exit + wait with a control-group hierarchy mounted (every task is then a member).
static void cgroup_rows(void)
{
	if (!wanted("fork_exit_cgroup"))
		return;
	check(sys(__NR_mkdir, "/tmp/bench-cgroup", 0755), "mkdir /tmp/bench-cgroup");
	long err = sys(__NR_mount, "cgroup", "/tmp/bench-cgroup", "cgroup", 0, "cpuset");
	if (err < 0) {
		printf("bench: no control-group hierarchy: error %ld\n", -err);
	} else {
		run("fork_exit_cgroup", fork_exit_wait, 30);
		check(sys(NR_umount2, "/tmp/bench-cgroup", 0), "umount /tmp/bench-cgroup");
	}
	sys(__NR_rmdir, "/tmp/bench-cgroup");
}

// The anonymous fault with the memory controller on ("cgroup_enable=memory"): in the root
// group, whose charges are never counted, and charged to a group of its own.
static bool memcg_join(const char *tasks)
{
	char pid[16];
	int fd = (int)sys(__NR_open, tasks, O_WRONLY, 0);

	if (fd < 0)
		return false;
	snprintf(pid, sizeof(pid), "%ld", sys(__NR_getpid));
	bool ok = write(fd, pid, strlen(pid)) == (ssize_t)strlen(pid);
	close(fd);
	return ok;
}

static void memcg_rows(void)
{
	if (!wanted("page_fault_memcg_root") && !wanted("page_fault_memcg"))
		return;
	check(sys(__NR_mkdir, "/tmp/bench-memcg", 0755), "mkdir /tmp/bench-memcg");
	long err = sys(__NR_mount, "cgroup", "/tmp/bench-memcg", "cgroup", 0, "memory");
	if (err < 0) {
		printf("bench: no memory controller: error %ld\n", -err);
	} else {
		run("page_fault_memcg_root", page_fault, 256);
		check(sys(__NR_mkdir, "/tmp/bench-memcg/bench", 0755), "mkdir a memory group");
		if (memcg_join("/tmp/bench-memcg/bench/tasks")) {
			run("page_fault_memcg", page_fault, 256);
			check(memcg_join("/tmp/bench-memcg/tasks") ? 0 : -1, "leave the memory group");
		}
		sys(__NR_rmdir, "/tmp/bench-memcg/bench");
		check(sys(NR_umount2, "/tmp/bench-memcg", 0), "umount /tmp/bench-memcg");
	}
	sys(__NR_rmdir, "/tmp/bench-memcg");
}

// ---- tracing ----------------------------------------------------------------------------------

#define BENCH_TRACING "/tmp/bench-tracing"

// Writes TEXT to a control file of the tracing file system; false when the file is missing.
static bool trace_write(const char *file, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), BENCH_TRACING "/%s", file);
	// Truncation is what clears a buffer ("trace"); the other files ignore it.
	int fd = (int)sys(__NR_open, path, O_WRONLY | O_TRUNC, 0);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok;
}

// The cost of tracing while it records: an event's enable file switched on, or the function
// tracer over one function or over all, into the top buffer (which overwrites its oldest pages
// meanwhile).
static void trace_rows(void)
{
	static const struct {
		const char *row, *file, *on, *off, *filter;
		batch_fn fn;
		uint64_t ops;
	} rows[] = {
		{ "ctxsw_sched_switch", "events/sched/sched_switch/enable", "1", "0", nullptr, context_switch, 1000 },
		{ "null_sys_enter_exit", "events/raw_syscalls/enable", "1", "0", nullptr, null_int80, 2000 },
		// The null call's path is built without the hook; a stat goes through traced functions.
		{ "stat_function_one", "current_tracer", "function", "nop", "sys_stat64", stat_file, 1000 },
		{ "stat_function_all", "current_tracer", "function", "nop", "", stat_file, 200 },
	};
	bool any = false;
	for (const auto &r : rows)
		any |= wanted(r.row);
	if (!any)
		return;
	check(sys(__NR_mkdir, BENCH_TRACING, 0755), "mkdir " BENCH_TRACING);
	long err = sys(__NR_mount, "tracefs", BENCH_TRACING, "tracefs", 0, nullptr);
	if (err < 0) {
		printf("bench: no tracing file system: error %ld\n", -err);
	} else {
		for (const auto &r : rows) {
			if (!wanted(r.row))
				continue;
			// An empty filter selects every function; the truncating open empties it.
			if (r.filter && !trace_write("set_ftrace_filter", r.filter) && r.filter[0]) {
				printf("bench: no set_ftrace_filter\n");
				continue;
			}
			if (!trace_write(r.file, r.on)) {
				printf("bench: no %s\n", r.file);
				continue;
			}
			run(r.row, r.fn, r.ops);
			trace_write(r.file, r.off);
			if (r.filter)
				trace_write("set_ftrace_filter", "");
		}
		trace_write("trace", "");
		check(sys(NR_umount2, BENCH_TRACING, 0), "umount " BENCH_TRACING);
	}
	sys(__NR_rmdir, BENCH_TRACING);
}

int main(int argc, char **argv, char **envp)
{
	if (argc > 1 && parse(argv[1]) > 0)
		reps = parse(argv[1]) < MAX_REPS ? parse(argv[1]) : MAX_REPS;
	if (argc > 2)
		only = argv + 2;
	vsyscall_gate = auxv(envp, AT_SYSINFO);
	for (char **e = envp; *e; e++)
		if (!strcmp(*e, "BENCH_QUICK=1"))
			quick = true;
	memset(chunk, 'b', sizeof(chunk));
	uint64_t tsc0 = rdtsc(), ns0 = now_ns();

	run("null_int80", null_int80, 2000);
	if (vsyscall_gate)
		run("null_sysenter", null_sysenter, 2000);
	else if (wanted("null_sysenter"))
		printf("bench: no system-call gate in the vDSO\n");

	fds devnull = { (int)sys(__NR_open, "/dev/null", O_RDWR, 0), 0 };
	check(devnull.rfd, "open /dev/null");
	devnull.wfd = devnull.rfd;
	run("devnull_read", read_one, 2000, &devnull);
	run("devnull_write", write_one, 2000, &devnull);
	close(devnull.rfd);

	int p[2];
	check(sys(__NR_pipe, p), "pipe");
	fds pipe = { p[0], p[1] };
	run("pipe_rw", pipe_write_read, 1000, &pipe);
	close(p[0]);
	close(p[1]);

	int fd = (int)sys(__NR_open, TMPFILE, O_RDWR | O_CREAT | O_TRUNC, 0644);
	check(fd, "create the tmpfs file");
	close(fd);
	run("open_close", open_close, 500);
	run("stat", stat_file, 1000);
	stat_depths();
	lookup_sizes(quick ? 1000 : 100000);

	run("ctxsw", context_switch, 1000);
	run("fork_exit", fork_exit_wait, 30);
	fork_resident();
	run("fork_execve", fork_execve, 20);
	run("vfork_execve", vfork_exec, 20);
	run("page_fault", page_fault, 256);
	run("clear_page", clear_page, scaled(256));
	swap_budget_rows();
	huge_pool("4");
	run("hugetlb_fault", huge_page_fault, 4);
	huge_pool("0");
	ksm_rows();
	run("mmap_munmap", mmap_munmap, 200);
	run("pipe_bw", pipe_bandwidth, 4);
	int sv[2];
	if (unix_stream_pair(sv) == 0) {
		close(sv[0]);
		close(sv[1]);
		run("unix_pingpong", unix_ping_pong, 500);
		run("unix_bw", unix_stream_bandwidth, 4);
	} else if (wanted("unix_pingpong") || wanted("unix_bw")) {
		printf("bench: no Unix-domain sockets\n");
	}
	if (loopback_up() == 0) {
		run("udp_lo", udp_loopback, 500);
		run("tcp_rr", tcp_round_trip, 500);
		run("tcp_bw", tcp_bandwidth, 4);
		run("tcp_crr", tcp_connect_close, 100);
		run("udp_conn", udp_connected, 500);
		if (wanted("server_rr")) {
			static server srv;
			server_up(&srv);
			run("server_rr", server_requests, 100, &srv);
			server_down(&srv);
		}
	} else if (wanted("udp_lo") || wanted("tcp_rr") || wanted("tcp_bw") || wanted("tcp_crr") ||
		   wanted("udp_conn") || wanted("server_rr")) {
		printf("bench: no loopback interface\n");
	}
	if (wanted("epoll_wait1")) {
		static epoll_set set;
		epoll_set_up(&set);
		run("epoll_wait1", epoll_wait_one, 1000, &set);
		epoll_set_down(&set);
	}
	run("tmpfs_write_bw", tmpfs_write, 4);
	run("tmpfs_read_bw", tmpfs_read, 4);
	blk_rows();
	swap_rows();
	// After the swap rows: starting the collapse thread raises the free-memory reserve for good,
	// which the swap fill, sized from free memory, must not meet.
	if (wanted("thp_fault")) {
		thp_policy(true);
		run("thp_fault", thp_fault, 4);
		thp_policy(false);
	}
	// The tracing rows stat the file too.
	trace_rows();
	sys(__NR_unlink, TMPFILE);
	cgroup_rows();
	memcg_rows();
	// Last: once auditing has been on, every process made after it has an audit context.
	audit_rows();
	uint64_t tsc1 = rdtsc(), ns1 = now_ns();
	if (ns1 > ns0)
		printf("bench: tsc_khz %llu\n", (unsigned long long)((tsc1 - tsc0) * 1000000 / (ns1 - ns0)));
	printf("bench: done\n");
	return 0;
}
