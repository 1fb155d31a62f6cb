// Memory-failure injection as a program sees it: a page poisoned with MADV_HWPOISON gives SIGBUS
// with the action-required code, its address and the page's size on the next touch; a page
// soft-offlined with MADV_SOFT_OFFLINE keeps its data (it moved to another frame); both count in
// HardwareCorrupted, and only the administrator may inject.
#include "utest.h"
#include "files.h"

namespace {
constexpr int SIGBUS = 7, MADV_HWPOISON = 100, MADV_SOFT_OFFLINE = 101;
constexpr int BUS_MCEERR_AR = 4;
constexpr unsigned long PAGE = 4096;
constexpr long EPERM = 1, EFAULT = 14;

char text[8192];

void *map_page(void)
{
	long a = sys(__NR_mmap2, 0, PAGE, 3, 0x22, -1, 0);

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

volatile unsigned int *poisoned;

// The touch ends here; what the signal says is the child's exit status.
void on_sigbus(int, struct ksiginfo *info, void *)
{
	unsigned long addr = (unsigned long)info->pad[0];
	short lsb = (short)(info->pad[1] & 0xffff);

	if (info->si_code != BUS_MCEERR_AR)
		_exit(2);
	if (addr != (unsigned long)(poisoned + 1)) // the word read
		_exit(3);
	if (lsb != 12)
		_exit(4);
	_exit(0);
}

int touch_poisoned_page(void)
{
	poisoned = (volatile unsigned int *)map_page();
	if (!poisoned)
		return 10;
	poisoned[1] = 0x12345678;
	if (sys(__NR_madvise, (void *)poisoned, PAGE, MADV_HWPOISON) != 0)
		return 11;
	if (rt_sigaction(SIGBUS, (void (*)(int))(void *)on_sigbus, KSA_SIGINFO) != 0)
		return 12;
	// The page is gone from the mapping: a second injection cannot pin it.
	if (sys(__NR_madvise, (void *)poisoned, PAGE, MADV_HWPOISON) != -EFAULT)
		return 13;
	(void)poisoned[1];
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

UTEST(hwpoison_touch_gets_sigbus_action_required)
{
	long before = corrupted_kb();

	UASSERT(before >= 0);
	UEXPECT_EQ(in_child(touch_poisoned_page), 0);
	// The frame stays out of use after its owner is gone.
	UEXPECT_EQ(corrupted_kb(), before + 4);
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
