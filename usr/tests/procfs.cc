// The process information file system as a process lister sees it: its own stat, status, statm,
// maps, descriptor links, executable link, command line and environment, checked against what
// the program knows of itself; the mount table; the namespace links with setns; the global
// files against sysinfo; and the /proc/sys files through their handlers.
#include "utest.h"
#include "files.h"

enum : int {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_DIRECTORY = 0x10000, O_CLOEXEC = 0x80000,
	ENOENT = 2, EBADF = 9, EACCES = 13, EINVAL = 22, EPERM = 1,
	PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20,
	NR_setns = 346, NR_pread64 = 180, NR_pwrite64 = 181, NR_timer_create = 259, NR_timer_delete = 263,
	CLOCK_MONOTONIC = 1, SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGALRM = 14, SIGUSR1 = 10,
};

struct ksysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned int mem_unit;
	char f[8];
};

static char **g_envp;

static void *mmap_at(unsigned long addr, size_t len, int prot)
{
	return (void *)sys(__NR_mmap2, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}
static long munmap_(void *addr, size_t len) { return sys(__NR_munmap, addr, len); }

static unsigned long parse_ul(const char **p)
{
	unsigned long v = 0;
	while (**p == ' ')
		(*p)++;
	while (**p >= '0' && **p <= '9')
		v = v * 10 + (unsigned long)(*(*p)++ - '0');
	return v;
}

static long parse_l(const char **p)
{
	while (**p == ' ')
		(*p)++;
	if (**p == '-') {
		(*p)++;
		return -(long)parse_ul(p);
	}
	return (long)parse_ul(p);
}

static const char *find_line(const char *text, const char *key)
{
	size_t n = strlen(key);
	for (const char *l = text; *l;) {
		if (!strncmp(l, key, n))
			return l + n;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return nullptr;
}

static int count_char(const char *s, char c)
{
	int n = 0;
	for (; *s; s++)
		n += *s == c;
	return n;
}

UTEST(stat_fields_match_the_process)
{
	static char buf[1024];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/stat", buf, sizeof(buf)) > 0);
	const char *p = buf;
	UEXPECT_EQ(parse_l(&p), getpid());
	// The command name is what lies between the first "(" and the last ")".
	const char *open_paren = strchr(buf, '(');
	const char *close_paren = strrchr(buf, ')');
	UASSERT(open_paren && close_paren && close_paren > open_paren);
	UEXPECT_EQ(close_paren - open_paren - 1, 6);
	UEXPECT(!strncmp(open_paren + 1, "procfs", 6));
	p = close_paren + 1;
	UEXPECT(p[0] == ' ' && p[1] == 'R' && p[2] == ' ');
	p += 2;
	long fields[50];
	int n = 0;
	while (*p == ' ' && n < 50)
		fields[n++] = parse_l(&p);
	UEXPECT_EQ(n, 49);
	UEXPECT_EQ(*p, '\n');
	UEXPECT_EQ(fields[0], getppid()); // field 4
	UEXPECT_EQ(fields[16], 1); // threads, field 20
	UEXPECT_EQ(fields[17], 0); // field 21
	UEXPECT(fields[19] > 0); // vsize, field 23

	static char statm[128];
	UASSERT(read_file("/proc/self/statm", statm, sizeof(statm)) > 0);
	const char *q = statm;
	unsigned long sm[7];
	for (int i = 0; i < 7; i++)
		sm[i] = parse_ul(&q);
	UEXPECT_EQ(*q, '\n');
	UEXPECT(sm[0] > 0 && sm[1] > 0 && sm[3] > 0);
	UEXPECT(sm[1] <= sm[0]);
	UEXPECT_EQ(sm[4], 0);
	UEXPECT_EQ(sm[6], 0);
	// Nothing mapped or unmapped since: the sizes agree with stat's.
	UEXPECT_EQ(sm[0] * 4096, (unsigned long)fields[19]);
}

UTEST(status_lines_are_key_tab_value)
{
	static char buf[2048];
	static char line[64];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, "Name:\tprocfs\n", 13));
	snprintf(line, sizeof(line), "\nPid:\t%d\n", getpid());
	UEXPECT(strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "\nTgid:\t%d\n", getpid());
	UEXPECT(strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "\nPPid:\t%d\n", getppid());
	UEXPECT(strstr(buf, line) != nullptr);
	UEXPECT(strstr(buf, "\nState:\tR (running)\n") != nullptr);
	UEXPECT(strstr(buf, "\nThreads:\t1\n") != nullptr);
	static const char *const keys[] = { "Uid:", "Gid:", "FDSize:", "Groups:", "VmSize:",
					    "VmRSS:", "VmData:", "SigBlk:", "CapEff:",
					    "Cpus_allowed_list:", "voluntary_ctxt_switches:" };
	for (const char *k : keys) {
		const char *v = find_line(buf, k);
		UEXPECT(v != nullptr);
		if (v)
			UEXPECT_EQ(*v, '\t');
	}
	// Every line is "Key:\tvalue".
	for (const char *l = buf; *l;) {
		const char *colon = strchr(l, ':');
		const char *nl = strchr(l, '\n');
		UASSERT(colon && nl && colon < nl);
		UEXPECT_EQ(colon[1], '\t');
		l = nl + 1;
	}
}

// The data figure moves with mappings, not with faulted-in pages.
UTEST(status_and_statm_agree_on_data)
{
	static char buf[2048];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/statm", buf, sizeof(buf)) > 0);
	const char *p = buf;
	unsigned long before[7], after[7];
	for (int i = 0; i < 7; i++)
		before[i] = parse_ul(&p);
	char *m = (char *)mmap_at(0x58000000, 64 * 4096, PROT_READ | PROT_WRITE);
	UASSERT((unsigned long)m == 0x58000000);
	for (int i = 0; i < 64; i++)
		m[i * 4096] = 1;
	UASSERT(read_file("/proc/self/statm", buf, sizeof(buf)) > 0);
	p = buf;
	for (int i = 0; i < 7; i++)
		after[i] = parse_ul(&p);
	UEXPECT_EQ(after[0] - before[0], 64);
	UEXPECT_EQ(after[5] - before[5], 64);
	UEXPECT(after[1] - before[1] >= 64);
	UASSERT(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	const char *vd = find_line(buf, "VmData:\t");
	const char *vs = find_line(buf, "VmSize:\t");
	UASSERT(vd && vs);
	UEXPECT_EQ(parse_ul(&vs), after[0] * 4);
	munmap_(m, 64 * 4096);
}

static int count_lines_starting(const char *text, const char *prefix)
{
	int n = 0;
	size_t len = strlen(prefix);
	for (const char *l = text; *l;) {
		if (!strncmp(l, prefix, len))
			n++;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return n;
}

// Byte-by-byte reads; after the line of the first mapping is read completely, that mapping goes
// away. Each remaining mapping must still appear exactly once.
UTEST(maps_shows_each_mapping_once_while_they_change)
{
	static char buf[16384];
	UASSERT(mount_proc());
	// Different protections keep the three from merging.
	UASSERT((unsigned long)mmap_at(0x50000000, 4096, PROT_READ) == 0x50000000);
	UASSERT((unsigned long)mmap_at(0x50001000, 4096, PROT_READ | PROT_WRITE) == 0x50001000);
	UASSERT((unsigned long)mmap_at(0x50002000, 4096, PROT_READ) == 0x50002000);
	long exe = open_("/tests/procfs", O_RDONLY);
	UASSERT(exe >= 0);
	UASSERT(sys(__NR_mmap2, 0x50004000, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, exe, 1) ==
		0x50004000);
	close((int)exe);
	long fd = open_("/proc/self/maps", O_RDONLY);
	UASSERT(fd >= 0);
	size_t got = 0;
	bool unmapped = false;
	for (;;) {
		long n = read((int)fd, buf + got, 1);
		UASSERT(n >= 0);
		if (!n || got + 1 >= sizeof(buf))
			break;
		got++;
		buf[got] = 0;
		if (!unmapped && buf[got - 1] == '\n') {
			const char *last = buf + got - 1;
			while (last > buf && last[-1] != '\n')
				last--;
			if (!strncmp(last, "50000000-", 9)) {
				UEXPECT_EQ(munmap_((void *)0x50000000, 4096), 0);
				unmapped = true;
			}
		}
	}
	close((int)fd);
	UEXPECT(unmapped);
	UEXPECT_EQ(count_lines_starting(buf, "50000000-50001000 r--p "), 1);
	UEXPECT_EQ(count_lines_starting(buf, "50001000-50002000 rw-p "), 1);
	UEXPECT_EQ(count_lines_starting(buf, "50002000-50003000 r--p "), 1);
	// A complete line per mapping: start-end perms offset dev inode.
	UEXPECT(count_lines_starting(buf, "") >= 4);
	UEXPECT(strstr(buf, "[stack]\n") != nullptr);
	// A file mapping: its offset, and the file's path after the padding to column 49.
	const char *file_line = strstr(buf, "\n50004000-50005000 r--p 00001000 ");
	UEXPECT(file_line != nullptr);
	if (file_line) {
		UEXPECT(strstr(file_line, " /tests/procfs\n") == file_line + 1 + 48);
		if (strstr(file_line, " /tests/procfs\n") != file_line + 1 + 48)
			printf("utest: maps read:\n%s", buf);
	}
	munmap_((void *)0x50001000, 0x4000);
}

UTEST(descriptor_links_and_exe)
{
	static char buf[256];
	static char path[64];
	struct stat64 st;
	UASSERT(mount_proc());
	long fd = open_("/", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	long n = readlink_(path, buf, sizeof(buf));
	UEXPECT_EQ(n, 1);
	UEXPECT_EQ(buf[0], '/');
	UEXPECT_EQ(lstat_(path, &st), 0);
	UEXPECT_EQ(st.st_mode, 0120500); // lr-x------
	// Following the link reaches the directory itself.
	UEXPECT_EQ(stat_(path, &st), 0);
	UEXPECT_EQ(st.st_mode & 0170000, 0040000);

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	UEXPECT(read_file(path, buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, "pos:\t0\nflags:\t0", 15));
	UEXPECT(strstr(buf, "\nmnt_id:\t") != nullptr);

	close((int)fd);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	UEXPECT_EQ(readlink_(path, buf, sizeof(buf)), -ENOENT);
	// Names that are not descriptor numbers.
	UEXPECT_EQ(lstat_("/proc/self/fd/03", &st), -ENOENT);
	UEXPECT_EQ(lstat_("/proc/self/fd/x", &st), -ENOENT);

	n = readlink_("/proc/self/exe", buf, sizeof(buf));
	UEXPECT_EQ(n, 13);
	UEXPECT(n == 13 && !strncmp(buf, "/tests/procfs", 13));
	n = readlink_("/proc/self/cwd", buf, sizeof(buf));
	UEXPECT(n >= 1 && buf[0] == '/');
}

// The link text of a descriptor is the path the file was opened by, also inside /proc itself.
UTEST(descriptor_link_texts)
{
	static char want[64], path[64], buf[128];
	snprintf(want, sizeof(want), "/proc/%d/fd", getpid());
	const struct {
		const char *open_path, *text;
	} cases[] = {
		{ "/", "/" },
		{ "/proc", "/proc" },
		{ "/proc/self/fd", want },
	};
	UASSERT(mount_proc());
	for (auto &c : cases) {
		long fd = open_(c.open_path, O_RDONLY | O_DIRECTORY);
		UASSERT(fd >= 0);
		snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
		long n = readlink_(path, buf, sizeof(buf) - 1);
		UEXPECT_EQ(n, (long)strlen(c.text));
		if (n >= 0) {
			buf[n] = 0;
			UEXPECT(!strcmp(buf, c.text));
		} else {
			printf("utest: readlink %s (%s): %ld\n", path, c.open_path, n);
		}
		close((int)fd);
	}
}

UTEST(fd_directory_lists_open_descriptors)
{
	static char buf[2048];
	UASSERT(mount_proc());
	long probe = open_("/", O_RDONLY | O_DIRECTORY);
	UASSERT(probe >= 0);
	long fd = open_("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
	UEXPECT(n > 0);
	bool seen_probe = false, seen_dir = false;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		unsigned char type = *(unsigned char *)(buf + off + 18);
		const char *name = buf + off + 19;
		const char *q = name;
		if (*q >= '0' && *q <= '9') {
			long v = (long)parse_ul(&q);
			UEXPECT_EQ(type, 10); // DT_LNK
			seen_probe |= v == probe;
			seen_dir |= v == fd;
		}
		off += reclen;
	}
	UEXPECT(seen_probe);
	UEXPECT(seen_dir);
	close((int)fd);
	close((int)probe);
}

UTEST(root_lists_this_process)
{
	static char buf[4096];
	static char me[16];
	UASSERT(mount_proc());
	snprintf(me, sizeof(me), "%d", getpid());
	long fd = open_("/proc", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	bool seen_me = false, seen_self = false, seen_one = false;
	long n;
	// A small buffer: the listing resumes across calls.
	while ((n = sys(__NR_getdents64, fd, buf, 256)) > 0) {
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			const char *name = buf + off + 19;
			seen_me |= !strcmp(name, me);
			seen_self |= !strcmp(name, "self");
			seen_one |= !strcmp(name, "1");
			off += reclen;
		}
	}
	UEXPECT_EQ(n, 0);
	close((int)fd);
	UEXPECT(seen_me);
	UEXPECT(seen_self);
	UEXPECT(seen_one);
	struct stat64 st;
	UEXPECT_EQ(stat_("/proc/0", &st), -ENOENT);
	UEXPECT_EQ(stat_("/proc/01", &st), -ENOENT);
	UEXPECT_EQ(stat_("/proc/self/task", &st), 0);
	UEXPECT_EQ(st.st_mode, 040555);
}

UTEST(cmdline_and_environ)
{
	static char buf[4096];
	UASSERT(mount_proc());
	long n = read_file("/proc/self/cmdline", buf, sizeof(buf));
	UEXPECT_EQ(n, 14);
	UEXPECT(!memcmp(buf, "/tests/procfs", 14));
	size_t want = 0;
	for (char **e = g_envp; e && *e; e++)
		want += strlen(*e) + 1;
	// Small reads give the same bytes as the environment itself.
	n = read_file("/proc/self/environ", buf, sizeof(buf), 7);
	UEXPECT_EQ(n, (long)want);
	size_t off = 0;
	for (char **e = g_envp; e && *e && off < (size_t)n; e++) {
		UEXPECT(!strcmp(buf + off, *e));
		off += strlen(*e) + 1;
	}
}

UTEST(small_writable_files)
{
	static char buf[256];
	UASSERT(mount_proc());
	struct {
		const char *file, *write;
		long result;
		const char *readback_file, *readback;
	} cases[] = {
		{ "/proc/self/oom_score_adj", "1001", -EINVAL, "/proc/self/oom_score_adj", "0\n" },
		{ "/proc/self/oom_score_adj", "0x10", 4, "/proc/self/oom_score_adj", "16\n" },
		{ "/proc/self/oom_score_adj", "500\n", 4, "/proc/self/oom_adj", "8\n" },
		{ "/proc/self/oom_adj", "15", 2, "/proc/self/oom_score_adj", "1000\n" },
		{ "/proc/self/oom_adj", "-18", -EINVAL, "/proc/self/oom_adj", "15\n" },
		{ "/proc/self/coredump_filter", "0x33", 4, "/proc/self/coredump_filter",
		  "00000033\n" },
		{ "/proc/self/clear_refs", "6", -EINVAL, nullptr, nullptr },
		{ "/proc/self/clear_refs", "0", -EINVAL, nullptr, nullptr },
		{ "/proc/self/clear_refs", "1", 1, nullptr, nullptr },
		{ "/proc/self/comm", "a-twenty-byte-name!!", 20, "/proc/self/comm",
		  "a-twenty-byte-n\n" },
		{ "/proc/self/comm", "procfs", 6, "/proc/self/comm", "procfs\n" },
		{ "/proc/self/oom_score_adj", "0", 1, "/proc/self/oom_score_adj", "0\n" },
	};
	for (auto &c : cases) {
		long r = write_file(c.file, c.write);
		UEXPECT_EQ(r, c.result);
		if (r != c.result)
			printf("utest: case %s <- %s\n", c.file, c.write);
		if (c.readback_file) {
			UASSERT(read_file(c.readback_file, buf, sizeof(buf)) >= 0);
			UEXPECT(!strcmp(buf, c.readback));
			if (strcmp(buf, c.readback))
				printf("utest: %s read \"%s\"\n", c.readback_file, buf);
		}
	}
}

UTEST(limits_are_padded_columns)
{
	static char buf[4096];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/limits", buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n", 79));
	UEXPECT(strstr(buf, "\nMax cpu time              unlimited            unlimited            seconds   \n") != nullptr);
	UEXPECT_EQ(count_char(buf, '\n'), 17);
}

UTEST(pagemap_checks_offsets)
{
	static unsigned long long e[4];
	UASSERT(mount_proc());
	long fd = open_("/proc/self/pagemap", O_RDONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(NR_pread64, fd, e, 12, 0, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_pread64, fd, e, 8, 4, 0), -EINVAL);
	// The page 0xC0000 is the first beyond user space.
	unsigned long long off = 0xC0000ULL * 8;
	UEXPECT_EQ(sys(NR_pread64, fd, e, 8, (unsigned long)off, (unsigned long)(off >> 32)), 0);
	// This program's own code page is present.
	unsigned long code = (unsigned long)&read_file;
	off = (unsigned long long)(code >> 12) * 8;
	UEXPECT_EQ(sys(NR_pread64, fd, e, 8, (unsigned long)off, (unsigned long)(off >> 32)), 8);
	UEXPECT(e[0] >> 63);
	close((int)fd);
}

static long pread_(long fd, void *buf, size_t n, unsigned long long off)
{
	return sys(NR_pread64, fd, buf, n, (unsigned long)off, (unsigned long)(off >> 32));
}

// kpagecount and kpageflags: aligned words only, counts never negative (free pages carry a
// marker, not a count), and this program's own pages as they are.
UTEST(physical_page_files)
{
	static unsigned long long words[512];
	UASSERT(mount_proc());
	long cnt = open_("/proc/kpagecount", O_RDONLY);
	long flg = open_("/proc/kpageflags", O_RDONLY);
	long map = open_("/proc/self/pagemap", O_RDONLY);
	UASSERT(cnt >= 0 && flg >= 0 && map >= 0);
	UEXPECT_EQ(pread_(flg, words, 8, 4), -EINVAL);
	UEXPECT_EQ(pread_(flg, words, 12, 0), -EINVAL);
	UEXPECT_EQ(pread_(cnt, words, 8, 4), -EINVAL);
	UEXPECT_EQ(pread_(flg, words, 8, 0xC0000000ULL * 8), 0);

	unsigned long long frames = 0;
	long negatives = 0;
	for (;;) {
		long n = pread_(cnt, words, sizeof(words), frames * 8);
		UASSERT(n >= 0);
		if (!n)
			break;
		for (long i = 0; i < n / 8; i++)
			negatives += (long long)words[i] < 0;
		frames += (unsigned long long)n / 8;
	}
	UEXPECT(frames > 1000);
	UEXPECT_EQ(negatives, 0);
	// A read at the last frame returns that one word, whatever was asked.
	UEXPECT_EQ(pread_(flg, words, 64, (frames - 1) * 8), 8);

	// A page of our own, written to: present in pagemap, mapped once, anonymous.
	volatile char *m = (volatile char *)mmap_at(0x5a000000, 4096, PROT_READ | PROT_WRITE);
	UASSERT((unsigned long)m == 0x5a000000);
	m[0] = 1;
	UASSERT(pread_(map, words, 8, (0x5a000000ULL >> 12) * 8) == 8);
	UEXPECT(words[0] >> 63);
	unsigned long long pfn = words[0] & ((1ULL << 55) - 1);
	UASSERT(pread_(cnt, words, 8, pfn * 8) == 8);
	UEXPECT_EQ(words[0], 1);
	UASSERT(pread_(flg, words, 8, pfn * 8) == 8);
	UEXPECT(words[0] & (1ULL << 12)); // anonymous
	UEXPECT(words[0] & (1ULL << 11)); // mapped
	UEXPECT(!(words[0] & (1ULL << 10))); // not free
	munmap_((void *)m, 4096);
	close((int)cnt);
	close((int)flg);
	close((int)map);
}

UTEST(mount_tables)
{
	static char info[4096], mounts[4096];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UASSERT(read_file("/proc/mounts", mounts, sizeof(mounts)) > 0);
	int lines = count_char(info, '\n');
	UEXPECT(lines >= 2);
	UEXPECT_EQ(count_char(mounts, '\n'), lines);
	for (const char *l = info; *l;) {
		const char *nl = strchr(l, '\n');
		const char *sep = strstr(l, " - ");
		UASSERT(nl);
		UEXPECT(sep && sep < nl);
		l = nl + 1;
	}
	UEXPECT(strstr(mounts, "proc /proc proc rw") != nullptr);
	UEXPECT(strstr(mounts, " 0 0\n") != nullptr);
}

UTEST(namespace_links_and_setns)
{
	static char buf[64];
	struct stat64 st;
	UASSERT(mount_proc());
	long n = readlink_("/proc/self/ns/uts", buf, sizeof(buf));
	UEXPECT_EQ(n, 16);
	UEXPECT(n == 16 && !strncmp(buf, "uts:[4026531838]", 16));
	UEXPECT_EQ(stat_("/proc/self/ns/uts", &st), 0);
	UEXPECT_EQ(st.st_ino, 4026531838ULL);
	UEXPECT_EQ(st.st_mode, 0100444);
	long fd = open_("/proc/self/ns/uts", O_RDONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, 0), -29 /* ESPIPE */);
	UEXPECT_EQ(sys(NR_setns, fd, 0x04000000), 0);
	// Another kind than asked for.
	UEXPECT_EQ(sys(NR_setns, fd, 0x20000000), -EINVAL);
	close((int)fd);
	UEXPECT_EQ(sys(NR_setns, fd, 0), -EBADF);
	long plain = open_("/proc/self/status", O_RDONLY);
	UASSERT(plain >= 0);
	UEXPECT_EQ(sys(NR_setns, plain, 0), -EINVAL);
	close((int)plain);
}

UTEST(global_files_against_sysinfo)
{
	static char buf[4096];
	struct ksysinfo si;
	UASSERT(mount_proc());
	UASSERT(sys(__NR_sysinfo, &si) == 0);
	UASSERT(read_file("/proc/meminfo", buf, sizeof(buf)) > 0);
	const char *v = find_line(buf, "MemTotal:");
	UASSERT(v);
	UEXPECT_EQ(parse_ul(&v), (unsigned long)((unsigned long long)si.totalram * si.mem_unit / 1024));
	// A single read of /proc/stat returns all of it.
	long fd = open_("/proc/stat", O_RDONLY);
	UASSERT(fd >= 0);
	long n = read((int)fd, buf, sizeof(buf) - 1);
	UASSERT(n > 0);
	buf[n] = 0;
	UEXPECT_EQ(read((int)fd, buf + n, 16), 0);
	close((int)fd);
	UEXPECT(!strncmp(buf, "cpu ", 4));
	const char *p = buf + 3;
	int nums = 0;
	while (*p == ' ') {
		parse_ul(&p);
		nums++;
	}
	UEXPECT_EQ(nums, 10);
	UEXPECT(strstr(buf, "\nctxt ") && strstr(buf, "\nbtime ") && strstr(buf, "\nprocesses "));
}

UTEST(sys_files_go_through_their_handlers)
{
	static char buf[256];
	UASSERT(mount_proc());
	struct {
		const char *file, *write;
		long result;
		const char *readback;
	} cases[] = {
		{ "/proc/sys/kernel/sysctl_writes_strict", "1\n", 2, "1\n" },
		// Outside the minimum and maximum: refused, the value stays.
		{ "/proc/sys/kernel/sysctl_writes_strict", "2\n", -EINVAL, "1\n" },
		{ "/proc/sys/kernel/sysctl_writes_strict", "x\n", -EINVAL, "1\n" },
		{ "/proc/sys/kernel/sysctl_writes_strict", "0\n", 2, "0\n" },
		{ "/proc/sys/kernel/printk", "6 4 1 7\n", 8, "6\t4\t1\t7\n" },
		{ "/proc/sys/kernel/printk", "7 4 1 7\n", 8, "7\t4\t1\t7\n" },
		// Opening for writing is refused by the permission check already.
		{ "/proc/sys/kernel/random/boot_id", "x", -EACCES, nullptr },
		{ "/proc/sys/kernel/no_such_file", "1", -ENOENT, nullptr },
		// The host-name namespace's names: the system's own are read-only.
		{ "/proc/sys/kernel/ostype", "Linux", -EACCES, "Norvo\n" },
		{ "/proc/sys/kernel/hostname", "probe-host\n", 11, "probe-host\n" },
		{ "/proc/sys/kernel/domainname", "probe.domain", 12, "probe.domain\n" },
	};
	for (auto &c : cases) {
		long r = write_file(c.file, c.write);
		UEXPECT_EQ(r, c.result);
		if (c.readback) {
			UEXPECT(read_file(c.file, buf, sizeof(buf)) > 0);
			UEXPECT(!strcmp(buf, c.readback));
		}
	}
	UEXPECT(read_file("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "32768\n"));
	// The names as uname reports them, after the writes above; then put back.
	static char uts[6 * 65];
	UASSERT(sys(__NR_uname, uts) == 0);
	UEXPECT(!strcmp(uts + 65, "probe-host"));
	UEXPECT(!strcmp(uts + 5 * 65, "probe.domain"));
	UEXPECT(read_file("/proc/sys/kernel/osrelease", buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, uts + 2 * 65, strlen(uts + 2 * 65)) && !strcmp(buf + strlen(uts + 2 * 65), "\n"));
	UEXPECT(read_file("/proc/sys/kernel/version", buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, uts + 3 * 65, strlen(uts + 3 * 65)));
	UEXPECT_EQ(write_file("/proc/sys/kernel/hostname", "(none)"), 6);
	UEXPECT_EQ(write_file("/proc/sys/kernel/domainname", "(none)"), 6);
	// Directories: the base ones and those of tables kept beside their code.
	struct stat64 st;
	static const char *const dirs[] = { "/proc/sys/kernel", "/proc/sys/vm", "/proc/sys/fs",
					    "/proc/sys/debug", "/proc/sys/dev",
					    "/proc/sys/kernel/random",
					    "/proc/sys/kernel/usermodehelper" };
	for (const char *d : dirs) {
		UEXPECT_EQ(stat_(d, &st), 0);
		UEXPECT_EQ(st.st_mode, 040555);
	}
	UEXPECT_EQ(stat_("/proc/sys/kernel/pid_max", &st), 0);
	UEXPECT_EQ(st.st_mode, 0100644);
	UEXPECT_EQ(stat_("/proc/sys/kernel/sched_latency_ns", &st), 0);
	UEXPECT_EQ(stat_("/proc/sys/kernel/ns_last_pid", &st), 0);
	// The listing is in name order.
	long fd = open_("/proc/sys/kernel/random", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
	close((int)fd);
	UASSERT(n > 0);
	const char *prev = "";
	int files = 0;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		const char *name = buf + off + 19;
		if (name[0] != '.') {
			UEXPECT(strcmp(prev, name) < 0);
			prev = name;
			files++;
		}
		off += reclen;
	}
	UEXPECT(files >= 2);
}

// Files rendered by other subsystems: present, whole in one read, and in their own format.
UTEST(rendered_global_files)
{
	static char buf[16384];
	const struct {
		const char *path, *start, *contains;
	} cases[] = {
		{ "/proc/buddyinfo", "Node 0, zone ", "Normal" },
		{ "/proc/vmstat", "nr_free_pages ", "\nnr_anon_pages " },
		{ "/proc/iomem", "", "System RAM\n" },
		{ "/proc/ioports", "0000-", " : " },
		{ "/proc/timer_list", "Timer List Version", "cpu: 0\n" },
		{ "/proc/version", "Norvo version ", " (norvo@build) (" },
		// The compiler with its distribution's version in parentheses, then " ) #".
		{ "/proc/version", "Norvo version ", ") ) #" },
	};
	UASSERT(mount_proc());
	for (auto &c : cases) {
		long fd = open_(c.path, O_RDONLY);
		UEXPECT(fd >= 0);
		if (fd < 0) {
			printf("utest: %s: %ld\n", c.path, fd);
			continue;
		}
		long n = read((int)fd, buf, sizeof(buf) - 1);
		UEXPECT(n > 0);
		buf[n > 0 ? n : 0] = 0;
		UEXPECT_EQ(read((int)fd, buf + (n > 0 ? n : 0), 16), 0);
		close((int)fd);
		bool ok = !strncmp(buf, c.start, strlen(c.start)) && strstr(buf, c.contains);
		UEXPECT(ok);
		if (!ok)
			printf("utest: %s read:\n%s\n", c.path, buf);
	}
	// Three averages with two decimals (whatever the load of the machine that runs the suite),
	// then runnable/total and the last pid.
	long fd = open_("/proc/loadavg", O_RDONLY);
	UASSERT(fd >= 0);
	long n = read((int)fd, buf, sizeof(buf) - 1);
	close((int)fd);
	UASSERT(n > 0);
	buf[n] = 0;
	const char *p = buf;
	bool ok = true;
	for (int i = 0; i < 3; i++) {
		const char *digits = p;
		while (*p >= '0' && *p <= '9')
			p++;
		ok = ok && p > digits && p[0] == '.' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' &&
		     p[2] <= '9' && p[3] == ' ';
		p += ok ? 4 : 0;
	}
	ok = ok && strchr(p, '/') && buf[n - 1] == '\n';
	UEXPECT(ok);
	if (!ok)
		printf("utest: /proc/loadavg read:\n%s\n", buf);
}

// Monitors keep these files open and read them again from the start at every refresh: the
// second read after a seek to 0 gives the whole file again.
UTEST(global_files_reread_after_seek_to_start)
{
	static char first[8192], again[8192];
	// The head of uptime and loadavg is a number that moves ("99.99" becomes "100.0"): those
	// must start with a digit at every read.
	static const struct {
		const char *path;
		bool fixed_head;
	} files[] = { { "/proc/meminfo", true },  { "/proc/stat", true },
		      { "/proc/uptime", false },  { "/proc/loadavg", false },
		      { "/proc/version", true } };
	UASSERT(mount_proc());
	for (const auto &file : files) {
		const char *path = file.path;
		long fd = open_(path, O_RDONLY);
		UEXPECT(fd >= 0);
		if (fd < 0)
			continue;
		for (int round = 0; round < 3; round++) {
			char *buf = round ? again : first;
			UEXPECT_EQ(sys(__NR_lseek, fd, 0, 0), 0);
			long n = read((int)fd, buf, sizeof(first) - 1);
			UEXPECT(n > 0);
			if (n <= 0) {
				printf("utest: %s: read %d after a seek to 0: %ld\n", path, round, n);
				break;
			}
			buf[n] = 0;
			// The first word of the first line stays (the counters after it may move).
			if (file.fixed_head)
				UEXPECT(!strncmp(first, buf, 4));
			else
				UEXPECT(buf[0] >= '0' && buf[0] <= '9');
		}
		close((int)fd);
	}
}

// The process's POSIX timers, one block each, with the notification its creator asked for.
UTEST(timers_file_lists_posix_timers)
{
	static char buf[512], want[512];
	struct {
		void *value;
		int signo, notify, tid;
		int pad[12];
	} ev[2] = { { (void *)0x1234, SIGUSR1, SIGEV_SIGNAL, 0, {} },
		    { nullptr, 0, SIGEV_NONE, 0, {} } };
	int ids[2] = { -1, -1 };
	UASSERT(mount_proc());
	UEXPECT_EQ(read_file("/proc/self/timers", buf, sizeof(buf)), 0);
	for (int i = 0; i < 2; i++)
		UASSERT(sys(NR_timer_create, CLOCK_MONOTONIC, &ev[i], &ids[i]) == 0);
	long n = read_file("/proc/self/timers", buf, sizeof(buf), 7);
	UEXPECT(n > 0);
	int pid = getpid();
	// Newest first, as the process's list holds them.
	snprintf(want, sizeof(want),
		 "ID: %d\nsignal: 0/  (null)\nnotify: none/pid.%d\nClockID: 1\n"
		 "ID: %d\nsignal: 10/00001234\nnotify: signal/pid.%d\nClockID: 1\n",
		 ids[1], pid, ids[0], pid);
	UEXPECT(!strcmp(buf, want));
	if (strcmp(buf, want))
		printf("utest: timers:\n%s--- expected:\n%s", buf, want);
	for (int id : ids)
		UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	UEXPECT_EQ(read_file("/proc/self/timers", buf, sizeof(buf)), 0);
}

// The maps of the process's user namespace: the initial one maps every id onto itself.
UTEST(user_namespace_maps)
{
	static char buf[256];
	const struct {
		const char *path, *text;
	} cases[] = {
		{ "/proc/self/uid_map", "         0          0 4294967295\n" },
		{ "/proc/self/gid_map", "         0          0 4294967295\n" },
		{ "/proc/self/projid_map", "         0          0 4294967295\n" },
		{ "/proc/self/setgroups", "allow\n" },
		{ "/proc/1/task/1/uid_map", "         0          0 4294967295\n" },
	};
	UASSERT(mount_proc());
	for (auto &c : cases) {
		UEXPECT(read_file(c.path, buf, sizeof(buf), 5) > 0);
		UEXPECT(!strcmp(buf, c.text));
		if (strcmp(buf, c.text))
			printf("utest: %s: %s", c.path, buf);
	}
	// The initial namespace's maps are set once and for all.
	UEXPECT_EQ(write_file("/proc/self/uid_map", "0 0 1\n"), -EPERM);
}

// The scheduler's views: the header, one block a CPU with this program marked running on its
// own, and the per-task file with its fixed columns.
UTEST(scheduler_debug_views)
{
	static char buf[65536], want[128], stat[4096];
	UASSERT(mount_proc());
	long n = read_file("/proc/sched_debug", buf, sizeof(buf), 1000);
	UASSERT(n > 0);
	static char uts[6 * 65];
	UASSERT(sys(__NR_uname, uts) == 0);
	snprintf(want, sizeof(want), "Sched Debug Version: v0.11, %s #1\nktime ", uts + 2 * 65);
	UEXPECT(!strncmp(buf, want, strlen(want)));
	UEXPECT(strstr(buf, "\nsysctl_sched\n  .sysctl_sched_latency "));
	snprintf(want, sizeof(want), "\n  .%-40s: 1 (logaritmic)\n", "sysctl_sched_tunable_scaling");
	UEXPECT(strstr(buf, want));
	// As many CPU blocks as /proc/stat has CPU lines.
	UASSERT(read_file("/proc/stat", stat, sizeof(stat)) > 0);
	int cpus = count_lines_starting(stat, "cpu") - 1, blocks = count_lines_starting(buf, "cpu#");
	UEXPECT(cpus >= 1 && blocks == cpus);
	UEXPECT_EQ(count_lines_starting(buf, "rt_rq["), cpus);
	UEXPECT(strstr(buf, "\ncfs_rq[0]:/\n  .exec_clock "));
	// Run-queue fields by their names, the split ones with six decimals.
	static const char *const fields[] = { "nr_switches", "next_balance", "curr->pid", "clock",
					      "clock_task", "cpu_load[4]", "spread0", "dl_nr_running" };
	for (const char *f : fields) {
		snprintf(want, sizeof(want), "\n  .%-30s: ", f);
		UEXPECT(strstr(buf, want));
		if (!strstr(buf, want))
			printf("utest: sched_debug lacks %s\n", f);
	}
	snprintf(want, sizeof(want), "\n  .%-30s: ", "clock");
	const char *clock = strstr(buf, want);
	UEXPECT(clock && (clock = strchr(clock + strlen(want), '.')) && clock[7] == '\n');
	// The reader runs on some CPU and is marked so there.
	snprintf(want, sizeof(want), "\nR         procfs %5d ", getpid());
	UEXPECT(strstr(buf, want));

	n = read_file("/proc/self/sched", buf, sizeof(buf), 100);
	UASSERT(n > 0);
	snprintf(want, sizeof(want), "procfs (%d, #threads: 1)\n-------------------------------"
		 "------------------------------------\nse.exec_start ", getpid());
	UEXPECT(!strncmp(buf, want, strlen(want)));
	// Names padded to 45 columns, numbers right-aligned in 21.
	const char *line = find_line(buf, "nr_switches ");
	UEXPECT(line && line[45 - 12] == ':' && line[45 - 12 + 21] != ' ');
	line = find_line(buf, "policy ");
	UEXPECT(line && !strncmp(line + 45 - 7, ":                    0\n", 23));
	UEXPECT(find_line(buf, "clock-delta"));
	UEXPECT_EQ(write_file("/proc/self/sched", "0"), 1);
}

// The kernel's memory as a core file: its ELF header, the notes after the program headers, the
// direct map at the page-rounded header size, zeros for vmalloc holes, nothing past the end.
UTEST(kernel_core_image)
{
	static unsigned char hdr[4096], page[4096];
	UASSERT(mount_proc());
	long fd = open_("/proc/kcore", O_RDONLY);
	UASSERT(fd >= 0);
	UASSERT(pread_(fd, hdr, sizeof(hdr), 0) == (long)sizeof(hdr));
	UEXPECT(!memcmp(hdr, "\177ELF\1\1\1\0", 8));
	unsigned short type = *(unsigned short *)(hdr + 16), machine = *(unsigned short *)(hdr + 18);
	unsigned int phoff = *(unsigned int *)(hdr + 28);
	unsigned short phnum = *(unsigned short *)(hdr + 44);
	UEXPECT_EQ(type, 4);
	UEXPECT_EQ(machine, 3);
	UEXPECT_EQ(phoff, 52u);
	UASSERT(phnum >= 3 && 52 + 32 * phnum < 1024);
	const unsigned int *note = (const unsigned int *)(hdr + 52);
	UEXPECT_EQ(note[0], 4u); // note
	UEXPECT_EQ(note[1], 52u + 32u * phnum);
	unsigned int ram_off = 0, vm_size = 0, vm_off = 0;
	// Every area lies at its address less 0xC0000000, plus the header size.
	const unsigned int h = ((const unsigned int *)(hdr + 84))[1] -
			       (((const unsigned int *)(hdr + 84))[2] - 0xC0000000u);
	for (unsigned int i = 1; i < phnum; i++) {
		const unsigned int *ph = (const unsigned int *)(hdr + 52 + 32 * i);
		UEXPECT_EQ(ph[0], 1u);	// load
		UEXPECT_EQ(ph[6], 7u);	// read, write, execute
		UEXPECT_EQ(ph[7], 4096u);
		UEXPECT_EQ(ph[4], ph[5]);
		UEXPECT_EQ(ph[1] - (ph[2] - 0xC0000000u), h);
		if (ph[2] == 0xC0000000u)
			ram_off = ph[1];
		else if (ph[2] > 0xC0000000u) {
			vm_size = ph[4];
			vm_off = ph[1];
		}
	}
	UEXPECT(ram_off && ram_off == h && !(h & 4095));
	// The notes: process status (144 bytes), process information with the state and the
	// name, then the reader's task record.
	const unsigned char *n = hdr + note[1];
	const unsigned int *nh = (const unsigned int *)n;
	UEXPECT(nh[0] == 5 && nh[1] == 144 && nh[2] == 1 && !memcmp(n + 12, "CORE", 5));
	n += 20 + 144;
	nh = (const unsigned int *)n;
	UEXPECT(nh[0] == 5 && nh[1] == 124 && nh[2] == 3);
	UEXPECT(n[20 + 1] == 'R' && !strcmp((const char *)n + 20 + 28, "vmnorvo"));
	n += 20 + 124;
	nh = (const unsigned int *)n;
	UEXPECT(nh[0] == 5 && nh[2] == 4 && nh[1] > 500);
	UEXPECT_EQ(note[4], 3 * 20 + 144 + 124 + nh[1]);
	// The top page of the vmalloc range is never handed out: zeros.
	UASSERT(vm_size > 8192);
	memset(page, 0xff, sizeof(page));
	UEXPECT_EQ(pread_(fd, page, sizeof(page), (unsigned long long)vm_off + vm_size - 4096), 4096);
	bool zero = true;
	for (unsigned char c : page)
		zero = zero && !c;
	UEXPECT(zero);
	// Past the end of the file: nothing.
	struct stat64 st;
	UASSERT(sys(__NR_fstat64, fd, &st) == 0);
	UEXPECT(st.st_size > (long long)ram_off);
	UEXPECT_EQ(pread_(fd, page, 16, (unsigned long long)st.st_size), 0);
	close((int)fd);
}

#define CHECK(cond) (fails += !(cond))

// The state letter of a process, from its stat line.
static char state_of(pid_t pid)
{
	static char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (read_file(path, buf, sizeof(buf)) <= 0)
		return 0;
	const char *p = strrchr(buf, ')');
	return p ? p[2] : 0;
}

static bool wait_for_state(pid_t pid, char state)
{
	for (int i = 0; i < 2000; i++) {
		if (state_of(pid) == state)
			return true;
		sched_yield();
	}
	return false;
}

// Whitespace-separated numbers, any base the text gives ("0x" for hexadecimal).
static int parse_numbers(const char *p, long long *out, int max)
{
	int n = 0;
	while (*p && *p != '\n' && n < max) {
		while (*p == ' ')
			p++;
		bool neg = *p == '-';
		if (neg)
			p++;
		unsigned long long v = 0;
		if (p[0] == '0' && p[1] == 'x') {
			for (p += 2; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
				v = v * 16 + (unsigned long long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
		} else {
			for (; *p >= '0' && *p <= '9'; p++)
				v = v * 10 + (unsigned long long)(*p - '0');
		}
		out[n++] = neg ? -(long long)v : (long long)v;
	}
	return n;
}

// The new per-process entries, their kinds and modes, in the thread-group and thread
// directories alike; the ones a thread lacks are absent there.
UTEST(per_process_entries_and_modes)
{
	static const struct {
		const char *name;
		unsigned int mode;
		bool in_thread;
	} entries[] = {
		{ "syscall", 0100400, true },	{ "io", 0100400, true },
		{ "loginuid", 0100644, true },	{ "sessionid", 0100444, true },
		{ "attr", 040555, true },	{ "net", 040555, true },
		{ "map_files", 040500, false }, { "attr/current", 0100666, true },
		{ "attr/prev", 0100444, true }, { "attr/sockcreate", 0100666, true },
	};
	static char path[96];
	struct stat64 st;
	UASSERT(mount_proc());
	for (const auto &e : entries) {
		snprintf(path, sizeof(path), "/proc/self/%s", e.name);
		UEXPECT_EQ(lstat_(path, &st), 0);
		UEXPECT_EQ(st.st_mode, e.mode);
		if (st.st_mode != e.mode)
			printf("utest: %s has mode %o\n", path, st.st_mode);
		snprintf(path, sizeof(path), "/proc/self/task/%d/%s", getpid(), e.name);
		UEXPECT_EQ(lstat_(path, &st), e.in_thread ? 0 : -ENOENT);
	}
	// The capability policy keeps no attributes: its answer reaches the reader.
	static char buf[64];
	UEXPECT_EQ(read_file("/proc/self/attr/current", buf, sizeof(buf)), -EINVAL);
	UEXPECT_EQ(write_file("/proc/self/attr/current", "x"), -EINVAL);
}

// A process's own call is the read of the file; a sleeping child shows the call it sleeps in
// with its arguments; a child stopped while running in user mode shows no call at all.
UTEST(syscall_shows_the_blocked_call)
{
	static char buf[256], path[64];
	static long long f[12];
	UASSERT(mount_proc());
	long fd = open_("/proc/self/syscall", O_RDONLY);
	UASSERT(fd >= 0);
	long n = read((int)fd, buf, 200);
	UASSERT(n > 0);
	buf[n] = 0;
	UEXPECT_EQ(parse_numbers(buf, f, 12), 9);
	UEXPECT_EQ(f[0], __NR_read);
	UEXPECT_EQ(f[1], fd);
	UEXPECT_EQ(f[3], 200);
	close((int)fd);

	int p[2];
	UASSERT(sys(__NR_pipe, p) == 0);
	static char sink[77];
	pid_t reader = fork();
	if (reader == 0) {
		read(p[0], sink, sizeof(sink));
		_exit(0);
	}
	UASSERT(reader > 0);
	UEXPECT(wait_for_state(reader, 'S'));
	snprintf(path, sizeof(path), "/proc/%d/syscall", reader);
	UASSERT(read_file(path, buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_numbers(buf, f, 12), 9);
	UEXPECT_EQ(f[0], __NR_read);
	UEXPECT_EQ(f[1], p[0]);
	UEXPECT_EQ(f[2], (long)(unsigned long)sink);
	UEXPECT_EQ(f[3], (long)sizeof(sink));
	// The user stack pointer lies in the child's stack, the instruction pointer in its code.
	UEXPECT(f[7] > 0x40000000LL && f[8] < 0x40000000LL);
	write(p[1], "x", 1);
	int status;
	UEXPECT_EQ(wait4(reader, &status, 0, nullptr), reader);

	// Stopped only once back in its own loop: a stop on the way out of fork would still be in
	// that call.
	volatile int *spinning = (volatile int *)mmap_shared_anon(4096);
	UASSERT(spinning);
	pid_t spinner = fork();
	if (spinner == 0) {
		*spinning = 1;
		for (;;)
			asm volatile("pause"); // a spinning vCPU that never pauses starves the others
	}
	UASSERT(spinner > 0);
	while (!*spinning)
		sched_yield();
	kill(spinner, 19); // SIGSTOP
	UEXPECT(wait_for_state(spinner, 'T'));
	snprintf(path, sizeof(path), "/proc/%d/syscall", spinner);
	UASSERT(read_file(path, buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_numbers(buf, f, 12), 3);
	UEXPECT(f[0] < 0);
	UEXPECT(f[2] < 0x40000000LL);
	kill(spinner, 9);
	UEXPECT_EQ(wait4(spinner, &status, 0, nullptr), spinner);
	munmap_((void *)spinning, 4096);
	close(p[0]);
	close(p[1]);
}

struct io_counters {
	long long v[7];
};

static bool read_io(const char *path, struct io_counters *c)
{
	static const char *const keys[] = { "rchar: ", "wchar: ", "syscr: ", "syscw: ",
					    "read_bytes: ", "write_bytes: ",
					    "cancelled_write_bytes: " };
	static char buf[512];
	if (read_file(path, buf, sizeof(buf)) <= 0)
		return false;
	const char *p = buf;
	for (int i = 0; i < 7; i++) {
		size_t k = strlen(keys[i]);
		if (strncmp(p, keys[i], k))
			return false;
		p += k;
		c->v[i] = (long long)parse_ul(&p);
		if (*p++ != '\n')
			return false;
	}
	return *p == 0;
}

static int io_pipe_write;
static volatile int io_thread_wrote, io_thread_may_exit;
static char io_thread_stack[16384] __attribute__((aligned(16)));

static int io_thread(void *)
{
	static char b[300];
	write(io_pipe_write, b, sizeof(b));
	io_thread_wrote = 1;
	while (!io_thread_may_exit)
		sched_yield();
	return 0;
}

// Calls and bytes are counted per thread; the process file adds its other threads, live or
// exited, and the children it reaped.
UTEST(io_counters_follow_reads_and_writes)
{
	struct io_counters before, after, thread_before, thread;
	static char buf[300], path[64];
	int p[2];
	UASSERT(mount_proc());
	UASSERT(sys(__NR_pipe, p) == 0);
	snprintf(path, sizeof(path), "/proc/self/task/%d/io", getpid());
	UASSERT(read_io(path, &thread_before));
	UASSERT(read_io("/proc/self/io", &before));
	UEXPECT_EQ(write(p[1], buf, 100), 100);
	UEXPECT_EQ(write(p[1], buf, 0), 0);
	UEXPECT_EQ(read(p[0], buf, sizeof(buf)), 100);
	UEXPECT_EQ(write(-1, buf, 5), -EBADF);
	UASSERT(read_io("/proc/self/io", &after));
	UEXPECT_EQ(after.v[1] - before.v[1], 100);
	UEXPECT_EQ(after.v[3] - before.v[3], 2);
	UEXPECT(after.v[0] - before.v[0] >= 100);
	UEXPECT(after.v[2] - before.v[2] >= 2);
	// The thread's own file counts the same writes (the process's also holds those of the
	// children reaped before).
	UASSERT(read_io(path, &thread));
	UEXPECT_EQ(thread.v[1] - thread_before.v[1], 100);
	UEXPECT_EQ(thread.v[3] - thread_before.v[3], 2);
	UASSERT(read_io("/proc/self/io", &after));

	pid_t child = fork();
	if (child == 0) {
		for (int i = 0; i < 10; i++)
			write(p[1], buf, 250);
		_exit(0);
	}
	UASSERT(child > 0);
	for (int got = 0; got < 2500;) {
		long n = read(p[0], buf, sizeof(buf));
		UASSERT(n > 0);
		got += (int)n;
	}
	int status;
	UEXPECT_EQ(wait4(child, &status, 0, nullptr), child);
	UASSERT(read_io("/proc/self/io", &before));
	UEXPECT_EQ(before.v[1] - after.v[1], 2500);
	UEXPECT_EQ(before.v[3] - after.v[3], 10);

	// VM FS FILES SIGHAND THREAD
	io_pipe_write = p[1];
	int tid = spawn_thread(0x10f00, io_thread_stack + sizeof(io_thread_stack), io_thread, nullptr);
	UASSERT(tid > 0);
	while (!io_thread_wrote)
		sched_yield();
	UEXPECT_EQ(read(p[0], buf, sizeof(buf)), 300);
	UASSERT(read_io("/proc/self/io", &after));
	UEXPECT_EQ(after.v[1] - before.v[1], 300);
	io_thread_may_exit = 1;
	snprintf(path, sizeof(path), "/proc/self/task/%d", tid);
	struct stat64 st;
	for (int i = 0; i < 100000 && stat_(path, &st) == 0; i++)
		sched_yield();
	UEXPECT_EQ(stat_(path, &st), -ENOENT);
	UASSERT(read_io("/proc/self/io", &before));
	UEXPECT_EQ(before.v[1], after.v[1]);
	UEXPECT_EQ(before.v[3], after.v[3]);
	close(p[0]);
	close(p[1]);
}

// The login identity: unset at first, set once by the process itself (which opens a session
// its children inherit), never by another process.
UTEST(login_identity)
{
	static char buf[64];
	UASSERT(mount_proc());
	UEXPECT_EQ(read_file("/proc/self/sessionid", buf, sizeof(buf)), 10);
	UEXPECT(!strcmp(buf, "4294967295"));
	UEXPECT_EQ(in_child(+[]() -> int {
			   static char b[64], path[64];
			   int fails = 0;

			   CHECK(write_file("/proc/self/loginuid", "abc") == -EINVAL);
			   long fd = open_("/proc/self/loginuid", O_WRONLY);
			   CHECK(fd >= 0 && sys(NR_pwrite64, fd, "1", 1, 1, 0) == -EINVAL);
			   close((int)fd);
			   CHECK(write_file("/proc/self/loginuid", "1000\n") == 5);
			   CHECK(read_file("/proc/self/loginuid", b, sizeof(b)) == 4);
			   CHECK(!strcmp(b, "1000"));
			   CHECK(read_file("/proc/self/sessionid", b, sizeof(b)) > 0);
			   const char *q = b;
			   unsigned long session = parse_ul(&q);
			   CHECK(session >= 1 && session != 4294967295UL);
			   // Another process may not set it, even with every privilege.
			   pid_t parent = getpid();
			   pid_t kid = fork();
			   if (kid == 0) {
				   int f = 0;
				   snprintf(path, sizeof(path), "/proc/%d/loginuid", parent);
				   f += write_file(path, "0") != -EPERM;
				   f += read_file("/proc/self/loginuid", b, sizeof(b)) != 4;
				   f += strcmp(b, "1000") != 0;
				   _exit(f);
			   }
			   int status;
			   CHECK(wait4(kid, &status, 0, nullptr) == kid && status == 0);
			   // The privileged may unset it again, which ends the session.
			   CHECK(write_file("/proc/self/loginuid", "4294967295") == 10);
			   CHECK(read_file("/proc/self/sessionid", b, sizeof(b)) == 10);
			   CHECK(!strcmp(b, "4294967295"));
			   return fails;
		   }),
		   0);
}

// Another user's process: its private files stay closed, the public ones open.
UTEST(another_users_process)
{
	UASSERT(mount_proc());
	int p[2];
	UASSERT(sys(__NR_pipe, p) == 0);
	static pid_t owner;
	owner = fork();
	if (owner == 0) {
		static char c;
		read(p[0], &c, 1);
		_exit(0);
	}
	UASSERT(owner > 0);
	UEXPECT_EQ(in_child(+[]() -> int {
			   static const struct {
				   const char *name;
				   int flags;
				   long result;
			   } cases[] = {
				   { "syscall", O_RDONLY, -EACCES },
				   { "io", O_RDONLY, -EACCES },
				   { "loginuid", O_WRONLY, -EACCES },
				   { "map_files", O_RDONLY | O_DIRECTORY, -EACCES },
				   { "sessionid", O_RDONLY, 0 },
				   { "loginuid", O_RDONLY, 0 },
			   };
			   static char path[64];
			   int fails = 0;

			   CHECK(sys(__NR_setresuid32, 1000, 1000, 1000) == 0);
			   for (const auto &c : cases) {
				   snprintf(path, sizeof(path), "/proc/%d/%s", owner, c.name);
				   long fd = open_(path, c.flags);
				   if (fd >= 0)
					   close((int)fd);
				   CHECK((fd < 0 ? fd : 0) == c.result);
				   if ((fd < 0 ? fd : 0) != c.result)
					   printf("utest: %s: %ld\n", path, fd);
			   }
			   // Even its own mapped files are the administrator's to see.
			   long fd = open_("/proc/self/map_files", O_RDONLY | O_DIRECTORY);
			   static char d[512];
			   CHECK(fd >= 0 && sys(__NR_getdents64, fd, d, sizeof(d)) == -EPERM);
			   close((int)fd);
			   return fails;
		   }),
		   0);
	write(p[1], "x", 1);
	int status;
	UEXPECT_EQ(wait4(owner, &status, 0, nullptr), owner);
	close(p[0]);
	close(p[1]);
}

static bool listed(const char *dir, const char *want)
{
	static char buf[8192];
	long fd = open_(dir, O_RDONLY | O_DIRECTORY);
	bool found = false;
	if (fd < 0)
		return false;
	long n;
	while ((n = sys(__NR_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long off = 0; off < n; off += *(unsigned short *)(buf + off + 16))
			found |= !strcmp(buf + off + 19, want);
	close((int)fd);
	return found;
}

// One link per file mapping, named by its range, with the mode the file was opened with; a
// range that no longer matches a mapping exactly does not resolve.
UTEST(map_files_links)
{
	constexpr int O_CREAT = 0100, O_TRUNC = 01000, MAP_SHARED = 1;
	static char page[4 * 4096], link[128];
	static const char file[] = "/procfs-map-files";
	UASSERT(mount_proc());
	long fd = sys(__NR_open, file, O_CREAT | O_RDWR | O_TRUNC, 0600);
	UASSERT(fd >= 0);
	UASSERT(write((int)fd, page, sizeof(page)) == (long)sizeof(page));
	long ro = open_(file, O_RDONLY);
	UASSERT(ro >= 0);
	const unsigned long a = 0x5b000000, b = 0x5c000000;
	UASSERT(sys(__NR_mmap2, a, 4 * 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, ro, 0) == (long)a);
	UASSERT(sys(__NR_mmap2, b, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
		(long)b);
	static const struct {
		const char *name;
		unsigned int mode;
	} links[] = { { "5b000000-5b004000", 0120400 }, { "5c000000-5c001000", 0120600 } };
	static char path[96];
	struct stat64 st;
	for (const auto &l : links) {
		snprintf(path, sizeof(path), "/proc/self/map_files/%s", l.name);
		UEXPECT(listed("/proc/self/map_files", l.name));
		UEXPECT_EQ(lstat_(path, &st), 0);
		UEXPECT_EQ(st.st_mode, l.mode);
		long n = readlink_(path, link, sizeof(link));
		UEXPECT_EQ(n, (long)strlen(file));
		UEXPECT(n > 0 && !memcmp(link, file, (size_t)n));
		// Following the link opens the mapped file itself.
		long lfd = open_(path, O_RDONLY);
		UEXPECT(lfd >= 0);
		UEXPECT_EQ(sys(__NR_fstat64, lfd, &st), 0);
		close((int)lfd);
	}
	// Anonymous memory and malformed names have no link.
	UEXPECT_EQ(lstat_("/proc/self/map_files/zz", &st), -ENOENT);
	UEXPECT_EQ(lstat_("/proc/self/map_files/5b000000-5b003000", &st), -ENOENT);
	// Splitting the mapping retires its old name, cached or not.
	UEXPECT_EQ(munmap_((void *)(a + 4096), 4096), 0);
	UEXPECT_EQ(readlink_("/proc/self/map_files/5b000000-5b004000", link, sizeof(link)),
		   -ENOENT);
	UEXPECT(!listed("/proc/self/map_files", "5b000000-5b004000"));
	UEXPECT(listed("/proc/self/map_files", "5b000000-5b001000"));
	UEXPECT(listed("/proc/self/map_files", "5b002000-5b004000"));
	munmap_((void *)a, 4 * 4096);
	munmap_((void *)b, 4096);
	close((int)ro);
	close((int)fd);
	sys(__NR_unlink, file);
}

// The global lists: file-system types with their device flag, kernel symbols with a type
// letter, the same lines again after a seek back, and the network link.
UTEST(filesystems_kallsyms_and_net)
{
	static char buf[8192], again[8192];
	static char big[4 << 20];
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/filesystems", buf, sizeof(buf)) > 0);
	UEXPECT(strstr(buf, "nodev\tproc\n"));
	UEXPECT(strstr(buf, "nodev\tsysfs\n"));
	for (const char *l = buf; *l;) {
		const char *nl = strchr(l, '\n');
		UASSERT(nl);
		UEXPECT(*l == '\t' || !strncmp(l, "nodev\t", 6));
		l = nl + 1;
	}

	long n = read_file("/proc/kallsyms", big, sizeof(big), 65536);
	UASSERT(n > 0 && n < (long)sizeof(big) - 1);
	UEXPECT(strstr(big, " T start_kernel\n") || strstr(big, " t start_kernel\n"));
	int lines = 0;
	for (const char *l = big; *l; lines++) {
		const char *nl = strchr(l, '\n');
		UASSERT(nl);
		UEXPECT(nl - l > 11 && l[8] == ' ' && l[10] == ' ');
		l = nl + 1;
	}
	UEXPECT(lines > 1000);
	long fd = open_("/proc/kallsyms", O_RDONLY);
	UASSERT(fd >= 0);
	long first = read((int)fd, buf, sizeof(buf));
	UASSERT(first > 0);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, 0), 0);
	UEXPECT_EQ(read((int)fd, again, sizeof(again)), first);
	UEXPECT(!memcmp(buf, again, (size_t)first));
	UEXPECT(!memcmp(buf, big, (size_t)first));
	close((int)fd);

	UEXPECT_EQ(readlink_("/proc/net", buf, sizeof(buf)), 8);
	UEXPECT(!memcmp(buf, "self/net", 8));
}

// A thread's direct children, "%d " each, also through reads smaller than one entry; the
// thread-group directory has no such file.
UTEST(thread_children_file)
{
	static char buf[128], want[64], path[64];
	struct stat64 st;
	int p[2];
	UASSERT(mount_proc());
	UASSERT(sys(__NR_pipe, p) == 0);
	pid_t kids[2];
	for (pid_t &k : kids) {
		k = fork();
		if (k == 0) {
			static char c;
			read(p[0], &c, 1);
			_exit(0);
		}
		UASSERT(k > 0);
	}
	snprintf(path, sizeof(path), "/proc/self/task/%d/children", getpid());
	snprintf(want, sizeof(want), "%d %d ", kids[0], kids[1]);
	UEXPECT_EQ(read_file(path, buf, sizeof(buf)), (long)strlen(want));
	UEXPECT(!strcmp(buf, want));
	UEXPECT_EQ(read_file(path, buf, sizeof(buf), 3), (long)strlen(want));
	UEXPECT(!strcmp(buf, want));
	UEXPECT_EQ(lstat_("/proc/self/children", &st), -ENOENT);
	write(p[1], "xx", 2);
	int status;
	for (pid_t k : kids)
		UEXPECT_EQ(wait4(k, &status, 0, nullptr), k);
	UEXPECT_EQ(read_file(path, buf, sizeof(buf)), 0);
	close(p[0]);
	close(p[1]);
}

// A read of environ or mem that reaches a hole returns what it copied before the hole: the
// bytes are in the caller's buffer already. Only a read that copies nothing fails.
UTEST(reads_stop_at_a_hole_with_what_they_copied)
{
	UASSERT(mount_proc());
	UEXPECT_EQ(in_child(+[]() -> int {
			   constexpr int PR_SET_MM = 35, PR_SET_MM_ENV_START = 10,
					 PR_SET_MM_ENV_END = 11;
			   static char buf[3 * 4096];
			   const unsigned long x = 0x5d000000;
			   int fails = 0;

			   char *m = (char *)mmap_at(x, 3 * 4096, PROT_READ | PROT_WRITE);
			   CHECK((unsigned long)m == x);
			   memset(m, 'e', 3 * 4096);
			   CHECK(munmap_(m + 4096, 4096) == 0);
			   CHECK(sys(__NR_prctl, PR_SET_MM, PR_SET_MM_ENV_END, x + 3 * 4096, 0, 0) == 0);
			   CHECK(sys(__NR_prctl, PR_SET_MM, PR_SET_MM_ENV_START, x, 0, 0) == 0);
			   long fd = open_("/proc/self/environ", O_RDONLY);
			   CHECK(fd >= 0);
			   CHECK(read((int)fd, buf, sizeof(buf)) == 4096);
			   CHECK(buf[0] == 'e' && buf[4095] == 'e');
			   // Its offset moved by what was copied: the next read starts in the hole.
			   CHECK(read((int)fd, buf, sizeof(buf)) == 0);
			   close((int)fd);

			   fd = open_("/proc/self/mem", O_RDONLY);
			   CHECK(fd >= 0);
			   CHECK(pread_(fd, buf, 2 * 4096, x) == 4096);
			   CHECK(pread_(fd, buf, 4096, x + 4096) == -5); // EIO
			   close((int)fd);
			   return fails;
		   }),
		   0);
}

// The timer statistics file: "1" switches collection on (the table starts afresh), "0" off; the
// table stays readable after; anything but a two-byte write of one of those is refused.
UTEST(timer_stats_switch)
{
	static char text[65536];

	UASSERT(mount_proc());
	UEXPECT_EQ(write_file("/proc/timer_stats", "1\n"), 2);
	struct ktimespec nap = { 0, 30 * 1000 * 1000 };
	sys(__NR_nanosleep, &nap, nullptr);
	UASSERT(read_file("/proc/timer_stats", text, sizeof(text)) > 0);
	UEXPECT_EQ(strncmp(text, "Timer Stats Version: v0.3\n", 26), 0);
	UEXPECT(strstr(text, "Collection: active\n") != nullptr);
	UEXPECT(strstr(text, "total events") != nullptr);
	UEXPECT_EQ(write_file("/proc/timer_stats", "0\n"), 2);
	UEXPECT_EQ(write_file("/proc/timer_stats", "2\n"), -22);
	UEXPECT_EQ(write_file("/proc/timer_stats", "1"), -22);
	UEXPECT_EQ(write_file("/proc/timer_stats", "0\n\n"), -22);
	UASSERT(read_file("/proc/timer_stats", text, sizeof(text)) > 0);
	UEXPECT(strstr(text, "Collection: inactive\n") != nullptr);
	UEXPECT(strstr(text, "total events") != nullptr);
}

int main(int argc, char **argv, char **envp)
{
	g_envp = envp;
	return utest_main(argc, argv);
}
