// What a process holds when it exits is given back: many short-lived processes, each doing what
// the system-call fuzzer's workers do before their first random call, must leave the kernel's
// object caches where they found them.
#include "utest.h"
#include "files.h"

namespace {
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_WRONLY = 1;
constexpr long CLONE_NEWPID = 0x20000000, CLONE_NEWNS = 0x00020000, CLONE_NEWUTS = 0x04000000, CLONE_NEWIPC = 0x08000000;
constexpr long NR_inotify_init1 = 332, NR_inotify_add_watch = 292;

char text[48 * 1024];

const char *number(const char *p, long *v)
{
	while (*p && *p != '\n' && (*p < '0' || *p > '9'))
		p++;
	*v = 0;
	while (*p >= '0' && *p <= '9')
		*v = *v * 10 + (*p++ - '0');
	return p;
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

struct cache_state {
	long active;	// objects in use, with those the CPUs' stacks hold
	long slack;	// what those stacks may hold at most
};

// A cache's line of /proc/slabinfo: name, active objects, total, size, per slab, pages per slab,
// then limit, batch count and shared factor.
cache_state cache(const char *name)
{
	cache_state s = { -1, 0 };
	if (read_file("/proc/slabinfo", text, sizeof(text), sizeof(text)) <= 0)
		return s;
	size_t len = strlen(name);
	for (const char *p = text; *p;) {
		const char *line = p;
		while (*p && *p++ != '\n') {}
		if (strncmp(line, name, len) || line[len] != ' ')
			continue;
		long total, size, perslab, pages, limit, batch, shared;
		const char *q = number(line + len, &s.active);
		q = number(q, &total);
		q = number(q, &size);
		q = number(q, &perslab);
		q = number(q, &pages);
		q = number(q, &limit);
		q = number(q, &batch);
		number(q, &shared);
		s.slack = ncpus() * limit + batch * shared;
		break;
	}
	return s;
}

void drop_caches()
{
	long fd = sys(__NR_open, "/proc/sys/vm/drop_caches", O_WRONLY, 0);
	if (fd >= 0) {
		write((int)fd, "2\n", 2);
		close((int)fd);
	}
}

// Runs fn in `rounds` children one after the other; false if one failed.
bool run_children(int rounds, int (*fn)(int))
{
	for (int i = 0; i < rounds; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(fn(i));
		int status = 0;
		if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status)) {
			printf("utest: exit_leaks: child %d of %d: pid %d, status %#x\n", i, rounds, pid,
			       status);
			return false;
		}
	}
	return true;
}

struct leak_case {
	const char *what;
	const char *caches[2];
	int (*child)(int);
	int per_round;	// objects of each cache a child would leave behind, at least
};

// Each child opens a /proc file of its own: its /proc/<pid> entries die with it.
int open_own_proc(int)
{
	char buf[64];
	long fd = sys(__NR_open, "/proc/self/status", O_RDONLY, 0);
	if (fd < 0)
		return 1;
	read((int)fd, buf, sizeof(buf));
	close((int)fd);
	return 0;
}

// Each child has its own namespaces and a tmpfs of its own, watched by inotify while files come
// and go in it; the watch, its events and the mount go at its exit.
int watch_own_tmpfs(int i)
{
	char dir[32];
	snprintf(dir, sizeof(dir), "/exit-leaks-%d", i);
	if (sys(__NR_unshare, CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC) < 0)
		return 1;
	sys(__NR_mkdir, dir, 0777);
	if (sys(__NR_mount, "leaks", dir, "tmpfs", 0, "size=1m") < 0 || sys(__NR_chdir, dir) < 0)
		return 2;
	// The instances of the children before are counted against the user until their groups
	// are freed, which comes a grace period after their exit: the limit may be reached for a
	// moment.
	long in = sys(NR_inotify_init1, 0);
	for (int tries = 0; in == -24 /* EMFILE */ && tries < 200; tries++) {
		sleep_ms(10);
		in = sys(NR_inotify_init1, 0);
	}
	if (in < 0 || sys(NR_inotify_add_watch, in, ".", 0xfff) < 0)
		return 3;
	for (int k = 0; k < 8; k++) {
		char name[40];
		snprintf(name, sizeof(name), "file-with-a-longer-name-%d", k);
		long fd = sys(__NR_open, name, O_RDWR | O_CREAT, 0644);
		if (fd < 0)
			return 4;
		write((int)fd, "x", 1);
		close((int)fd);
	}
	return 0;
}
// Each child starts a pid namespace whose first process reads its own /proc entry, which makes
// the namespace's internal /proc instance; it goes with the namespace's last process.
int own_pid_namespace(int)
{
	if (sys(__NR_unshare, CLONE_NEWPID) < 0)
		return 1;
	pid_t pid = fork();
	if (pid == 0)
		_exit(open_own_proc(0));
	int status = 0;
	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid || !WIFEXITED(status))
		return 2;
	return WEXITSTATUS(status);
}
} // namespace

UTEST(exit_gives_everything_back)
{
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	static const leak_case cases[] = {
		{ "a process's own /proc entries", { "proc_inode_cache", "dentry" }, open_own_proc, 2 },
		{ "a pid namespace of its own", { "pid_namespace", "proc_inode_cache" }, own_pid_namespace, 1 },
		{ "a watched tmpfs in its own namespaces", { "kmalloc-64", "kmalloc-32" }, watch_own_tmpfs, 4 },
	};
	for (const leak_case &c : cases) {
		// A first round makes what is made once; then enough rounds that what each leaves
		// behind is more than the CPUs' stacks can hide.
		UASSERT(run_children(4, c.child));
		drop_caches();
		cache_state before[2];
		long rounds = 16;
		for (int k = 0; k < 2; k++) {
			before[k] = cache(c.caches[k]);
			UASSERT(before[k].active >= 0);
			if (rounds < 2 * before[k].slack / c.per_round + 16)
				rounds = 2 * before[k].slack / c.per_round + 16;
		}
		UEXPECT(run_children((int)rounds, c.child));
		// Inodes, namespaces and mounts are freed after a grace period or from a work item,
		// later than the exit that dropped them: what is still in use after two seconds
		// of such deferred work stays.
		long grew[2], slack[2];
		for (int tries = 0;; tries++) {
			drop_caches();
			bool settled = true;
			for (int k = 0; k < 2; k++) {
				cache_state after = cache(c.caches[k]);
				grew[k] = after.active - before[k].active;
				slack[k] = after.slack;
				if (grew[k] > slack[k])
					settled = false;
			}
			if (settled || tries == 20)
				break;
			sleep_ms(100);
		}
		for (int k = 0; k < 2; k++)
			if (grew[k] > slack[k])
				utest_fail(t, __FILE__, __LINE__, "%s: %s grew by %ld objects over %ld rounds",
					   c.what, c.caches[k], grew[k], rounds);
	}
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
