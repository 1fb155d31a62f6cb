// Process accounting from many CPUs at once: every exit appends one record to the file, whatever
// kind of file it is, and nothing else in the kernel is disturbed by the writes.
#include "utest.h"

namespace {
constexpr long NR_acct = 51;
constexpr int O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int RECORD = 64;	// the version-3 record
constexpr int CHILDREN = 4, EXITS = 150;

// Each child forks EXITS grandchildren that exit at once; their records and the child's go out
// while the other children's do, on other CPUs.
void exit_storm(pid_t *kids)
{
	for (int c = 0; c < CHILDREN; c++) {
		kids[c] = fork();
		if (kids[c] == 0) {
			for (int i = 0; i < EXITS; i++) {
				pid_t p = fork();
				if (p == 0)
					_exit(0);
				if (p > 0)
					wait4(p, nullptr, 0, nullptr);
			}
			_exit(0);
		}
	}
	for (int c = 0; c < CHILDREN; c++)
		if (kids[c] > 0)
			wait4(kids[c], nullptr, 0, nullptr);
}

// The records of the storm's processes and of the caller: kernel threads that end meanwhile
// have theirs in the file too.
long storm_records(const char *path, const pid_t *kids)
{
	long fd = sys(__NR_open, path, 0);
	if (fd < 0)
		return fd;
	long n = 0;
	pid_t self = getpid();
	unsigned char rec[RECORD];
	while (read((int)fd, rec, RECORD) == RECORD) {
		uint32_t pid, ppid;
		memcpy(&pid, rec + 16, 4);
		memcpy(&ppid, rec + 20, 4);
		bool ours = pid == (uint32_t)self || ppid == (uint32_t)self;
		for (int c = 0; c < CHILDREN; c++)
			ours |= ppid == (uint32_t)kids[c];
		n += ours;
	}
	close((int)fd);
	return n;
}
}

UTEST(records_from_exits_on_every_cpu)
{
	const char *path = "/acct-storm";
	long fd = sys(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UASSERT(fd >= 0);
	close((int)fd);
	UASSERT(sys(NR_acct, path) == 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	// One record per exit, and the last for the caller that turned accounting off.
	UEXPECT_EQ(storm_records(path, kids), (long)CHILDREN * (EXITS + 1) + 1);
	sys(__NR_unlink, path);
}

// A sysctl file is a regular file too: each record is one (refused or accepted) write to it.
UTEST(records_into_a_sysctl_file)
{
	char saved[65] = {};
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	long fd = sys(__NR_open, "/proc/sys/kernel/hostname", 0);
	UASSERT(fd >= 0);
	long n = read((int)fd, saved, 64);
	close((int)fd);
	UASSERT(n > 0);
	UASSERT(sys(NR_acct, "/proc/sys/kernel/hostname") == 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	fd = sys(__NR_open, "/proc/sys/kernel/hostname", O_WRONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, saved, n), n);
	close((int)fd);
}

// The file's mount goes with the mount namespace of the process that turned accounting on; the
// open file keeps the file system, and the records go on.
UTEST(records_into_a_file_whose_namespace_ended)
{
	sys(__NR_mkdir, "/acct-mnt", 0700);
	pid_t p = fork();
	if (p == 0) {
		if (sys(__NR_unshare, 0x00020000 /* CLONE_NEWNS */) ||
		    sys(__NR_mount, "none", "/acct-mnt", "tmpfs", 0, "size=1m"))
			_exit(1);
		long fd = sys(__NR_open, "/acct-mnt/acct", O_WRONLY | O_CREAT, 0600);
		if (fd < 0)
			_exit(2);
		_exit(sys(NR_acct, "/acct-mnt/acct") == 0 ? 0 : 3);
	}
	int status = -1;
	UASSERT(wait4(p, &status, 0, nullptr) == p);
	UEXPECT_EQ(status, 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
}

namespace {
constexpr int O_RDWR = 2, O_NOCTTY = 0400;
constexpr unsigned long TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431;
constexpr unsigned PTS_MAJOR = 136;

// A new session that takes a pseudo-terminal slave as its controlling terminal when with_tty,
// then exits; the slave's index, or -1 when none was taken.
pid_t session_child(bool with_tty, int *index)
{
	long m = -1;
	*index = -1;
	if (with_tty) {
		sys(__NR_mkdir, "/dev/pts", 0755);
		sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=666");
		m = sys(__NR_open, "/dev/ptmx", O_RDWR | O_NOCTTY);
		int unlock = 0;
		if (m < 0 || sys(__NR_ioctl, m, TIOCGPTN, index) < 0 ||
		    sys(__NR_ioctl, m, TIOCSPTLCK, &unlock) < 0)
			return -1;
	}
	pid_t p = fork();
	if (p == 0) {
		if (sys(__NR_setsid) < 0)
			_exit(1);
		if (with_tty) {
			char path[32];
			snprintf(path, sizeof(path), "/dev/pts/%d", *index);
			if (sys(__NR_open, path, O_RDWR) < 0)
				_exit(2);
		}
		_exit(0);
	}
	int status = -1;
	if (p > 0 && (wait4(p, &status, 0, nullptr) != p || status != 0))
		p = -1;
	if (m >= 0)
		close((int)m);
	return p;
}

// The terminal field of pid's record in the file, or -1 when there is no record of it.
long record_tty(const char *path, pid_t pid)
{
	long fd = sys(__NR_open, path, 0), tty = -1;
	unsigned char rec[RECORD];
	while (fd >= 0 && read((int)fd, rec, RECORD) == RECORD) {
		uint32_t p;
		uint16_t t;
		memcpy(&p, rec + 16, 4);
		memcpy(&t, rec + 2, 2);
		if (p == (uint32_t)pid)
			tty = t;
	}
	if (fd >= 0)
		close((int)fd);
	return tty;
}
}

// A record names the exiting process's controlling terminal in the old 16-bit encoding, and 0
// for a process without one.
UTEST(records_the_controlling_terminal)
{
	const char *path = "/acct-tty";
	long fd = sys(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UASSERT(fd >= 0);
	close((int)fd);
	UASSERT(sys(NR_acct, path) == 0);
	int with_index, without_index;
	pid_t with = session_child(true, &with_index);
	pid_t without = session_child(false, &without_index);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	UASSERT(with > 0 && without > 0);
	UEXPECT_EQ(record_tty(path, with), (long)(PTS_MAJOR << 8 | (unsigned)with_index));
	UEXPECT_EQ(record_tty(path, without), 0L);
	sys(__NR_unlink, path);
}

namespace {
// The record's comp_t: 13 bits of mantissa and a base-8 exponent, the last shift rounded.
uint16_t comp_t_of(unsigned long v)
{
	int exp = 0, rnd = 0;
	while (v > 8191) {
		rnd = v & 4;
		v >>= 3;
		exp++;
	}
	if (rnd && ++v > 8191) {
		v >>= 3;
		exp++;
	}
	return (uint16_t)((exp << 13) + v);
}

// The sizes of the caller's mappings in /proc/self/maps, in KB; -1 when it cannot be read. The
// stack's line leaves out its guard page, which belongs to the mapping all the same.
long mapped_kb(void)
{
	static char buf[8192];
	long fd = sys(__NR_open, "/proc/self/maps", 0), n = 0, r;
	if (fd < 0)
		return -1;
	while (n < (long)sizeof(buf) - 1 && (r = read((int)fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	close((int)fd);
	buf[n] = 0;
	unsigned long total = 0;
	for (char *l = buf; *l;) {
		unsigned long lo = 0, hi = 0;
		char *c = l;
		for (; *c != '-'; c++)
			lo = lo * 16 + (unsigned long)(*c <= '9' ? *c - '0' : *c - 'a' + 10);
		for (c++; *c != ' '; c++)
			hi = hi * 16 + (unsigned long)(*c <= '9' ? *c - '0' : *c - 'a' + 10);
		total += hi - lo;
		char *name = c;
		while (*c && *c != '\n')
			c++;
		if (c - name >= 7 && !memcmp(c - 7, "[stack]", 7))
			total += 4096;
		l = *c ? c + 1 : c;
	}
	return (long)(total / 1024);
}
}

// The memory field is the size of every mapping the process had when it exited: after mappings
// were made, split by a partial unmap, moved and grown by mremap and the break raised.
UTEST(records_the_size_of_the_mappings)
{
	const char *path = "/acct-mem";
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	long fd = sys(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UASSERT(fd >= 0);
	close((int)fd);
	int fds[2];
	UASSERT(sys(__NR_pipe, fds) == 0);
	UASSERT(sys(NR_acct, path) == 0);
	pid_t p = fork();
	if (p == 0) {
		// Addresses lie above 2 GB: an error is a value in the last page.
		unsigned long a = (unsigned long)sys(__NR_mmap2, 0, 64 * 4096, 3, 0x22, -1, 0);
		unsigned long b = (unsigned long)sys(__NR_mmap2, 0, 4 * 4096, 1, 0x22, -1, 0);
		if (a > -4096UL || b > -4096UL || munmap((long)a + 8 * 4096, 3 * 4096))
			_exit(1);
		// Grown in place or moved (MREMAP_MAYMOVE), either way 12 pages more.
		if ((unsigned long)sys(__NR_mremap, b, 4 * 4096, 16 * 4096, 1) > -4096UL)
			_exit(2);
		long brk = sys(__NR_brk, 0);
		sys(__NR_brk, brk + 5 * 4096);
		long kb = mapped_kb();
		_exit(write(fds[1], &kb, sizeof(kb)) == sizeof(kb) ? 0 : 3);
	}
	close(fds[1]);
	int status = -1;
	UASSERT(wait4(p, &status, 0, nullptr) == p);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	UEXPECT_EQ(status, 0);
	long kb = -1;
	UEXPECT_EQ(read(fds[0], &kb, sizeof(kb)), (long)sizeof(kb));
	close(fds[0]);
	UASSERT(kb > 64 * 4 + 16 * 4 - 3 * 4);
	fd = sys(__NR_open, path, 0);
	UASSERT(fd >= 0);
	unsigned char rec[RECORD];
	long mem = -1;
	while (read((int)fd, rec, RECORD) == RECORD) {
		uint32_t pid;
		uint16_t m;
		memcpy(&pid, rec + 16, 4);
		memcpy(&m, rec + 36, 2);
		if (pid == (uint32_t)p)
			mem = m;
	}
	close((int)fd);
	UEXPECT_EQ(mem, (long)comp_t_of((unsigned long)kb));
	sys(__NR_unlink, path);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
