// Private file mappings through protection changes, fork, remapping and truncation: the pattern of
// a program's writable segment whose relocated head is made read-only (a shell forks children
// that exec it again), with page contents, the access each page allows and /proc/self/maps
// checked on both sides of the fork.
#include "utest.h"
#include "files.h"

namespace {
enum { NR_ftruncate = 93, NR_fallocate = 324, NR_memfd_create = 356 };
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;
constexpr int MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr int SIGBUS = 7, SIGSEGV = 11;
constexpr long PAGE = 4096;

long mmap(long addr, unsigned long len, int prot, int flags, int fd, unsigned long off)
{
	return sys(__NR_mmap2, addr, len, prot, flags, fd, off / PAGE);
}
long mprotect(long addr, unsigned long len, int prot) { return sys(__NR_mprotect, addr, len, prot); }
long mremap(long old, unsigned long olen, unsigned long nlen, int flags, long naddr = 0)
{
	return sys(__NR_mremap, old, olen, nlen, flags, naddr);
}
int open(const char *path, int flags, int mode = 0644) { return (int)sys(__NR_open, path, flags, mode); }
long pread(int fd, void *buf, unsigned long n, unsigned long off)
{
	return sys(__NR_lseek, fd, off, 0) < 0 ? -1 : read(fd, buf, n);
}
bool is_err(long v) { return v < 0 && v > -4096; }
} // namespace

// What touching addr does in a child of this process: 0 when the access went through, else the
// signal that ended the child. A write stores the byte already there, so a copy is all it makes.
static int access_signal(long addr, bool write)
{
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		volatile char *p = (volatile char *)addr;
		char c = *p;
		if (write)
			*p = c;
		_exit(0);
	}
	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	if (WIFSIGNALED(status))
		return WTERMSIG(status);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The /proc/self/maps line of the VMA that starts at start: its end, its four permission
// characters and its file offset. False when no line starts there.
struct map_line {
	unsigned long end;
	char perms[5];
	unsigned long offset;
};

static unsigned long hex(const char **s)
{
	unsigned long v = 0;

	for (;; (*s)++) {
		char c = **s;
		if (c >= '0' && c <= '9')
			v = v * 16 + (unsigned long)(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + (unsigned long)(c - 'a' + 10);
		else
			return v;
	}
}

static bool find_map(long start, struct map_line *out)
{
	static char buf[8192];
	int fd = open("/proc/self/maps", O_RDONLY);
	long n = 0, r;

	if (fd < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
		fd = open("/proc/self/maps", O_RDONLY);
	}
	if (fd < 0)
		return false;
	while (n < (long)sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	for (const char *s = buf; *s;) {
		unsigned long a = hex(&s);
		s++; // '-'
		out->end = hex(&s);
		s++;
		memcpy(out->perms, s, 4);
		out->perms[4] = 0;
		s += 5;
		out->offset = hex(&s);
		if (a == (unsigned long)start)
			return true;
		while (*s && *s != '\n')
			s++;
		if (*s)
			s++;
	}
	return false;
}

#define EXPECT_MAP(start, end_, perms_, offset_)                                               \
	do {                                                                                   \
		struct map_line _m;                                                            \
		UEXPECT(find_map(start, &_m));                                                 \
		UEXPECT_EQ(_m.end, (unsigned long)(end_));                                     \
		UEXPECT(strcmp(_m.perms, perms_) == 0);                                        \
		UEXPECT_EQ(_m.offset, (unsigned long)(offset_));                               \
	} while (0)

// A writable segment of six file pages: the first four are written ("relocated") and made
// read-only, the last two stay writable. Parent and child then see the relocated bytes, may write
// only the tail, and their writes stay their own; the file never changes.
UTEST(read_only_head_of_a_writable_segment_across_fork)
{
	int fd = make_file("/pm_relro", 6);
	int status = 0;
	char c = 0;

	UASSERT(fd >= 0);
	long m = mmap(0, 6 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(m));
	char *p = (char *)m;
	// Read the head first, so that the pages come in read-only before the relocation writes.
	UEXPECT_EQ(p[3 * PAGE + 5], 'd');
	for (int i = 0; i < 4; i++)
		p[i * PAGE + 1] = (char)('R' + i);
	UEXPECT_EQ(mprotect(m, 4 * PAGE, PROT_READ), 0);
	EXPECT_MAP(m, m + 4 * PAGE, "r--p", 0);
	EXPECT_MAP(m + 4 * PAGE, m + 6 * PAGE, "rw-p", 4 * PAGE);

	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		for (int i = 0; i < 4; i++)
			bad |= p[i * PAGE + 1] != (char)('R' + i) || p[i * PAGE] != (char)('a' + i);
		p[4 * PAGE] = 'x';
		p[5 * PAGE + 7] = 'y';
		bad |= p[4 * PAGE] != 'x' || p[4 * PAGE + 1] != 'e' || p[5 * PAGE + 7] != 'y';
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// The child's writes were its own; the parent writes its own tail afterwards.
	UEXPECT_EQ(p[4 * PAGE], 'e');
	UEXPECT_EQ(p[5 * PAGE + 7], 'f');
	p[4 * PAGE + 2] = 'P';
	UEXPECT_EQ(p[4 * PAGE + 2], 'P');
	for (int i = 0; i < 4; i++) {
		UEXPECT_EQ(p[i * PAGE + 1], 'R' + i);
		UEXPECT_EQ(access_signal(m + i * PAGE, true), SIGSEGV);
		UEXPECT_EQ(access_signal(m + i * PAGE, false), 0);
	}
	for (int i = 4; i < 6; i++)
		UEXPECT_EQ(access_signal(m + i * PAGE, true), 0);
	EXPECT_MAP(m, m + 4 * PAGE, "r--p", 0);
	EXPECT_MAP(m + 4 * PAGE, m + 6 * PAGE, "rw-p", 4 * PAGE);
	for (int i = 0; i < 6; i++) {
		UEXPECT_EQ(pread(fd, &c, 1, (unsigned long)(i * PAGE + 1)), 1);
		UEXPECT_EQ(c, 'a' + i);
	}
	UEXPECT_EQ(munmap(m, 6 * PAGE), 0);
	close(fd);
	sys(__NR_unlink, "/pm_relro");
}

// The same segment mapped afresh over the old one (what an exec of the same program does in a
// child of the process above): the new mapping is writable throughout and shows the file, not the
// old mapping's copies.
UTEST(fresh_mapping_over_a_protected_one_is_writable)
{
	int fd = make_file("/pm_again", 4);

	UASSERT(fd >= 0);
	long m = mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(m));
	for (int i = 0; i < 4; i++)
		((char *)m)[i * PAGE] = 'Z';
	UEXPECT_EQ(mprotect(m, 3 * PAGE, PROT_READ), 0);
	pid_t pid = fork();
	if (pid == 0) {
		long n = mmap(m, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
		int bad = n != m;
		for (int i = 0; i < 4 && !bad; i++) {
			bad |= ((char *)m)[i * PAGE] != 'a' + i;
			((char *)m)[i * PAGE + 3] = 'W';
		}
		struct map_line ml;
		bad |= !find_map(m, &ml) || ml.end != (unsigned long)(m + 4 * PAGE) ||
		       strcmp(ml.perms, "rw-p") != 0;
		_exit(bad);
	}
	int status = 0;
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (int i = 0; i < 4; i++)
		UEXPECT_EQ(((char *)m)[i * PAGE], 'Z');
	UEXPECT_EQ(munmap(m, 4 * PAGE), 0);
	close(fd);
	sys(__NR_unlink, "/pm_again");
}

// Taking the write away after fork and giving it back: each side's next write copies or reuses
// its own page, never the other side's nor the file's.
UTEST(write_given_back_after_fork)
{
	int fd = make_file("/pm_back", 3);
	int status = 0;
	char c = 0;

	UASSERT(fd >= 0);
	long m = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(m));
	char *p = (char *)m;
	p[0] = 'A';	       // an anonymous copy before the fork
	(void)p[PAGE];	       // a file page mapped read-only
	pid_t pid = fork();
	if (pid == 0) {
		int bad = mprotect(m, 3 * PAGE, PROT_READ) != 0;
		bad |= mprotect(m + PAGE, PAGE, PROT_READ | PROT_WRITE) != 0;
		bad |= mprotect(m, 3 * PAGE, PROT_READ | PROT_WRITE) != 0;
		p[0] = 'C';
		p[PAGE] = 'C';
		p[2 * PAGE] = 'C';
		bad |= p[0] != 'C' || p[PAGE] != 'C' || p[2 * PAGE] != 'C' || p[1] != 'a';
		struct map_line ml;
		bad |= !find_map(m, &ml) || ml.end != (unsigned long)(m + 3 * PAGE) ||
		       strcmp(ml.perms, "rw-p") != 0;
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UEXPECT_EQ(mprotect(m, PAGE, PROT_NONE), 0);
	UEXPECT_EQ(access_signal(m, false), SIGSEGV);
	UEXPECT_EQ(mprotect(m, PAGE, PROT_READ | PROT_WRITE), 0);
	EXPECT_MAP(m, m + 3 * PAGE, "rw-p", 0);
	UEXPECT_EQ(p[0], 'A');
	UEXPECT_EQ(p[PAGE], 'b');
	p[PAGE] = 'B';
	p[2 * PAGE] = 'B';
	UEXPECT_EQ(p[PAGE], 'B');
	for (int i = 0; i < 3; i++) {
		UEXPECT_EQ(pread(fd, &c, 1, (unsigned long)(i * PAGE)), 1);
		UEXPECT_EQ(c, 'a' + i);
	}
	UEXPECT_EQ(munmap(m, 3 * PAGE), 0);
	close(fd);
	sys(__NR_unlink, "/pm_back");
}

// mremap of private file pages: moved, grown and shrunk, a page keeps its private copy, the file
// pages past it come from the right offsets, and a fork after the move copies the moved pages.
UTEST(remapped_private_file_pages)
{
	int fd = make_file("/pm_remap", 6);
	int status = 0;

	UASSERT(fd >= 0);
	long m = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, PAGE);
	UASSERT(!is_err(m));
	((char *)m)[PAGE] = 'M';
	// A hole after the mapping keeps it from growing in place.
	long guard = mmap(m + 3 * PAGE, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	UEXPECT_EQ(guard, m + 3 * PAGE);
	long n = mremap(m, 3 * PAGE, 5 * PAGE, MREMAP_MAYMOVE);
	UASSERT(!is_err(n));
	UEXPECT(n != m);
	char *p = (char *)n;
	UEXPECT_EQ(p[0], 'b');
	UEXPECT_EQ(p[PAGE], 'M');
	UEXPECT_EQ(p[PAGE + 1], 'c');
	UEXPECT_EQ(p[3 * PAGE], 'e');
	UEXPECT_EQ(p[4 * PAGE], 'f');
	EXPECT_MAP(n, n + 5 * PAGE, "rw-p", PAGE);

	pid_t pid = fork();
	if (pid == 0) {
		p[PAGE] = 'K';
		p[4 * PAGE] = 'K';
		_exit(p[PAGE] != 'K' || p[2 * PAGE] != 'd');
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UEXPECT_EQ(p[PAGE], 'M');
	UEXPECT_EQ(p[4 * PAGE], 'f');

	// Shrunk to two pages and moved to a chosen place: the private copy goes along.
	long to = mmap(0, 2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UASSERT(!is_err(to));
	long q = mremap(n, 5 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, to);
	UEXPECT_EQ(q, to);
	UEXPECT_EQ(((char *)q)[PAGE], 'M');
	UEXPECT_EQ(((char *)q)[0], 'b');
	EXPECT_MAP(q, q + 2 * PAGE, "rw-p", PAGE);
	UEXPECT_EQ(access_signal(n, false), SIGSEGV);
	UEXPECT_EQ(munmap(q, 2 * PAGE), 0);
	UEXPECT_EQ(munmap(guard, PAGE), 0);
	close(fd);
	sys(__NR_unlink, "/pm_remap");
}

// A private mapping of a file that is then truncated: the copy of a page that stays in the file
// stays the mapping's own, every page past the new end is gone (SIGBUS), private copies too, and
// the rest of the last page reads as zeros.
UTEST(private_mapping_of_a_truncated_file)
{
	int fd = make_file("/pm_trunc", 3);

	UASSERT(fd >= 0);
	long m = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(m));
	char *p = (char *)m;
	p[1] = 'X';	      // private copy of a page that stays
	p[2 * PAGE] = 'Y';    // and of one that goes
	UEXPECT_EQ(p[PAGE], 'b');
	UEXPECT_EQ(sys(NR_ftruncate, fd, PAGE + 100), 0);
	UEXPECT_EQ(p[1], 'X');
	UEXPECT_EQ(p[PAGE + 99], 'b');
	UEXPECT_EQ(p[PAGE + 100], 0);
	UEXPECT_EQ(access_signal(m + 2 * PAGE, false), SIGBUS);
	UEXPECT_EQ(access_signal(m + 2 * PAGE, true), SIGBUS);
	UEXPECT_EQ(sys(NR_ftruncate, fd, PAGE), 0);
	UEXPECT_EQ(access_signal(m + PAGE, false), SIGBUS);
	UEXPECT_EQ(access_signal(m + PAGE, true), SIGBUS);
	UEXPECT_EQ(access_signal(m, true), 0);
	UEXPECT_EQ(p[1], 'X');
	UEXPECT_EQ(munmap(m, 3 * PAGE), 0);
	close(fd);
	sys(__NR_unlink, "/pm_trunc");
}

// Faults that land in a hole being punched wait for the punch with mmap_sem dropped and are
// retried: the lock must come out of it balanced, so that the unmap afterwards (which takes it for
// writing) neither blocks for ever nor runs beside a reader.
static volatile int punching;
static unsigned long punch_stack[2048] __attribute__((aligned(16)));

static int punch_loop(void *arg)
{
	int fd = (int)(long)arg;

	for (int i = 0; i < 40; i++) {
		// FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, offset 0, length 8 MiB
		sys(NR_fallocate, fd, 3, 0, 0, 8 << 20, 0);
		sys(NR_fallocate, fd, 0, 0, 0, 8 << 20, 0);
	}
	punching = 0;
	return 0;
}

UTEST(faults_racing_a_hole_punch)
{
	constexpr unsigned long SIZE = 8 << 20;
	int fd = (int)sys(NR_memfd_create, "punch", 0);

	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(NR_ftruncate, fd, SIZE), 0);
	long m = mmap(0, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UASSERT(!is_err(m));
	punching = 1;
	long tid = spawn_thread(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000,
				&punch_stack[2048], punch_loop, (void *)(long)fd);
	UASSERT(tid > 0);
	unsigned long reads = 0;
	while (punching) {
		for (unsigned long off = 0; off < SIZE && punching; off += PAGE) {
			reads += ((volatile char *)m)[off] == 0;
			// Each pass drops the pages again, so that the next one faults.
			if ((off & ((1 << 20) - 1)) == 0)
				sched_yield();
		}
	}
	UEXPECT(reads > 0);
	UEXPECT_EQ(munmap(m, SIZE), 0);
	long again = mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UEXPECT(!is_err(again));
	UEXPECT_EQ(munmap(again, PAGE), 0);
	close(fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
