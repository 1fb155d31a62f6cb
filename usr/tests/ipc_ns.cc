// IPC namespaces from a program: a new namespace starts empty with default limits, its listing
// files and tunables are its own, and the namespace file of another process lets a process join
// that process's namespace again.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_ipc = 117, NR_setns = 346 };
enum { SEMGET = 2, MSGGET = 13, MSGCTL = 14, SHMGET = 23 };
constexpr int IPC_CREAT = 01000, IPC_EXCL = 02000, IPC_RMID = 0;
constexpr unsigned long CLONE_NEWIPC = 0x08000000, CLONE_NEWUTS = 0x04000000;
constexpr int O_RDONLY = 0, O_WRONLY = 1;
constexpr long ENOENT = 2, EINVAL = 22;

long msgget(int key, int flg) { return sys(NR_ipc, MSGGET, key, flg, 0, nullptr, 0); }
long msgrmid(long id) { return sys(NR_ipc, MSGCTL, id, IPC_RMID, 0, nullptr, 0); }
long open(const char *path, int flags) { return sys(__NR_open, path, flags, 0); }
} // namespace
// ---- end of the system-call block ----

static int count_lines(const char *s)
{
	int n = 0;

	for (; *s; s++)
		n += *s == '\n';
	return n;
}

UTEST(new_namespace_is_empty_and_default)
{
	static char buf[4096];
	long q = msgget(0x7e57e001, IPC_CREAT | IPC_EXCL | 0600);

	UASSERT(mount_proc());
	UASSERT(q >= 0);
	UEXPECT_EQ(write_file("/proc/sys/kernel/msgmax", "4000"), 4);
	UEXPECT(read_file("/proc/sysvipc/msg", buf, sizeof(buf)) > 0);
	UEXPECT(count_lines(buf) >= 2);
	UEXPECT_EQ(sys(__NR_readlink, "/proc/self/ns/ipc", buf, sizeof(buf)), 16);
	buf[16] = 0;
	UEXPECT_EQ(strcmp(buf, "ipc:[4026531839]"), 0);

	pid_t pid = fork();
	if (pid == 0) {
		static char text[4096];
		int bad = 0;

		bad |= (sys(__NR_unshare, CLONE_NEWIPC) != 0) << 0;
		bad |= (msgget(0x7e57e001, 0) != -ENOENT) << 1;
		bad |= (read_file("/proc/sysvipc/msg", text, sizeof(text)) <= 0) << 2;
		bad |= (count_lines(text) != 1) << 3;
		bad |= (strncmp(text, "       key      msqid perms", 27) != 0) << 4;
		bad |= (read_file("/proc/sys/kernel/msgmax", text, sizeof(text)) != 5) << 5;
		bad |= (strcmp(text, "8192\n") != 0) << 6;
		bad |= (msgget(0x7e57e001, IPC_CREAT | IPC_EXCL | 0600) != 0) << 7;
		// Writing next_id asks for the identifier of the next object; the file reads -1 after.
		bad |= (write_file("/proc/sys/kernel/msg_next_id", "65543") != 5) << 8;
		bad |= (msgget(0, IPC_CREAT | 0600) != 65543) << 9;
		bad |= (read_file("/proc/sys/kernel/msg_next_id", text, sizeof(text)) != 3) << 10;
		bad |= (strcmp(text, "-1\n") != 0) << 11;
		// Each listing shows its kind's first object: key, identifier 0, mode.
		static const char *const lists[] = { "/proc/sysvipc/msg", "/proc/sysvipc/sem",
						     "/proc/sysvipc/shm" };
		// Index 1 (0 and 7 are taken) with the table's next sequence, 1.
		bad |= (msgget(256, IPC_CREAT | 0600) != 32768 + 1) << 16;
		bad |= (sys(NR_ipc, SEMGET, 256, 3, IPC_CREAT | 0600, nullptr, 0) != 0) << 17;
		bad |= (sys(NR_ipc, SHMGET, 256, 4096, IPC_CREAT | 0600, nullptr, 0) != 0) << 18;
		for (int i = 0; i < 3; i++) {
			const char *want = i == 0 ? "       256      32769   600 " : "       256          0   600 ";
			bool found = false;

			read_file(lists[i], text, sizeof(text));
			for (const char *l = text; *l; l++)
				if ((l == text || l[-1] == '\n') && !strncmp(l, want, strlen(want)))
					found = true;
			bad |= !found << (19 + i);
		}
		// Back to the parent's namespace through its file.
		char path[32];
		snprintf(path, sizeof(path), "/proc/%d/ns/ipc", getppid());
		long fd = open(path, O_RDONLY);
		bad |= (fd < 0) << 12;
		bad |= (sys(NR_setns, fd, CLONE_NEWUTS) != -EINVAL) << 13;
		bad |= (sys(NR_setns, fd, CLONE_NEWIPC) != 0) << 14;
		bad |= (msgget(0x7e57e001, 0) != q) << 15;
		if (bad)
			printf("namespace child: failed checks 0x%x\n", bad);
		_exit(bad ? 1 : 0);
	}
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf)), 5);
	UEXPECT_EQ(strcmp(buf, "4000\n"), 0);
	UEXPECT_EQ(write_file("/proc/sys/kernel/msgmax", "8192"), 4);
	UEXPECT_EQ(msgrmid(q), 0);
}

// The tunables' bounds.
UTEST(tunable_bounds)
{
	static char buf[64];

	UASSERT(mount_proc());
	UEXPECT(write_file("/proc/sys/kernel/msgmnb", "-1") < 0);
	UEXPECT(write_file("/proc/sys/kernel/shm_rmid_forced", "2") < 0);
	UEXPECT(write_file("/proc/sys/kernel/msg_next_id", "-5") < 0);
	UEXPECT_EQ(read_file("/proc/sys/kernel/sem", buf, sizeof(buf)) > 0, true);
	UEXPECT_EQ(strcmp(buf, "32000\t1024000000\t500\t32000\n"), 0);
	UEXPECT_EQ(read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)), 2);
	UEXPECT_EQ(write_file("/proc/sys/kernel/auto_msgmni", "1"), 1);
	UEXPECT_EQ(read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)), 2);
	UEXPECT_EQ(strcmp(buf, "0\n"), 0);
	UEXPECT_EQ(read_file("/proc/sys/kernel/shmmax", buf, sizeof(buf)), 11);
	UEXPECT_EQ(strcmp(buf, "4278190079\n"), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
