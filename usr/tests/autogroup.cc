// Session scheduling groups as a process sees them: /proc/<pid>/autogroup names a new group after
// setsid and takes the group's nice value; the kernel.sched_autogroup_enabled switch decides
// whether a session's processes run in their group, as the task table of /proc/sched_debug shows.
#include "utest.h"
#include "files.h"

enum : int { O_RDONLY = 0, O_WRONLY = 1, EINVAL = 22 };
enum : long { NR_sched_setaffinity = 241 };

static const char *const AUTOGROUP_SWITCH = "/proc/sys/kernel/sched_autogroup_enabled";

static int setsid_(void) { return (int)sys(__NR_setsid); }

// The id of a "/autogroup-<id> nice <nice>\n" line with the given nice value, or -1.
static long group_id(const char *text, int nice)
{
	const char *prefix = "/autogroup-";
	size_t pl = strlen(prefix);
	long id = 0;

	if (strncmp(text, prefix, pl))
		return -1;
	const char *p = text + pl;
	if (*p < '0' || *p > '9')
		return -1;
	while (*p >= '0' && *p <= '9')
		id = id * 10 + (*p++ - '0');
	char tail[24];
	snprintf(tail, sizeof(tail), " nice %d\n", nice);
	return strcmp(p, tail) ? -1 : id;
}

// What a child found, in memory shared with the test.
struct findings {
	long sid;
	char text[4][64];
	long ret[4];
	char path[3][32];
};

static struct findings *shared(void)
{
	static struct findings *f;
	if (!f)
		f = (struct findings *)mmap_shared_anon(4096);
	memset(f, 0, sizeof(*f));
	return f;
}

static bool run_child(void (*fn)(struct findings *), struct findings *f)
{
	pid_t pid = fork();
	if (pid == 0) {
		fn(f);
		_exit(0);
	}
	int status = -1;
	return pid > 0 && wait4(pid, &status, 0, nullptr) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

static void start_session(struct findings *f)
{
	f->sid = setsid_();
	read_file("/proc/self/autogroup", f->text[0], sizeof(f->text[0]));
}

// A process that never started a session shows nothing; each setsid names a new group with
// the next number, at nice 0.
UTEST(setsid_names_a_new_group)
{
	char own[64];
	UASSERT(mount_proc());
	UEXPECT_EQ(read_file("/proc/self/autogroup", own, sizeof(own)), 0);

	struct findings *f = shared();
	long ids[2];
	for (long &id : ids) {
		UASSERT(run_child(start_session, f));
		UEXPECT(f->sid > 0);
		id = group_id(f->text[0], 0);
		UEXPECT(id > 0);
	}
	UEXPECT(ids[1] > ids[0]);
}

static void set_nice(struct findings *f)
{
	setsid_();
	f->ret[0] = write_file("/proc/self/autogroup", "19");
	read_file("/proc/self/autogroup", f->text[0], sizeof(f->text[0]));
	f->ret[1] = write_file("/proc/self/autogroup", "20");
	f->ret[2] = write_file("/proc/self/autogroup", "abc");
	read_file("/proc/self/autogroup", f->text[1], sizeof(f->text[1]));
	f->ret[3] = write_file("/proc/self/autogroup", " -3\n");
	read_file("/proc/self/autogroup", f->text[2], sizeof(f->text[2]));
}

// A written nice value is shown back; out of range or not a number is refused and changes
// nothing.
UTEST(nice_is_written_and_shown)
{
	UASSERT(mount_proc());
	struct findings *f = shared();
	UASSERT(run_child(set_nice, f));
	UEXPECT_EQ(f->ret[0], 2);
	long id = group_id(f->text[0], 19);
	UEXPECT(id > 0);
	UEXPECT_EQ(f->ret[1], -EINVAL);
	UEXPECT_EQ(f->ret[2], -EINVAL);
	UEXPECT_EQ(group_id(f->text[1], 19), id);
	UEXPECT_EQ(f->ret[3], 4);
	UEXPECT_EQ(group_id(f->text[2], -3), id);
}

// The group path /proc/sched_debug shows for pid, from the task table: the mark, the name 15
// wide, the pid 5 wide, and the path last.
static bool task_path(const char *text, pid_t pid, char *path, size_t size)
{
	bool in_table = false;
	for (const char *line = text; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		size_t len = (size_t)(end - line);
		if (len > 0 && line[0] == '-')
			in_table = true;
		else if (len == 0)
			in_table = false;
		else if (in_table && len > 23) {
			long v = 0;
			const char *p = line + 17;
			while (p < line + 22 && *p == ' ')
				p++;
			while (p < line + 22 && *p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			if (p == line + 22 && v == pid) {
				const char *s = end;
				while (s > line && s[-1] != ' ')
					s--;
				size_t n = (size_t)(end - s) < size - 1 ? (size_t)(end - s) : size - 1;
				memcpy(path, s, n);
				path[n] = 0;
				return true;
			}
		}
		line = *end ? end + 1 : end;
	}
	return false;
}

static char sched_debug[65536];

// Started with the switch on: the session's processes, including a child forked then, run in
// the session's group. With the switch turned off a child forked next is in the root group,
// while the running ones stay where they are.
static void session_in_its_group(struct findings *f)
{
	int fds[2];
	pid_t kids[2];

	setsid_();
	read_file("/proc/self/autogroup", f->text[0], sizeof(f->text[0]));
	if (sys(__NR_pipe, fds))
		return;
	for (int i = 0; i < 2; i++) {
		if (i == 1)
			f->ret[0] = write_file(AUTOGROUP_SWITCH, "0");
		kids[i] = fork();
		if (kids[i] == 0) {
			char c;
			close(fds[1]);
			read(fds[0], &c, 1);
			_exit(0);
		}
	}
	// Both children are running (or asleep on the pipe) with their groups settled at fork.
	if (read_file("/proc/sched_debug", sched_debug, sizeof(sched_debug)) > 0) {
		task_path(sched_debug, getpid(), f->path[0], sizeof(f->path[0]));
		task_path(sched_debug, kids[0], f->path[1], sizeof(f->path[1]));
		task_path(sched_debug, kids[1], f->path[2], sizeof(f->path[2]));
	}
	close(fds[1]);
	for (pid_t kid : kids)
		wait4(kid, nullptr, 0, nullptr);
}

UTEST(switch_places_session_in_its_group)
{
	UASSERT(mount_proc());
	// /proc/sched_debug lists a task in the block of the CPU it is on when that block is
	// printed: one that moves between blocks can be missed. On one CPU (the children too, by
	// inheritance) nothing moves.
	unsigned long one = 1, all = ~0UL;
	UASSERT(sys(NR_sched_setaffinity, 0, sizeof(one), &one) == 0);
	char was[8];
	UASSERT(read_file(AUTOGROUP_SWITCH, was, sizeof(was)) > 0);
	UEXPECT_EQ(strcmp(was, "0\n"), 0);
	UEXPECT_EQ(write_file(AUTOGROUP_SWITCH, "2"), -EINVAL);
	UASSERT(write_file(AUTOGROUP_SWITCH, "1") == 1);

	struct findings *f = shared();
	bool ran = run_child(session_in_its_group, f);
	write_file(AUTOGROUP_SWITCH, "0");
	UASSERT(ran);
	UEXPECT_EQ(f->ret[0], 1);
	long id = group_id(f->text[0], 0);
	UASSERT(id > 0);
	char want[32];
	snprintf(want, sizeof(want), "/autogroup-%ld", id);
	UEXPECT_EQ(strcmp(f->path[0], want), 0);
	UEXPECT_EQ(strcmp(f->path[1], want), 0);
	UEXPECT_EQ(strcmp(f->path[2], "/"), 0);

	// This process never left the root group.
	char own[32] = "";
	UEXPECT(read_file("/proc/sched_debug", sched_debug, sizeof(sched_debug)) > 0);
	UEXPECT(task_path(sched_debug, getpid(), own, sizeof(own)));
	UEXPECT_EQ(strcmp(own, "/"), 0);
	sys(NR_sched_setaffinity, 0, sizeof(all), &all);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
