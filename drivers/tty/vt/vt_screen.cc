// What the virtual consoles show beyond their cells: screen blanking (the timer, VESA power
// saving, unblanking on activity), the palette and the font operations.
//
// Invariant: console_blanked is non-zero exactly while the foreground console is blanked; the
// blank timer is armed only while blankinterval is set and the screen is not blanked.
// Locks: the console lock guards the blanking state, the palette and fonts; the timer and the
// work item only schedule work that takes it.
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

// Blanking state (all under the console lock).
int blank_state;
// In seconds, since arming the timer multiplies it by HZ; 600 is ten minutes and 0 turns timed
// blanking off.
int blankinterval = 600;
core_param(consoleblank, blankinterval, int, 0444);
int vesa_blank_mode;
// In jiffies, added to the clock as it stands, unlike blankinterval. Zero skips the second
// blanking stage.
int vesa_off_interval;
int blank_timer_expired;
int ignore_poke;
int do_poke_blanked_console;
// Net lines still to scroll: negative goes back, positive goes forward. console_callback hands the
// sum to the driver and clears it.
int scrollback_delta;
int (*console_blank_hook)(int);

static void console_callback(struct work_struct *ignored);
static void blank_screen_t(unsigned long dummy);
DECLARE_WORK(console_work, console_callback);
struct timer_list console_timer = TIMER_INITIALIZER(blank_screen_t, 0, 0);
bool console_timer_ready;

// ---- blanking ----------------------------------------------------------------------------------

void vt_post_resize(struct vc_data *vc)
{
	vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
}

// Called with the console lock held. Blanking can take two stages: the first call blanks the
// screen and may leave blank_state at blank_vesa_wait with the timer armed, and the call after
// that expiry applies the deeper mode.
void do_blank_screen(int entering_gfx)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	int i;

	WARN_CONSOLE_UNLOCKED();

	if (!vc)
		return;

	if (console_blanked) {
		// The second stage. A repeated call in any other state changes nothing, so blanking twice
		// is harmless.
		if (blank_state == blank_vesa_wait) {
			blank_state = blank_off;
			vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
		}
		return;
	}

	if (entering_gfx) {
		hide_cursor(vc);
		save_screen(vc);
		vc->vc_sw->con_blank(vc, -1, 1);
		// One is added so that console 0 also gives a non-zero value.
		console_blanked = fg_console + 1;
		blank_state = blank_off;
		set_origin(vc);
		return;
	}

	// Timed blanking goes ahead only from the state set when the timer was armed, so an expiry
	// that arrives after another path moved the state on is dropped.
	if (blank_state != blank_normal_wait)
		return;
	blank_state = blank_off;

	// A console in graphics mode is marked blanked without the driver being called or the screen
	// saved.
	if (vc->vc_mode != KD_TEXT) {
		console_blanked = fg_console + 1;
		return;
	}

	hide_cursor(vc);
	// Waiting for a running handler while holding the console lock cannot deadlock, because
	// blank_screen_t takes no lock; it sets a flag and queues work.
	del_timer_sync(&console_timer);
	blank_timer_expired = 0;

	save_screen(vc);
	// With vesa_blank_mode 2 and an off interval, the driver gets 1 now and 3 at the second stage;
	// without an interval it gets 3 at once.
	i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
	console_blanked = fg_console + 1;
	if (i)
		set_origin(vc);

	// A non-zero answer from the hook ends the work here: no second stage is armed and no blank
	// event is posted.
	if (console_blank_hook && console_blank_hook(1))
		return;

	if (vesa_off_interval && vesa_blank_mode) {
		blank_state = blank_vesa_wait;
		mod_timer(&console_timer, jiffies + vesa_off_interval);
	}
	vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}

void do_unblank_screen(int leaving_gfx)
{
	struct vc_data *vc;

	WARN_CONSOLE_UNLOCKED();

	// Cleared before the early returns, so pokes count again even if the screen was not blanked.
	ignore_poke = 0;
	if (!console_blanked)
		return;
	if (!vc_cons_allocated(fg_console)) {
		pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	vc = vc_cons[fg_console].d;
	// A graphics console stays blanked here, and console_blanked stays set. The exception is an
	// oops on a console that allows forced writes while panic_timeout is not negative, so that the
	// message can be seen.
	if (vc->vc_mode != KD_TEXT && !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
		return;

	// With blankinterval 0 neither the timer nor blank_state changes.
	if (blankinterval && console_timer_ready) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	}

	console_blanked = 0;
	// A non-zero return from the driver means the contents must be drawn again; a forced oops
	// unblank redraws whatever the driver answers.
	if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) ||
	    (oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		console_blank_hook(0);
	set_palette_locked(vc);
	set_cursor(vc);
	vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}

void unblank_screen(void)
{
	do_unblank_screen(0);
}

static void blank_screen_t(unsigned long dummy)
{
	(void)dummy;
	// Timer handlers run in atomic context and may not sleep for the console lock, so the expiry
	// is left as a flag for console_callback.
	blank_timer_expired = 1;
	schedule_work(&console_work);
}

// Activity on the console restarts the idle period, or unblanks a blanked screen. The timer is
// stopped before the checks, so with ignore_poke set or in graphics mode it stays stopped.
void poke_blanked_console(void)
{
	WARN_CONSOLE_UNLOCKED();

	del_timer(&console_timer);
	blank_timer_expired = 0;

	if (ignore_poke || !vc_cons[fg_console].d || vc_cons[fg_console].d->vc_mode == KD_GRAPHICS)
		return;
	if (console_blanked) {
		unblank_screen();
	} else if (blankinterval && console_timer_ready) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	}
}

// Requests are left in variables and handled here in process context under the console lock.
// Several requests made before the work runs are served by one pass.
static void console_callback(struct work_struct *ignored)
{
	(void)ignored;
	console_lock();

	if (want_console >= 0) {
		if (want_console != fg_console && vc_cons_allocated(want_console)) {
			hide_cursor(vc_cons[fg_console].d);
			change_console(vc_cons[want_console].d);
		}
		// Reset even when the switch was not possible, so a stale request is not retried on the
		// next pass.
		want_console = -1;
	}
	// Comes before the blanking step: the poke clears blank_timer_expired, so activity wins over
	// an expiry that is pending in the same pass.
	if (do_poke_blanked_console) {
		do_poke_blanked_console = 0;
		poke_blanked_console();
	}
	if (scrollback_delta) {
		struct vc_data *vc = vc_cons[fg_console].d;

		clear_selection();
		if (vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta)
			vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
		scrollback_delta = 0;
	}
	if (blank_timer_expired) {
		do_blank_screen(0);
		// Needed because do_blank_screen has early returns that leave the flag set; the next pass
		// would otherwise act on the same expiry.
		blank_timer_expired = 0;
	}
	notify_update(vc_cons[fg_console].d);

	console_unlock();
}

void schedule_console_callback(void)
{
	schedule_work(&console_work);
}

// Success means the switch was requested, not that it has happened. A second call before the work
// runs replaces the first target. A negative number becomes a huge unsigned one and is refused as
// not allocated.
int set_console(int nr)
{
	struct vc_data *vc = vc_cons[fg_console].d;

	if (!vc_cons_allocated((unsigned int)nr) || vt_dont_switch ||
	    (vc->vt_mode.mode == VT_AUTO && vc->vc_mode == KD_GRAPHICS))
		return -EINVAL;

	want_console = nr;
	schedule_console_callback();
	return 0;
}

void scrollback(struct vc_data *vc, int lines)
{
	if (!lines)
		lines = vc->vc_rows / 2;
	// Requests add up until the work runs: on 25 rows, a default scroll back gives -12, and a
	// default scroll forward after it brings the sum back to 0.
	scrollback_delta -= lines;
	schedule_console_callback();
}

void scrollfront(struct vc_data *vc, int lines)
{
	if (!lines)
		lines = vc->vc_rows / 2;
	scrollback_delta += lines;
	schedule_console_callback();
}

// ---- palette and fonts -------------------------------------------------------------------------

void set_palette_locked(struct vc_data *vc)
{
	if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_set_palette)
		vc->vc_sw->con_set_palette(vc, color_table);
}

void set_palette(struct vc_data *vc)
{
	WARN_CONSOLE_UNLOCKED();
	set_palette_locked(vc);
}

void reset_palette(struct vc_data *vc)
{
	int j, k;

	// Entry j takes bytes 3j to 3j+2 as red, green and blue, so colour 1 lies in bytes 3 to 5.
	for (j = k = 0; j < 16; j++) {
		vc->vc_palette[k++] = (u8)default_red[j];
		vc->vc_palette[k++] = (u8)default_grn[j];
		vc->vc_palette[k++] = (u8)default_blu[j];
	}
	set_palette(vc);
}

int con_set_cmap(unsigned char __user *arg)
{
	unsigned char colormap[3 * 16];

	// Copied before the lock is taken, since a user access may fault and sleep; a failed copy
	// leaves all colours unchanged.
	if (copy_from_user(colormap, arg, sizeof(colormap)))
		return -EFAULT;

	console_lock();
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = colormap[k++];
		default_grn[i] = colormap[k++];
		default_blu[i] = colormap[k++];
	}
	// The new defaults also replace colours that a console had set for itself, on hidden consoles
	// too.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *vc = vc_cons[i].d;

		if (!vc)
			continue;
		for (int j = 0, k = 0; j < 16; j++) {
			vc->vc_palette[k++] = (u8)default_red[j];
			vc->vc_palette[k++] = (u8)default_grn[j];
			vc->vc_palette[k++] = (u8)default_blu[j];
		}
		set_palette(vc);
	}
	console_unlock();
	return 0;
}

int con_get_cmap(unsigned char __user *arg)
{
	unsigned char colormap[3 * 16];

	console_lock();
	for (int i = 0, k = 0; i < 16; i++) {
		colormap[k++] = (unsigned char)default_red[i];
		colormap[k++] = (unsigned char)default_grn[i];
		colormap[k++] = (unsigned char)default_blu[i];
	}
	// The local copy is a consistent snapshot, so the user access can follow without the lock.
	console_unlock();
	return copy_to_user(arg, colormap, sizeof(colormap)) ? -EFAULT : 0;
}

#define max_font_size 65536

static int con_font_get(struct vc_data *vc, struct console_font_op *op)
{
	struct console_font font;
	int rc = -EINVAL;
	int c;

	if (op->data) {
		font.data = (unsigned char *)kmalloc(max_font_size, GFP_KERNEL);
		if (!font.data)
			return -ENOMEM;
	} else {
		font.data = NULL;
	}

	console_lock();
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (vc->vc_sw->con_font_get)
		rc = vc->vc_sw->con_font_get(vc, &font);
	else
		rc = -ENOSYS;
	console_unlock();

	if (rc)
		goto out;

	// Each glyph takes 32 rows whatever the font height: 256 glyphs 8 wide need 1 * 32 * 256 =
	// 8192 bytes.
	c = (font.width + 7) / 8 * 32 * font.charcount;

	// The glyph count is checked only when the bitmap is wanted; width and height limits apply to
	// a plain query as well.
	if (op->data && font.charcount > op->charcount)
		rc = -ENOSPC;
	if (!(op->flags & KD_FONT_FLAG_OLD)) {
		if (font.width > op->width || font.height > op->height)
			rc = -ENOSPC;
	} else {
		if (font.width != 8)
			rc = -EIO;
		else if ((op->height && font.height > op->height) || font.height > 32)
			rc = -ENOSPC;
	}
	if (rc)
		goto out;

	op->height = font.height;
	op->width = font.width;
	op->charcount = font.charcount;

	if (op->data && copy_to_user(op->data, font.data, c))
		rc = -EFAULT;
out:
	kfree(font.data);
	return rc;
}

static int con_font_set(struct vc_data *vc, struct console_font_op *op)
{
	struct console_font font;
	int rc = -EINVAL;
	int size;

	if (vc->vc_mode != KD_TEXT)
		return -EINVAL;
	if (!op->data)
		return -EINVAL;
	if (op->charcount > 512)
		return -EINVAL;
	if (!op->height) {
		int h, i;
		u8 __user *charmap = op->data;
		u8 tmp;

		// Old requests leave the height to be found: the last row any glyph uses.
		if (!(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		// Searches upwards from row 32 over all glyphs, at 32 bytes a glyph. If the lowest used
		// row is byte 15 of some glyph, h ends at 16. An entirely blank font, or one with no
		// glyphs, is refused.
		for (h = 32; h > 0; h--)
			for (i = 0; i < (int)op->charcount; i++) {
				if (get_user(tmp, &charmap[32 * i + h - 1]))
					return -EFAULT;
				if (tmp)
					goto nonzero;
			}
		return -EINVAL;
nonzero:
		op->height = h;
	}
	if (op->width <= 0 || op->width > 32 || op->height > 32)
		return -EINVAL;
	// The largest font the checks above let through, 32 wide with 512 glyphs, needs 4 * 32 * 512 =
	// 65536 bytes, exactly max_font_size.
	size = (op->width + 7) / 8 * 32 * op->charcount;
	if (size > max_font_size)
		return -ENOSPC;
	font.charcount = op->charcount;
	font.height = op->height;
	font.width = op->width;
	font.data = (unsigned char *)kmalloc(size, GFP_KERNEL);
	if (!font.data)
		return -ENOMEM;
	if (copy_from_user(font.data, op->data, size)) {
		kfree(font.data);
		return -EFAULT;
	}
	console_lock();
	// Checked again because the first test ran without the lock, and the mode may have changed
	// during the allocation and copy.
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (vc->vc_sw->con_font_set)
		rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
	else
		rc = -ENOSYS;
	console_unlock();
	kfree(font.data);
	return rc;
}

static int con_font_default(struct vc_data *vc, struct console_font_op *op)
{
	struct console_font font = { op->width, op->height, 0, NULL };
	char name[32];
	char *s = name;
	int rc;

	if (!op->data) {
		s = NULL;
	} else if (strncpy_from_user(name, (const char __user *)op->data, sizeof(name) - 1) < 0) {
		return -EFAULT;
	} else {
		// At most 31 bytes were copied, so this ends a name that filled the limit without a
		// terminator.
		name[sizeof(name) - 1] = 0;
	}

	console_lock();
	if (vc->vc_mode != KD_TEXT) {
		console_unlock();
		return -EINVAL;
	}
	if (vc->vc_sw->con_font_default)
		rc = vc->vc_sw->con_font_default(vc, &font, s);
	else
		rc = -ENOSYS;
	console_unlock();
	if (!rc) {
		op->width = font.width;
		op->height = font.height;
	}
	return rc;
}

static int con_font_copy(struct vc_data *vc, struct console_font_op *op)
{
	// For a copy the height field carries a console number counted from 0, not a size. Naming the
	// console itself succeeds without calling the driver.
	int con = (int)op->height;
	int rc;

	console_lock();
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (!vc->vc_sw->con_font_copy)
		rc = -ENOSYS;
	else if (con < 0 || !vc_cons_allocated((unsigned int)con))
		rc = -ENOTTY;
	else if (con == vc->vc_num)
		rc = 0;
	else
		rc = vc->vc_sw->con_font_copy(vc, con);
	console_unlock();
	return rc;
}

int con_font_op(struct vc_data *vc, struct console_font_op *op)
{
	switch (op->op) {
	case KD_FONT_OP_SET:
		return con_font_set(vc, op);
	case KD_FONT_OP_GET:
		return con_font_get(vc, op);
	case KD_FONT_OP_SET_DEFAULT:
		return con_font_default(vc, op);
	case KD_FONT_OP_COPY:
		return con_font_copy(vc, op);
	}
	return -ENOSYS;
}
