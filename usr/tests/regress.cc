// Calls that once brought the kernel down or left it inconsistent, each as the system-call fuzzer
// (usr/fuzz) first made it, reduced to what shows the fault.
#include "utest.h"
#include "files.h"

namespace {
enum : long { NR_umount2 = 52 };
enum : unsigned long { MS_RDONLY = 1, MS_REMOUNT = 32, MS_BIND = 4096 };
constexpr long EINTR = 4;
constexpr int O_RDWR = 2, O_NONBLOCK = 04000;
constexpr unsigned S_IFIFO = 010000;

} // namespace

// restart_syscall with no interrupted call to restart: every task starts with the restart that
// answers EINTR, inherited from the first task, instead of a null function pointer.
UTEST(restart_syscall_without_restart_is_eintr)
{
	UEXPECT_EQ(sys(__NR_restart_syscall), -EINTR);
	// A new process inherits it.
	UEXPECT_EQ(in_child([] { return sys(__NR_restart_syscall) == -EINTR ? 0 : 1; }), 0);
}

// Opening a FIFO for writing takes write access to its mount; its last close must give it back,
// or the mount can never become read-only and its final release finds a writer left.
UTEST(fifo_close_gives_back_write_access)
{
	const char *dir = "/tmp-regress";
	sys(__NR_mkdir, dir, 0755);
	UASSERT(sys(__NR_mount, "regress", dir, "tmpfs", 0, nullptr) == 0);
	UASSERT(sys(__NR_mknod, "/tmp-regress/fifo", S_IFIFO | 0666, 0) == 0);
	static const int modes[] = { O_RDWR, O_RDWR | O_NONBLOCK };
	for (int mode : modes) {
		long fd = sys(__NR_open, "/tmp-regress/fifo", mode, 0);
		UEXPECT(fd >= 0);
		UEXPECT_EQ(close((int)fd), 0);
	}
	// A writer left over makes this EBUSY.
	UEXPECT_EQ(sys(__NR_mount, nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	UEXPECT_EQ(sys(__NR_mount, nullptr, dir, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
	sys(__NR_unlink, "/tmp-regress/fifo");
	UEXPECT_EQ(sys(NR_umount2, dir, 0), 0);
	sys(__NR_rmdir, dir);
}

// The vDSO's data area has no pages to fault in: a page of it that is not filled in (the HPET
// page on a machine without one) answers a kernel copy from it with EFAULT.
UTEST(unfilled_vdso_data_page_is_a_bad_address)
{
	static char maps[8192];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/maps", maps, sizeof(maps)) > 0);
	const char *line = strstr(maps, "[vvar]");
	UASSERT(line);
	while (line > maps && line[-1] != '\n')
		line--;
	unsigned long lo = 0, hi = 0;
	const char *p = line;
	for (; *p != '-'; p++)
		lo = lo * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
	for (p++; *p != ' '; p++)
		hi = hi * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
	UASSERT(hi > lo);
	int fds[2];
	UASSERT(sys(__NR_pipe, fds) == 0);
	int bad = 0;
	for (unsigned long a = lo; a < hi; a += 4096) {
		long r = write(fds[1], (const void *)a, 1);
		UEXPECT(r == 1 || r == -14 /* EFAULT */);
		bad += r == -14;
	}
	close(fds[0]);
	close(fds[1]);
	// Only the data page itself is filled in.
	UEXPECT_EQ(bad, (int)((hi - lo) / 4096) - 1);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
