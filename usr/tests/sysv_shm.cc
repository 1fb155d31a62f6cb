// System V shared memory from a program: segments shared between a parent and its child, the
// argument and size checks, removal while attached, attach addresses, detaching fragments of an
// attachment, destruction of orphans, and the permission checks of a plain user.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_ipc = 117 };
enum { SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24 };
constexpr int IPC_CREAT = 01000, IPC_EXCL = 02000;
constexpr int IPC_RMID = 0, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100;
constexpr int SHM_RDONLY = 010000, SHM_RND = 020000, SHM_REMAP = 040000;
constexpr int SHM_DEST = 01000;
constexpr int O_RDONLY = 0, O_WRONLY = 1;
constexpr long PAGE = 4096;
constexpr long EPERM = 1, ENOENT = 2, EACCES = 13, EFAULT = 14, EINVAL = 22, EIDRM = 43,
	       ENOSYS = 38;

struct ipc64_perm {
	int key;
	unsigned uid, gid, cuid, cgid;
	unsigned short mode, pad1, seq, pad2;
	unsigned long unused1, unused2;
};
struct shmid64_ds {
	struct ipc64_perm shm_perm;
	unsigned long shm_segsz, shm_atime, u1, shm_dtime, u2, shm_ctime, u3;
	int shm_cpid, shm_lpid;
	unsigned long shm_nattch, u4, u5;
};
static_assert(sizeof(shmid64_ds) == 84);

long ipc(unsigned call, long first, long second = 0, long third = 0, const void *ptr = nullptr,
	 long fifth = 0)
{
	return sys(NR_ipc, call, first, second, third, ptr, fifth);
}
long shmget(int key, unsigned long size, int flg) { return ipc(SHMGET, key, (long)size, flg); }
long shmctl(long id, int cmd, void *buf) { return ipc(SHMCTL, id, cmd | IPC_64, 0, buf); }
long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, (void *)addr); }
// The address comes back through the third argument.
long shmat(long id, long addr, int flg)
{
	unsigned long raddr = 0;
	long r = ipc(SHMAT, id, flg, (long)&raddr, (void *)addr);

	return r ? r : (long)raddr;
}
long mmap_anon(unsigned long len) { return sys(__NR_mmap2, 0, len, 3, 0x22, -1, 0); }
} // namespace
// ---- end of the system-call block ----

static bool is_err(long v) { return v < 0 && v > -4096; }

static unsigned long nattch(long id)
{
	shmid64_ds ds;

	return shmctl(id, IPC_STAT, &ds) ? ~0UL : ds.shm_nattch;
}

UTEST(argument_errors)
{
	long id = shmget(0x7e57c001, 2 * PAGE, IPC_CREAT | IPC_EXCL | 0600);
	shmid64_ds ds;

	UASSERT(id >= 0);
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{ "size 0", shmget(0, 0, IPC_CREAT | 0600), -EINVAL },
		{ "above shmmax", shmget(0, 0xff000000UL, IPC_CREAT | 0600), -EINVAL },
		// Sizes whose page count would wrap.
		{ "size 2^32 - 1", shmget(0, 0xffffffffUL, IPC_CREAT | 0600), -EINVAL },
		{ "existing key, larger size", shmget(0x7e57c001, 3 * PAGE, 0600), -EINVAL },
		{ "existing key, smaller size", shmget(0x7e57c001, PAGE, 0600), id },
		{ "negative id, info", shmctl(-1, IPC_INFO, &ds), -EINVAL },
		{ "negative command", ipc(SHMCTL, id, -1, 0, &ds), -EINVAL },
		{ "unknown command", shmctl(id, 99, &ds), -EINVAL },
		{ "stat to bad pointer", shmctl(id, IPC_STAT, (void *)0x10), -EFAULT },
		{ "attach negative id", shmat(-1, 0, 0), -EINVAL },
		{ "attach unaligned", shmat(id, 0x40000123, 0), -EINVAL },
		// Rounding down would give a fixed mapping at 0.
		{ "attach below a page, rounded", shmat(id, 0x123, SHM_RND), -EINVAL },
		{ "replace without address", shmat(id, 0, SHM_REMAP), -EINVAL },
		{ "detach unaligned", shmdt(0x40000123), -EINVAL },
		{ "detach nothing there", shmdt(0x40000000), -EINVAL },
		{ "shmat version 1", ipc(SHMAT | (1 << 16), id, 0, 0, nullptr), -EINVAL },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.want);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.shm_segsz, 2 * PAGE);
	UEXPECT_EQ(ds.shm_cpid, getpid());
	UEXPECT_EQ(ds.shm_nattch, 0);
	UEXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), -EINVAL);
}

UTEST(shared_with_child)
{
	long id = shmget(0, 3 * PAGE, IPC_CREAT | 0600);

	UASSERT(id >= 0);
	long a = shmat(id, 0, 0);
	UASSERT(!is_err(a));
	volatile int *p = (volatile int *)a;
	p[0] = 1;
	UEXPECT_EQ(nattch(id), 1);
	pid_t pid = fork();
	if (pid == 0) {
		// The child inherits the attachment and sees the parent's data.
		bool ok = p[0] == 1 && nattch(id) == 2;
		p[1] = 42;
		p[2 * PAGE / 4] = 7;
		_exit(ok ? 0 : 1);
	}
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(p[1], 42);
	UEXPECT_EQ(p[2 * PAGE / 4], 7);
	UEXPECT_EQ(nattch(id), 1);
	// A second attachment at another address sees the same memory.
	long b = shmat(id, 0, SHM_RDONLY);
	UASSERT(!is_err(b));
	UEXPECT(b != a);
	UEXPECT_EQ(((volatile int *)b)[1], 42);
	UEXPECT_EQ(nattch(id), 2);
	UEXPECT_EQ(shmdt(b), 0);
	UEXPECT_EQ(shmdt(a), 0);
	UEXPECT_EQ(nattch(id), 0);
	UEXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}

UTEST(removed_while_attached)
{
	static char text[8192];
	long id = shmget(0x7e57c002, PAGE, IPC_CREAT | IPC_EXCL | 0600);
	shmid64_ds ds;
	char line[32];

	UASSERT(mount_proc());
	UASSERT(id >= 0);
	long a = shmat(id, 0, 0);
	UASSERT(!is_err(a));
	UEXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
	UEXPECT_EQ(shmget(0x7e57c002, PAGE, 0600), -ENOENT);
	*(volatile int *)a = 5;
	UEXPECT_EQ(*(volatile int *)a, 5);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(ds.shm_perm.mode & SHM_DEST, SHM_DEST);
	UEXPECT_EQ(ds.shm_perm.key, 0);
	UEXPECT(read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	UEXPECT(strstr(text, "       key      shmid perms       size  cpid  lpid nattch"));
	snprintf(line, sizeof(line), "%10d %10ld  1600 ", 0, id);
	UEXPECT(strstr(text, line));
	UEXPECT_EQ(shmdt(a), 0);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), -EINVAL);
	UEXPECT(read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	UEXPECT(!strstr(text, line));
}

UTEST(attach_addresses)
{
	long id = shmget(0, 2 * PAGE, IPC_CREAT | 0600);
	long area = mmap_anon(8 * PAGE);

	UASSERT(id >= 0 && !is_err(area));
	UEXPECT_EQ(munmap(area, 8 * PAGE), 0);
	// A free range: the rounded-down address is used with SHM_RND.
	UEXPECT_EQ(shmat(id, area + 123, SHM_RND), area);
	// Overlapping an existing mapping without SHM_REMAP.
	UEXPECT_EQ(shmat(id, area + PAGE, 0), -EINVAL);
	UEXPECT_EQ(shmat(id, area + 4 * PAGE, 0), area + 4 * PAGE);
	UEXPECT_EQ(nattch(id), 2);
	// Not the start of an attachment.
	UEXPECT_EQ(shmdt(area + PAGE), -EINVAL);
	UEXPECT_EQ(shmdt(area), 0);
	UEXPECT_EQ(shmdt(area + 4 * PAGE), 0);
	UEXPECT_EQ(nattch(id), 0);
	shmctl(id, IPC_RMID, nullptr);
}

// An attachment split by unmapping its middle page is detached whole from its start.
UTEST(detach_removes_fragments)
{
	long id = shmget(0, 3 * PAGE, IPC_CREAT | 0600);

	UASSERT(id >= 0);
	long a = shmat(id, 0, 0);
	UASSERT(!is_err(a));
	UEXPECT_EQ(munmap(a + PAGE, PAGE), 0);
	UEXPECT_EQ(nattch(id), 2);
	UEXPECT_EQ(shmdt(a), 0);
	UEXPECT_EQ(nattch(id), 0);
	UEXPECT_EQ(shmdt(a + 2 * PAGE), -EINVAL);
	shmctl(id, IPC_RMID, nullptr);
}

// With shm_rmid_forced, a segment whose creator exited without attaching it is destroyed.
UTEST(rmid_forced_destroys_orphans)
{
	char buf[16];
	int up[2];
	long id = -1;

	UASSERT(mount_proc());
	UASSERT(sys(__NR_pipe, up) == 0);
	UEXPECT_EQ(read_file("/proc/sys/kernel/shm_rmid_forced", buf, sizeof(buf)), 2);
	UEXPECT_EQ(strcmp(buf, "0\n"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		long child_id = shmget(0, PAGE, IPC_CREAT | 0600);

		write(up[1], &child_id, sizeof(child_id));
		_exit(0);
	}
	UEXPECT_EQ(read(up[0], &id, sizeof(id)), (long)sizeof(id));
	UEXPECT_EQ(wait_status(pid), 0);
	UASSERT(id >= 0);
	shmid64_ds ds;
	// Orphaned but kept while the tunable is off; writing 1 destroys it.
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
	UEXPECT_EQ(write_file("/proc/sys/kernel/shm_rmid_forced", "1"), 1);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), -EINVAL);

	// Now at the creator's exit.
	pid = fork();
	if (pid == 0) {
		long child_id = shmget(0, PAGE, IPC_CREAT | 0600);

		write(up[1], &child_id, sizeof(child_id));
		_exit(0);
	}
	UEXPECT_EQ(read(up[0], &id, sizeof(id)), (long)sizeof(id));
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(shmctl(id, IPC_STAT, &ds), -EINVAL);
	UEXPECT_EQ(write_file("/proc/sys/kernel/shm_rmid_forced", "0"), 1);
	close(up[0]);
	close(up[1]);
}

UTEST(plain_user_permissions)
{
	long id = shmget(0x7e57c003, PAGE, IPC_CREAT | IPC_EXCL | 0644);

	UASSERT(id >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		shmid64_ds ds;

		if (sys(__NR_setgid32, 1000) || sys(__NR_setuid32, 1000))
			_exit(100);
		bad |= (shmat(id, 0, 0) != -EACCES) << 0;
		long a = shmat(id, 0, SHM_RDONLY);
		bad |= is_err(a) << 1;
		bad |= (shmctl(id, IPC_STAT, &ds) != 0) << 2;
		bad |= (shmctl(id, IPC_RMID, nullptr) != -EPERM) << 3;
		bad |= (shmget(0x7e57c003, PAGE, 0600) != -EACCES) << 4;
		bad |= (shmget(0x7e57c003, PAGE, 0400) != id) << 5;
		if (!is_err(a))
			bad |= (shmdt(a) != 0) << 6;
		if (bad)
			printf("plain user: failed checks 0x%x\n", bad);
		_exit(bad ? 1 : 0);
	}
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
