// The terminal layer's /proc files as a reader sees them: a registered driver's lines in
// tty/drivers for each kind of driver, a range that crosses into the next major shown as one line
// per major, and the tty/driver file of a driver that supplies one, gone with the driver.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/tty.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/seq_file.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>

#define MNT "/proc-tty-test"
// A major of the range set aside for local use, which nothing here registers.
#define TEST_MAJOR 60

#define U(s) ktest_user_str(s)

static char text[8192];

static long read_whole(const char *path)
{
	return ktest_read_file(path, text, sizeof(text));
}

static bool has_line(const char *line)
{
	size_t n = strlen(line);

	for (const char *l = text; *l;) {
		if (!strncmp(l, line, n) && l[n] == '\n')
			return true;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return false;
}

static int driver_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, "ktest driver file\n");
	return 0;
}

static int driver_proc_open(struct inode *, struct file *file)
{
	return single_open(file, driver_proc_show, NULL);
}

static const struct file_operations driver_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = driver_proc_open,
	.release = single_release,
};

static const struct tty_operations with_proc_file = { .proc_fops = &driver_proc_fops };

static void driver_lines_by_kind(struct ktest *t)
{
	static const struct {
		const char *driver_name;
		short type, subtype;
		int minor_start;
		unsigned int num;
		const char *lines[2];
	} cases[] = {
		{ "kt_serial", TTY_DRIVER_TYPE_SERIAL, 0, 64, 4,
		  { "kt_serial            /dev/ktt       60 64-67 serial" } },
		{ "kt_one", TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_SYSCONS, 5, 1,
		  { "kt_one               /dev/ktt       60       5 system:console" } },
		{ "kt_vt", TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_CONSOLE, 7, 1,
		  { "kt_vt                /dev/ktt       60       7 system:vtmaster" } },
		{ "kt_sys", TTY_DRIVER_TYPE_SYSTEM, 9, 7, 1,
		  { "kt_sys               /dev/ktt       60       7 system" } },
		{ "kt_con", TTY_DRIVER_TYPE_CONSOLE, 0, 1, 2,
		  { "kt_con               /dev/ktt       60 1-2 console" } },
		{ "kt_pty", TTY_DRIVER_TYPE_PTY, 0, 0, 3,
		  { "kt_pty               /dev/ktt       60 0-2 pty" } },
		{ "kt_odd", 9, 2, 0, 1,
		  { "kt_odd               /dev/ktt       60       0 type:9.2" } },
		// The last minor of one major and the first of the next.
		{ "kt_split", TTY_DRIVER_TYPE_SERIAL, 0, (1 << MINORBITS) - 1, 2,
		  { "kt_split             /dev/ktt       60 1048575-1048575 serial",
		    "kt_split             /dev/ktt       61 0-0 serial" } },
	};

	static const char first[] = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n";

	sys_mkdir(U(MNT), 0755);
	KTEST_ASSERT(t, sys_mount(U("proc"), U(MNT), U("proc"), 0, NULL) == 0);
	for (auto &c : cases) {
		struct tty_driver *d = tty_alloc_driver(c.num, TTY_DRIVER_DYNAMIC_DEV);

		KTEST_ASSERT(t, !IS_ERR(d));
		d->driver_name = c.driver_name;
		d->name = "ktt";
		d->major = TEST_MAJOR;
		d->minor_start = c.minor_start;
		d->type = c.type;
		d->subtype = c.subtype;
		KTEST_EXPECT_EQ(t, tty_register_driver(d), 0);
		KTEST_EXPECT(t, read_whole(MNT "/tty/drivers") > 0);
		// The terminal layer's own nodes still come first.
		KTEST_EXPECT(t, !strncmp(text, first, strlen(first)));
		for (const char *l : c.lines)
			if (l)
				KTEST_EXPECT(t, has_line(l));
		tty_unregister_driver(d);
		put_tty_driver(d);
		KTEST_EXPECT(t, read_whole(MNT "/tty/drivers") > 0);
		KTEST_EXPECT(t, !strstr(text, c.driver_name));
	}
	flush_delayed_fput();
	sys_umount(U(MNT), 0);
	flush_delayed_fput();
	sys_rmdir(U(MNT));
}

static void driver_file_lives_with_the_driver(struct ktest *t)
{
	static struct stat64 st;
	struct tty_driver *d = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV);

	KTEST_ASSERT(t, !IS_ERR(d));
	d->driver_name = "kt_file";
	d->name = "ktf";
	d->major = TEST_MAJOR;
	d->type = TTY_DRIVER_TYPE_SERIAL;
	tty_set_operations(d, &with_proc_file);
	sys_mkdir(U(MNT), 0755);
	KTEST_ASSERT(t, sys_mount(U("proc"), U(MNT), U("proc"), 0, NULL) == 0);
	KTEST_EXPECT_EQ(t, tty_register_driver(d), 0);
	KTEST_EXPECT(t, read_whole(MNT "/tty/driver/kt_file") > 0);
	KTEST_EXPECT(t, !strcmp(text, "ktest driver file\n"));
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/tty/driver/kt_file"), ktest_user_ptr(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, S_IFREG | 0444);
	// A kernel thread's closes are finished by a work item; the file's dentry, while it is still
	// held, keeps the name visible.
	flush_delayed_fput();
	tty_unregister_driver(d);
	put_tty_driver(d);
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/tty/driver/kt_file"), ktest_user_ptr(&st)), -ENOENT);
	// A driver without a file of its own gets none.
	d = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV);
	KTEST_ASSERT(t, !IS_ERR(d));
	d->driver_name = "kt_nofile";
	d->name = "ktn";
	d->major = TEST_MAJOR;
	KTEST_EXPECT_EQ(t, tty_register_driver(d), 0);
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/tty/driver/kt_nofile"), ktest_user_ptr(&st)), -ENOENT);
	tty_unregister_driver(d);
	put_tty_driver(d);
	flush_delayed_fput();
	sys_umount(U(MNT), 0);
	flush_delayed_fput();
	sys_rmdir(U(MNT));
}

KTEST_SUITE(tty_proc, KTEST_CASE(driver_lines_by_kind), KTEST_CASE(driver_file_lives_with_the_driver));
