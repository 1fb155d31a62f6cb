// The console selection: the one selected region of the system, highlighted by inverting its
// cells on the console that holds it, its text kept in a buffer (bytes, or UTF-8 when made while
// the keyboard was in Unicode mode), the mouse pointer mark, and pasting that text into a
// terminal's input.
//
// Invariant: sel_start is -1 exactly when nothing is highlighted; the buffer outlives a clear, so
// a paste after one still gives the last selection's text.
// Locks: the console lock guards every variable here (set_selection, clear_selection and the
// word table's load run under it). A paste reads the buffer without it, under the terminal's
// line-discipline reference and the exclusive lock of its input buffers.
#include <norvo/selection.h>
#include <norvo/vt_kern.h>
#include <norvo/consolemap.h>
#include <norvo/console.h>
#include <norvo/kbd_kern.h>
#include <norvo/keyboard.h>
#include <norvo/tty.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/wait.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>

// The request record that follows the sub-request byte; coordinates are 1-based.
struct tiocl_selection {
	u16 xs, ys, xe, ye;
	u16 sel_mode;
};
static_assert(sizeof(struct tiocl_selection) == 10, "user-visible layout");

enum : u16 {
	TIOCL_SELCHAR = 0,
	TIOCL_SELWORD = 1,
	TIOCL_SELLINE = 2,
	TIOCL_SELPOINTER = 3,
	TIOCL_SELCLEAR = 4,
	TIOCL_SELMOUSEREPORT = 16,
	TIOCL_SELBUTTONMASK = 15,
};

static struct vc_data *sel_cons;	// the console that holds the selection
static int use_unicode;
static int sel_start = -1;		// byte offsets of the first and last selected cells
static int sel_end;
static int sel_buffer_lth;
static char *sel_buffer;

// Bit c set: character c belongs to a word (digits, letters, '_', and the Latin-1 letters but
// the multiplication and division signs).
static u32 inwordLut[8] = {
	0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
	0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF,
};

static bool sel_isspace(u16 c)
{
	return c == ' ';
}

static bool inword(u16 c)
{
	return c > 0xff || ((inwordLut[c >> 5] >> (c & 0x1f)) & 1);
}

// Inverts the cells from s to e, both included.
static void highlight(int s, int e)
{
	invert_screen(sel_cons, s, e - s + 2, 1);
}

static void highlight_pointer(int where)
{
	complement_pos(sel_cons, where);
}

// The character the cell at byte offset n stands for.
static u16 sel_pos(int n)
{
	return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

static bool atedge(int p, int size_row)
{
	return !(p % size_row) || !((p + 2) % size_row);
}

static int store_utf8(u16 c, char *p)
{
	if (c < 0x80) {
		p[0] = (char)c;
		return 1;
	}
	if (c < 0x800) {
		p[0] = (char)(0xc0 | (c >> 6));
		p[1] = (char)(0x80 | (c & 0x3f));
		return 2;
	}
	p[0] = (char)(0xe0 | (c >> 12));
	p[1] = (char)(0x80 | ((c >> 6) & 0x3f));
	p[2] = (char)(0x80 | (c & 0x3f));
	return 3;
}

void clear_selection(void)
{
	if (!sel_cons)
		return;
	highlight_pointer(-1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

int sel_loadlut(char __user *p)
{
	u32 lut[8];

	// A failed copy leaves the table as it was.
	if (copy_from_user(lut, p + 4, sizeof(lut)))
		return -EFAULT;
	memcpy(inwordLut, lut, sizeof(lut));
	return 0;
}

int vc_is_sel(struct vc_data *vc)
{
	return vc == sel_cons;
}

// A 0-based coordinate from a 1-based one (0 wraps to 65535), limited to the last one.
static unsigned int sel_coord(u16 v, unsigned int last)
{
	u16 c = (u16)(v - 1);

	return c > last ? last : c;
}

// Caller holds the console lock.
int set_selection(const void __user *sel, struct tty_struct *tty)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	struct tiocl_selection v;
	int new_sel_start, new_sel_end, ps, pe;
	unsigned int xs, ys, xe, ye;
	char *bp, *obp;
	bool spc;

	poke_blanked_console();
	if (copy_from_user(&v, sel, sizeof(v)))
		return -EFAULT;

	xs = sel_coord(v.xs, vc->vc_cols - 1);
	ys = sel_coord(v.ys, vc->vc_rows - 1);
	xe = sel_coord(v.xe, vc->vc_cols - 1);
	ye = sel_coord(v.ye, vc->vc_rows - 1);
	ps = (int)(ys * vc->vc_size_row + (xs << 1));
	pe = (int)(ye * vc->vc_size_row + (xe << 1));

	if (v.sel_mode == TIOCL_SELCLEAR) {
		clear_selection();
		return 0;
	}
	if (mouse_reporting() && (v.sel_mode & TIOCL_SELMOUSEREPORT)) {
		mouse_report(tty, v.sel_mode & TIOCL_SELBUTTONMASK, (int)xs, (int)ys);
		return 0;
	}
	if (ps > pe) {
		int tmp = ps;

		ps = pe;
		pe = tmp;
	}
	if (sel_cons != vc) {
		clear_selection();
		sel_cons = vc;
	}
	use_unicode = vt_do_kdgkbmode(fg_console) == K_UNICODE;

	const int size_row = (int)vc->vc_size_row;
	switch (v.sel_mode) {
	case TIOCL_SELCHAR:
		new_sel_start = ps;
		new_sel_end = pe;
		break;
	case TIOCL_SELWORD:
		// A cell that is neither a space nor part of a word selects itself.
		spc = sel_isspace(sel_pos(ps));
		for (new_sel_start = ps;; ps -= 2) {
			u16 c = sel_pos(ps);

			if ((spc && !sel_isspace(c)) || (!spc && !inword(c)))
				break;
			new_sel_start = ps;
			if (!(ps % size_row))
				break;
		}
		spc = sel_isspace(sel_pos(pe));
		for (new_sel_end = pe;; pe += 2) {
			u16 c = sel_pos(pe);

			if ((spc && !sel_isspace(c)) || (!spc && !inword(c)))
				break;
			new_sel_end = pe;
			if (!((pe + 2) % size_row))
				break;
		}
		break;
	case TIOCL_SELLINE:
		new_sel_start = ps - ps % size_row;
		new_sel_end = pe + size_row - pe % size_row - 2;
		break;
	case TIOCL_SELPOINTER:
		highlight_pointer(pe);
		return 0;
	default:
		return -EINVAL;
	}

	highlight_pointer(-1);

	// An end among the trailing spaces of its row takes the rest of the row.
	if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) &&
	    sel_isspace(sel_pos(new_sel_end))) {
		for (pe = new_sel_end + 2;; pe += 2)
			if (!sel_isspace(sel_pos(pe)) || atedge(pe, size_row))
				break;
		if (sel_isspace(sel_pos(pe)))
			new_sel_end = pe;
	}

	// Only what changed is inverted.
	if (sel_start == -1) {
		highlight(new_sel_start, new_sel_end);
	} else if (new_sel_start == sel_start) {
		if (new_sel_end > sel_end)
			highlight(sel_end + 2, new_sel_end);
		else if (new_sel_end < sel_end)
			highlight(new_sel_end + 2, sel_end);
	} else if (new_sel_end == sel_end) {
		if (new_sel_start < sel_start)
			highlight(new_sel_start, sel_start - 2);
		else
			highlight(sel_start, new_sel_start - 2);
	} else {
		clear_selection();
		highlight(new_sel_start, new_sel_end);
	}
	sel_start = new_sel_start;
	sel_end = new_sel_end;

	const int multiplier = use_unicode ? 3 : 1;
	bp = (char *)kmalloc((size_t)(((sel_end - sel_start) / 2 + 1) * multiplier), GFP_KERNEL);
	if (!bp) {
		printk(KERN_WARNING "selection: kmalloc() failed\n");
		clear_selection();
		return -ENOMEM;
	}
	kfree(sel_buffer);
	sel_buffer = bp;

	// obp marks the end of the row's text without its trailing spaces.
	obp = bp;
	for (int i = sel_start; i <= sel_end; i += 2) {
		u16 c = sel_pos(i);

		if (use_unicode)
			bp += store_utf8(c, bp);
		else
			*bp++ = (char)c;
		if (!sel_isspace(c))
			obp = bp;
		if (!((i + 2) % size_row)) {
			// Trailing spaces become one carriage return.
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	sel_buffer_lth = (int)(bp - sel_buffer);
	return 0;
}

// Feeds the selection into the terminal's discipline, waiting while the terminal is throttled
// (the console's unthrottle wakes paste_wait). A signal ends the wait with what was delivered.
int paste_selection(struct tty_struct *tty)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	struct tty_ldisc *ld;
	int pasted = 0;
	DECLARE_WAITQUEUE(wait, current);

	console_lock();
	poke_blanked_console();
	console_unlock();

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	tty_buffer_lock_exclusive(&vc->port);

	add_wait_queue(&vc->paste_wait, &wait);
	while (sel_buffer && sel_buffer_lth > pasted) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current))
			break;
		if (test_bit(TTY_THROTTLED, &tty->flags)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		int count = tty_ldisc_receive_buf(ld, (const unsigned char *)sel_buffer + pasted,
						  NULL, sel_buffer_lth - pasted);
		// A discipline that takes nothing without throttling is given time, not a spin.
		if (!count)
			schedule_timeout_interruptible(HZ / 10);
		pasted += count;
	}
	remove_wait_queue(&vc->paste_wait, &wait);
	__set_current_state(TASK_RUNNING);

	tty_buffer_unlock_exclusive(&vc->port);
	tty_ldisc_deref(ld);
	return 0;
}
