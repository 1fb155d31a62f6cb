// The HPET as programs see it: the clock source and tick device it provides, and /dev/hpet (one
// free timer on this machine's block: a second open is refused; its interrupts counted over a
// second where a line can be routed to it, refused where none can; its registers mapped).
// HPET_MACHINE in the environment names the machine: "pc" (the default; the free timer can
// only be routed to a line that other devices own), "q35" (lines 16-23 routable), or "off" (no
// HPET at all).
#include "utest.h"
#include "files.h"

#define EBUSY 16
#define EIO 5
#define EINVAL 22
#define O_RDONLY 0
#define O_RDWR 2
#define S_IFCHR 0020000

enum : unsigned long {
	HPET_IE_ON = 0x6801, HPET_IE_OFF = 0x6802, HPET_INFO = 0x800c6803, HPET_IRQFREQ = 0x40046806,
};

struct hpet_info {
	unsigned long hi_ireqfreq, hi_flags;
	unsigned short hi_hpet, hi_timer;
};
static_assert(sizeof(struct hpet_info) == 12);

static const char node[] = "/hpet-node";

static const char *machine(void)
{
	for (char **e = environ; *e; e++)
		if (!strncmp(*e, "HPET_MACHINE=", 13))
			return *e + 13;
	return "pc";
}

static bool is(const char *m)
{
	return !strcmp(machine(), m);
}

// The misc device's fixed number, 10:228.
static int open_hpet(int flags = O_RDONLY)
{
	sys(__NR_unlink, node);
	if (sys(__NR_mknod, node, S_IFCHR | 0600, (10u << 8) | 228u))
		return -1000;
	return (int)sys(__NR_open, node, flags, 0);
}

static long long now_ns(void)
{
	struct ktimespec ts;

	sys(__NR_clock_gettime, 1, &ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Whether an interrupt report is waiting within two seconds: a timer that never fires fails the
// case instead of hanging the boot.
static bool readable(int fd)
{
	struct {
		int fd;
		short events, revents;
	} p = { fd, 1, 0 };

	return sys(__NR_poll, &p, 1, 2000) == 1 && (p.revents & 1);
}

UTEST(clock_source_and_tick_device)
{
	static char buf[16384];

	UASSERT(read_file("/sys/devices/system/clocksource/clocksource0/available_clocksource", buf,
			  sizeof(buf)) > 0);
	if (is("off")) {
		UEXPECT(!strstr(buf, "hpet"));
		return;
	}
	UEXPECT(strstr(buf, "hpet ") || strstr(buf, "hpet\n"));
	UASSERT(read_file("/proc/timer_list", buf, sizeof(buf)) > 0);
	UEXPECT(strstr(buf, "Clock Event Device: hpet\n"));
}

UTEST(one_timer_one_open)
{
	if (is("off"))
		return;
	UEXPECT_EQ(open_hpet(O_RDWR), -EINVAL);
	int fd = open_hpet();
	UASSERT(fd >= 0);
	UEXPECT_EQ(open_hpet(), -EBUSY);
	close(fd);
	// Closed, the timer is free again.
	fd = open_hpet();
	UEXPECT(fd >= 0);
	close(fd);
}

// 64 Hz for a second of the monotonic clock: 64 interrupts, give or take the one in flight at
// either end.
UTEST(interrupts_at_64_hz)
{
	struct hpet_info info;
	unsigned long total = 0;
	unsigned int n;

	if (is("off"))
		return;
	int fd = open_hpet();
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, HPET_IE_ON, 0), -EIO);
	UEXPECT_EQ(sys(__NR_ioctl, fd, HPET_IRQFREQ, 64), 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, HPET_INFO, &info), 0);
	UEXPECT_EQ(info.hi_ireqfreq, 64ul);
	UEXPECT_EQ(info.hi_timer, 2);
	long ret = sys(__NR_ioctl, fd, HPET_IE_ON, 0);
	if (!is("q35")) {
		// The only line the free timer can be routed to is an ISA line another device owns.
		UEXPECT_EQ(ret, -EIO);
		close(fd);
		return;
	}
	UASSERT(ret == 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, HPET_IE_ON, 0), -EBUSY);
	// Counted from the first interrupt, so that the start lies on the timer's own beat.
	UASSERT(readable(fd) && read(fd, &n, sizeof(n)) == 4);
	long long end = now_ns() + 1000000000LL;
	while (now_ns() < end) {
		UASSERT(readable(fd) && read(fd, &n, 8) == 4);
		UASSERT(n > 0);
		total += n;
	}
	printf("hpet: %lu interrupts in a second at 64 Hz\n", total);
	UEXPECT(total >= 62 && total <= 66);
	UEXPECT_EQ(sys(__NR_ioctl, fd, HPET_IE_OFF, 0), 0);
	close(fd);
}

// One page of the block's registers: the period the firmware's block counts with, and a
// counter that moves.
UTEST(registers_mapped)
{
	if (is("off"))
		return;
	int fd = open_hpet();
	UASSERT(fd >= 0);
	long addr = sys(__NR_mmap2, 0, 4096, 1, 1, fd, 0);
	UASSERT(addr > 0 || addr < -4096);
	volatile unsigned int *regs = (volatile unsigned int *)addr;
	// QEMU's block counts at 100 MHz: 10,000,000 fs.
	UEXPECT_EQ(regs[1], 10000000u);
	unsigned int a = regs[0xf0 / 4], b = a;
	for (int i = 0; i < 100000 && b == a; i++)
		b = regs[0xf0 / 4];
	UEXPECT(b != a);
	sys(__NR_munmap, addr, 4096);
	close(fd);
}

int main(int argc, char **argv, char **)
{
	// Another program may have mounted them already.
	sys(__NR_mkdir, "/sys", 0755);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);

	int failed = utest_main(argc, argv);

	sys(__NR_unlink, node);
	return failed;
}
