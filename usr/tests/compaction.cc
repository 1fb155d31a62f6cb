// Compaction asked for by the administrator: after a process fragments memory, a write to
// /proc/sys/vm/compact_memory makes free order-9 blocks appear in /proc/buddyinfo and moves the
// migration and compaction counters, while another process keeps reading the moved pages and
// always finds its data.
#include "utest.h"
#include "files.h"

namespace {
constexpr unsigned long PAGE = 4096, KEEP_EVERY = 16;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;

char text[8192];

unsigned long parse_ul(const char *&p)
{
	unsigned long v = 0;

	while (*p == ' ' || *p == '\t')
		p++;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (unsigned long)(*p++ - '0');
	return v;
}

// Free blocks of order 9 and 10 over every zone ("Node 0, zone   Normal  n0 ... n10").
long high_order_blocks()
{
	long n = 0;

	if (!mount_proc() || read_file("/proc/buddyinfo", text, sizeof(text)) <= 0)
		return -1;
	for (const char *line = text; *line;) {
		const char *p = strstr(line, "zone");
		const char *end = strchr(line, '\n');

		if (!p || !end)
			return -1;
		p += 4;
		while (*p == ' ')
			p++;
		while (*p && *p != ' ')
			p++; // the zone's name
		for (int order = 0; order <= 10; order++) {
			unsigned long v = parse_ul(p);

			if (order >= 9)
				n += (long)v;
		}
		line = end + 1;
	}
	return n;
}

// A "name value" line of a /proc file, or -1.
long proc_value(const char *path, const char *name)
{
	if (!mount_proc() || read_file(path, text, sizeof(text)) <= 0)
		return -1;
	for (const char *p = text; (p = strstr(p, name)); p++) {
		const char after = p[strlen(name)];

		if ((p == text || p[-1] == '\n') && (after == ' ' || after == ':')) {
			p += strlen(name) + (after == ':');
			return (long)parse_ul(p);
		}
	}
	return -1;
}

unsigned int pattern(unsigned long i) { return (unsigned int)(i * 2654435761U) ^ 0x5eed; }

} // namespace

UTEST(compact_memory_makes_order9_blocks)
{
	long free_kb = proc_value("/proc/meminfo", "MemFree");
	UASSERT(free_kb > 16384);
	// Three quarters of the free memory, kept one page in 16: every page block it touched
	// keeps a page, so the memory it gives back is fragmented.
	const unsigned long nr = ((unsigned long)free_kb / 4 * 3 / 4) & ~(KEEP_EVERY - 1);
	long a = sys(__NR_mmap2, 0, nr * PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	UASSERT(a > 0 || a < -4095);
	for (unsigned long i = 0; i < nr; i++)
		*(volatile unsigned int *)(a + i * PAGE) = pattern(i);
	for (unsigned long i = 0; i < nr; i += KEEP_EVERY)
		UASSERT(sys(__NR_munmap, a + (i + 1) * PAGE, (KEEP_EVERY - 1) * PAGE) == 0);

	// The reader: the same pages, shared with the parent until either writes.
	volatile long *shared = (volatile long *)mmap_shared_anon(PAGE);
	UASSERT((long)shared > 0 || (long)shared < -4095);
	shared[0] = 0; // passes made
	shared[1] = 0; // stop
	pid_t pid = fork();
	if (pid == 0) {
		long bad = 0;

		while (!shared[1]) {
			for (unsigned long i = 0; i < nr; i += KEEP_EVERY)
				if (*(volatile unsigned int *)(a + i * PAGE) != pattern(i))
					bad++;
			shared[0] = shared[0] + 1;
		}
		_exit(bad ? 1 : 0);
	}
	UASSERT(pid > 0);
	while (!shared[0])
		sched_yield();

	long blocks = high_order_blocks();
	long migrated = proc_value("/proc/vmstat", "pgmigrate_success");
	long scanned = proc_value("/proc/vmstat", "compact_migrate_scanned");
	long freescan = proc_value("/proc/vmstat", "compact_free_scanned");
	long passes = shared[0];
	UASSERT(blocks >= 0 && migrated >= 0 && scanned >= 0 && freescan >= 0);
	UEXPECT_EQ(write_file("/proc/sys/vm/compact_memory", "1\n"), 2);
	long passes_during = shared[0] - passes;
	UEXPECT(high_order_blocks() > blocks);
	UEXPECT(proc_value("/proc/vmstat", "pgmigrate_success") > migrated);
	UEXPECT(proc_value("/proc/vmstat", "compact_migrate_scanned") > scanned);
	UEXPECT(proc_value("/proc/vmstat", "compact_free_scanned") > freescan);
	// One more pass after the move, then stop.
	passes = shared[0];
	while (shared[0] < passes + 2)
		sched_yield();
	shared[1] = 1;
	UEXPECT_EQ(wait_status(pid), 0);
	// The reader ran while compaction moved its pages.
	UEXPECT(passes_during > 0);
	for (unsigned long i = 0; i < nr; i += KEEP_EVERY)
		UEXPECT_EQ(*(volatile unsigned int *)(a + i * PAGE), pattern(i));
	// Reading it back is refused: the file only takes writes.
	UEXPECT(read_file("/proc/sys/vm/compact_memory", text, sizeof(text)) < 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
