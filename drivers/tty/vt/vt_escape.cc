// The escape-sequence interpreter of the virtual consoles: the write loop that turns a terminal's
// bytes (UTF-8 or a translation table) into cells, the control characters and ECMA-48/VT102
// sequences (cursor movement, scrolling regions, erasing, renditions, modes, insertion and
// deletion), and the answers sent back as input.
//
// Invariant: the cursor (vc_x, vc_y, vc_pos) stays inside the screen; vc_need_wrap marks a cursor
// parked past the last column until the next printable character.
// Locks: everything runs under the console lock, which the write loop takes per call.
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

// ---- cursor movement and scrolling -------------------------------------------------------------

// Parameters saturate instead of wrapping; moves are computed against the screen before any
// addition so that a huge count clips to the edge rather than wrapping round to a small one.
static inline unsigned int par_or_one(unsigned int p)
{
	// A missing parameter reads as 0, since the parser clears the array first, and for moves and
	// counts 0 means 1.
	return p ? p : 1;
}

// Clips a zero-based position to the screen or, in origin mode, to the rows of the scrolling
// region. Callers may therefore pass -1 or the limit itself for "past the edge": on 80 columns
// new_x = 80 becomes 79.
void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
	int min_y, max_y;

	if (new_x < 0)
		vc->vc_x = 0;
	else if ((unsigned int)new_x >= vc->vc_cols)
		vc->vc_x = vc->vc_cols - 1;
	else
		vc->vc_x = new_x;

	if (vc->vc_decom) {
		// vc_bottom is one past the region's last row, so max_y is exclusive in both branches.
		min_y = vc->vc_top;
		max_y = vc->vc_bottom;
	} else {
		min_y = 0;
		max_y = vc->vc_rows;
	}
	if (new_y < min_y)
		vc->vc_y = min_y;
	else if (new_y >= max_y)
		vc->vc_y = max_y - 1;
	else
		vc->vc_y = new_y;
	// A cell is two bytes: with 160-byte rows, column 5 of row 2 lies at vc_origin + 330.
	vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
	vc->vc_need_wrap = 0;
}

// For absolute rows, which in origin mode count from the region's top. Relative moves call gotoxy
// directly, because vc_y already counts from the top of the screen.
void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
	gotoxy(vc, new_x, vc->vc_decom ? (int)vc->vc_top + new_y : new_y);
}

// A relative move of n (saturated) from a position, clipped to [0, limit).
static int step(unsigned int from, unsigned int n, int dir, unsigned int limit)
{
	// Comparing before adding avoids unsigned wrap: from row 20 of 25, n = UINT_MAX gives 25
	// downwards and -1 upwards, and gotoxy clips both.
	if (dir > 0)
		return n >= limit - from ? (int)limit : (int)(from + n);
	return n > from ? -1 : (int)(from - n);
}

// Moves rows t..b-1 up by nr and blanks the rows freed at the bottom; b is exclusive. With t = 5,
// b = 20 and nr = 3, rows 8..19 land on 5..16 and 17..19 are blanked. nr is capped at b - t - 1,
// so a one-row region does not scroll.
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
	u16 *d, *s;

	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->vc_rows || t >= b || nr < 1)
		return;
	// The driver of a visible console may do the scroll itself; a nonzero result ends the work
	// here, otherwise the cells are moved below.
	if (con_is_fg(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
		return;
	d = (u16 *)(vc->vc_origin + vc->vc_size_row * t);
	s = (u16 *)(vc->vc_origin + vc->vc_size_row * (t + nr));
	scr_memmovew(d, s, (b - t - nr) * vc->vc_size_row);
	// The pointer offset counts cells (vc_cols) while the length counts bytes (vc_size_row);
	// mixing them up would be off by a factor of two.
	scr_memsetw(d + (b - t - nr) * vc->vc_cols, vc->vc_video_erase_char, vc->vc_size_row * nr);
}

void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
	u16 *s;
	unsigned int step_bytes;

	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->vc_rows || t >= b || nr < 1)
		return;
	if (con_is_fg(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, t, b, SM_DOWN, nr))
		return;
	s = (u16 *)(vc->vc_origin + vc->vc_size_row * t);
	// This counts cells despite the name, since s is a u16 pointer; the fill below doubles it.
	// Three rows of 80 columns are 240 cells, or 480 bytes.
	step_bytes = vc->vc_cols * nr;
	scr_memmovew(s + step_bytes, s, (b - t - nr) * vc->vc_size_row);
	scr_memsetw(s, vc->vc_video_erase_char, 2 * step_bytes);
}

// Scrolls only from the region's last row. Below the region the cursor moves down to the screen's
// last row and stays there. The column does not change; that is the job of cr.
void lf(struct vc_data *vc)
{
	if (vc->vc_y + 1 == vc->vc_bottom) {
		scrup(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y < vc->vc_rows - 1) {
		vc->vc_y++;
		vc->vc_pos += vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
	notify_write(vc, '\n');
}

// Mirror of lf: the region scrolls down when the cursor is on its top row; above the region the
// cursor climbs to row 0 and stops.
static void ri(struct vc_data *vc)
{
	if (vc->vc_y == vc->vc_top) {
		scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y > 0) {
		vc->vc_y--;
		vc->vc_pos -= vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
}



// ---- erasing -----------------------------------------------------------------------------------

void csi_J(struct vc_data *vc, int vpar)
{
	unsigned int count;
	u16 *start;

	switch (vpar) {
	case 0:
		// vc_scr_end is exclusive, so half the byte distance is the number of cells from the
		// cursor to the end.
		count = (vc->vc_scr_end - vc->vc_pos) >> 1;
		start = (u16 *)vc->vc_pos;
		break;
	case 1:
		// The added one covers the cell under the cursor: at the top left corner one cell is
		// erased, not none.
		count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
		start = (u16 *)vc->vc_origin;
		break;
	case 3:
		// The console's whole own buffer, not only what is on screen.
		scr_memsetw(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size);
		set_origin(vc);
		if (con_is_fg(vc))
			update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
		[[fallthrough]];
	case 2:
		count = vc->vc_cols * vc->vc_rows;
		start = (u16 *)vc->vc_origin;
		break;
	default:
		return;
	}
	scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
	if (con_should_update(vc))
		do_update_region(vc, (unsigned long)start, count);
	vc->vc_need_wrap = 0;
}

// Erases within the cursor's row: 0 from the cursor on, 1 up to and including it, 2 all of it. At
// column 10 of 80 that is 70, 11 or 80 cells.
static void csi_K(struct vc_data *vc, int vpar)
{
	unsigned int count;
	u16 *start;

	switch (vpar) {
	case 0:
		start = (u16 *)vc->vc_pos;
		count = vc->vc_cols - vc->vc_x;
		break;
	case 1:
		start = (u16 *)(vc->vc_pos - (vc->vc_x << 1));
		count = vc->vc_x + 1;
		break;
	case 2:
		start = (u16 *)(vc->vc_pos - (vc->vc_x << 1));
		count = vc->vc_cols;
		break;
	default:
		return;
	}
	scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, (unsigned long)start, count);
}

static void csi_X(struct vc_data *vc, unsigned int vpar)
{
	// Clipped to the rest of the row, so that the erase cannot run into the next one.
	unsigned int count = min(par_or_one(vpar), vc->vc_cols - vc->vc_x);

	scr_memsetw((u16 *)vc->vc_pos, vc->vc_video_erase_char, 2 * count);
	if (con_should_update(vc) && vc->vc_sw->con_clear)
		vc->vc_sw->con_clear(vc, vc->vc_y, vc->vc_x, 1, count);
	if (con_should_update(vc))
		do_update_region(vc, vc->vc_pos, count);
	vc->vc_need_wrap = 0;
}

// ---- renditions --------------------------------------------------------------------------------

static void default_attr(struct vc_data *vc)
{
	// Intensity is 0 for half-bright, 1 for normal and 2 for bold. These fields are only inputs:
	// update_attr must follow before new cells show the change.
	vc->vc_intensity = 1;
	vc->vc_italic = 0;
	vc->vc_underline = 0;
	vc->vc_reverse = 0;
	vc->vc_blink = 0;
	vc->vc_color = vc->vc_def_color;
}

struct rgb {
	u8 r, g, b;
};

// Indices 0-7 are dark colours, 8-15 bright ones, 16-231 a 6x6x6 cube and 232-255 greys. In the
// first sixteen, bit 0 is red and bit 2 blue, the reverse of the hue bits in vc_color.
static void rgb_from_256(int i, struct rgb *c)
{
	if (i < 8) {
		c->r = i & 1 ? 0xaa : 0x00;
		c->g = i & 2 ? 0xaa : 0x00;
		c->b = i & 4 ? 0xaa : 0x00;
	} else if (i < 16) {
		c->r = i & 1 ? 0xff : 0x55;
		c->g = i & 2 ? 0xff : 0x55;
		c->b = i & 4 ? 0xff : 0x55;
	} else if (i < 232) {
		// Index 196 is 180 into the cube: red is 180 / 36 = 5, giving 5 * 85 / 2 = 212, and green
		// and blue are 0.
		c->r = (u8)((i - 16) / 36 * 85 / 2);
		c->g = (u8)((i - 16) / 6 % 6 * 85 / 2);
		c->b = (u8)((i - 16) % 6 * 85 / 2);
	} else {
		// Greys go up by 10, from 8 at index 232 to 238 at index 255.
		c->r = c->g = c->b = (u8)(i * 10 - 2312);
	}
}

// Reduces a colour to three hue bits and an intensity. A channel counts if it exceeds half the
// strongest one: for 212,0,0 only red is above 106, so hue is 4, and 212 > 0xaa selects the bright
// intensity.
static void rgb_foreground(struct vc_data *vc, const struct rgb *c)
{
	u8 hue = 0, top = max(c->r, max(c->g, c->b));

	if (c->r > top / 2)
		hue |= 4;
	if (c->g > top / 2)
		hue |= 2;
	if (c->b > top / 2)
		hue |= 1;
	// Dark grey, such as 0x55 in each channel, has all three hue bits and would turn out white; it
	// becomes bright black instead.
	if (hue == 7 && top <= 0x55) {
		hue = 0;
		vc->vc_intensity = 2;
	} else if (top > 0xaa) {
		vc->vc_intensity = 2;
	} else {
		vc->vc_intensity = 1;
	}
	vc->vc_color = (vc->vc_color & 0xf0) | hue;
}

static void rgb_background(struct vc_data *vc, const struct rgb *c)
{
	// Only the top bit of each channel counts, moved to bits 6, 5 and 4: aa,00,aa gives 0x50. Bit
	// 7 ends up clear.
	vc->vc_color = (vc->vc_color & 0x0f) | (c->r & 0x80) >> 1 | (c->g & 0x80) >> 2 | (c->b & 0x80) >> 3;
}

// An extended colour after 38 or 48 at parameter i; returns the index of the last parameter used.
static unsigned int vc_t416_color(struct vc_data *vc, unsigned int i,
				  void (*set_color)(struct vc_data *vc, const struct rgb *c))
{
	struct rgb c;

	i++;
	// Nothing follows the 38 or 48; the index returned is past vc_npar and ends the loop in csi_m.
	if (i > vc->vc_npar)
		return i;
	// vc_npar is the index of the last parameter, not a count. A truncated 38;5 or 38;2;r;g fails
	// these tests and sets no colour.
	if (vc->vc_par[i] == 5 && i + 1 <= vc->vc_npar) {
		i++;
		rgb_from_256((int)min(vc->vc_par[i], 255u), &c);
		// Values past 255 are not colours of the set; taken as its last, they stay harmless.
	} else if (vc->vc_par[i] == 2 && i + 3 <= vc->vc_npar) {
		c.r = (u8)vc->vc_par[i + 1];
		c.g = (u8)vc->vc_par[i + 2];
		c.b = (u8)vc->vc_par[i + 3];
		i += 3;
	} else {
		return i;
	}
	set_color(vc, &c);
	return i;
}

// Applies the parameters in order, so 0;1;31 resets, then sets bold, then red. Without parameters
// the single zeroed slot acts as 0 and resets. update_attr runs once at the end, when all fields
// are settled.
static void csi_m(struct vc_data *vc)
{
	unsigned int i;

	for (i = 0; i <= vc->vc_npar; i++) {
		switch (vc->vc_par[i]) {
		case 0:
			default_attr(vc);
			break;
		case 1:
			vc->vc_intensity = 2;
			break;
		case 2:
			vc->vc_intensity = 0;
			break;
		case 3:
			vc->vc_italic = 1;
			break;
		case 4:
			vc->vc_underline = 1;
			break;
		case 5:
			vc->vc_blink = 1;
			break;
		case 7:
			vc->vc_reverse = 1;
			break;
		case 10:
			// 10 goes back to the set that shift in or shift out selected, while 11 and 12 force
			// IBMPC_MAP and show control codes as glyphs; 12 also sets the high bit of each byte
			// before the lookup.
			vc->vc_translate = set_translate(vc->vc_charset == 0 ? vc->vc_G0_charset : vc->vc_G1_charset, vc);
			vc->vc_disp_ctrl = 0;
			vc->vc_toggle_meta = 0;
			break;
		case 11:
			vc->vc_translate = set_translate(IBMPC_MAP, vc);
			vc->vc_disp_ctrl = 1;
			vc->vc_toggle_meta = 0;
			break;
		case 12:
			vc->vc_translate = set_translate(IBMPC_MAP, vc);
			vc->vc_disp_ctrl = 1;
			vc->vc_toggle_meta = 1;
			break;
		case 21:
		case 22:
			vc->vc_intensity = 1;
			break;
		case 23:
			vc->vc_italic = 0;
			break;
		case 24:
			vc->vc_underline = 0;
			break;
		case 25:
			vc->vc_blink = 0;
			break;
		case 27:
			vc->vc_reverse = 0;
			break;
		case 38:
			i = vc_t416_color(vc, i, rgb_foreground);
			break;
		case 48:
			i = vc_t416_color(vc, i, rgb_background);
			break;
		case 39:
			// The foreground is the low nibble of vc_color and the background the high one, so 39
			// and 49 each restore one and keep the other.
			vc->vc_color = (vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0);
			break;
		case 49:
			vc->vc_color = (vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f);
			break;
		default:
			if (vc->vc_par[i] >= 30 && vc->vc_par[i] <= 37)
				vc->vc_color = color_table[vc->vc_par[i] - 30] | (vc->vc_color & 0xf0);
			else if (vc->vc_par[i] >= 40 && vc->vc_par[i] <= 47)
				vc->vc_color = (color_table[vc->vc_par[i] - 40] << 4) | (vc->vc_color & 0x0f);
			break;
		}
	}
	update_attr(vc);
}

// ---- answers to the host -----------------------------------------------------------------------

void respond_string(const char *p, struct tty_port *port)
{
	while (*p) {
		tty_insert_flip_char(port, (unsigned char)*p, 0);
		p++;
	}
	tty_schedule_flip(port);
}

static void cursor_report(struct vc_data *vc, struct tty_struct *tty)
{
	char buf[40];

	// In origin mode rows count from the top of the scrolling region, as cursor moves do there;
	// adding the region's top to the screen row would count it twice.
	snprintf(buf, sizeof(buf), "\033[%d;%dR", vc->vc_y - (vc->vc_decom ? vc->vc_top : 0) + 1, vc->vc_x + 1);
	respond_string(buf, tty->port);
}

static inline void status_report(struct tty_struct *tty)
{
	respond_string("\033[0n", tty->port);
}

static inline void respond_ID(struct tty_struct *tty)
{
	respond_string("\033[?6c", tty->port);
}

// Each value travels as one character. Positions are zero-based and '!' makes them one-based:
// button 0 at column 4, row 2 sends a space, '%' and '#'. With the prefix and terminator that is 7
// bytes of buf.
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
	char buf[8];

	snprintf(buf, sizeof(buf), "\033[M%c%c%c", (char)(' ' + butt), (char)('!' + mrx), (char)('!' + mry));
	respond_string(buf, tty->port);
}

int mouse_reporting(void)
{
	// 0 is off, 1 comes from private mode 9 and 2 from private mode 1000.
	return vc_cons[fg_console].d->vc_report_mouse;
}

// ---- modes -------------------------------------------------------------------------------------

void set_mode(struct vc_data *vc, int on_off)
{
	unsigned int i;

	for (i = 0; i <= vc->vc_npar; i++) {
		// The same number means different things with and without '?': ?3 records the column mode,
		// while 3 switches the display of control codes. Unknown numbers are passed over and the
		// rest still apply.
		if (vc->vc_ques) {
			switch (vc->vc_par[i]) {
			case 1:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_CKMODE);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_CKMODE);
				break;
			case 3:
				vc->vc_deccolm = on_off;
				break;
			case 5:
				// Acts on a real change only, because inverting the screen a second time would
				// undo the first.
				if (vc->vc_decscnm != (unsigned int)!!on_off) {
					vc->vc_decscnm = !!on_off;
					invert_screen(vc, 0, vc->vc_screenbuf_size, 0);
					update_attr(vc);
				}
				break;
			case 6:
				vc->vc_decom = on_off;
				// Must follow the change of vc_decom, which decides whether home is the top of the
				// region or of the screen.
				gotoxay(vc, 0, 0);
				break;
			case 7:
				vc->vc_decawm = on_off;
				break;
			case 8:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_REPEAT);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_REPEAT);
				break;
			case 9:
				vc->vc_report_mouse = on_off ? 1 : 0;
				break;
			case 25:
				vc->vc_deccm = on_off;
				break;
			case 1000:
				vc->vc_report_mouse = on_off ? 2 : 0;
				break;
			}
		} else {
			switch (vc->vc_par[i]) {
			case 3:
				vc->vc_disp_ctrl = on_off;
				break;
			case 4:
				vc->vc_decim = on_off;
				break;
			case 20:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, VC_CRLF);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, VC_CRLF);
				break;
			}
		}
	}
}

// blankinterval is in seconds, and 0 means no blanking: the timer is removed rather than set to
// fire at once.
static void blank_timer_restart(void)
{
	if (!console_timer_ready)
		return;
	if (blankinterval) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	} else {
		del_timer(&console_timer);
		blank_state = blank_off;
	}
}

// Private settings ended by ']': the first parameter picks the setting, the second is its value.
static void setterm_command(struct vc_data *vc)
{
	switch (vc->vc_par[0]) {
	case 1:
		if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
			vc->vc_ulcolor = color_table[vc->vc_par[1]];
			if (vc->vc_underline)
				update_attr(vc);
		}
		break;
	case 2:
		if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
			vc->vc_halfcolor = color_table[vc->vc_par[1]];
			if (vc->vc_intensity == 0)
				update_attr(vc);
		}
		break;
	case 8:
		// The current look becomes the default. With a 0x100 font mask the attribute sits one bit
		// further left, so it is shifted back first.
		vc->vc_def_color = vc->vc_attr;
		if (vc->vc_hi_font_mask == 0x100)
			vc->vc_def_color >>= 1;
		default_attr(vc);
		update_attr(vc);
		break;
	case 9:
		// The parameter is in minutes, at most 60, and is stored in seconds: 10 gives 600, 90
		// gives 3600.
		blankinterval = (int)min(vc->vc_par[1], 60u) * 60;
		blank_timer_restart();
		poke_blanked_console();
		break;
	case 10:
		// vc_npar tells an explicit 0 from a missing value; only a missing one restores the
		// default pitch.
		if (vc->vc_npar >= 1)
			vc->vc_bell_pitch = vc->vc_par[1];
		else
			vc->vc_bell_pitch = 750;
		break;
	case 11:
		if (vc->vc_npar >= 1)
			vc->vc_bell_duration = vc->vc_par[1] < 2000 ? msecs_to_jiffies(vc->vc_par[1]) : 0;
		else
			vc->vc_bell_duration = HZ / 8;
		break;
	case 12:
		// Consoles count from 1 here; testing for that first keeps 0 - 1 from wrapping to a huge
		// index.
		if (vc->vc_par[1] >= 1 && vc_cons_allocated(vc->vc_par[1] - 1))
			set_console(vc->vc_par[1] - 1);
		break;
	case 13:
		poke_blanked_console();
		break;
	case 14:
		// Stored in jiffies, unlike blankinterval.
		vesa_off_interval = (int)min(vc->vc_par[1], 60u) * 60 * HZ;
		break;
	case 15:
		set_console(last_console);
		break;
	}
}

// ---- insertion and deletion --------------------------------------------------------------------

static void csi_at(struct vc_data *vc, unsigned int nr)
{
	insert_char(vc, min(par_or_one(nr), vc->vc_cols - vc->vc_x));
}

// Opens blank rows by scrolling down from the cursor's row to the region's bottom. With the cursor
// below the region, scrdown finds t >= b and does nothing.
static void csi_L(struct vc_data *vc, unsigned int nr)
{
	nr = min(par_or_one(nr), vc->vc_rows - vc->vc_y);
	scrdown(vc, vc->vc_y, vc->vc_bottom, nr);
	vc->vc_need_wrap = 0;
}

static void csi_P(struct vc_data *vc, unsigned int nr)
{
	delete_char(vc, min(par_or_one(nr), vc->vc_cols - vc->vc_x));
}

static void csi_M(struct vc_data *vc, unsigned int nr)
{
	nr = min(par_or_one(nr), vc->vc_rows - vc->vc_y);
	scrup(vc, vc->vc_y, vc->vc_bottom, nr);
	vc->vc_need_wrap = 0;
}

// There is one saved state per console, so a second save replaces the first. Modes such as origin
// and autowrap are not in it.
void save_cur(struct vc_data *vc)
{
	vc->vc_saved_x = vc->vc_x;
	vc->vc_saved_y = vc->vc_y;
	vc->vc_s_intensity = vc->vc_intensity;
	vc->vc_s_italic = vc->vc_italic;
	vc->vc_s_underline = vc->vc_underline;
	vc->vc_s_blink = vc->vc_blink;
	vc->vc_s_reverse = vc->vc_reverse;
	vc->vc_s_charset = vc->vc_charset;
	vc->vc_s_color = vc->vc_color;
	vc->vc_saved_G0 = vc->vc_G0_charset;
	vc->vc_saved_G1 = vc->vc_G1_charset;
}

void restore_cur(struct vc_data *vc)
{
	// Goes through gotoxy because the screen or region may have shrunk since the save.
	gotoxy(vc, vc->vc_saved_x, vc->vc_saved_y);
	vc->vc_intensity = vc->vc_s_intensity;
	vc->vc_italic = vc->vc_s_italic;
	vc->vc_underline = vc->vc_s_underline;
	vc->vc_blink = vc->vc_s_blink;
	vc->vc_reverse = vc->vc_s_reverse;
	vc->vc_charset = vc->vc_s_charset;
	vc->vc_color = vc->vc_s_color;
	vc->vc_G0_charset = vc->vc_saved_G0;
	vc->vc_G1_charset = vc->vc_saved_G1;
	// Needs vc_charset and both sets restored first, as it picks the table from them.
	vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
	update_attr(vc);
	vc->vc_need_wrap = 0;
}

// Values of vc_state, which persists between writes, so a sequence may be split over several of
// them. In ESnormal bytes can print; in the other states do_con_trol gets them.
enum {
	ESnormal, ESesc, ESsquare, ESgetpars, ESfunckey, EShash, ESsetG0, ESsetG1,
	ESpercent, ESignore, ESnonstd, ESpalette, ESosc
};

void reset_terminal(struct vc_data *vc, int do_clear)
{
	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	vc->vc_state = ESnormal;
	vc->vc_ques = 0;
	vc->vc_translate = set_translate(LAT1_MAP, vc);
	vc->vc_G0_charset = LAT1_MAP;
	vc->vc_G1_charset = GRAF_MAP;
	vc->vc_charset = 0;
	vc->vc_need_wrap = 0;
	vc->vc_report_mouse = 0;
	vc->vc_utf = default_utf8;
	vc->vc_utf_count = 0;

	vc->vc_disp_ctrl = 0;
	vc->vc_toggle_meta = 0;

	vc->vc_decscnm = 0;
	vc->vc_decom = 0;
	vc->vc_decawm = 1;
	vc->vc_deccm = global_cursor_default;
	vc->vc_decim = 0;

	vt_reset_keyboard(vc->vc_num);

	vc->vc_cursor_type = cur_default;
	vc->vc_complement_mask = vc->vc_s_complement_mask;

	default_attr(vc);
	update_attr(vc);

	// One bit per column, 32 to a word. This word has stops at 8, 16 and 24 but none at column 0;
	// the later words continue with 32, 40 and so on.
	vc->vc_tab_stop[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->vc_tab_stop[i] = 0x01010101;

	vc->vc_bell_pitch = 750;
	vc->vc_bell_duration = HZ / 8;

	// Runs after vc_decom is cleared, so home is the screen's corner. save_cur then makes a
	// restore without an earlier save return to this fresh state.
	gotoxy(vc, 0, 0);
	save_cur(vc);
	if (do_clear)
		csi_J(vc, 2);
}

// Tab stops exist for the first 256 columns only; a request past them is ignored.
static inline bool tab_stop_at(const struct vc_data *vc, unsigned int x)
{
	// Column 40 is bit 8 of word 1: 40 >> 5 = 1 and 40 & 31 = 8.
	return x < 256 && (vc->vc_tab_stop[x >> 5] & (1u << (x & 31)));
}

static inline void set_tab_stop(struct vc_data *vc, unsigned int x, bool on)
{
	if (x >= 256)
		return;
	if (on)
		vc->vc_tab_stop[x >> 5] |= 1u << (x & 31);
	else
		vc->vc_tab_stop[x >> 5] &= ~(1u << (x & 31));
}

// ---- control characters and sequences ----------------------------------------------------------

static void do_con_trol(struct tty_struct *tty, struct vc_data *vc, int c)
{
	// Inside an ESosc string these codes are dropped as text. In the other states the controls
	// below act even in the middle of a sequence; 24 and 26 cancel it and 27 starts a new one.
	if (vc->vc_state == ESosc && c >= 8 && c <= 13)
		return;
	switch (c) {
	case 0:
		return;
	case 7:
		if (vc->vc_state == ESosc)
			vc->vc_state = ESnormal;
		else if (vc->vc_bell_duration)
			kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
		return;
	case 8:
		bs(vc);
		return;
	case 9:
		// The column's share of vc_pos is taken off here and added back after the loop, which then
		// only steps vc_x. Without a stop ahead the cursor ends in the last column.
		vc->vc_pos -= vc->vc_x << 1;
		while (vc->vc_x < vc->vc_cols - 1) {
			vc->vc_x++;
			if (tab_stop_at(vc, vc->vc_x))
				break;
		}
		vc->vc_pos += vc->vc_x << 1;
		notify_write(vc, '\t');
		return;
	case 10:
	case 11:
	case 12:
		lf(vc);
		if (!vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF))
			return;
		[[fallthrough]];
	case 13:
		cr(vc);
		return;
	case 14:
		vc->vc_charset = 1;
		vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
		vc->vc_disp_ctrl = 1;
		return;
	case 15:
		vc->vc_charset = 0;
		vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
		vc->vc_disp_ctrl = 0;
		return;
	case 24:
	case 26:
		vc->vc_state = ESnormal;
		return;
	case 27:
		vc->vc_state = ESesc;
		return;
	case 127:
		return;
	// 0x9b is the one-byte form of ESC [ and goes straight to ESsquare.
	case 128 + 27:
		vc->vc_state = ESsquare;
		return;
	}
	switch (vc->vc_state) {
	case ESesc:
		// Set first, so that a byte ends the sequence unless its case chooses a further state.
		vc->vc_state = ESnormal;
		switch (c) {
		case '[':
			vc->vc_state = ESsquare;
			return;
		case ']':
			vc->vc_state = ESnonstd;
			return;
		case '%':
			vc->vc_state = ESpercent;
			return;
		case 'E':
			cr(vc);
			lf(vc);
			return;
		case 'M':
			ri(vc);
			return;
		case 'D':
			lf(vc);
			return;
		case 'H':
			set_tab_stop(vc, vc->vc_x, true);
			return;
		case 'Z':
			respond_ID(tty);
			return;
		case '7':
			save_cur(vc);
			return;
		case '8':
			restore_cur(vc);
			return;
		case '(':
			vc->vc_state = ESsetG0;
			return;
		case ')':
			vc->vc_state = ESsetG1;
			return;
		case '#':
			vc->vc_state = EShash;
			return;
		case 'c':
			reset_terminal(vc, 1);
			return;
		case '>':
			vt_clr_kbd_mode_bit(vc->vc_num, VC_APPLIC);
			return;
		case '=':
			vt_set_kbd_mode_bit(vc->vc_num, VC_APPLIC);
			return;
		}
		return;
	case ESnonstd:
		if (c == 'P') {
			for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
				vc->vc_par[vc->vc_npar] = 0;
			vc->vc_npar = 0;
			vc->vc_state = ESpalette;
			return;
		} else if (c == 'R') {
			reset_palette(vc);
			vc->vc_state = ESnormal;
		} else if (c >= '0' && c <= '9') {
			// A digit opens a string whose text is ignored until BEL or one of the controls that
			// change the state.
			vc->vc_state = ESosc;
		} else {
			vc->vc_state = ESnormal;
		}
		return;
	case ESpalette:
		if (isxdigit(c)) {
			vc->vc_par[vc->vc_npar++] = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
			if (vc->vc_npar == 7) {
				// Seven hex digits: an entry number, then two each for red, green and blue.
				// 1ff8000 sets entry 1, at offset 3, to 255, 128, 0. The entry is at most 15, so
				// the last byte written is at offset 47.
				int i = vc->vc_par[0] * 3, j = 1;

				vc->vc_palette[i] = (u8)(16 * vc->vc_par[j++]);
				vc->vc_palette[i++] += (u8)vc->vc_par[j++];
				vc->vc_palette[i] = (u8)(16 * vc->vc_par[j++]);
				vc->vc_palette[i++] += (u8)vc->vc_par[j++];
				vc->vc_palette[i] = (u8)(16 * vc->vc_par[j++]);
				vc->vc_palette[i] += (u8)vc->vc_par[j];
				set_palette(vc);
				vc->vc_state = ESnormal;
			}
		} else {
			vc->vc_state = ESnormal;
		}
		return;
	case ESsquare:
		// Slots still hold the previous sequence's numbers, and 0 has to mean "not given". From
		// here vc_npar is the index of the parameter being read.
		for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
			vc->vc_par[vc->vc_npar] = 0;
		vc->vc_npar = 0;
		vc->vc_state = ESgetpars;
		// The byte after ESC [ [ is swallowed by ESfunckey instead of being printed.
		if (c == '[') {
			vc->vc_state = ESfunckey;
			return;
		}
		// A '?' is used up here; any other byte is already the first parameter or the final and
		// falls through.
		vc->vc_ques = (c == '?');
		if (vc->vc_ques)
			return;
		[[fallthrough]];
	case ESgetpars:
		if (c == ';' && vc->vc_npar < NPAR - 1) {
			vc->vc_npar++;
			return;
		} else if (c >= '0' && c <= '9') {
			unsigned int *p = &vc->vc_par[vc->vc_npar];
			unsigned int d = c - '0';

			// Saturate: a count past what any screen has must stay huge, never wrap small.
			*p = *p > (UINT_MAX - d) / 10 ? UINT_MAX : *p * 10 + d;
			return;
		}
		vc->vc_state = ESnormal;
		switch (c) {
		case 'h':
			set_mode(vc, 1);
			return;
		case 'l':
			set_mode(vc, 0);
			return;
		case 'c':
			if (vc->vc_ques) {
				if (vc->vc_par[0])
					vc->vc_cursor_type = (vc->vc_par[0] & 0xff) | ((vc->vc_par[1] & 0xff) << 8) |
							     ((vc->vc_par[2] & 0xff) << 16);
				else
					vc->vc_cursor_type = cur_default;
				return;
			}
			break;
		case 'm':
			if (vc->vc_ques) {
				clear_selection();
				if (vc->vc_par[0])
					vc->vc_complement_mask = (u16)(vc->vc_par[0] << 8 | (vc->vc_par[1] & 0xff));
				else
					vc->vc_complement_mask = vc->vc_s_complement_mask;
				return;
			}
			break;
		case 'n':
			if (!vc->vc_ques) {
				if (vc->vc_par[0] == 5)
					status_report(tty);
				else if (vc->vc_par[0] == 6)
					cursor_report(vc, tty);
			}
			return;
		}
		// Private sequences without a case above end here, so ESC [ ? 5 A does not move the
		// cursor.
		if (vc->vc_ques) {
			vc->vc_ques = 0;
			return;
		}
		switch (c) {
		case 'G':
		case '`':
			// Columns count from 1 in the sequence and from 0 here. min comes before the cast, so
			// a huge value cannot turn negative; gotoxy clips vc_cols to the last column.
			gotoxy(vc, vc->vc_par[0] ? (int)min(vc->vc_par[0] - 1, vc->vc_cols) : 0, vc->vc_y);
			return;
		case 'A':
			gotoxy(vc, vc->vc_x, step(vc->vc_y, par_or_one(vc->vc_par[0]), -1, vc->vc_rows));
			return;
		case 'B':
		case 'e':
			gotoxy(vc, vc->vc_x, step(vc->vc_y, par_or_one(vc->vc_par[0]), 1, vc->vc_rows));
			return;
		case 'C':
		case 'a':
			gotoxy(vc, step(vc->vc_x, par_or_one(vc->vc_par[0]), 1, vc->vc_cols), vc->vc_y);
			return;
		case 'D':
			gotoxy(vc, step(vc->vc_x, par_or_one(vc->vc_par[0]), -1, vc->vc_cols), vc->vc_y);
			return;
		case 'E':
			gotoxy(vc, 0, step(vc->vc_y, par_or_one(vc->vc_par[0]), 1, vc->vc_rows));
			return;
		case 'F':
			gotoxy(vc, 0, step(vc->vc_y, par_or_one(vc->vc_par[0]), -1, vc->vc_rows));
			return;
		case 'd':
			gotoxay(vc, vc->vc_x, vc->vc_par[0] ? (int)min(vc->vc_par[0] - 1, vc->vc_rows) : 0);
			return;
		case 'H':
		case 'f':
			// The row is sent first and the column second: 5;10 goes to x = 9, y = 4.
			gotoxay(vc, (int)min(par_or_one(vc->vc_par[1]) - 1, vc->vc_cols),
				(int)min(par_or_one(vc->vc_par[0]) - 1, vc->vc_rows));
			return;
		case 'J':
			// Larger values become -1, which csi_J ignores, so the cast never sees them.
			csi_J(vc, vc->vc_par[0] > 3 ? -1 : (int)vc->vc_par[0]);
			return;
		case 'K':
			csi_K(vc, vc->vc_par[0] > 2 ? -1 : (int)vc->vc_par[0]);
			return;
		case 'L':
			csi_L(vc, vc->vc_par[0]);
			return;
		case 'M':
			csi_M(vc, vc->vc_par[0]);
			return;
		case 'P':
			csi_P(vc, vc->vc_par[0]);
			return;
		case 'c':
			if (!vc->vc_par[0])
				respond_ID(tty);
			return;
		case 'g':
			if (!vc->vc_par[0])
				set_tab_stop(vc, vc->vc_x, false);
			else if (vc->vc_par[0] == 3)
				memset(vc->vc_tab_stop, 0, sizeof(vc->vc_tab_stop));
			return;
		case 'm':
			csi_m(vc);
			return;
		case 'q':
			if (vc->vc_par[0] < 4)
				vt_set_led_state(vc->vc_num, vc->vc_par[0] < 3 ? (int)vc->vc_par[0] : 4);
			return;
		case 'r': {
			unsigned int top = par_or_one(vc->vc_par[0]);
			unsigned int bottom = vc->vc_par[1] ? vc->vc_par[1] : vc->vc_rows;

			// vc_top is zero-based and vc_bottom exclusive: 5;20 stores 4 and 20. A region needs
			// at least two rows on the screen; any other request leaves the old region and the
			// cursor alone.
			if (top < bottom && bottom <= vc->vc_rows) {
				vc->vc_top = top - 1;
				vc->vc_bottom = bottom;
				gotoxay(vc, 0, 0);
			}
			return;
		}
		case 's':
			save_cur(vc);
			return;
		case 'u':
			restore_cur(vc);
			return;
		case 'X':
			csi_X(vc, vc->vc_par[0]);
			return;
		case '@':
			csi_at(vc, vc->vc_par[0]);
			return;
		case ']':
			setterm_command(vc);
			return;
		}
		return;
	case ESpercent:
		vc->vc_state = ESnormal;
		switch (c) {
		case '@':
			vc->vc_utf = 0;
			return;
		case 'G':
		case '8':
			vc->vc_utf = 1;
			return;
		}
		return;
	case ESfunckey:
		vc->vc_state = ESnormal;
		return;
	case EShash:
		vc->vc_state = ESnormal;
		if (c == '8') {
			// Borrows the erase character so that csi_J fills the screen with E; the blank must be
			// put back or later erases would write E too.
			vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | 'E';
			csi_J(vc, 2);
			vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | ' ';
			do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
		}
		return;
	case ESsetG0:
	case ESsetG1: {
		unsigned char *set = vc->vc_state == ESsetG0 ? &vc->vc_G0_charset : &vc->vc_G1_charset;
		// Worked out before vc_state changes below. A table loaded into the set in use takes
		// effect at once; for the other set it waits for shift in or shift out.
		bool active = (vc->vc_state == ESsetG0) == (vc->vc_charset == 0);

		if (c == '0')
			*set = GRAF_MAP;
		else if (c == 'B')
			*set = LAT1_MAP;
		else if (c == 'U')
			*set = IBMPC_MAP;
		else if (c == 'K')
			*set = USER_MAP;
		if (active)
			vc->vc_translate = set_translate(*set, vc);
		vc->vc_state = ESnormal;
		return;
	}
	case ESosc:
		return;
	default:
		vc->vc_state = ESnormal;
	}
}

// ---- the write loop ----------------------------------------------------------------------------

struct interval {
	u32 first, last;
};

// Both ends are inclusive. The entries must stay sorted and apart, because is_double_width
// searches by halving.
static const struct interval double_width[] = {
	{ 0x1100, 0x115F }, { 0x2329, 0x232A }, { 0x2E80, 0x303E }, { 0x3040, 0xA4CF },
	{ 0xAC00, 0xD7A3 }, { 0xF900, 0xFAFF }, { 0xFE10, 0xFE19 }, { 0xFE30, 0xFE6F },
	{ 0xFF00, 0xFF60 }, { 0xFFE0, 0xFFE6 }, { 0x20000, 0x2FFFD }, { 0x30000, 0x3FFFD },
};

static bool is_double_width(u32 ucs)
{
	int min = 0, max = ARRAY_SIZE(double_width) - 1;

	if (ucs < double_width[0].first || ucs > double_width[max].last)
		return false;
	while (max >= min) {
		int mid = (min + max) / 2;

		if (ucs > double_width[mid].last)
			min = mid + 1;
		else if (ucs < double_width[mid].first)
			max = mid - 1;
		else
			return true;
	}
	return false;
}

// Codes that act as controls: in 8-bit mode, and those that still do in display-controls mode.
#define CTRL_ACTION 0x0d00ff81u
// Bit n stands for code n. Bits 0, 8, 10, 12 to 15 and 27 are set, so in display-controls mode ESC
// still works while BEL (7) and tab (9) show as glyphs.
#define CTRL_ALWAYS 0x0800f501u

// Sends the waiting cells to the driver as one run; a draw_x of -1 means none wait. The row is
// taken from vc_y at this moment, so the flush must come before the cursor changes rows.
static void con_flush(struct vc_data *vc, unsigned long draw_from, unsigned long draw_to, int *draw_x)
{
	if (*draw_x < 0)
		return;
	vc->vc_sw->con_putcs(vc, (u16 *)draw_from, (u16 *)draw_to - (u16 *)draw_from, vc->vc_y, *draw_x);
	*draw_x = -1;
}

// The largest code for each sequence length, starting with one byte. After n continuation bytes a
// valid code lies above entry n - 1 and not above entry n.
static const u32 utf8_length_changes[] = { 0x0000007f, 0x000007ff, 0x0000ffff,
					   0x001fffff, 0x03ffffff, 0x7fffffff };

static unsigned int printk_once_con_write;

// Returns the number of bytes taken. Each byte is decoded or translated, then becomes a cell or
// goes to do_con_trol. Decoder and parser state live in the console, so a character or sequence
// may straddle two calls.
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int c, tc, ok, n = 0, draw_x = -1;
	unsigned int currcons;
	unsigned long draw_from = 0, draw_to = 0;
	struct vc_data *vc;
	unsigned char vc_attr;
	struct vt_notifier_param param;
	u8 rescan;
	u8 inverse;
	u8 width;
	u16 himask, charmask;

	// Taking the console lock may sleep, so a write from interrupt context is dropped and reported
	// as done.
	if (in_interrupt())
		return count;

	console_lock();
	vc = (struct vc_data *)tty->driver_data;
	if (vc == NULL) {
		printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
		console_unlock();
		return 0;
	}

	currcons = vc->vc_num;
	if (!vc_cons_allocated(currcons)) {
		if (!printk_once_con_write++)
			pr_warn("con_write: tty %d not allocated\n", currcons + 1);
		console_unlock();
		return 0;
	}

	himask = vc->vc_hi_font_mask;
	charmask = himask ? 0x1ff : 0xff;

	if (con_is_fg(vc))
		hide_cursor(vc);

	param.vc = vc;

	while (!tty->stopped && count) {
		int orig = *buf;

		c = orig;
		buf++;
		n++;
		count--;
		rescan = 0;
		inverse = 0;
		width = 1;

		// Within a sequence bytes stay raw, since decoding or translation could change its
		// parameters.
		if (vc->vc_state != ESnormal) {
			tc = c;
		} else if (vc->vc_utf && !vc->vc_disp_ctrl) {
rescan_last_byte:
			if ((c & 0xc0) == 0x80) {
				if (vc->vc_utf_count) {
					// Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to
					// 0x20ac. vc_npar counts these bytes here, which works because no parameters
					// are being read in ESnormal.
					vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
					vc->vc_npar++;
					if (--vc->vc_utf_count)
						continue;
					c = vc->vc_utf_char;
					// Catches overlong forms: C0 AF gives 0x2f after one continuation byte, which
					// is not above 0x7f, so the replacement character appears.
					if (c <= (int)utf8_length_changes[vc->vc_npar - 1] ||
					    c > (int)utf8_length_changes[vc->vc_npar])
						c = 0xfffd;
				} else {
					vc->vc_utf_count = 0;
					c = 0xfffd;
				}
			} else {
				if (vc->vc_utf_count) {
					// A new sequence in the middle of one: show the loss, then look
					// at this byte again from the start.
					rescan = 1;
					vc->vc_utf_count = 0;
					c = 0xfffd;
				} else if (c > 0x7f) {
					vc->vc_npar = 0;
					if ((c & 0xe0) == 0xc0) {
						vc->vc_utf_count = 1;
						vc->vc_utf_char = (c & 0x1f);
					} else if ((c & 0xf0) == 0xe0) {
						vc->vc_utf_count = 2;
						vc->vc_utf_char = (c & 0x0f);
					} else if ((c & 0xf8) == 0xf0) {
						vc->vc_utf_count = 3;
						vc->vc_utf_char = (c & 0x07);
					} else if ((c & 0xfc) == 0xf8) {
						vc->vc_utf_count = 4;
						vc->vc_utf_char = (c & 0x03);
					} else if ((c & 0xfe) == 0xfc) {
						vc->vc_utf_count = 5;
						vc->vc_utf_char = (c & 0x01);
					} else {
						// Only FE and FF get here; no sequence starts with them.
						c = 0xfffd;
					}
					if (vc->vc_utf_count)
						continue;
				}
			}
			if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
				c = 0xfffd;
			tc = c;
		} else {
			tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
		}

		param.c = tc;
		// A listener answering NOTIFY_STOP consumes the character: it is neither drawn nor run as
		// a control, yet still counted in n.
		if (atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP)
			continue;

		// Decides between glyph and control. Below 32, UTF-8 mode treats every code as a control,
		// 8-bit mode those in CTRL_ACTION, display-controls mode those in CTRL_ALWAYS. 127 prints
		// only in display-controls mode, 0x9b in none.
		ok = tc && (c >= 32 || !(vc->vc_disp_ctrl ? (CTRL_ALWAYS >> c) & 1
						       : vc->vc_utf || ((CTRL_ACTION >> c) & 1))) &&
		     (c != 127 || vc->vc_disp_ctrl) && (c != 128 + 27);

		if (vc->vc_state == ESnormal && ok) {
			if (vc->vc_utf && !vc->vc_disp_ctrl) {
				if (is_double_width(c))
					width = 2;
			}
			tc = conv_uni_to_pc(vc, tc);
			// Bits outside charmask mean an error or a glyph the font lacks. -1 and -2 draw
			// nothing and leave the cursor alone. Otherwise the code itself is tried where it
			// fits, then the replacement character, then an inverted question mark.
			if (tc & ~charmask) {
				if (tc == -1 || tc == -2)
					continue;
				if ((!(vc->vc_utf && !vc->vc_disp_ctrl) || c < 128) && !(c & ~charmask)) {
					tc = c;
				} else {
					tc = conv_uni_to_pc(vc, 0xfffd);
					if (tc < 0) {
						inverse = 1;
						tc = conv_uni_to_pc(vc, '?');
						if (tc < 0)
							tc = '?';
					}
				}
			}

			if (!inverse) {
				vc_attr = vc->vc_attr;
			} else {
				vc_attr = invert_attr(vc, vc->vc_attr);
				// The inverted cell is flushed on both sides, so no run mixes two attributes.
				con_flush(vc, draw_from, draw_to, &draw_x);
			}

			for (;;) {
				// Wrapping changes the row and insertion shifts cells, so the waiting run must go
				// out before either.
				if (vc->vc_need_wrap || vc->vc_decim)
					con_flush(vc, draw_from, draw_to, &draw_x);
				if (vc->vc_need_wrap) {
					cr(vc);
					lf(vc);
				}
				if (vc->vc_decim)
					insert_char(vc, 1);
				scr_writew(vc_make_cell(vc, (unsigned int)tc, vc_attr), (u16 *)vc->vc_pos);
				if (con_should_update(vc) && draw_x < 0) {
					draw_x = vc->vc_x;
					draw_from = vc->vc_pos;
				}
				if (vc->vc_x == vc->vc_cols - 1) {
					// The cursor stays in the last column and the wrap waits for the next
					// character, so filling the bottom line does not scroll by itself. Without
					// autowrap that character overwrites this cell.
					vc->vc_need_wrap = vc->vc_decawm;
					draw_to = vc->vc_pos + 2;
				} else {
					vc->vc_x++;
					draw_to = (vc->vc_pos += 2);
				}

				if (!--width)
					break;
				// The second cell of a double-width character is a blank.
				tc = conv_uni_to_pc(vc, ' ');
				if (tc < 0)
					tc = ' ';
			}
			notify_write(vc, c);

			if (inverse)
				con_flush(vc, draw_from, draw_to, &draw_x);

			if (rescan) {
				rescan = 0;
				inverse = 0;
				width = 1;
				// The loss has been shown; now the byte that broke the sequence is read afresh. E2
				// 41 prints the replacement character and then A.
				c = orig;
				goto rescan_last_byte;
			}
			continue;
		}
		// A control may move the cursor, scroll or change the attribute, so the waiting cells go
		// out under the old state.
		con_flush(vc, draw_from, draw_to, &draw_x);
		// Gets the raw byte, not the decoded code. The two agree for C2 9B: it decodes to 0x9b,
		// its own last byte, and so opens a control sequence.
		do_con_trol(tty, vc, orig);
	}
	con_flush(vc, draw_from, draw_to, &draw_x);
	notify_update(vc);
	console_unlock();
	return n;
}
