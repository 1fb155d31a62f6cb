// The virtual consoles as terminals and as the kernel log's console: the console terminal
// driver (/dev/tty1 ... and tty0, open, write, throttling, ioctl), the multiplexed TIOCNORVO
// request, the kernel-log console, and start-up.
//
// Invariant: a console terminal's driver_data is its vc_data while the terminal is open.
// Locks: the console lock guards the consoles; printing_lock keeps kernel-log output whole.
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

// Set once the console terminal driver may print (start-up, con_init).
int printable;
// The console the kernel log goes to, or 0 for the foreground one (TIOCNORVO 11).
static atomic_t kmsg_con;

// ---- the kernel-log console --------------------------------------------------------------------

static DEFINE_SPINLOCK(printing_lock);

// Draws each byte as one cell, with no UTF-8 decoding. Text goes straight into the screen memory
// at vc_pos, while the driver is handed whole runs: start and cnt describe the run not yet drawn,
// vc_x stays at the run's first column until it is flushed, and myx follows the column of the next
// character.
static void vt_console_print(struct console *co, const char *b, unsigned int count)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	unsigned char c;
	const u16 *start;
	u16 cnt = 0;
	u16 myx;
	int kmsg_console;

	(void)co;
	if (!printable)
		return;
	// A caller that finds the lock taken gives up instead of spinning, so a message raised while
	// this console is already printing cannot deadlock; its text is not drawn here.
	if (!spin_trylock(&printing_lock))
		return;

	// Only a target that is a console number in range counts.
	kmsg_console = atomic_read(&kmsg_con);
	if (kmsg_console > 0 && vc_cons_allocated((unsigned int)kmsg_console - 1))
		vc = vc_cons[kmsg_console - 1].d;

	if (!vc_cons_allocated(fg_console))
		goto quit;
	// A console in graphics mode is left alone, since its display belongs to some program. The
	// exception needs all three: an oops in progress, vc_panic_force_write set on the console, and
	// a panic_timeout that is not negative.
	if (vc->vc_mode != KD_TEXT && !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
		goto quit;

	// The cursor must be off before cells under it change; set_cursor at the end brings it back.
	if (con_is_fg(vc))
		hide_cursor(vc);

	start = (u16 *)vc->vc_pos;
	myx = (u16)vc->vc_x;

	for (; count > 0; count--) {
		c = *b++;
		// Besides the control characters, a pending wrap also ends the run. The wrap is delayed
		// until another character arrives, so a line that exactly fills the row does not cause an
		// empty line by itself.
		if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
			// The run has to be drawn before bs, lf or cr moves the position, because con_putcs
			// takes its place from vc_y and vc_x.
			if (cnt > 0) {
				if (con_should_update(vc))
					vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, vc->vc_x);
				vc->vc_x += cnt;
				// With 80 columns and vc_x 78, two characters fill columns 78 and 79; adding cnt
				// gives 80, one past the row, so it steps back to 79.
				if (vc->vc_need_wrap)
					vc->vc_x--;
				cnt = 0;
			}
			if (c == 8) {
				bs(vc);
				start = (u16 *)vc->vc_pos;
				myx = (u16)vc->vc_x;
				continue;
			}
			// Line feed implies carriage return here, and a pending wrap does both before the
			// character is stored. A plain carriage return stays on its row.
			if (c != 13)
				lf(vc);
			cr(vc);
			start = (u16 *)vc->vc_pos;
			myx = (u16)vc->vc_x;
			if (c == 10 || c == 13)
				continue;
		}
		// The attribute is the high byte and the character the low one: attribute 0x07 with 'A'
		// (0x41) gives 0x0741. c is unsigned, so bytes from 0x80 up cannot spill into the
		// attribute.
		scr_writew((u16)((vc->vc_attr << 8) + c), (u16 *)vc->vc_pos);
		notify_write(vc, c);
		cnt++;
		// In the last column the position stays put and only the wrap is noted; vc_pos never steps
		// past the row here.
		if (myx == vc->vc_cols - 1) {
			vc->vc_need_wrap = 1;
			continue;
		}
		vc->vc_pos += 2;
		myx++;
	}
	if (cnt > 0) {
		if (con_should_update(vc))
			vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, vc->vc_x);
		vc->vc_x += cnt;
		// Same correction as in the loop, for a run that ends the message exactly at the right
		// edge.
		if (vc->vc_x == vc->vc_cols) {
			vc->vc_x--;
			vc->vc_need_wrap = 1;
		}
	}
	set_cursor(vc);
	notify_update(vc);
quit:
	spin_unlock(&printing_lock);
}

// The console index counts from 1, the terminal index from 0: index 3 gives terminal 2, and index
// 0 means whichever console is in the foreground.
static struct tty_driver *vt_console_device(struct console *c, int *index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return console_driver;
}

static struct console vt_console_driver = {
	.name = "tty",
	.write = vt_console_print,
	.read = nullptr,
	.device = vt_console_device,
	.unblank = unblank_screen,
	.setup = nullptr,
	.match = nullptr,
	.flags = CONSOLE_FLAG_REPLAY,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

// Passing -1 only queries. Any other value is stored and the previous one returned: from 0, a call
// with 3 returns 0 and later messages go to vc_cons[2]. No range check happens here;
// vt_console_print ignores targets it cannot use. The atomic is needed because printing reads it
// under printing_lock only.
int vt_kmsg_redirect(int new_target)
{
	if (new_target != -1)
		return atomic_xchg(&kmsg_con, new_target);
	return atomic_read(&kmsg_con);
}

// ---- start-up ----------------------------------------------------------------------------------

static int __init con_init(void)
{
	const char *display_desc = NULL;
	struct vc_data *vc;
	unsigned int currcons = 0, i;

	console_lock();

	if (conswitchp)
		display_desc = conswitchp->con_startup();
	// Without a display driver start-up still succeeds, but printable stays 0 and no kernel-log
	// console is registered.
	if (!display_desc) {
		fg_console = 0;
		console_unlock();
		return 0;
	}

	// The boot driver takes the first free slot and covers all console numbers.
	for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con_driver = &registered_con_driver[i];

		if (con_driver->con == NULL) {
			con_driver->con = conswitchp;
			con_driver->desc = display_desc;
			con_driver->flag = CON_DRIVER_FLAG_INIT;
			con_driver->node = i;
			con_driver->first = 0;
			con_driver->last = MAX_NR_CONSOLES - 1;
			break;
		}
	}
	for (i = 0; i < MAX_NR_CONSOLES; i++)
		con_driver_map[i] = conswitchp;

	console_timer_ready = true;
	// blankinterval is in seconds, hence the factor HZ; zero leaves the timer unarmed.
	if (blankinterval) {
		blank_state = blank_normal_wait;
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
	}

	for (currcons = 0; currcons < MIN_NR_CONSOLES; currcons++) {
		vc_cons[currcons].d = vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_NOWAIT);
		INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK_work);
		tty_port_init(&vc->port);
		// Must come before the next steps: the structure was just zeroed, and both
		// vc_uni_pagedir_loc and vc_screenbuf_size are used right after this call.
		visual_init(vc, currcons, 1);
		if (!*vc->vc_uni_pagedir_loc)
			con_set_default_unimap(vc);
		vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT);
		// The last argument is 0 only for console 0 on a driver that has con_save_screen, which
		// pairs with the save_screen call below.
		vc_init(vc, vc->vc_rows, vc->vc_cols, currcons || !vc->vc_sw->con_save_screen);
	}
	currcons = fg_console = 0;
	master_display_fg = vc = vc_cons[currcons].d;
	set_origin(vc);
	save_screen(vc);
	gotoxy(vc, vc->vc_x, vc->vc_y);
	csi_J(vc, 0);
	// The length is in cells of two bytes: an 80x25 screen has 4000 bytes, so 2000 cells.
	update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
	printk(KERN_INFO "Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc,
	       vc->vc_cols, vc->vc_rows);
	// Set before register_console, since vt_console_print discards everything while this is 0.
	printable = 1;

	console_unlock();

	register_console(&vt_console_driver);
	return 0;
}
console_initcall(con_init);

// ---- the console terminal driver ---------------------------------------------------------------

static int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
	unsigned int currcons = tty->index;
	struct vc_data *vc;
	int ret;

	console_lock();
	ret = vc_allocate(currcons);
	if (ret)
		goto unlock;

	vc = vc_cons[currcons].d;

	// The previous terminal of this console is still being torn down.
	if (vc->port.tty) {
		// con_shutdown clears port.tty, so a restarted open can get through once that has run.
		ret = -ERESTARTSYS;
		goto unlock;
	}

	ret = tty_port_install(&vc->port, driver, tty);
	if (ret)
		goto unlock;

	// The two links are made only after the port accepted the terminal, so a failed install leaves
	// neither behind.
	tty->driver_data = vc;
	vc->port.tty = tty;

	// Only a size of 0 by 0 is filled in; one already set on the terminal survives.
	if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
		tty->winsize.ws_row = (unsigned short)vc->vc_rows;
		tty->winsize.ws_col = (unsigned short)vc->vc_cols;
	}
	// The line discipline needs this flag to erase whole multi-byte characters, so it follows the
	// console's own mode rather than the driver default.
	if (vc->vc_utf)
		tty->termios.c_iflag |= IUTF8;
	else
		tty->termios.c_iflag &= ~IUTF8;
unlock:
	console_unlock();
	return ret;
}

static int con_open(struct tty_struct *tty, struct file *filp)
{
	(void)tty;
	(void)filp;
	return 0;
}

static void con_close(struct tty_struct *tty, struct file *filp)
{
	(void)tty;
	(void)filp;
}

// Undoes the port link made by con_install, under the same lock; until then, a new install of this
// console is turned away.
static void con_shutdown(struct tty_struct *tty)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;

	BUG_ON(vc == NULL);
	console_lock();
	vc->port.tty = NULL;
	console_unlock();
}

static int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int retval;

	// Interrupt context cannot wait for the console lock. The text is dropped but reported as
	// written, so the caller does not retry.
	if (in_interrupt())
		return count;
	retval = do_con_write(tty, buf, count);
	if (!in_interrupt()) {
		struct vc_data *vc = (struct vc_data *)tty->driver_data;

		console_lock();
		if (vc)
			set_cursor(vc);
		console_unlock();
	}
	return retval;
}

// Unlike con_write, this leaves the cursor undrawn; con_flush_chars draws it once after a batch of
// characters.
static int con_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (in_interrupt())
		return 0;
	return do_con_write(tty, &ch, 1);
}

static void con_flush_chars(struct tty_struct *tty)
{
	struct vc_data *vc;

	if (in_interrupt())
		return;
	console_lock();
	vc = (struct vc_data *)tty->driver_data;
	if (vc)
		set_cursor(vc);
	console_unlock();
}

// Output is not queued in this driver, so the room is a constant; zero while stopped holds writers
// back.
static int con_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return 32768;
}

static int con_chars_in_buffer(struct tty_struct *tty)
{
	(void)tty;
	return 0;
}

static void con_throttle(struct tty_struct *tty)
{
	(void)tty;
}

// Wakes whoever sleeps on this console's paste_wait, now that the terminal takes input again.
static void con_unthrottle(struct tty_struct *tty)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;

	wake_up_interruptible(&vc->paste_wait);
}

static void con_stop(struct tty_struct *tty)
{
	unsigned int console_num;

	if (!tty)
		return;
	console_num = tty->index;
	if (!vc_cons_allocated(console_num))
		return;
	vt_kbd_con_stop(console_num);
}

static void con_start(struct tty_struct *tty)
{
	unsigned int console_num;

	if (!tty)
		return;
	console_num = tty->index;
	if (!vc_cons_allocated(console_num))
		return;
	vt_kbd_con_start(console_num);
}

static const struct tty_operations con_ops = {
	.lookup = nullptr,
	.install = con_install,
	.remove = nullptr,
	.open = con_open,
	.close = con_close,
	.shutdown = con_shutdown,
	.cleanup = nullptr,
	.write = con_write,
	.put_char = con_put_char,
	.flush_chars = con_flush_chars,
	.write_room = con_write_room,
	.chars_in_buffer = con_chars_in_buffer,
	.ioctl = vt_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = nullptr,
	.throttle = con_throttle,
	.unthrottle = con_unthrottle,
	.stop = con_stop,
	.start = con_start,
	.hangup = nullptr,
	.break_ctl = nullptr,
	.flush_buffer = nullptr,
	.set_ldisc = nullptr,
	.wait_until_sent = nullptr,
	.send_xchar = nullptr,
	.tiocmget = nullptr,
	.tiocmset = nullptr,
	.resize = vt_resize,
	.set_termiox = nullptr,
	.get_icount = nullptr,
	.proc_fops = nullptr,
};

static struct cdev vc0_cdev;
static struct device *tty0dev;
// tty0's "active" file, kept so that a switch can wake its pollers without a lookup (switches
// happen under the console lock, possibly with interrupts off).
static struct kernfs_node *tty0_active;

// fg_console counts from 0 and device names from 1, so console 0 reads as "tty1".
static ssize_t show_tty_active(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "tty%d\n", fg_console + 1);
}
static struct device_attribute dev_attr_tty0_active = __ATTR(active, 0444, show_tty_active, NULL);

static struct attribute *vt_dev_attrs[] = {
	&dev_attr_tty0_active.attr,
	NULL,
};

static const struct attribute_group vt_dev_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = vt_dev_attrs,
	.bin_attrs = NULL,
};

static const struct attribute_group *vt_dev_groups[] = {
	&vt_dev_group,
	NULL,
};

// Does nothing until vty_init has found the file, or if the tty0 device could not be created.
void vt_tty0_active_changed(void)
{
	if (tty0_active)
		kernfs_notify(tty0_active);
}

int __init vty_init(const struct file_operations *console_fops)
{
	// Minor 0 gets its own character device because the terminal driver below starts at minor 1.
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	// A missing class is turned into an error pointer so that it shares the path of a failed
	// creation. Neither is fatal: only the device entry and its "active" file are absent, unlike
	// the registrations around it, which panic.
	tty0dev = tty_class ? device_create_with_groups(tty_class, NULL, MKDEV(TTY_MAJOR, 0), NULL,
							vt_dev_groups, "tty0")
			    : (struct device *)ERR_PTR(-ENODEV);
	if (IS_ERR(tty0dev))
		tty0dev = NULL;
	else
		tty0_active = kernfs_find_and_get(tty0dev->kobj.sd, "active");

	console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
	if (!console_driver)
		panic("Couldn't allocate console driver\n");

	console_driver->name = "tty";
	// Index 0 thus becomes tty1 with minor 1.
	console_driver->name_base = 1;
	console_driver->major = TTY_MAJOR;
	console_driver->minor_start = 1;
	console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
	console_driver->init_termios = tty_std_termios;
	if (default_utf8)
		console_driver->init_termios.c_iflag |= IUTF8;
	console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(console_driver, &con_ops);
	if (tty_register_driver(console_driver))
		panic("Couldn't register console driver\n");
	kbd_init();
	console_map_init();
	return 0;
}

// ---- TIOCNORVO ---------------------------------------------------------------------------------

int tiocnorvo(struct tty_struct *tty, unsigned long arg)
{
	char type, data;
	char __user *p = (char __user *)arg;
	int lines;
	int ret;

	// The terminal must be the caller's controlling one, unless the caller has CAP_SYS_ADMIN.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The first byte selects the request and arguments follow it; requests 6, 7 and 17 write their
	// answer over that same byte.
	if (get_user(type, p))
		return -EFAULT;
	ret = 0;

	switch (type) {
	case 2:
		console_lock();
		ret = set_selection(p + 1, tty);
		console_unlock();
		break;
	case 3:
		ret = paste_selection(tty);
		break;
	case 4:
		console_lock();
		unblank_screen();
		console_unlock();
		break;
	case 5:
		console_lock();
		ret = sel_loadlut(p);
		console_unlock();
		break;
	case 6:
		data = (char)vt_get_shift_state();
		ret = put_user(data, p);
		break;
	case 7:
		console_lock();
		data = (char)mouse_reporting();
		console_unlock();
		ret = put_user(data, p);
		break;
	case 10:
		console_lock();
		if (get_user(data, p + 1)) {
			ret = -EFAULT;
		} else {
			// The cast matters where char is signed: 0xff would be -1 and pass the test, but as
			// 255 it falls back to 0. Values 0 to 3 are kept.
			vesa_blank_mode = ((unsigned char)data < 4) ? data : 0;
		}
		console_unlock();
		break;
	case 11:
		// Checked again because owning the terminal, enough for the other requests, is not enough
		// to move the kernel log.
		if (!capable(CAP_SYS_ADMIN)) {
			ret = -EPERM;
		} else {
			signed char target;

			// Read as signed so that 0xff is a negative number and gets refused below. Targets
			// count from 1, with 0 for the foreground, which is why the upper bound is inclusive.
			// A refused target still returns 0.
			if (get_user(target, (signed char __user *)(p + 1)))
				ret = -EFAULT;
			// Only console numbers exist as targets; anything else leaves it as it is.
			else if (target >= 0 && target <= MAX_NR_CONSOLES)
				vt_kmsg_redirect(target);
		}
		break;
	case 12:
		// Returned as the call's result and counted from 0, unlike the "active" file.
		ret = fg_console;
		break;
	case 13:
		// The count is an int at offset 4, past the request byte and its padding; -5 scrolls back
		// five lines, 5 forward. It is copied before the console lock is taken.
		if (get_user(lines, (int __user *)(p + 4))) {
			ret = -EFAULT;
		} else {
			console_lock();
			// Zero means half a screen forward.
			if (lines < 0)
				scrollback(vc_cons[fg_console].d, -lines);
			else
				scrollfront(vc_cons[fg_console].d, lines);
			console_unlock();
		}
		break;
	case 14:
		console_lock();
		ignore_poke = 1;
		// An explicit request blanks whether or not the timer was armed.
		if (!console_blanked)
			blank_state = blank_normal_wait;
		do_blank_screen(0);
		console_unlock();
		break;
	case 15:
		ret = console_blanked;
		break;
	case 17:
		// -1 reads the target without changing it.
		data = (char)vt_kmsg_redirect(-1);
		ret = put_user(data, p);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}
