// /sys as a program sees it: the CPU sets against the CPUs the program may run on, the CPU
// directories listed as directories, bus links that lead to the devices' files, /sys/kernel
// files, the read-only files refused for writing even to the superuser, and the class
// devices of the memory devices and backing devices.
#include "utest.h"

namespace {

enum : long { NR_sched_getaffinity = 242 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_DIRECTORY = 0200000 };
enum : int { EACCES = 13, EBUSY = 16, ENODEV = 19 };
enum : unsigned char { DT_DIR = 4 };

struct dirent64 {
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

char text[4096];

// The whole file in one read, NUL-terminated; the length or the error.
long slurp(const char *path)
{
	int fd = (int)sys(__NR_open, path, O_RDONLY, 0);
	long n;

	if (fd < 0)
		return fd;
	n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	return n;
}

// Counts the CPUs of a list such as "0-3,5\n".
int count_list(const char *s)
{
	int count = 0;

	while (*s && *s != '\n') {
		int a = 0, b;

		while (*s >= '0' && *s <= '9')
			a = a * 10 + (*s++ - '0');
		b = a;
		if (*s == '-') {
			s++;
			b = 0;
			while (*s >= '0' && *s <= '9')
				b = b * 10 + (*s++ - '0');
		}
		count += b - a + 1;
		if (*s == ',')
			s++;
		else if (*s != '\n' && *s)
			return -1;
	}
	return count;
}

int affinity_count()
{
	unsigned long mask[8] = {};
	long n = sys(NR_sched_getaffinity, 0, sizeof(mask), mask);
	int count = 0;

	if (n <= 0)
		return -1;
	for (long i = 0; i < n / (long)sizeof(long); i++)
		for (unsigned long m = mask[i]; m; m &= m - 1)
			count++;
	return count;
}

bool mounted()
{
	static bool done;

	if (!done) {
		sys(__NR_mkdir, "/sys", 0755);
		long ret = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
		done = ret == 0 || ret == -EBUSY;
	}
	return done;
}

} // namespace

// The CPU directories of /sys/devices/system/cpu, for when the affinity call is missing.
static int cpu_dir_count()
{
	static char buf[4096];
	int fd = (int)sys(__NR_open, "/sys/devices/system/cpu", O_RDONLY | O_DIRECTORY, 0);
	int cpus = 0;
	long n;

	if (fd < 0)
		return fd;
	while ((n = sys(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);

			if (!strncmp(d->d_name, "cpu", 3) && d->d_name[3] >= '0' && d->d_name[3] <= '9')
				cpus++;
			off += d->d_reclen;
		}
	}
	close(fd);
	return cpus;
}

UTEST(online_cpus_match_the_affinity)
{
	int expected;

	UASSERT(mounted());
	expected = affinity_count();
	if (expected <= 0)
		expected = cpu_dir_count();
	UASSERT(expected > 0);
	UASSERT(slurp("/sys/devices/system/cpu/online") > 0);
	UEXPECT_EQ(text[strlen(text) - 1], '\n');
	UEXPECT_EQ(count_list(text), expected);
	UASSERT(slurp("/sys/devices/system/cpu/possible") > 0);
	UEXPECT(count_list(text) >= expected);
	UASSERT(slurp("/sys/devices/system/cpu/kernel_max") > 0);
	UEXPECT_EQ(strcmp(text, "31\n"), 0);
}

UTEST(cpu_directories_list_as_directories)
{
	static char buf[4096];
	int fd, cpus = 0;
	long n;

	UASSERT(mounted());
	fd = (int)sys(__NR_open, "/sys/devices/system/cpu", O_RDONLY | O_DIRECTORY, 0);
	UASSERT(fd >= 0);
	while ((n = sys(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);

			if (!strncmp(d->d_name, "cpu", 3) && d->d_name[3] >= '0' && d->d_name[3] <= '9') {
				cpus++;
				UEXPECT_EQ(d->d_type, DT_DIR);
			}
			off += d->d_reclen;
		}
	}
	UEXPECT_EQ(n, 0);
	close(fd);
	UASSERT(slurp("/sys/devices/system/cpu/present") > 0);
	UEXPECT_EQ(cpus, count_list(text));
}

UTEST(bus_link_leads_to_the_device)
{
	static char target[256];
	long n;

	UASSERT(mounted());
	n = sys(__NR_readlink, "/sys/bus/cpu/devices/cpu0", target, sizeof(target) - 1);
	UASSERT(n > 0);
	target[n] = '\0';
	UEXPECT_EQ(strcmp(target, "../../../devices/system/cpu/cpu0"), 0);
	UASSERT(slurp("/sys/bus/cpu/devices/cpu0/uevent") > 0);
	UEXPECT_EQ(strncmp(text, "MODALIAS=cpu:type:x86,ven", 25), 0);
	n = sys(__NR_readlink, "/sys/devices/system/cpu/cpu0/subsystem", target, sizeof(target) - 1);
	UASSERT(n > 0);
	target[n] = '\0';
	UEXPECT_EQ(strcmp(target, "../../../../bus/cpu"), 0);
}

UTEST(kernel_files)
{
	UASSERT(mounted());
	UASSERT(slurp("/sys/kernel/uevent_seqnum") > 0);
	UEXPECT(text[0] >= '0' && text[0] <= '9');
	UASSERT(slurp("/sys/kernel/boot_params/version") > 0);
	UEXPECT_EQ(strncmp(text, "0x02", 4), 0);
	UEXPECT_EQ(slurp("/sys/kernel/boot_params/data"), 4095);
	// Read-only files: no write even for the superuser.
	UEXPECT_EQ(sys(__NR_open, "/sys/kernel/uevent_seqnum", O_WRONLY, 0), -EACCES);
	UEXPECT_EQ(sys(__NR_open, "/sys/devices/system/cpu/online", O_WRONLY, 0), -EACCES);
}

// Writes s to the file in one call; the result of the write, or the error of the open.
long put(const char *path, const char *s)
{
	int fd = (int)sys(__NR_open, path, O_WRONLY, 0);
	long n;

	if (fd < 0)
		return fd;
	n = write(fd, s, strlen(s));
	close(fd);
	return n;
}

// A bus's own files: the autoprobe switch reads back what was written, and probing a device the
// bus does not have is refused.
UTEST(bus_probe_files)
{
	UASSERT(mounted());
	UASSERT(slurp("/sys/bus/platform/drivers_autoprobe") == 2);
	UEXPECT_EQ(strcmp(text, "1\n"), 0);
	UEXPECT_EQ(put("/sys/bus/platform/drivers_probe", "no-such-device\n"), -ENODEV);
	UEXPECT_EQ(put("/sys/bus/platform/drivers_autoprobe", "0"), 1);
	UASSERT(slurp("/sys/bus/platform/drivers_autoprobe") == 2);
	UEXPECT_EQ(strcmp(text, "0\n"), 0);
	UEXPECT_EQ(put("/sys/bus/platform/drivers_autoprobe", "1\n"), 2);
	UASSERT(slurp("/sys/bus/platform/drivers_autoprobe") == 2);
	UEXPECT_EQ(strcmp(text, "1\n"), 0);
	UEXPECT_EQ(put("/sys/bus/platform/uevent", "change"), 6);
}

// The clock source in use is among those offered, and naming it or an absent one changes
// nothing; names are 1 to 31 bytes.
UTEST(clocksource_files)
{
	static const char dir[] = "/sys/devices/system/clocksource/clocksource0/";
	char path[128], current[40], list[4096];

	UASSERT(mounted());
	snprintf(path, sizeof(path), "%scurrent_clocksource", dir);
	long n = slurp(path);
	UASSERT(n > 1 && n < (long)sizeof(current) && text[n - 1] == '\n');
	memcpy(current, text, (size_t)n + 1);
	snprintf(path, sizeof(path), "%savailable_clocksource", dir);
	n = slurp(path);
	UASSERT(n > 1 && text[n - 1] == '\n');
	memcpy(list, text, (size_t)n + 1);
	// "name name ... \n": each name followed by one blank.
	char want[48];
	memcpy(want, current, strlen(current) + 1);
	want[strlen(want) - 1] = ' ';
	UEXPECT(strstr(list, want));

	snprintf(path, sizeof(path), "%scurrent_clocksource", dir);
	UEXPECT_EQ(put(path, current), (long)strlen(current));
	UEXPECT_EQ(put(path, "no-such-clock\n"), 14);
	UEXPECT_EQ(put(path, "0123456789012345678901234567890123"), -22);
	UEXPECT_EQ(put(path, "\n"), 1);
	UEXPECT_EQ(slurp(path), (long)strlen(current));
	UEXPECT_EQ(strcmp(text, current), 0);

	snprintf(path, sizeof(path), "%sunbind_clocksource", dir);
	UEXPECT_EQ(put(path, "no-such-clock\n"), -19);
	UEXPECT_EQ(put(path, "0123456789012345678901234567890123"), -22);
	UEXPECT_EQ(sys(__NR_open, path, O_RDONLY, 0), -EACCES);
}

// A directory per possible CPU names the device of that CPU's tick; the broadcast directory
// has the file too.
UTEST(clockevent_files)
{
	char path[128];
	int cpus = 0;

	UASSERT(mounted());
	UASSERT(slurp("/sys/devices/system/cpu/possible") > 0);
	int possible = count_list(text);
	for (int cpu = 0; cpu < 64; cpu++) {
		snprintf(path, sizeof(path),
			 "/sys/devices/system/clockevents/clockevent%d/current_device", cpu);
		long n = slurp(path);
		if (n < 0)
			continue;
		cpus++;
		UEXPECT(n > 1 && text[n - 1] == '\n');
	}
	UEXPECT_EQ(cpus, possible);
	UEXPECT(slurp("/sys/devices/system/clockevents/broadcast/current_device") >= 0);
	UEXPECT_EQ(put("/sys/devices/system/clockevents/clockevent0/unbind_device", "none\n"),
		   -19);
	UEXPECT_EQ(sys(__NR_open, "/sys/devices/system/clockevents/broadcast/unbind_device",
		       O_WRONLY, 0), -2);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}

// Every memory device of major 1 has its class device, from which the node is made.
UTEST(memory_devices_have_class_devices)
{
	static const struct {
		const char *name, *dev;
	} cases[] = {
		{ "mem", "1:1\n" }, { "null", "1:3\n" }, { "port", "1:4\n" }, { "zero", "1:5\n" },
		{ "full", "1:7\n" }, { "random", "1:8\n" }, { "urandom", "1:9\n" }, { "kmsg", "1:11\n" },
	};
	char path[64];

	UASSERT(mounted());
	for (const auto &c : cases) {
		snprintf(path, sizeof(path), "/sys/class/mem/%s/dev", c.name);
		UEXPECT_EQ(slurp(path), (long)strlen(c.dev));
		UEXPECT_EQ(strcmp(text, c.dev), 0);
	}
	// Minors without a device have no class device either.
	UEXPECT_EQ(slurp("/sys/class/mem/2/dev"), -2L);
	// The class of major 10 exists too, for its drivers' devices.
	long fd = sys(__NR_open, "/sys/class/misc", O_RDONLY | O_DIRECTORY, 0);
	UEXPECT(fd >= 0);
	if (fd >= 0)
		close((int)fd);
}
