// The magic SysRq key from user space: /proc/sysrq-trigger and kernel.sysrq. With SYSRQ_TRIGGER=<key>
// in the environment (boot tests only) the program writes that key to the trigger instead, and
// waits for what it does to the machine; with TRACE_MARK=<text> too, it first writes the text to
// the trace buffer.
#include "utest.h"
#include "files.h"

enum : int { O_WRONLY = 1, EFAULT = 14, EACCES = 13 };

UTEST(trigger_file_and_mask)
{
	static char buf[64];
	struct stat64 st;

	UASSERT(mount_proc());
	UEXPECT_EQ(stat_("/proc/sysrq-trigger", &st), 0);
	UEXPECT_EQ(st.st_mode, 0100200);
	UEXPECT_EQ(stat_("/proc/sys/kernel/sysrq", &st), 0);
	UEXPECT_EQ(st.st_mode, 0100644);
	UEXPECT(read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "438\n"));

	// The whole count is taken; only the first byte counts ('h' is help, harmless); nothing
	// written does nothing; a bad buffer is a fault.
	long fd = open_("/proc/sysrq-trigger", O_WRONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, "hxyz", 4), 4);
	UEXPECT_EQ(write((int)fd, "h", 0), 0);
	UEXPECT_EQ(write((int)fd, (const char *)16, 1), -EFAULT);
	close((int)fd);

	// The mask follows writes, off and back.
	UEXPECT_EQ(write_file("/proc/sys/kernel/sysrq", "0\n"), 2);
	UEXPECT(read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "0\n"));
	UEXPECT_EQ(write_file("/proc/sys/kernel/sysrq", "438\n"), 4);
	UEXPECT(read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "438\n"));
}

// With TRACE_MARK=<text> the text goes into the trace buffer first, for a dump to show.
static bool mark_trace(char **envp)
{
	for (char **e = envp; *e; e++) {
		if (strncmp(*e, "TRACE_MARK=", 11))
			continue;
		sys(__NR_mkdir, "/tracing", 0755);
		if (sys(__NR_mount, "nodev", "/tracing", "tracefs", 0, nullptr) != 0)
			return false;
		return write_file("/tracing/trace_marker", *e + 11) == (long)strlen(*e + 11);
	}
	return true;
}

int main(int argc, char **argv, char **envp)
{
	for (char **e = envp; *e; e++) {
		if (strncmp(*e, "SYSRQ_TRIGGER=", 14) || !(*e)[14])
			continue;
		if (!mount_proc() || !mark_trace(envp))
			return 1;
		long fd = open_("/proc/sysrq-trigger", O_WRONLY);
		if (fd < 0 || write((int)fd, *e + 14, 1) != 1)
			return 2;
		// The action ends the machine; the boot test judges what it printed.
		for (;;)
			sys(__NR_pause);
	}
	return utest_main(argc, argv);
}
