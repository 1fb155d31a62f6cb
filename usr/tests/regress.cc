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


// Pages of free memory, from /proc/meminfo.
static unsigned long free_pages_now(void)
{
	static char info[4096];
	if (read_file("/proc/meminfo", info, sizeof(info)) <= 0)
		return 0;
	const char *p = strstr(info, "MemFree:");
	if (!p)
		return 0;
	p += 8;
	while (*p == ' ')
		p++;
	unsigned long kb = 0;
	while (*p >= '0' && *p <= '9')
		kb = kb * 10 + (unsigned long)(*p++ - '0');
	return kb / 4;
}

// Touches pages anonymous pages, one word each; with pages 0 goes on until killed.
static void touch_pages(unsigned long pages)
{
	unsigned long len = pages ? pages * 4096 : 0x60000000UL;
	long a = sys(__NR_mmap2, 0, len, 3, 0x22 | 0x4000 /* MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE */, -1, 0);
	if (a < 0 && a > -4096)
		_exit(90);
	for (unsigned long off = 0; off < len; off += 4096)
		*(volatile unsigned long *)(a + off) = off;
}

// When memory runs out the process chosen is killed with SIGKILL, and one whose oom_score_adj is
// -1000 is never chosen, however large: a holder of most of memory that is exempt survives, and
// the smaller process that keeps asking is the one killed.
UTEST(out_of_memory_kills_with_sigkill_and_spares_the_exempt)
{
	UASSERT(mount_proc());
	// This process must not be the one chosen either.
	UASSERT(write_file("/proc/self/oom_score_adj", "-1000\n") == 6);
	int ready[2];
	UASSERT(sys(__NR_pipe, ready) == 0);
	unsigned long big = free_pages_now() * 55 / 100;
	UASSERT(big > 1000);

	pid_t holder = fork();
	UASSERT(holder >= 0);
	if (holder == 0) {
		if (write_file("/proc/self/oom_score_adj", "-1000\n") != 6)
			_exit(91);
		touch_pages(big);
		write(ready[1], "r", 1);
		for (;;)
			pause();
	}
	char c;
	UASSERT(read(ready[0], &c, 1) == 1);

	pid_t hog = fork();
	UASSERT(hog >= 0);
	if (hog == 0) {
		if (write_file("/proc/self/oom_score_adj", "0\n") != 2)
			_exit(91);
		touch_pages(0);
		_exit(92);
	}
	UEXPECT_EQ(wait_status(hog), 128 + 9);
	// The holder is still there, and still holds its memory.
	UEXPECT_EQ(sys(__NR_wait4, holder, nullptr, 1 /* WNOHANG */, nullptr), 0);
	kill(holder, 9);
	UEXPECT_EQ(wait_status(holder), 128 + 9);
	close(ready[0]);
	close(ready[1]);
	UEXPECT_EQ(write_file("/proc/self/oom_score_adj", "0\n"), 2);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
