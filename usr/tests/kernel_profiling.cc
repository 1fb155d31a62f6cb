// Profiling started at run time through /sys/kernel/profiling, as "profile=" would start it at
// boot: /proc/profile appears with the chosen shift, and a second start is refused. The image
// boots without profiling, so the first case sees it off.
#include "utest.h"
#include "files.h"

constexpr long ENOENT = 2, EEXIST = 17;

UTEST(start_once)
{
	char text[32];
	uint32_t step = 0;

	// The image mounts nothing itself; a mount already there (EBUSY) is as good.
	sys(__NR_mkdir, "/sys", 0755);
	sys(__NR_mkdir, "/proc", 0555);
	long ret = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	UASSERT(ret == 0 || ret == -16);
	ret = sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	UASSERT(ret == 0 || ret == -16);

	UEXPECT_EQ(open_("/proc/profile", FILES_O_RDONLY), -ENOENT);
	UEXPECT_EQ(read_file("/sys/kernel/profiling", text, sizeof(text)), 2);
	UEXPECT(!strcmp(text, "0\n"));

	UEXPECT_EQ(write_file("/sys/kernel/profiling", "2"), 1);
	UEXPECT_EQ(read_file("/sys/kernel/profiling", text, sizeof(text)), 2);
	UEXPECT(!strcmp(text, "1\n"));
	long fd = open_("/proc/profile", FILES_O_RDONLY);
	UASSERT(fd >= 0);
	// The header word is the bytes of text per counter: 1 << shift.
	UEXPECT_EQ(read((int)fd, &step, sizeof(step)), 4);
	UEXPECT_EQ(step, 4);
	close((int)fd);

	UEXPECT_EQ(write_file("/sys/kernel/profiling", "3"), -EEXIST);
	UEXPECT_EQ(write_file("/sys/kernel/profiling", "schedule"), -EEXIST);
	UEXPECT_EQ(read_file("/sys/kernel/profiling", text, sizeof(text)), 2);
	UEXPECT(!strcmp(text, "1\n"));
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
