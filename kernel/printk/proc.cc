// The kernel log's /proc files: "kmsg", the syslog actions as a file, and "consoles", the
// registered consoles with their capabilities and flags.
#include <norvo/console.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/tty.h>
#include "syslog.h"

// ---- kmsg ----

static int kmsg_open(struct inode *, struct file *)
{
	// Permission is decided here, once. For a file caller check_syslog_permissions tests the
	// capability just for the open action, so the later reads, polls and the close pass without a
	// check.
	return do_syslog(SYSLOG_ACTION_OPEN, NULL, 0, true);
}

static int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, NULL, 0, true);
	return 0;
}

static ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	// With nothing unread, SYSLOG_ACTION_READ would sleep on log_wait, so a non-blocking reader is
	// turned away first.
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, true))
		return -EAGAIN;
	// The syslog length is an int: a larger request reads as much as an int can say.
	return do_syslog(SYSLOG_ACTION_READ, buf, count > INT_MAX ? INT_MAX : (int)count, true);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	// Joining the queue comes before the test: a record stored between the two then still wakes
	// the poller.
	poll_wait(file, &log_wait, wait);
	// From the file this counts records by subtracting sequence numbers, and a partly read record
	// still counts as one.
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0, true))
		return POLLIN | POLLRDNORM;
	return 0;
}

static const struct file_operations proc_kmsg_operations = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

static int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, NULL, &proc_kmsg_operations);
	return 0;
}
fs_initcall(proc_kmsg_init);

// ---- consoles ----

static int show_console_dev(struct seq_file *m, void *v)
{
	// Table order is column order. A clear flag prints a blank, so letters keep their place: ON
	// and ANY_CPU alone give "E    a".
	static const struct {
		short flag;
		char name;
	} con_flags[] = {
		{ CONSOLE_FLAG_ON, 'E' },
		{ CONSOLE_FLAG_DEVICE, 'C' },
		{ CONSOLE_FLAG_EARLY, 'B' },
		{ CONSOLE_FLAG_REPLAY, 'p' },
		{ CONSOLE_FLAG_BRAILLE, 'b' },
		{ CONSOLE_FLAG_ANY_CPU, 'a' },
	};
	char flags[ARRAY_SIZE(con_flags) + 1];
	struct console *con = (struct console *)v;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(con_flags); i++)
		flags[i] = (con->flags & con_flags[i].flag) ? con_flags[i].name : ' ';
	flags[i] = '\0';

	// Pads name plus index to 20 columns; seq_pad then adds the separating space.
	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-',
		   con->unblank ? 'U' : '-', flags);
	// The tty's minor is the driver's first minor plus the line: minor_start 64 and index 1 print
	// 65. Without a driver, index is not used.
	if (con->device) {
		int index;
		struct tty_driver *driver = con->device(con, &index);

		if (driver)
			seq_printf(m, " %4d:%d", driver->major, driver->minor_start + index);
	}
	seq_putc(m, '\n');
	return 0;
}

// Takes the console lock, which stays held until c_stop so the list cannot change under the walk.
// A position past the last console yields NULL, which ends the listing.
static void *c_start(struct seq_file *, loff_t *pos)
{
	struct console *con;
	loff_t off = 0;

	console_lock();
	for_each_console(con)
		if (off++ == *pos)
			break;
	return con;
}

static void *c_next(struct seq_file *, void *v, loff_t *pos)
{
	// The position must advance with the pointer, because a later read starts again in c_start
	// from *pos alone.
	++*pos;
	return ((struct console *)v)->next;
}

static void c_stop(struct seq_file *, void *)
{
	console_unlock();
}

static const struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

static int consoles_open(struct inode *, struct file *file)
{
	return seq_open(file, &consoles_op);
}

static const struct file_operations proc_consoles_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = consoles_open,
	.release = seq_release,
};

static int __init proc_consoles_init(void)
{
	proc_create("consoles", 0, NULL, &proc_consoles_operations);
	return 0;
}
fs_initcall(proc_consoles_init);
