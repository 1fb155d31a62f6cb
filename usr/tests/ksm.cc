// Same-page merging as a program sees it: 64 identical pages advised mergeable become one shared
// page (pages_shared 1, pages_sharing 63) once ksmd has run; a write to one of them breaks only
// that copy, with every page's data intact; compaction leaves the merged page's data and sharing
// alone; writing 2 to run unshares them all.
#include "utest.h"
#include "files.h"

namespace {
constexpr unsigned long PAGE = 4096, PAGES = 64;
constexpr int MADV_MERGEABLE = 12;

char text[64];

bool mount_sys(void)
{
	long fd = open_("/sys/kernel/mm/ksm/run", FILES_O_RDONLY);

	if (fd >= 0) {
		close((int)fd);
		return true;
	}
	sys(__NR_mkdir, "/sys", 0555);
	return sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// The number a ksm file reads, or -1.
long ksm(const char *file)
{
	char path[64] = "/sys/kernel/mm/ksm/";

	strcpy(path + strlen(path), file);
	if (read_file(path, text, sizeof(text)) <= 0)
		return -1;
	long v = 0;
	for (const char *p = text; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

long set_ksm(const char *file, const char *value)
{
	char path[64] = "/sys/kernel/mm/ksm/";

	strcpy(path + strlen(path), file);
	return write_file(path, value);
}

// The same contents for every page.
unsigned int word(unsigned long i) { return (unsigned int)(i * 2654435761U) ^ 0x6b736d; }

bool pages_hold(volatile unsigned int *p, unsigned long skip = PAGES)
{
	for (unsigned long pg = 0; pg < PAGES; pg++)
		for (unsigned long i = 0; i < PAGE / 4; i += 61)
			if (pg != skip && p[pg * PAGE / 4 + i] != word(i))
				return false;
	return true;
}

// Waits (bounded) until the counts read shared/sharing after at least `scans` more full scans.
bool settled(long scans, long shared, long sharing)
{
	const long want = ksm("full_scans") + scans;

	return yield_until([&] {
		return ksm("full_scans") >= want && ksm("pages_shared") == shared &&
		       ksm("pages_sharing") == sharing;
	}, 20000);
}

} // namespace

UTEST(identical_pages_merge_break_and_unmerge)
{
	UASSERT(mount_sys() && mount_proc());
	UEXPECT_EQ(ksm("run"), 0);
	UEXPECT_EQ(set_ksm("run", "3"), -22);
	UEXPECT_EQ(set_ksm("pages_to_scan", "500"), 3);
	UEXPECT_EQ(set_ksm("sleep_millisecs", "5"), 1);

	long a = sys(__NR_mmap2, 0, PAGES * PAGE, 3, 0x22, -1, 0);
	UASSERT(a > 0 || a < -4095);
	volatile unsigned int *p = (volatile unsigned int *)a;
	for (unsigned long pg = 0; pg < PAGES; pg++)
		for (unsigned long i = 0; i < PAGE / 4; i++)
			p[pg * PAGE / 4 + i] = word(i);
	UEXPECT_EQ(sys(__NR_madvise, (void *)a, PAGES * PAGE, MADV_MERGEABLE), 0);
	UEXPECT_EQ(set_ksm("run", "1"), 1);

	UEXPECT(settled(3, 1, PAGES - 1));
	UEXPECT_EQ(ksm("pages_shared"), 1);
	UEXPECT_EQ(ksm("pages_sharing"), 63);
	UEXPECT(pages_hold(p));

	// One copy is broken; the other 63 still share.
	p[5 * PAGE / 4 + 7] = 0xabcdef;
	UEXPECT_EQ(p[5 * PAGE / 4 + 7], 0xabcdefU);
	UEXPECT(pages_hold(p, 5));
	UEXPECT(settled(1, 1, PAGES - 2));
	UEXPECT_EQ(ksm("pages_sharing"), 62);
	p[5 * PAGE / 4 + 7] = word(7);

	// Compaction moves what it can; the merged page keeps its data and its sharers.
	UEXPECT_EQ(write_file("/proc/sys/vm/compact_memory", "1\n"), 2);
	UEXPECT(pages_hold(p));
	UEXPECT(settled(2, 1, PAGES - 1));

	UEXPECT_EQ(set_ksm("run", "2"), 1);
	UEXPECT_EQ(ksm("run"), 2);
	UEXPECT_EQ(ksm("pages_shared"), 0);
	UEXPECT_EQ(ksm("pages_sharing"), 0);
	UEXPECT_EQ(ksm("full_scans"), 0);
	UEXPECT(pages_hold(p));
	// Every page writable on its own again.
	for (unsigned long pg = 0; pg < PAGES; pg++)
		p[pg * PAGE / 4] = (unsigned int)pg;
	for (unsigned long pg = 0; pg < PAGES; pg++)
		UEXPECT_EQ(p[pg * PAGE / 4], pg);

	UEXPECT_EQ(set_ksm("run", "0"), 1);
	UEXPECT_EQ(set_ksm("pages_to_scan", "100"), 3);
	UEXPECT_EQ(set_ksm("sleep_millisecs", "20"), 2);
	UEXPECT_EQ(sys(__NR_munmap, (void *)a, PAGES * PAGE), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
