// /proc/tty: the terminal drivers with their device ranges, the line disciplines, and the
// per-driver files under tty/driver for drivers that supply one.
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/tty.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/stat.h>

static struct proc_dir_entry *proc_tty_driver;

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	dev_t to = from + p->num;

	if (&p->tty_drivers == tty_drivers.next) {
		// The nodes the terminal layer serves itself, ahead of every driver.
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 0);
		seq_puts(m, "system:/dev/tty\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 1);
		seq_puts(m, "system:console\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 2);
		seq_puts(m, "system\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/vc/0", "vc/0");
		seq_printf(m, "%3d %7d ", TTY_MAJOR, 0);
		seq_puts(m, "system:vtmaster\n");
	}

	// A range that crosses into the next major is shown as one line per major.
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);

		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

static void *t_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &tty_drivers, pos);
}

static void t_stop(struct seq_file *, void *)
{
	mutex_unlock(&tty_mutex);
}

static const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

static int tty_drivers_open(struct inode *, struct file *file)
{
	return seq_open(file, &tty_drivers_op);
}

static const struct file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

static int tty_ldiscs_open(struct inode *, struct file *file)
{
	return seq_open(file, &tty_ldiscs_seq_ops);
}

static const struct file_operations proc_tty_ldiscs_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_ldiscs_open,
	.release = seq_release,
};

void proc_tty_register_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent;

	if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_fops)
		return;
	ent = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops,
			       driver);
	driver->proc_entry = ent;
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;

	if (!ent)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	driver->proc_entry = NULL;
}

void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", NULL))
		return;
	proc_mkdir("tty/ldisc", NULL);
	// Driver files may say more than a user should see (serial line counters, say).
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, NULL);
	proc_create("tty/ldiscs", 0, NULL, &proc_tty_ldiscs_operations);
	proc_create("tty/drivers", 0, NULL, &proc_tty_drivers_operations);
}
