// Mount namespaces from a program: the namespace file names one namespace for all its members,
// another process joins a namespace through it (even after its last member has gone) and finds
// its mounts with its root and working directory moved there; joining is refused without the
// rights, for another kind, and while the file-system context is shared with a thread; a root
// with a mount stacked on it is entered at the top.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_setns = 346 };
constexpr unsigned long CLONE_NEWNS = 0x20000, CLONE_NEWUTS = 0x04000000,
			CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400,
			CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100;
constexpr unsigned long MS_BIND = 4096;
constexpr long EPERM = 1, EINVAL = 22;

long open(const char *path, int flags) { return sys(__NR_open, path, flags, 0644); }
long setns(long fd, unsigned long type) { return sys(NR_setns, fd, type); }
} // namespace
// ---- end of the system-call block ----

#define DIR "/mntns_t"

static unsigned long long ns_ino(const char *path)
{
	struct stat64 st;

	return stat_(path, &st) == 0 ? st.st_ino : 0;
}

static bool exists(const char *path)
{
	struct stat64 st;

	return stat_(path, &st) == 0;
}

UTEST(join_a_namespace_through_its_file)
{
	static char buf[64], path[40];
	int up[2], down[2];

	UASSERT(mount_proc());
	sys(__NR_mkdir, DIR, 0755);
	unsigned long long mine = ns_ino("/proc/self/ns/mnt");
	UASSERT(mine != 0);
	snprintf(buf, sizeof(buf), "mnt:[%llu]", mine);
	static char link[64];
	long n = sys(__NR_readlink, "/proc/self/ns/mnt", link, sizeof(link));
	UEXPECT_EQ(n, (long)strlen(buf));
	UEXPECT(n > 0 && !strncmp(link, buf, (size_t)n));
	UASSERT(sys(__NR_pipe, up) == 0 && sys(__NR_pipe, down) == 0);

	// The owner: a namespace of its own with a file system mounted only there.
	pid_t owner = fork();
	if (owner == 0) {
		int bad = 0;
		char c = 0;

		bad |= (sys(__NR_unshare, CLONE_NEWNS) != 0) << 0;
		bad |= (sys(__NR_mount, "none", DIR, "tmpfs", 0, nullptr) != 0) << 1;
		long f = open(DIR "/marker", O_WRONLY | O_CREAT);
		bad |= (f < 0) << 2;
		close((int)f);
		unsigned long long ino = ns_ino("/proc/self/ns/mnt");
		bad |= (ino == 0 || ino == mine) << 3;
		write(up[1], &ino, sizeof(ino));
		read(down[0], &c, 1);
		_exit(bad);
	}
	UASSERT(owner > 0);
	unsigned long long theirs = 0;
	UASSERT(read(up[0], &theirs, sizeof(theirs)) == sizeof(theirs));
	// Every member sees the same number; the reader of another's file sees it too.
	snprintf(path, sizeof(path), "/proc/%d/ns/mnt", owner);
	UEXPECT_EQ(ns_ino(path), theirs);
	UEXPECT_EQ(ns_ino("/proc/self/ns/mnt"), mine);
	long fd = open(path, O_RDONLY);
	UASSERT(fd >= 0);
	UEXPECT(!exists(DIR "/marker"));

	// The open file keeps the namespace after its last member has gone.
	write(down[1], "x", 1);
	UEXPECT_EQ(wait_status(owner), 0);

	pid_t joiner = fork();
	if (joiner == 0) {
		int bad = 0;
		static char cwd[64];

		sys(__NR_chdir, "/proc");
		bad |= (setns(fd, CLONE_NEWUTS) != -EINVAL) << 0;
		bad |= exists(DIR "/marker") << 1;
		bad |= (setns(fd, CLONE_NEWNS) != 0) << 2;
		bad |= !exists(DIR "/marker") << 3;
		bad |= (ns_ino("/proc/self/ns/mnt") != theirs) << 4;
		// The working directory moved to the namespace's root.
		bad |= (sys(__NR_getcwd, cwd, sizeof(cwd)) != 2 || strcmp(cwd, "/")) << 5;
		_exit(bad);
	}
	UASSERT(joiner > 0);
	UEXPECT_EQ(wait_status(joiner), 0);
	close((int)fd);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
	// Nothing of the other namespace reached this one.
	UEXPECT(!exists(DIR "/marker"));
	UEXPECT_EQ(ns_ino("/proc/self/ns/mnt"), mine);
}

// A namespace whose root has another mount stacked on it: a joiner lands on the top one.
UTEST(joining_lands_on_the_top_of_the_root)
{
	static char path[40];
	int up[2], down[2];

	UASSERT(mount_proc());
	sys(__NR_mkdir, DIR, 0755);
	UASSERT(sys(__NR_pipe, up) == 0 && sys(__NR_pipe, down) == 0);
	pid_t owner = fork();
	if (owner == 0) {
		int bad = 0;
		char c = 0;

		bad |= (sys(__NR_unshare, CLONE_NEWNS) != 0) << 0;
		bad |= (sys(__NR_mount, "none", DIR, "tmpfs", 0, nullptr) != 0) << 1;
		long f = open(DIR "/top_marker", O_WRONLY | O_CREAT);
		bad |= (f < 0) << 2;
		close((int)f);
		bad |= (sys(__NR_mount, DIR, "/", nullptr, MS_BIND, nullptr) != 0) << 3;
		write(up[1], &c, 1);
		read(down[0], &c, 1);
		_exit(bad);
	}
	UASSERT(owner > 0);
	char c;
	UASSERT(read(up[0], &c, 1) == 1);
	snprintf(path, sizeof(path), "/proc/%d/ns/mnt", owner);
	long fd = open(path, O_RDONLY);
	UASSERT(fd >= 0);
	write(down[1], "x", 1);
	UEXPECT_EQ(wait_status(owner), 0);

	pid_t joiner = fork();
	if (joiner == 0) {
		int bad = 0;

		bad |= (setns(fd, CLONE_NEWNS) != 0) << 0;
		bad |= !exists("/top_marker") << 1;
		bad |= !exists("top_marker") << 2;
		_exit(bad);
	}
	UASSERT(joiner > 0);
	UEXPECT_EQ(wait_status(joiner), 0);
	UEXPECT(!exists("/top_marker"));
	close((int)fd);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
}

static int thread_pipe[2];
static unsigned long thread_stack[1024];

static int idle_thread(void *)
{
	char c;

	read(thread_pipe[0], &c, 1);
	return 0;
}

UTEST(joining_is_refused)
{
	UASSERT(mount_proc());
	long fd = open("/proc/self/ns/mnt", O_RDONLY);
	UASSERT(fd >= 0);
	long uts = open("/proc/self/ns/uts", O_RDONLY);
	UASSERT(uts >= 0);

	// Another kind than the file's, either way round.
	UEXPECT_EQ(setns(fd, CLONE_NEWUTS), -EINVAL);
	UEXPECT_EQ(setns(uts, CLONE_NEWNS), -EINVAL);

	// Without the rights.
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;

		bad |= (sys(__NR_setuid32, 1000) != 0) << 0;
		bad |= (setns(fd, CLONE_NEWNS) != -EPERM) << 1;
		bad |= (setns(fd, 0) != -EPERM) << 2;
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);

	// All rights in a user namespace of its own give none over a namespace its parent owns.
	pid = fork();
	if (pid == 0) {
		int bad = 0;

		bad |= (sys(__NR_unshare, CLONE_NEWUSER) != 0) << 0;
		bad |= (setns(fd, CLONE_NEWNS) != -EPERM) << 1;
		// A namespace it owns itself it may join.
		bad |= (sys(__NR_unshare, CLONE_NEWNS) != 0) << 2;
		long own = open("/proc/self/ns/mnt", O_RDONLY);
		bad |= (own < 0) << 3;
		bad |= (setns(own, CLONE_NEWNS) != 0) << 4;
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);

	// With a thread sharing the file-system context; a process on its own joins.
	pid = fork();
	if (pid == 0) {
		int bad = 0;

		bad |= (sys(__NR_pipe, thread_pipe) != 0) << 0;
		long tid = spawn_thread(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
					thread_stack + 1024, idle_thread, nullptr);
		bad |= (tid <= 0) << 1;
		bad |= (setns(fd, CLONE_NEWNS) != -EINVAL) << 2;
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);
	pid = fork();
	if (pid == 0)
		_exit(setns(fd, CLONE_NEWNS) == 0 ? 0 : 1);
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);
	close((int)uts);
	close((int)fd);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
