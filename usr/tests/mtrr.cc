// /proc/mtrr as an administrator uses it: ranges added and disabled by text commands, added,
// looked at and removed by requests, the use counts both show, and the ranges a file added going
// when it is closed.
#include "utest.h"
#include "files.h"

enum : int { O_RDWR = 2, EINVAL = 22, ENOTTY = 25 };
enum : unsigned { UC = 0, WC = 1 };

enum : unsigned long {
	ADD_ENTRY = 0x400C4D00, SET_ENTRY = 0x400C4D01, DEL_ENTRY = 0x400C4D02,
	GET_ENTRY = 0xC0104D03, KILL_ENTRY = 0x400C4D04, SET_PAGE_ENTRY = 0x400C4D06,
	GET_PAGE_ENTRY = 0xC0104D08, KILL_PAGE_ENTRY = 0x400C4D09,
};

struct sentry {
	unsigned base, size, type;
};
struct gentry {
	unsigned regnum, base, size, type;
};

static const char path[] = "/proc/mtrr";
static char text[4096];

static const char *listing(void)
{
	read_file(path, text, sizeof(text));
	return text;
}

static long command(const char *line)
{
	long fd = sys(__NR_open, path, O_RDWR, 0), n;

	if (fd < 0)
		return fd;
	n = write((int)fd, line, strlen(line));
	close((int)fd);
	return n;
}

// The register that holds the line, or -1.
static int reg_of(const char *line)
{
	const char *p = strstr(listing(), line);

	// "regNN" just before it.
	if (!p || p - text < 5 || strncmp(p - 5, "reg", 3))
		return -1;
	return (p[-2] - '0') * 10 + (p[-1] - '0');
}

static long ioc(long fd, unsigned long cmd, void *arg)
{
	return sys(__NR_ioctl, fd, cmd, arg);
}

static const char wc16[] = ": base=0x0d0000000 ( 3328MB), size=   16MB, count=";

UTEST(text_commands)
{
	static char want[128];
	static const char add[] = "base=0xd0000000 size=0x1000000 type=write-combining\n";
	int reg;

	UASSERT(reg_of(wc16) < 0);
	UEXPECT_EQ(command(add), (long)strlen(add));
	reg = reg_of(wc16);
	UASSERT(reg >= 0);
	snprintf(want, sizeof(want), "reg%02d%s1: write-combining\n", reg, wc16);
	UEXPECT(strstr(listing(), want));
	// The same range again shares the register.
	UEXPECT_EQ(command(add), (long)strlen(add));
	snprintf(want, sizeof(want), "reg%02d%s2: write-combining\n", reg, wc16);
	UEXPECT(strstr(listing(), want));

	snprintf(want, sizeof(want), "disable=%d\n", reg);
	UEXPECT_EQ(command(want), (long)strlen(want));
	UEXPECT_EQ(reg_of(wc16), reg);
	UEXPECT_EQ(command(want), (long)strlen(want));
	UEXPECT_EQ(reg_of(wc16), -1);
	UEXPECT_EQ(command(want), -EINVAL);	// now empty

	UEXPECT_TABLE(t, { "unknown type", command("base=0xd0000000 size=0x1000000 type=write-combined\n"), -EINVAL },
		      { "unaligned base", command("base=0xd0000800 size=0x1000000 type=uncachable\n"), -EINVAL },
		      { "no size", command("base=0xd0000000 type=uncachable\n"), -EINVAL },
		      { "other text", command("hello\n"), -EINVAL },
		      { "empty write", command(""), -EINVAL });
	UEXPECT(!strstr(listing(), "base=0x0d0000000"));
}

UTEST(requests_and_file_counts)
{
	static char want[128];
	struct sentry s = { 0xd0000000, 0x1000000, WC };
	struct sentry other = { 0xd1000000, 0x1000000, WC };
	struct gentry g = {};
	long fd = sys(__NR_open, path, O_RDWR, 0), fd2;
	int reg, reg2;

	UASSERT(fd >= 0);
	reg = (int)ioc(fd, ADD_ENTRY, &s);
	UASSERT(reg >= 0);
	g.regnum = (unsigned)reg;
	UEXPECT_EQ(ioc(fd, GET_ENTRY, &g), 0);
	UEXPECT_EQ(g.base, 0xd0000000u);
	UEXPECT_EQ(g.size, 0x1000000u);
	UEXPECT_EQ(g.type, WC);
	UEXPECT_EQ(ioc(fd, GET_PAGE_ENTRY, &g), 0);
	UEXPECT_EQ(g.base, 0xd0000u);
	UEXPECT_EQ(g.size, 0x1000u);
	UEXPECT_EQ(ioc(fd, ADD_ENTRY, &s), reg);
	snprintf(want, sizeof(want), "reg%02d%s2: write-combining\n", reg, wc16);
	UEXPECT(strstr(listing(), want));
	UEXPECT_EQ(ioc(fd, DEL_ENTRY, &s), reg);
	snprintf(want, sizeof(want), "reg%02d%s1: write-combining\n", reg, wc16);
	UEXPECT(strstr(listing(), want));

	// Another file never added the range: its delete is refused and takes no count away.
	fd2 = sys(__NR_open, path, O_RDWR, 0);
	UASSERT(fd2 >= 0);
	UEXPECT_EQ(ioc(fd2, DEL_ENTRY, &s), -EINVAL);
	UEXPECT(strstr(listing(), want));
	// Set is not counted in the file: closing it leaves the range.
	reg2 = (int)ioc(fd2, SET_ENTRY, &other);
	UEXPECT(reg2 >= 0 && reg2 != reg);
	close((int)fd2);
	UEXPECT(strstr(listing(), "base=0x0d1000000"));
	UEXPECT_EQ(ioc(fd, KILL_ENTRY, &other), reg2);
	UEXPECT(!strstr(listing(), "base=0x0d1000000"));

	// Closing the file removes what it added.
	close((int)fd);
	UEXPECT_EQ(reg_of(wc16), -1);
}

UTEST(request_errors_and_wide_ranges)
{
	struct sentry high = { 0x100000, 0x4000, UC };	// 64 MiB at 4 GiB, in pages
	struct gentry g = { 255, 1, 1, 1 };
	long fd = sys(__NR_open, path, O_RDWR, 0);
	int reg;

	UASSERT(fd >= 0);
	UEXPECT_EQ(ioc(fd, GET_ENTRY, &g), -EINVAL);
	UEXPECT_EQ(ioc(fd, 0x400C4D0A, &g), -ENOTTY);
	reg = (int)ioc(fd, SET_PAGE_ENTRY, &high);
	UASSERT(reg >= 0);
	// The byte form cannot express it and reads zeros; the page form can.
	g = { (unsigned)reg, 1, 1, 1 };
	UEXPECT_EQ(ioc(fd, GET_ENTRY, &g), 0);
	UEXPECT(g.base == 0 && g.size == 0 && g.type == 0);
	UEXPECT_EQ(ioc(fd, GET_PAGE_ENTRY, &g), 0);
	UEXPECT(g.base == 0x100000u && g.size == 0x4000u && g.type == UC);
	UEXPECT(strstr(listing(), "base=0x100000000 ( 4096MB), size=   64MB, count=1: uncachable\n"));
	UEXPECT_EQ(ioc(fd, KILL_PAGE_ENTRY, &high), reg);
	UEXPECT(!strstr(listing(), "base=0x100000000"));
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	// The test init mounts nothing: /proc is this program's to mount.
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	return utest_main(argc, argv);
}
