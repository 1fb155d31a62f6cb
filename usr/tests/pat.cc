// Memory types seen from user space: a /dev/mem mapping of device memory is registered in the
// debug list for as long as it (or a forked copy of it) exists, with the type the kernel chose.
#include "utest.h"
#include "files.h"

enum : int { O_RDWR = 2, O_DSYNC = 010000, PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1,
	     S_IFCHR = 0020000 };

static const char node[] = "/pat-mem";
static const char dbg[] = "/pat-dbg";
static const char list[] = "/pat-dbg/x86/pat_memtype_list";
static char text[4096];

// Memory the test machine leaves empty, below the PCI devices.
static const unsigned long FREE_PHYS = 0xd0000000;

static const char *listing(void)
{
	read_file(list, text, sizeof(text));
	return text;
}

static long map(long fd, unsigned long phys, unsigned long len)
{
	return sys(__NR_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys >> 12);
}

// Whether the processor's PAT is in use: the kernel drops the flag when it is not.
static bool have_pat(void)
{
	static char info[8192];

	read_file("/proc/cpuinfo", info, sizeof(info));
	return strstr(info, " pat ") != nullptr;
}

UTEST(devmem_mapping_is_listed)
{
	static const char line[] = "uncached-minus @ 0xd0000000-0xd0002000\n";
	long fd, addr;
	int status = 0;
	pid_t pid;

	sys(__NR_unlink, node);
	UASSERT(sys(__NR_mknod, node, S_IFCHR | 0600, (1 << 8) | 1) == 0);
	sys(__NR_mkdir, dbg, 0755);
	UASSERT(sys(__NR_mount, "none", dbg, "debugfs", 0, nullptr) == 0);
	if (!have_pat()) {
		// No list without PAT, and /dev/mem maps as before.
		UEXPECT_EQ(sys(__NR_open, list, 0, 0), -2);
		fd = sys(__NR_open, node, O_RDWR | O_DSYNC, 0);
		UASSERT(fd >= 0);
		addr = map(fd, FREE_PHYS, 0x2000);
		UEXPECT(addr > 0 || addr < -4096);
		UEXPECT_EQ(sys(__NR_munmap, addr, 0x2000), 0);
		close((int)fd);
		sys(52 /* umount2 */, dbg, 0);
		return;
	}
	UEXPECT(!strncmp(listing(), "PAT memtype list:\n", 18));
	UEXPECT(!strstr(text, line));

	// O_DSYNC asks for an uncached mapping.
	fd = sys(__NR_open, node, O_RDWR | O_DSYNC, 0);
	UASSERT(fd >= 0);
	addr = map(fd, FREE_PHYS, 0x2000);
	UASSERT(addr > 0 || addr < -4096);
	UEXPECT(strstr(listing(), line));

	// A forked copy holds a reservation of its own: the entry stays while either lives.
	pid = fork();
	if (pid == 0) {
		sys(__NR_munmap, addr, 0x2000);
		_exit(strstr(listing(), line) ? 0 : 1);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	UEXPECT(strstr(listing(), line));

	UEXPECT_EQ(sys(__NR_munmap, addr, 0x2000), 0);
	UEXPECT(!strstr(listing(), line));
	close((int)fd);
	sys(52 /* umount2 */, dbg, 0);
	sys(__NR_unlink, node);
}

static unsigned long hex(const char *p)
{
	unsigned long v = 0;

	if (p[0] == '0' && p[1] == 'x')
		p += 2;
	for (;; p++) {
		int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
		if (d < 0)
			return v;
		v = v * 16 + (unsigned long)d;
	}
}

// The standard VGA's frame buffer (BAR 0, prefetchable): its write-combining file maps it
// write-combining, registered while mapped; without PAT the file refuses the mapping.
UTEST(bar_wc_mapping_is_listed)
{
	static const char dev[] = "/pat-sys/bus/pci/devices/0000:00:02.0";
	char path[128], line[96];
	long fd, addr;

	sys(__NR_mkdir, "/pat-sys", 0755);
	UASSERT(sys(__NR_mount, "sysfs", "/pat-sys", "sysfs", 0, nullptr) == 0);
	snprintf(path, sizeof(path), "%s/resource", dev);
	UASSERT(read_file(path, text, sizeof(text)) > 0);
	unsigned long start = hex(text);
	UASSERT(start != 0);
	snprintf(path, sizeof(path), "%s/resource0_wc", dev);
	fd = sys(__NR_open, path, O_RDWR, 0);
	UASSERT(fd >= 0);
	sys(__NR_mkdir, dbg, 0755);
	UASSERT(sys(__NR_mount, "none", dbg, "debugfs", 0, nullptr) == 0);
	addr = map(fd, 0, 0x2000);
	if (!have_pat()) {
		UEXPECT_EQ(addr, -22);
	} else {
		snprintf(line, sizeof(line), "write-combining @ 0x%lx-0x%lx\n", start, start + 0x2000);
		UASSERT(addr > 0 || addr < -4096);
		UEXPECT(strstr(listing(), line));
		UEXPECT_EQ(sys(__NR_munmap, addr, 0x2000), 0);
		UEXPECT(!strstr(listing(), line));
	}
	// The uncached file beside it.
	close((int)fd);
	snprintf(path, sizeof(path), "%s/resource0", dev);
	fd = sys(__NR_open, path, O_RDWR, 0);
	UASSERT(fd >= 0);
	addr = map(fd, 0, 0x1000);
	UASSERT(addr > 0 || addr < -4096);
	if (have_pat()) {
		snprintf(line, sizeof(line), "uncached-minus @ 0x%lx-0x%lx\n", start, start + 0x1000);
		UEXPECT(strstr(listing(), line));
	}
	UEXPECT_EQ(sys(__NR_munmap, addr, 0x1000), 0);
	close((int)fd);
	sys(52 /* umount2 */, dbg, 0);
	sys(52 /* umount2 */, "/pat-sys", 0);
}

int main(int argc, char **argv, char **)
{
	// The test init mounts nothing: /proc is this program's to mount.
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	return utest_main(argc, argv);
}
