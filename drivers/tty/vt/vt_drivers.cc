// The screen drivers of the virtual consoles: registering, binding and unbinding a driver to a
// range of consoles, taking over from another, and the vtconsole class that shows each driver
// in sysfs with its "bind" switch.
//
// Invariant: con_driver_map names the driver of each console; a bound driver has a slot in
// registered_con_driver.
// Locks: the console lock guards the driver tables; sysfs writes take it around a (un)binding.
#define MODULE_PARAM_PREFIX "vt."
#include <norvo/vt_kern.h>
#include <norvo/vt_buffer.h>
#include <norvo/consolemap.h>
#include <norvo/selection.h>
#include <norvo/console.h>
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/notifier.h>
#include <norvo/moduleparam.h>
#include <norvo/uaccess.h>
#include <norvo/capability.h>
#include <norvo/panic.h>
#include <norvo/init.h>
#include <norvo/cdev.h>
#include <norvo/device.h>
#include <norvo/kernfs.h>
#include <norvo/pid.h>
#include <norvo/signal.h>
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <norvo/spinlock.h>
#include <norvo/ctype.h>
#include "vt_internal.h"

// ---- console drivers ---------------------------------------------------------------------------

int con_is_bound(const struct consw *csw)
{
	// Scans the per-console map, not the driver table, so a driver that is registered but draws no
	// console counts as unbound.
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (con_driver_map[i] == csw)
			return 1;
	return 0;
}

// Free slots hold a null con, so csw must be a real driver: a null one would match the first free
// slot.
static struct con_driver *find_con_driver(const struct consw *csw)
{
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
		if (registered_con_driver[i].con == csw)
			return &registered_con_driver[i];
	return NULL;
}

// Gives consoles first..last (zero-based, inclusive) to csw, clipped to the range it registered.
// Allocated consoles are torn down on their old driver and set up again; unallocated ones only get
// their map entry.
int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	struct con_driver *con_driver;
	const char *desc = NULL;
	int i, j = -1, k = -1;
	bool fg_changed = false;

	WARN_CONSOLE_UNLOCKED();

	con_driver = find_con_driver(csw);
	if (!con_driver)
		return -ENODEV;
	desc = con_driver->desc;
	// CON_DRIVER_FLAG_INIT keeps con_startup from running twice: do_register_con_driver sets it
	// after its own startup call, and do_unbind_con_driver clears it once the driver has no
	// console left, so that the next bind starts it again.
	if (!(con_driver->flag & CON_DRIVER_FLAG_INIT)) {
		csw->con_startup();
		con_driver->flag |= CON_DRIVER_FLAG_INIT;
	}

	if (deflt)
		conswitchp = csw;

	first = max(first, con_driver->first);
	last = min(last, con_driver->last);

	for (i = first; i <= last; i++) {
		struct vc_data *vc = vc_cons[i].d;
		int old_was_color;

		con_driver_map[i] = csw;
		if (!vc || !vc->vc_sw)
			continue;
		// j ends as the last console converted, whose colour and size the log line reports; k is
		// the foreground one, redrawn after the whole range has moved.
		j = i;
		if (con_is_fg(vc)) {
			k = i;
			fg_changed = true;
			save_screen(vc);
		}
		old_was_color = vc->vc_can_do_color;
		vc->vc_sw->con_deinit(vc);
		// After con_deinit the origin returns to the console's own buffer, so that nothing below
		// works through an address the old driver chose.
		vc->vc_origin = (unsigned long)vc->vc_screenbuf;
		visual_init(vc, i, 0);
		set_origin(vc);
		update_attr(vc);
		if (old_was_color != vc->vc_can_do_color)
			clear_buffer_attributes(vc);
	}

	printk(KERN_INFO "Console: switching ");
	// Consoles count from 0 here and from 1 for users: 0..5 is printed as "consoles 1-6".
	if (!deflt)
		printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
	if (j >= 0) {
		struct vc_data *vc = vc_cons[j].d;

		printk(KERN_CONT "to %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", desc, vc->vc_cols,
		       vc->vc_rows);
		if (fg_changed && k >= 0)
			redraw_screen(vc_cons[k].d, 0);
	} else {
		printk(KERN_CONT "to %s\n", desc);
	}
	return 0;
}

// Hands consoles first..last from csw to another registered driver. It fails with -ENODEV if csw
// lacks the MODULE flag or no other driver exists, since the consoles would have nothing to draw
// them. A driver that draws nothing gives 0.
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	const struct consw *defcsw = NULL, *defconsw;
	struct con_driver *con_driver = NULL;
	int i;

	WARN_CONSOLE_UNLOCKED();

	con_driver = find_con_driver(csw);
	if (!con_driver || !(con_driver->flag & CON_DRIVER_FLAG_MODULE))
		return -ENODEV;

	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		if (registered_con_driver[i].con && registered_con_driver[i].con != csw) {
			defcsw = registered_con_driver[i].con;
			break;
		}
	}
	if (!defcsw)
		return -ENODEV;
	if (!con_is_bound(csw))
		return 0;

	first = max(first, con_driver->first);
	last = min(last, con_driver->last);
	for (i = first; i <= last; i++)
		if (con_driver_map[i] == csw)
			con_driver_map[i] = NULL;

	// A replacement that draws nothing yet is started here and flagged, so do_bind_con_driver does
	// not start it again. conswitchp is put back afterwards, so the startup cannot change the
	// default driver.
	if (!con_is_bound(defcsw)) {
		struct con_driver *d = find_con_driver(defcsw);

		defconsw = conswitchp;
		defcsw->con_startup();
		if (d)
			d->flag |= CON_DRIVER_FLAG_INIT;
		conswitchp = defconsw;
	}
	// Tested after the map is cleared: a driver that keeps consoles outside the range stays
	// started.
	if (!con_is_bound(csw))
		con_driver->flag &= ~CON_DRIVER_FLAG_INIT;
	do_bind_con_driver(defcsw, first, last, deflt);
	return 0;
}

// ---- the vtconsole class -----------------------------------------------------------------------

static struct class_ *vtconsole_class;

// A program draws on a KD_GRAPHICS console itself, so a single one in the range makes
// vt_bind_unbind leave the whole range alone.
static bool con_is_graphics(int first, int last)
{
	for (int i = first; i <= last; i++) {
		struct vc_data *vc = vc_cons[i].d;

		if (vc && vc->vc_mode == KD_GRAPHICS)
			return true;
	}
	return false;
}

// Binds or unbinds the driver for every run of consecutive consoles in its range that the
// default driver (bind) or the driver itself (unbind) draws.
static void vt_bind_unbind(struct con_driver *con, bool bind)
{
	const struct consw *defcsw = NULL, *csw = con->con;
	int i, first, last;

	if (!csw || !(con->flag & CON_DRIVER_FLAG_MODULE) || con_is_graphics(con->first, con->last))
		return;
	if (bind) {
		for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
			struct con_driver *c = &registered_con_driver[i];

			if (c->con && !(c->flag & CON_DRIVER_FLAG_MODULE)) {
				defcsw = c->con;
				break;
			}
		}
		if (!defcsw)
			return;
	}
	// Each pass moves the first matching run. Moved entries no longer match, so the scan can
	// restart at con->first until nothing is left: if consoles 0, 1 and 3 match, the passes take
	// 0..1 and then 3..3.
	for (;;) {
		first = last = -1;
		for (i = con->first; i <= con->last; i++) {
			if (con_driver_map[i] == (bind ? defcsw : csw)) {
				if (first == -1)
					first = i;
				last = i;
			} else if (first != -1) {
				break;
			}
		}
		if (first == -1)
			return;
		// Only a run over every console sets deflt, which makes do_bind_con_driver replace
		// conswitchp.
		int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
		if (bind)
			do_bind_con_driver(csw, first, last, deflt);
		else if (do_unbind_con_driver(csw, first, last, deflt))
			return;
	}
}

// Any nonzero number binds; 0, or text that does not start with a number, unbinds. The full count
// is returned even if vt_bind_unbind declines, so the result shows only on reading the file back.
static ssize_t store_bind(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);
	unsigned long bind = simple_strtoul(buf, NULL, 0);

	(void)attr;
	console_lock();
	vt_bind_unbind(con, bind != 0);
	console_unlock();
	return count;
}

static ssize_t show_bind(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);

	(void)attr;
	return snprintf(buf, PAGE_SIZE, "%i\n", con_is_bound(con->con));
}

static ssize_t show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct con_driver *con = (struct con_driver *)dev_get_drvdata(dev);

	(void)attr;
	return snprintf(buf, PAGE_SIZE, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
			con->desc);
}

static struct device_attribute dev_attr_bind = __ATTR(bind, 0644, show_bind, store_bind);
static struct device_attribute dev_attr_name = __ATTR(name, 0444, show_name, NULL);

static struct attribute *con_dev_attrs[] = {
	&dev_attr_bind.attr,
	&dev_attr_name.attr,
	NULL,
};

static const struct attribute_group con_dev_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = con_dev_attrs,
	.bin_attrs = NULL,
};

static const struct attribute_group *con_dev_groups[] = {
	&con_dev_group,
	NULL,
};

static void vtconsole_add_device(struct con_driver *con_driver)
{
	struct device *dev;

	// Drivers registered before the class exists leave here without a device; vtconsole_class_init
	// comes back for them. The dev test prevents a second device.
	if (!vtconsole_class || con_driver->dev)
		return;
	dev = device_create_with_groups(vtconsole_class, NULL, MKDEV(0, con_driver->node), con_driver,
					con_dev_groups, "vtcon%i", con_driver->node);
	if (IS_ERR(dev)) {
		// The driver stays registered without its device and lacks only the sysfs files.
		pr_warn("Unable to create device for %s; errno = %ld\n", con_driver->desc, PTR_ERR(dev));
		con_driver->dev = NULL;
	} else {
		con_driver->dev = dev;
		con_driver->flag |= CON_DRIVER_FLAG_ATTR;
	}
}

static int __init vtconsole_class_init(void)
{
	vtconsole_class = class_create(NULL, "vtconsole");
	if (IS_ERR(vtconsole_class)) {
		pr_warn("Unable to create vt console class; errno = %ld\n", PTR_ERR(vtconsole_class));
		// NULL replaces the error pointer because vtconsole_add_device takes any non-null value
		// for a usable class.
		vtconsole_class = NULL;
		return 0;
	}
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con = &registered_con_driver[i];

		if (con->con && !con->dev) {
			con->node = i;
			vtconsole_add_device(con);
		}
	}
	return 0;
}
postcore_initcall(vtconsole_class_init);

// Claims the first free slot for csw. con_startup doubles as the probe: a null description means
// no display, and no slot is taken. -EBUSY means csw is already registered, -EINVAL that the table
// is full.
static int do_register_con_driver(const struct consw *csw, int first, int last)
{
	struct con_driver *con_driver;
	const char *desc;

	WARN_CONSOLE_UNLOCKED();

	if (find_con_driver(csw))
		return -EBUSY;
	desc = csw->con_startup();
	if (!desc)
		return -ENODEV;
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_driver = &registered_con_driver[i];
		if (con_driver->con)
			continue;
		con_driver->con = csw;
		con_driver->desc = desc;
		con_driver->node = i;
		con_driver->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
		con_driver->first = first;
		con_driver->last = last;
		con_driver->dev = NULL;
		// Comes after the slot is filled, because the device takes its name and number from node:
		// slot 2 appears as vtcon2.
		vtconsole_add_device(con_driver);
		return 0;
	}
	return -EINVAL;
}

int do_take_over_console(const struct consw *csw, int first, int last, int deflt)
{
	int err = do_register_con_driver(csw, first, last);

	// Already registered: bind it. No display behind it: nothing to do.
	if (err == -EBUSY)
		err = 0;
	if (err == -ENODEV)
		return 0;
	if (err)
		return err;
	do_bind_con_driver(csw, first, last, deflt);
	return 0;
}

// Refuses with -EBUSY while a console uses the driver and with -EINVAL while it is the default, as
// the map or conswitchp would otherwise name a driver without a slot.
int do_unregister_con_driver(const struct consw *csw)
{
	struct con_driver *con_driver;

	WARN_CONSOLE_UNLOCKED();

	if (con_is_bound(csw))
		return -EBUSY;
	if (csw == conswitchp)
		return -EINVAL;
	con_driver = find_con_driver(csw);
	if (!con_driver)
		return -ENODEV;
	con_driver->flag &= ~CON_DRIVER_FLAG_ATTR;
	if (con_driver->dev)
		device_destroy(vtconsole_class, MKDEV(0, con_driver->node));
	// A null con marks the slot free again. The device goes first, since its number is computed
	// from node.
	memset(con_driver, 0, sizeof(*con_driver));
	return 0;
}

void give_up_console(const struct consw *csw)
{
	console_lock();
	do_unregister_con_driver(csw);
	console_unlock();
}

// What a kernel debugger's visit changes, put back when it leaves.
static int saved_fg_console;
static int saved_last_console;
static int saved_want_console;
static int saved_vc_mode;
static int saved_console_blanked;

// Saves the state, then forces text mode and an unblanked screen. There is one set of saved
// values, so calls cannot nest: a second enter before con_debug_leave overwrites the first.
int con_debug_enter(struct vc_data *vc)
{
	int ret = 0;

	saved_fg_console = fg_console;
	saved_last_console = last_console;
	saved_want_console = want_console;
	saved_vc_mode = vc->vc_mode;
	saved_console_blanked = console_blanked;
	vc->vc_mode = KD_TEXT;
	console_blanked = 0;
	if (vc->vc_sw->con_debug_enter)
		ret = vc->vc_sw->con_debug_enter(vc);
	return ret;
}

int con_debug_leave(void)
{
	struct vc_data *vc;
	int ret = 0;

	// fg_console comes back first because it selects the console whose mode is restored below.
	fg_console = saved_fg_console;
	last_console = saved_last_console;
	want_console = saved_want_console;
	console_blanked = saved_console_blanked;
	vc = vc_cons[fg_console].d;
	if (!vc)
		return 0;
	vc->vc_mode = (unsigned char)saved_vc_mode;
	if (vc->vc_sw->con_debug_leave)
		ret = vc->vc_sw->con_debug_leave(vc);
	return ret;
}
