// The interrupt lines' files under /proc/irq as an administrator sees them: the default routing,
// a line's routing in both notations, and the files a user may read but not write.
#include "utest.h"

// Mounts proc, then runs cases that talk to the kernel only through files under /proc/irq. The
// read and write helpers open, transfer once and close, returning a byte count or a negative errno
// that the expectations compare directly. Masks written by one case outlive it in the kernel, so
// the default mask is saved and put back. The unprivileged case drops its uid in a child, leaving
// the parent's identity alone.
enum : int { O_RDONLY = 0, O_WRONLY = 1, EIO = 5, EACCES = 13, EINVAL = 22 };

// Needs a local named fails; the child returns that count and the parent expects 0.
#define CHECK(cond) (fails += !(cond))

// Size must be at least 1, as one byte is kept for the terminator. If the open fails, buf is left
// untouched.
static long read_text(const char *path, char *buf, size_t size)
{
	long fd = sys(__NR_open, path, O_RDONLY, 0);
	long n;

	if (fd < 0)
		return fd;
	n = read((int)fd, buf, size - 1);
	close((int)fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

static long write_text(const char *path, const char *text)
{
	long fd = sys(__NR_open, path, O_WRONLY, 0);
	long n;

	if (fd < 0)
		return fd;
	n = write((int)fd, text, strlen(text));
	close((int)fd);
	return n;
}

static void line_path(char *buf, int irq, const char *file)
{
	char num[12];
	int len = 0;

	do {
		num[len++] = (char)('0' + irq % 10);
		irq /= 10;
	} while (irq);
	strcpy(buf, "/proc/irq/");
	size_t at = strlen(buf);
	while (len)
		buf[at++] = num[--len];
	buf[at++] = '/';
	strcpy(buf + at, file);
}

// The first line whose routing can be changed, or -1.
static int movable_line(void)
{
	char path[64];

	for (int irq = 0; irq < 256; irq++) {
		line_path(path, irq, "smp_affinity");
		// The probe itself leaves the line routed to CPU 0, which line_routing_written_and_read
		// then expects to read back as "1\n".
		if (write_text(path, "1\n") == 2)
			return irq;
	}
	return -1;
}

UTEST(default_affinity_needs_an_online_cpu)
{
	static const char path[] = "/proc/irq/default_smp_affinity";
	char saved[64], now[64];

	UEXPECT(read_text(path, saved, sizeof(saved)) > 0);
	UEXPECT_EQ(write_text(path, "0\n"), -EINVAL);
	UEXPECT_EQ(write_text(path, "zz\n"), -EINVAL);
	UEXPECT(read_text(path, now, sizeof(now)) > 0);
	UEXPECT(!strcmp(now, saved));
	UEXPECT_EQ(write_text(path, "1\n"), 2);
	UEXPECT(read_text(path, now, sizeof(now)) > 0);
	UEXPECT(!strcmp(now, "1\n"));
	UEXPECT_EQ(write_text(path, saved), (long)strlen(saved));
}

UTEST(line_routing_written_and_read)
{
	char path[64], text[64];
	int irq = movable_line();

	UEXPECT(irq >= 0);
	if (irq < 0)
		return;
	line_path(path, irq, "smp_affinity");
	UEXPECT(read_text(path, text, sizeof(text)) > 0);
	UEXPECT(!strcmp(text, "1\n"));
	line_path(path, irq, "smp_affinity_list");
	UEXPECT(read_text(path, text, sizeof(text)) > 0);
	// Mask 1 has only bit 0 set, which the list notation shows as CPU 0.
	UEXPECT(!strcmp(text, "0\n"));
	UEXPECT_EQ(write_text(path, "0-0\n"), 4);
	UEXPECT_EQ(write_text(path, "x\n"), -EINVAL);

	// A mask without an online CPU routes the line as at request time, still somewhere.
	line_path(path, irq, "smp_affinity");
	UEXPECT_EQ(write_text(path, "0\n"), 2);
	UEXPECT(read_text(path, text, sizeof(text)) > 0);
	UEXPECT(strcmp(text, "0\n") != 0);

	const char *ro[] = { "node", "spurious", "affinity_hint" };
	for (const char *f : ro) {
		line_path(path, irq, f);
		UEXPECT(read_text(path, text, sizeof(text)) > 0);
	}
	line_path(path, irq, "spurious");
	read_text(path, text, sizeof(text));
	UEXPECT(!strncmp(text, "count ", 6));
}

UTEST(user_cannot_route)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   char path[64], text[64];
			   int fails = 0;

			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(write_text("/proc/irq/default_smp_affinity", "1\n") == -EACCES);
			   CHECK(read_text("/proc/irq/default_smp_affinity", text, sizeof(text)) > 0);
			   for (int irq = 0; irq < 256; irq++) {
				   line_path(path, irq, "smp_affinity");
				   if (read_text(path, text, sizeof(text)) <= 0)
					   continue;
				   CHECK(write_text(path, "1\n") == -EACCES);
				   return fails;
			   }
			   // No line was readable, so nothing was tested; the extra 1 keeps that from passing.
			   return fails + 1;
		   }),
		   0);
}

int main(int argc, char **argv, char **)
{
	// The test init mounts nothing: /proc is this program's to mount.
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	return utest_main(argc, argv);
}
