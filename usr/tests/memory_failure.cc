// Memory-failure injection as a program sees it: a page poisoned with MADV_HWPOISON gives SIGBUS
// with the action-required code, its address and the page's size (4 KiB, or 2 MiB for a page of
// the huge-page pool) on the next touch; a page
// soft-offlined with MADV_SOFT_OFFLINE keeps its data (it moved to another frame); both count in
// HardwareCorrupted, and only the administrator may inject.
#include "utest.h"
#include "files.h"

namespace {
constexpr int SIGBUS = 7, MADV_HWPOISON = 100, MADV_SOFT_OFFLINE = 101;
constexpr int BUS_MCEERR_AR = 4, MAP_HUGETLB = 0x40000;
constexpr unsigned long PAGE = 4096, HUGE = 2UL << 20;
constexpr long EPERM = 1, EFAULT = 14;

char text[8192];

void *map_page(unsigned long len = PAGE, int flags = 0)
{
	long a = sys(__NR_mmap2, 0, len, 3, 0x22 | flags, -1, 0);

	return (a > 0 || a < -4095) ? (void *)a : nullptr;
}

// HardwareCorrupted of /proc/meminfo in kB, or -1.
long corrupted_kb(void)
{
	if (!mount_proc() || read_file("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	const char *p = strstr(text, "HardwareCorrupted:");
	if (!p)
		return -1;
	p += strlen("HardwareCorrupted:");
	while (*p == ' ')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

// The page the child poisons: its size and mapping flags, and the word it then reads.
struct {
	unsigned long len;
	int flags;
	short lsb;
} target;
volatile unsigned int *touched;

// The touch ends here; what the signal says is the child's exit status.
void on_sigbus(int, struct ksiginfo *info, void *)
{
	unsigned long addr = (unsigned long)info->pad[0];
	short lsb = (short)(info->pad[1] & 0xffff);

	if (info->si_code != BUS_MCEERR_AR)
		_exit(2);
	if (addr != (unsigned long)touched)
		_exit(3);
	if (lsb != target.lsb)
		_exit(4);
	_exit(0);
}

int touch_poisoned_page(void)
{
	char *page = (char *)map_page(target.len, target.flags);

	if (!page)
		return 10;
	// Inside the page, away from its start: the signal names the word, not the page.
	touched = (volatile unsigned int *)(page + target.len / 2 + 4);
	*touched = 0x12345678;
	if (sys(__NR_madvise, page, PAGE, MADV_HWPOISON) != 0)
		return 11;
	if (rt_sigaction(SIGBUS, (void (*)(int))(void *)on_sigbus, KSA_SIGINFO) != 0)
		return 12;
	// The page is gone from the mapping: a second injection cannot pin it.
	if (sys(__NR_madvise, page + target.len - PAGE, PAGE, MADV_HWPOISON) != -EFAULT)
		return 13;
	(void)*touched;
	return 14; // the read came back: no signal
}

int inject_as_user(void)
{
	void *p = map_page();

	if (!p || sys(__NR_setuid32, 1000) != 0)
		return 10;
	if (sys(__NR_madvise, p, PAGE, MADV_HWPOISON) != -EPERM)
		return 11;
	if (sys(__NR_madvise, p, PAGE, MADV_SOFT_OFFLINE) != -EPERM)
		return 12;
	return 0;
}

} // namespace

// A huge page of the pool is lost whole: its entry becomes a poison entry for all 2 MiB.
UTEST(hwpoison_touch_gets_sigbus_action_required)
{
	static const struct {
		const char *name;
		unsigned long len;
		int flags;
		short lsb;
	} cases[] = {
		{ "small page", PAGE, 0, 12 },
		{ "huge page", HUGE, MAP_HUGETLB, 21 },
	};
	const char *const POOL = "/proc/sys/vm/nr_hugepages";
	char pool[32] = "";

	for (const auto &c : cases) {
		long before = corrupted_kb();

		UASSERT(before >= 0);
		if (c.flags & MAP_HUGETLB) {
			// One more page in the pool for the poison to take.
			long n = read_file(POOL, pool, sizeof(pool) - 1);
			unsigned long pages = 0;
			char more[32];

			UASSERT(n > 0);
			pool[n] = 0;
			for (const char *p = pool; *p >= '0' && *p <= '9'; p++)
				pages = pages * 10 + (unsigned long)(*p - '0');
			snprintf(more, sizeof(more), "%lu", pages + 1);
			UASSERT(write_file(POOL, more) > 0);
		}
		target.len = c.len;
		target.flags = c.flags;
		target.lsb = c.lsb;
		int ended = in_child(touch_poisoned_page);
		if (ended != 0)
			utest_fail(t, __FILE__, __LINE__, "%s: child ended %d", c.name, ended);
		// The frames stay out of use after their owner is gone.
		UEXPECT_EQ(corrupted_kb(), before + (long)(c.len >> 10));
		if (c.flags & MAP_HUGETLB)
			write_file(POOL, pool);
	}
}

UTEST(soft_offline_keeps_the_data)
{
	unsigned int *p = (unsigned int *)map_page();
	long before = corrupted_kb();

	UASSERT(p && before >= 0);
	for (unsigned i = 0; i < PAGE / 4; i++)
		p[i] = i * 2654435761U;
	UEXPECT_EQ(sys(__NR_madvise, p, PAGE, MADV_SOFT_OFFLINE), 0);
	bool same = true;
	for (unsigned i = 0; i < PAGE / 4; i++)
		same = same && p[i] == i * 2654435761U;
	UEXPECT(same);
	UEXPECT_EQ(corrupted_kb(), before + 4);
	// Still writable where it now is.
	p[0] = 7;
	UEXPECT_EQ(p[0], 7U);
}

UTEST(injection_needs_the_administrator) { UEXPECT_EQ(in_child(inject_as_user), 0); }

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
