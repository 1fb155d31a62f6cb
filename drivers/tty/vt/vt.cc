// Virtual consoles: the console objects and their screen drivers, the escape-sequence
// interpreter, display updates, cursor and blanking, the console terminal driver and the
// kernel-log console.
//
// Every console keeps its cells where vc_origin points: its own buffer, or the adapter's text
// memory while it is the visible console and the driver took the origin. The interpreter writes
// cells there directly and asks the driver only to show what changed.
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

struct vc vc_cons[MAX_NR_CONSOLES];
const struct consw *con_driver_map[MAX_NR_CONSOLES];
const struct consw *conswitchp;
struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
struct vc_data *master_display_fg;
int fg_console;
int last_console;
int want_console = -1;
int console_blanked;
struct tty_driver *console_driver;
ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

int default_utf8 = 1;
module_param(default_utf8, int, 0644);
int global_cursor_default = -1;
module_param(global_cursor_default, int, 0644);
int cur_default = CUR_DEFAULT;
module_param(cur_default, int, 0644);

static int default_color = 7;
static int default_italic_color = 2;
static int default_underline_color = 3;
module_param_named(color, default_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);

// The escape language's colour numbers in attribute order (bit 0 blue, 1 green, 2 red).
unsigned char color_table[16] = { 0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15 };
int default_red[16] = { 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
			0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff };
int default_grn[16] = { 0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
			0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff };
int default_blu[16] = { 0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
			0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff };
module_param_array(default_red, int, NULL, 0644);
module_param_array(default_grn, int, NULL, 0644);
module_param_array(default_blu, int, NULL, 0644);

// Blanking state (all under the console lock).
enum { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };
static int blank_state;
int blankinterval = 600;
core_param(consoleblank, blankinterval, int, 0444);
static int vesa_blank_mode;
static int vesa_off_interval;
static int blank_timer_expired;
static int ignore_poke;
int do_poke_blanked_console;
static int scrollback_delta;
int (*console_blank_hook)(int);
static int printable;
static atomic_t kmsg_con;

static void console_callback(struct work_struct *ignored);
static void blank_screen_t(unsigned long dummy);
static DECLARE_WORK(console_work, console_callback);
static struct timer_list console_timer = TIMER_INITIALIZER(blank_screen_t, 0, 0);
static bool console_timer_ready;

// Events posted for VT_WAITEVENT (vt_ioctl.cc).
static void set_palette_locked(struct vc_data *vc);

static inline void warn_console_unlocked(void)
{
	WARN_ON(!is_console_locked() && !oops_in_progress);
}
#define WARN_CONSOLE_UNLOCKED() warn_console_unlocked()

static inline bool con_is_fg(const struct vc_data *vc)
{
	return vc == *vc->vc_display_fg;
}

static inline bool con_should_update(const struct vc_data *vc)
{
	return con_is_fg(vc) && !console_blanked;
}

int register_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

static void notify_write(struct vc_data *vc, unsigned int unicode)
{
	struct vt_notifier_param param = { vc, unicode };

	atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

static void notify_update(struct vc_data *vc)
{
	struct vt_notifier_param param = { vc, 0 };

	atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

// ---- cells and attributes ----------------------------------------------------------------------

// Where the ninth glyph bit of a 512-glyph font lives is the driver's choice (vc_hi_font_mask):
// bit 8 with the attribute moved up one bit, or, on VGA text hardware, attribute bit 3 (cell bit
// 11), which the adapter reads as the font select. Every cell is built and read through these two.
static inline u16 vc_make_cell(const struct vc_data *vc, unsigned int glyph, u8 attr)
{
	u16 himask = vc->vc_hi_font_mask;

	if (!himask)
		return (u16)((glyph & 0xff) | (attr << 8));
	return (u16)((glyph & 0x100 ? himask : 0) | (glyph & 0xff) | ((attr << 8) & ~himask));
}

static inline u16 vc_cell_glyph(const struct vc_data *vc, u16 cell)
{
	u16 glyph = cell & 0xff;

	if (vc->vc_hi_font_mask && (cell & vc->vc_hi_font_mask))
		glyph |= 0x100;
	return glyph;
}

// An attribute shown inverted: what marks a replacement glyph.
static u8 invert_attr(const struct vc_data *vc, u8 a)
{
	if (!vc->vc_can_do_color)
		return a ^ 0x08;
	if (vc->vc_hi_font_mask == 0x100)
		return (a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4);
	return (a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4);
}

static u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
		     u8 italic)
{
	if (vc->vc_sw->con_build_attr)
		return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);

	if (!vc->vc_can_do_color)
		return intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0);

	u8 a = color;
	if (italic)
		a = (a & 0xf0) | vc->vc_itcolor;
	else if (underline)
		a = (a & 0xf0) | vc->vc_ulcolor;
	else if (intensity == 0)
		a = (a & 0xf0) | vc->vc_halfcolor;
	if (reverse)
		a = (a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4);
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	if (vc->vc_hi_font_mask == 0x100)
		a <<= 1;
	return a;
}

void update_attr(struct vc_data *vc)
{
	vc->vc_attr = build_attr(vc, vc->vc_color, vc->vc_intensity, vc->vc_blink, vc->vc_underline,
				 vc->vc_reverse ^ vc->vc_decscnm, vc->vc_italic);
	vc->vc_video_erase_char =
		(u16)((build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ');
}

void clear_buffer_attributes(struct vc_data *vc)
{
	u16 *p = (u16 *)vc->vc_origin;
	int count = vc->vc_screenbuf_size / 2;
	int mask = vc->vc_hi_font_mask | 0xff;

	for (; count > 0; count--, p++)
		scr_writew((u16)((scr_readw(p) & mask) | (vc->vc_video_erase_char & ~mask)), p);
}

// ---- display updates ---------------------------------------------------------------------------

static inline u16 *screenpos(struct vc_data *vc, int offset, int viewed)
{
	if (!viewed)
		return (u16 *)(vc->vc_origin + offset);
	if (vc->vc_sw->con_screen_pos)
		return vc->vc_sw->con_screen_pos(vc, offset);
	return (u16 *)(vc->vc_visible_origin + offset);
}

void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
	unsigned int xx, yy, offset;
	u16 *p = (u16 *)start;

	if (!vc->vc_sw->con_getxy) {
		offset = (start - vc->vc_origin) / 2;
		xx = offset % vc->vc_cols;
		yy = offset / vc->vc_cols;
	} else {
		int nx, ny;

		start = vc->vc_sw->con_getxy(vc, start, &nx, &ny);
		xx = nx;
		yy = ny;
	}
	for (;;) {
		u16 attrib = scr_readw(p) & 0xff00;
		int startx = xx;
		u16 *q = p;

		while (xx < vc->vc_cols && count) {
			if (attrib != (scr_readw(p) & 0xff00)) {
				if (p > q)
					vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
				startx = xx;
				q = p;
				attrib = scr_readw(p) & 0xff00;
			}
			p++;
			xx++;
			count--;
		}
		if (p > q)
			vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
		if (!count)
			break;
		xx = 0;
		yy++;
		if (vc->vc_sw->con_getxy) {
			int nx, ny;

			p = (u16 *)start;
			start = vc->vc_sw->con_getxy(vc, start, &nx, &ny);
		}
	}
}

void update_region(struct vc_data *vc, unsigned long start, int count)
{
	WARN_CONSOLE_UNLOCKED();

	if (con_should_update(vc)) {
		hide_cursor(vc);
		do_update_region(vc, start, count);
		set_cursor(vc);
	}
}

void invert_screen(struct vc_data *vc, int offset, int count, int viewed)
{
	u16 *p;

	WARN_CONSOLE_UNLOCKED();

	count /= 2;
	p = screenpos(vc, offset, viewed);
	if (vc->vc_sw->con_invert_region) {
		vc->vc_sw->con_invert_region(vc, p, count);
	} else {
		u16 *q = p;
		int cnt = count;
		u16 a;

		if (!vc->vc_can_do_color) {
			while (cnt--) {
				a = scr_readw(q);
				a ^= 0x0800;
				scr_writew(a, q);
				q++;
			}
		} else if (vc->vc_hi_font_mask == 0x100) {
			while (cnt--) {
				a = scr_readw(q);
				a = (u16)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
				scr_writew(a, q);
				q++;
			}
		} else {
			while (cnt--) {
				a = scr_readw(q);
				a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
				scr_writew(a, q);
				q++;
			}
		}
	}
	if (con_should_update(vc))
		do_update_region(vc, (unsigned long)p, count);
	notify_update(vc);
}

void complement_pos(struct vc_data *vc, int offset)
{
	static int old_offset = -1;
	static unsigned short old;
	static unsigned short oldx, oldy;

	WARN_CONSOLE_UNLOCKED();

	if (old_offset != -1 && old_offset >= 0 && (unsigned int)old_offset < vc->vc_screenbuf_size) {
		scr_writew(old, screenpos(vc, old_offset, 1));
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, old, oldy, oldx);
		notify_update(vc);
	}
	old_offset = offset;
	if (offset != -1 && offset >= 0 && (unsigned int)offset < vc->vc_screenbuf_size) {
		unsigned short cell;
		u16 *p = screenpos(vc, offset, 1);

		old = scr_readw(p);
		cell = old ^ vc->vc_complement_mask;
		scr_writew(cell, p);
		if (con_should_update(vc)) {
			oldx = (offset >> 1) % vc->vc_cols;
			oldy = (offset >> 1) / vc->vc_cols;
			vc->vc_sw->con_putc(vc, cell, oldy, oldx);
		}
		notify_update(vc);
	}
}

static void insert_char_cells(struct vc_data *vc, unsigned int nr)
{
	u16 *p = (u16 *)vc->vc_pos;

	scr_memmovew(p + nr, p, (vc->vc_cols - vc->vc_x - nr) * 2);
	scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, (unsigned long)p, vc->vc_cols - vc->vc_x);
}

void insert_char(struct vc_data *vc, unsigned int nr)
{
	insert_char_cells(vc, nr);
}

static void delete_char(struct vc_data *vc, unsigned int nr)
{
	u16 *p = (u16 *)vc->vc_pos;

	scr_memcpyw(p, p + nr, (vc->vc_cols - vc->vc_x - nr) * 2);
	scr_memsetw(p + vc->vc_cols - vc->vc_x - nr, vc->vc_video_erase_char, nr * 2);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, (unsigned long)p, vc->vc_cols - vc->vc_x);
}

// ---- cursor ------------------------------------------------------------------------------------

static int softcursor_original = -1;

static void add_softcursor(struct vc_data *vc)
{
	int i = scr_readw((u16 *)vc->vc_pos);
	u32 type = vc->vc_cursor_type;

	if (!(type & CUR_SW))
		return;
	if (softcursor_original != -1)
		return;
	softcursor_original = i;
	i |= (type >> 8) & 0xff00;
	i ^= type & 0xff00;
	if ((type & CUR_ALWAYS_BG) && (softcursor_original & CUR_BG) == (i & CUR_BG))
		i ^= CUR_BG;
	if ((type & CUR_INVERT_FG_BG) && (i & CUR_FG) == ((i & CUR_BG) >> 4))
		i ^= CUR_FG;
	scr_writew((u16)i, (u16 *)vc->vc_pos);
	if (con_should_update(vc))
		vc->vc_sw->con_putc(vc, i, vc->vc_y, vc->vc_x);
}

static void hide_softcursor(struct vc_data *vc)
{
	if (softcursor_original != -1) {
		scr_writew((u16)softcursor_original, (u16 *)vc->vc_pos);
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, softcursor_original, vc->vc_y, vc->vc_x);
		softcursor_original = -1;
	}
}

void hide_cursor(struct vc_data *vc)
{
	if (vc_is_sel(vc))
		clear_selection();
	vc->vc_sw->con_cursor(vc, CM_ERASE);
	hide_softcursor(vc);
}

void set_cursor(struct vc_data *vc)
{
	if (!con_is_fg(vc) || console_blanked || vc->vc_mode == KD_GRAPHICS)
		return;
	if (vc->vc_deccm) {
		if (vc_is_sel(vc))
			clear_selection();
		add_softcursor(vc);
		if ((vc->vc_cursor_type & 0x0f) != 1)
			vc->vc_sw->con_cursor(vc, CM_DRAW);
	} else {
		hide_cursor(vc);
	}
}

// ---- origin and screen saving ------------------------------------------------------------------

void set_origin(struct vc_data *vc)
{
	WARN_CONSOLE_UNLOCKED();

	if (!con_is_fg(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
		vc->vc_origin = (unsigned long)vc->vc_screenbuf;
	vc->vc_visible_origin = vc->vc_origin;
	vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
	vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

void save_screen(struct vc_data *vc)
{
	WARN_CONSOLE_UNLOCKED();

	if (vc->vc_sw->con_save_screen)
		vc->vc_sw->con_save_screen(vc);
}

// ---- buffer helpers for selection and screen dumps ---------------------------------------------

u16 screen_glyph(struct vc_data *vc, int offset)
{
	return vc_cell_glyph(vc, scr_readw(screenpos(vc, offset, 1)));
}

u16 *screen_pos(struct vc_data *vc, int w_offset, int viewed)
{
	return screenpos(vc, 2 * w_offset, viewed);
}

void getconsxy(struct vc_data *vc, unsigned char *p)
{
	p[0] = (unsigned char)vc->vc_x;
	p[1] = (unsigned char)vc->vc_y;
}

void putconsxy(struct vc_data *vc, unsigned char *p)
{
	hide_cursor(vc);
	gotoxy(vc, p[0], p[1]);
	set_cursor(vc);
}

u16 vcs_scr_readw(struct vc_data *vc, const u16 *org)
{
	if ((unsigned long)org == vc->vc_pos && softcursor_original != -1)
		return (u16)softcursor_original;
	return scr_readw(org);
}

void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org)
{
	scr_writew(val, org);
	if ((unsigned long)org == vc->vc_pos) {
		softcursor_original = -1;
		add_softcursor(vc);
	}
}

void vcs_scr_updated(struct vc_data *vc)
{
	notify_update(vc);
}

// ---- cursor movement and scrolling -------------------------------------------------------------

// Parameters saturate instead of wrapping; moves are computed against the screen before any
// addition so that a huge count clips to the edge rather than wrapping round to a small one.
static inline unsigned int par_or_one(unsigned int p)
{
	return p ? p : 1;
}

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
	vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
	vc->vc_need_wrap = 0;
}

void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
	gotoxy(vc, new_x, vc->vc_decom ? (int)vc->vc_top + new_y : new_y);
}

// A relative move of n (saturated) from a position, clipped to [0, limit).
static int step(unsigned int from, unsigned int n, int dir, unsigned int limit)
{
	if (dir > 0)
		return n >= limit - from ? (int)limit : (int)(from + n);
	return n > from ? -1 : (int)(from - n);
}

void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
	u16 *d, *s;

	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->vc_rows || t >= b || nr < 1)
		return;
	if (con_is_fg(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
		return;
	d = (u16 *)(vc->vc_origin + vc->vc_size_row * t);
	s = (u16 *)(vc->vc_origin + vc->vc_size_row * (t + nr));
	scr_memmovew(d, s, (b - t - nr) * vc->vc_size_row);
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
	step_bytes = vc->vc_cols * nr;
	scr_memmovew(s + step_bytes, s, (b - t - nr) * vc->vc_size_row);
	scr_memsetw(s, vc->vc_video_erase_char, 2 * step_bytes);
}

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

static inline void cr(struct vc_data *vc)
{
	vc->vc_pos -= vc->vc_x << 1;
	vc->vc_need_wrap = vc->vc_x = 0;
	notify_write(vc, '\r');
}

static inline void bs(struct vc_data *vc)
{
	if (vc->vc_x) {
		vc->vc_pos -= 2;
		vc->vc_x--;
		vc->vc_need_wrap = 0;
		notify_write(vc, '\b');
	}
}

// ---- erasing -----------------------------------------------------------------------------------

void csi_J(struct vc_data *vc, int vpar)
{
	unsigned int count;
	u16 *start;

	switch (vpar) {
	case 0:
		count = (vc->vc_scr_end - vc->vc_pos) >> 1;
		start = (u16 *)vc->vc_pos;
		break;
	case 1:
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
		c->r = (u8)((i - 16) / 36 * 85 / 2);
		c->g = (u8)((i - 16) / 6 % 6 * 85 / 2);
		c->b = (u8)((i - 16) % 6 * 85 / 2);
	} else {
		c->r = c->g = c->b = (u8)(i * 10 - 2312);
	}
}

static void rgb_foreground(struct vc_data *vc, const struct rgb *c)
{
	u8 hue = 0, top = max(c->r, max(c->g, c->b));

	if (c->r > top / 2)
		hue |= 4;
	if (c->g > top / 2)
		hue |= 2;
	if (c->b > top / 2)
		hue |= 1;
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
	vc->vc_color = (vc->vc_color & 0x0f) | (c->r & 0x80) >> 1 | (c->g & 0x80) >> 2 | (c->b & 0x80) >> 3;
}

// An extended colour after 38 or 48 at parameter i; returns the index of the last parameter used.
static unsigned int vc_t416_color(struct vc_data *vc, unsigned int i,
				  void (*set_color)(struct vc_data *vc, const struct rgb *c))
{
	struct rgb c;

	i++;
	if (i > vc->vc_npar)
		return i;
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

void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
	char buf[8];

	snprintf(buf, sizeof(buf), "\033[M%c%c%c", (char)(' ' + butt), (char)('!' + mrx), (char)('!' + mry));
	respond_string(buf, tty->port);
}

int mouse_reporting(void)
{
	return vc_cons[fg_console].d->vc_report_mouse;
}

// ---- modes -------------------------------------------------------------------------------------

void set_mode(struct vc_data *vc, int on_off)
{
	unsigned int i;

	for (i = 0; i <= vc->vc_npar; i++) {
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
				if (vc->vc_decscnm != (unsigned int)!!on_off) {
					vc->vc_decscnm = !!on_off;
					invert_screen(vc, 0, vc->vc_screenbuf_size, 0);
					update_attr(vc);
				}
				break;
			case 6:
				vc->vc_decom = on_off;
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
		vc->vc_def_color = vc->vc_attr;
		if (vc->vc_hi_font_mask == 0x100)
			vc->vc_def_color >>= 1;
		default_attr(vc);
		update_attr(vc);
		break;
	case 9:
		blankinterval = (int)min(vc->vc_par[1], 60u) * 60;
		blank_timer_restart();
		poke_blanked_console();
		break;
	case 10:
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
		if (vc->vc_par[1] >= 1 && vc_cons_allocated(vc->vc_par[1] - 1))
			set_console(vc->vc_par[1] - 1);
		break;
	case 13:
		poke_blanked_console();
		break;
	case 14:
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

static void save_cur(struct vc_data *vc)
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
	vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
	update_attr(vc);
	vc->vc_need_wrap = 0;
}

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

	vc->vc_tab_stop[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->vc_tab_stop[i] = 0x01010101;

	vc->vc_bell_pitch = 750;
	vc->vc_bell_duration = HZ / 8;

	gotoxy(vc, 0, 0);
	save_cur(vc);
	if (do_clear)
		csi_J(vc, 2);
}

// Tab stops exist for the first 256 columns only; a request past them is ignored.
static inline bool tab_stop_at(const struct vc_data *vc, unsigned int x)
{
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
	case 128 + 27:
		vc->vc_state = ESsquare;
		return;
	}
	switch (vc->vc_state) {
	case ESesc:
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
			vc->vc_state = ESosc;
		} else {
			vc->vc_state = ESnormal;
		}
		return;
	case ESpalette:
		if (isxdigit(c)) {
			vc->vc_par[vc->vc_npar++] = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
			if (vc->vc_npar == 7) {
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
		for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
			vc->vc_par[vc->vc_npar] = 0;
		vc->vc_npar = 0;
		vc->vc_state = ESgetpars;
		if (c == '[') {
			vc->vc_state = ESfunckey;
			return;
		}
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
		if (vc->vc_ques) {
			vc->vc_ques = 0;
			return;
		}
		switch (c) {
		case 'G':
		case '`':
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
			gotoxay(vc, (int)min(par_or_one(vc->vc_par[1]) - 1, vc->vc_cols),
				(int)min(par_or_one(vc->vc_par[0]) - 1, vc->vc_rows));
			return;
		case 'J':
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
			vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | 'E';
			csi_J(vc, 2);
			vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | ' ';
			do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
		}
		return;
	case ESsetG0:
	case ESsetG1: {
		unsigned char *set = vc->vc_state == ESsetG0 ? &vc->vc_G0_charset : &vc->vc_G1_charset;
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
#define CTRL_ALWAYS 0x0800f501u

static void con_flush(struct vc_data *vc, unsigned long draw_from, unsigned long draw_to, int *draw_x)
{
	if (*draw_x < 0)
		return;
	vc->vc_sw->con_putcs(vc, (u16 *)draw_from, (u16 *)draw_to - (u16 *)draw_from, vc->vc_y, *draw_x);
	*draw_x = -1;
}

static const u32 utf8_length_changes[] = { 0x0000007f, 0x000007ff, 0x0000ffff,
					   0x001fffff, 0x03ffffff, 0x7fffffff };

static unsigned int printk_once_con_write;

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

		if (vc->vc_state != ESnormal) {
			tc = c;
		} else if (vc->vc_utf && !vc->vc_disp_ctrl) {
rescan_last_byte:
			if ((c & 0xc0) == 0x80) {
				if (vc->vc_utf_count) {
					vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
					vc->vc_npar++;
					if (--vc->vc_utf_count)
						continue;
					c = vc->vc_utf_char;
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
		if (atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP)
			continue;

		ok = tc && (c >= 32 || !(vc->vc_disp_ctrl ? (CTRL_ALWAYS >> c) & 1
						       : vc->vc_utf || ((CTRL_ACTION >> c) & 1))) &&
		     (c != 127 || vc->vc_disp_ctrl) && (c != 128 + 27);

		if (vc->vc_state == ESnormal && ok) {
			if (vc->vc_utf && !vc->vc_disp_ctrl) {
				if (is_double_width(c))
					width = 2;
			}
			tc = conv_uni_to_pc(vc, tc);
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
				con_flush(vc, draw_from, draw_to, &draw_x);
			}

			for (;;) {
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
					vc->vc_need_wrap = vc->vc_decawm;
					draw_to = vc->vc_pos + 2;
				} else {
					vc->vc_x++;
					draw_to = (vc->vc_pos += 2);
				}

				if (!--width)
					break;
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
				c = orig;
				goto rescan_last_byte;
			}
			continue;
		}
		con_flush(vc, draw_from, draw_to, &draw_x);
		do_con_trol(tty, vc, orig);
	}
	con_flush(vc, draw_from, draw_to, &draw_x);
	notify_update(vc);
	console_unlock();
	return n;
}

// ---- repainting --------------------------------------------------------------------------------

static void vt_tty0_active_changed(void);

void redraw_screen(struct vc_data *vc, int is_switch)
{
	int redraw = 0;

	WARN_CONSOLE_UNLOCKED();

	if (!vc)
		return;

	if (is_switch) {
		struct vc_data *old_vc = vc_cons[fg_console].d;

		if (old_vc == vc)
			return;
		if (!con_is_fg(vc))
			redraw = 1;
		*vc->vc_display_fg = vc;
		fg_console = vc->vc_num;
		hide_cursor(old_vc);
		if (!con_is_fg(old_vc)) {
			save_screen(old_vc);
			set_origin(old_vc);
		}
		vt_tty0_active_changed();
	} else {
		hide_cursor(vc);
		redraw = 1;
	}

	if (redraw) {
		int update;
		int old_was_color = vc->vc_can_do_color;

		set_origin(vc);
		update = vc->vc_sw->con_switch(vc);
		set_palette_locked(vc);
		if (old_was_color != vc->vc_can_do_color) {
			update_attr(vc);
			clear_buffer_attributes(vc);
		}
		if ((update && vc->vc_mode != KD_GRAPHICS) ||
		    (oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
			do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
	}
	set_cursor(vc);
	if (is_switch) {
		vt_kbd_led_update();
		compute_shiftstate();
		notify_update(vc);
	}
}

// ---- allocation --------------------------------------------------------------------------------

int vc_cons_allocated(unsigned int i)
{
	return i < MAX_NR_CONSOLES && vc_cons[i].d;
}

static void visual_init(struct vc_data *vc, int num, int init)
{
	// The driver (or the default one) that draws this console number.
	vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
	vc->vc_num = (unsigned short)num;
	vc->vc_display_fg = &master_display_fg;
	vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
	vc->vc_uni_pagedir = NULL;
	vc->vc_hi_font_mask = 0;
	vc->vc_complement_mask = 0;
	vc->vc_can_do_color = 0;
	vc->vc_panic_force_write = false;
	vc->vc_sw->con_init(vc, init);
	if (!vc->vc_complement_mask)
		vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	vc->vc_s_complement_mask = vc->vc_complement_mask;
	vc->vc_size_row = vc->vc_cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

static void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
	int j, k;

	vc->vc_cols = cols;
	vc->vc_rows = rows;
	vc->vc_size_row = cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;

	set_origin(vc);
	vc->vc_pos = vc->vc_origin;
	reset_vc(vc);
	for (j = k = 0; j < 16; j++) {
		vc->vc_palette[k++] = (u8)default_red[j];
		vc->vc_palette[k++] = (u8)default_grn[j];
		vc->vc_palette[k++] = (u8)default_blu[j];
	}
	vc->vc_def_color = (u8)default_color;
	vc->vc_ulcolor = (u8)default_underline_color;
	vc->vc_itcolor = (u8)default_italic_color;
	vc->vc_halfcolor = 0x08;
	init_waitqueue_head(&vc->paste_wait);
	reset_terminal(vc, do_clear);
}

static void vc_SAK_work(struct work_struct *work)
{
	vc_SAK(work);
}

int vc_allocate(unsigned int currcons)
{
	struct vt_notifier_param param;
	struct vc_data *vc;

	WARN_CONSOLE_UNLOCKED();

	if (currcons >= MAX_NR_CONSOLES)
		return -ENXIO;
	if (vc_cons[currcons].d)
		return 0;

	vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;

	vc_cons[currcons].d = vc;
	tty_port_init(&vc->port);
	INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK_work);

	visual_init(vc, currcons, 1);

	if (!*vc->vc_uni_pagedir_loc)
		con_set_default_unimap(vc);

	vc->vc_screenbuf = (unsigned short *)kmalloc(vc->vc_screenbuf_size, GFP_KERNEL);
	if (!vc->vc_screenbuf) {
		if (vc->vc_sw->con_deinit)
			vc->vc_sw->con_deinit(vc);
		con_free_unimap(vc);
		tty_port_destroy(&vc->port);
		kfree(vc);
		vc_cons[currcons].d = NULL;
		return -ENOMEM;
	}

	if (global_cursor_default == -1)
		global_cursor_default = 1;

	vc_init(vc, vc->vc_rows, vc->vc_cols, 1);

	param.vc = vc;
	param.c = 0;
	atomic_notifier_call_chain(&vt_notifier_list, VT_ALLOCATE, &param);
	return 0;
}

static inline int resize_screen(struct vc_data *vc, int width, int height, int user)
{
	int err = 0;

	if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_resize)
		err = vc->vc_sw->con_resize(vc, width, height, user);
	return err;
}

struct tty_struct;
static void vt_post_resize(struct vc_data *vc);

#define VC_RESIZE_MAXCOL 32767
#define VC_RESIZE_MAXROW 32767

int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines)
{
	unsigned long old_origin, new_origin, new_scr_end, rlth, rrem, err = 0;
	unsigned long end;
	unsigned int old_rows, old_row_size, first_copied_row;
	unsigned int new_cols, new_rows, new_row_size, new_screen_size;
	unsigned int user;
	unsigned short *newscreen;

	WARN_CONSOLE_UNLOCKED();

	if (!vc)
		return -ENXIO;

	user = vc->vc_resize_user;
	vc->vc_resize_user = 0;

	if (cols > VC_RESIZE_MAXCOL || lines > VC_RESIZE_MAXROW)
		return -EINVAL;

	new_cols = cols ? cols : vc->vc_cols;
	new_rows = lines ? lines : vc->vc_rows;
	new_row_size = new_cols << 1;
	new_screen_size = new_row_size * new_rows;

	if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
		return 0;

	newscreen = (unsigned short *)kmalloc(new_screen_size, GFP_USER);
	if (!newscreen)
		return -ENOMEM;

	old_rows = vc->vc_rows;
	old_row_size = vc->vc_size_row;

	err = resize_screen(vc, new_cols, new_rows, user);
	if (err) {
		kfree(newscreen);
		return (int)err;
	}

	vc->vc_rows = new_rows;
	vc->vc_cols = new_cols;
	vc->vc_size_row = new_row_size;
	vc->vc_screenbuf_size = new_screen_size;

	rlth = min(old_row_size, new_row_size);
	rrem = new_row_size - rlth;
	old_origin = vc->vc_origin;
	new_origin = (unsigned long)newscreen;
	new_scr_end = new_origin + new_screen_size;

	// Keep the cursor's line on the new screen: when it would fall off the bottom, keep the
	// bottom rows if they hold it, else a window around it.
	first_copied_row = 0;
	if (vc->vc_y >= new_rows) {
		if (old_rows - vc->vc_y <= new_rows)
			first_copied_row = old_rows - new_rows;
		else
			first_copied_row = vc->vc_y - new_rows / 2;
	}
	old_origin += first_copied_row * old_row_size;

	update_attr(vc);

	end = old_origin + old_row_size * min(old_rows - first_copied_row, new_rows);
	while (old_origin < end) {
		scr_memcpyw((unsigned short *)new_origin, (unsigned short *)old_origin, rlth);
		if (rrem)
			scr_memsetw((u16 *)(new_origin + rlth), vc->vc_video_erase_char, rrem);
		old_origin += old_row_size;
		new_origin += new_row_size;
	}
	if (new_scr_end > new_origin)
		scr_memsetw((u16 *)new_origin, vc->vc_video_erase_char, new_scr_end - new_origin);
	kfree(vc->vc_screenbuf);
	vc->vc_screenbuf = newscreen;
	vc->vc_screenbuf_size = new_screen_size;
	set_origin(vc);

	// The visible screen may live in the driver's memory: the text moves there too.
	if (vc->vc_origin != (unsigned long)vc->vc_screenbuf)
		scr_memcpyw((u16 *)vc->vc_origin, vc->vc_screenbuf, new_screen_size);

	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	gotoxy(vc, vc->vc_x, (int)(vc->vc_y - first_copied_row));
	save_cur(vc);

	if (tty) {
		struct winsize ws;

		memset(&ws, 0, sizeof(ws));
		ws.ws_row = (unsigned short)vc->vc_rows;
		ws.ws_col = (unsigned short)vc->vc_cols;
		ws.ws_ypixel = (unsigned short)vc->vc_scan_lines;
		tty_do_resize(tty, &ws);
	}

	if (con_is_fg(vc))
		redraw_screen(vc, 0);
	vt_post_resize(vc);
	return (int)err;
}

int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
	return vc_do_resize(vc->port.tty, vc, cols, rows);
}

int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	int ret;

	console_lock();
	ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
	console_unlock();
	return ret;
}

struct vc_data *vc_deallocate(unsigned int currcons)
{
	struct vc_data *vc = NULL;

	WARN_CONSOLE_UNLOCKED();

	if (vc_cons_allocated(currcons)) {
		struct vt_notifier_param param;

		param.vc = vc = vc_cons[currcons].d;
		param.c = 0;
		atomic_notifier_call_chain(&vt_notifier_list, VT_DEALLOCATE, &param);
		vc->vc_sw->con_deinit(vc);
		put_pid(vc->vt_pid);
		vc->vt_pid = NULL;
		con_free_unimap(vc);
		kfree(vc->vc_screenbuf);
		vc->vc_screenbuf = NULL;
		vc_cons[currcons].d = NULL;
	}
	return vc;
}

// ---- blanking ----------------------------------------------------------------------------------

static void vt_post_resize(struct vc_data *vc)
{
	vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
}

void do_blank_screen(int entering_gfx)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	int i;

	WARN_CONSOLE_UNLOCKED();

	if (!vc)
		return;

	if (console_blanked) {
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
		console_blanked = fg_console + 1;
		blank_state = blank_off;
		set_origin(vc);
		return;
	}

	if (blank_state != blank_normal_wait)
		return;
	blank_state = blank_off;

	if (vc->vc_mode != KD_TEXT) {
		console_blanked = fg_console + 1;
		return;
	}

	hide_cursor(vc);
	del_timer_sync(&console_timer);
	blank_timer_expired = 0;

	save_screen(vc);
	i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
	console_blanked = fg_console + 1;
	if (i)
		set_origin(vc);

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

	ignore_poke = 0;
	if (!console_blanked)
		return;
	if (!vc_cons_allocated(fg_console)) {
		pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	vc = vc_cons[fg_console].d;
	if (vc->vc_mode != KD_TEXT && !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
		return;

	if (blankinterval && console_timer_ready) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	}

	console_blanked = 0;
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
	blank_timer_expired = 1;
	schedule_work(&console_work);
}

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

static void console_callback(struct work_struct *ignored)
{
	(void)ignored;
	console_lock();

	if (want_console >= 0) {
		if (want_console != fg_console && vc_cons_allocated(want_console)) {
			hide_cursor(vc_cons[fg_console].d);
			change_console(vc_cons[want_console].d);
		}
		want_console = -1;
	}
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
		blank_timer_expired = 0;
	}
	notify_update(vc_cons[fg_console].d);

	console_unlock();
}

void schedule_console_callback(void)
{
	schedule_work(&console_work);
}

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

static void set_palette_locked(struct vc_data *vc)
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

	if (copy_from_user(colormap, arg, sizeof(colormap)))
		return -EFAULT;

	console_lock();
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = colormap[k++];
		default_grn[i] = colormap[k++];
		default_blu[i] = colormap[k++];
	}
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

	c = (font.width + 7) / 8 * 32 * font.charcount;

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

// ---- console drivers ---------------------------------------------------------------------------

int con_is_bound(const struct consw *csw)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (con_driver_map[i] == csw)
			return 1;
	return 0;
}

static struct con_driver *find_con_driver(const struct consw *csw)
{
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
		if (registered_con_driver[i].con == csw)
			return &registered_con_driver[i];
	return NULL;
}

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
		j = i;
		if (con_is_fg(vc)) {
			k = i;
			fg_changed = true;
			save_screen(vc);
		}
		old_was_color = vc->vc_can_do_color;
		vc->vc_sw->con_deinit(vc);
		vc->vc_origin = (unsigned long)vc->vc_screenbuf;
		visual_init(vc, i, 0);
		set_origin(vc);
		update_attr(vc);
		if (old_was_color != vc->vc_can_do_color)
			clear_buffer_attributes(vc);
	}

	printk(KERN_INFO "Console: switching ");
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

	if (!con_is_bound(defcsw)) {
		struct con_driver *d = find_con_driver(defcsw);

		defconsw = conswitchp;
		defcsw->con_startup();
		if (d)
			d->flag |= CON_DRIVER_FLAG_INIT;
		conswitchp = defconsw;
	}
	if (!con_is_bound(csw))
		con_driver->flag &= ~CON_DRIVER_FLAG_INIT;
	do_bind_con_driver(defcsw, first, last, deflt);
	return 0;
}

// ---- the vtconsole class -----------------------------------------------------------------------

static struct class_ *vtconsole_class;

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
		int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
		if (bind)
			do_bind_con_driver(csw, first, last, deflt);
		else if (do_unbind_con_driver(csw, first, last, deflt))
			return;
	}
}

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

	if (!vtconsole_class || con_driver->dev)
		return;
	dev = device_create_with_groups(vtconsole_class, NULL, MKDEV(0, con_driver->node), con_driver,
					con_dev_groups, "vtcon%i", con_driver->node);
	if (IS_ERR(dev)) {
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

// ---- the kernel-log console --------------------------------------------------------------------

static DEFINE_SPINLOCK(printing_lock);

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
	if (!spin_trylock(&printing_lock))
		return;

	// Only a target that is a console number in range counts.
	kmsg_console = atomic_read(&kmsg_con);
	if (kmsg_console > 0 && vc_cons_allocated((unsigned int)kmsg_console - 1))
		vc = vc_cons[kmsg_console - 1].d;

	if (!vc_cons_allocated(fg_console))
		goto quit;
	if (vc->vc_mode != KD_TEXT && !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
		goto quit;

	if (con_is_fg(vc))
		hide_cursor(vc);

	start = (u16 *)vc->vc_pos;
	myx = (u16)vc->vc_x;

	for (; count > 0; count--) {
		c = *b++;
		if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
			if (cnt > 0) {
				if (con_should_update(vc))
					vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, vc->vc_x);
				vc->vc_x += cnt;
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
			if (c != 13)
				lf(vc);
			cr(vc);
			start = (u16 *)vc->vc_pos;
			myx = (u16)vc->vc_x;
			if (c == 10 || c == 13)
				continue;
		}
		scr_writew((u16)((vc->vc_attr << 8) + c), (u16 *)vc->vc_pos);
		notify_write(vc, c);
		cnt++;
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
	if (!display_desc) {
		fg_console = 0;
		console_unlock();
		return 0;
	}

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
	if (blankinterval) {
		blank_state = blank_normal_wait;
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
	}

	for (currcons = 0; currcons < MIN_NR_CONSOLES; currcons++) {
		vc_cons[currcons].d = vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_NOWAIT);
		INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK_work);
		tty_port_init(&vc->port);
		visual_init(vc, currcons, 1);
		if (!*vc->vc_uni_pagedir_loc)
			con_set_default_unimap(vc);
		vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT);
		vc_init(vc, vc->vc_rows, vc->vc_cols, currcons || !vc->vc_sw->con_save_screen);
	}
	currcons = fg_console = 0;
	master_display_fg = vc = vc_cons[currcons].d;
	set_origin(vc);
	save_screen(vc);
	gotoxy(vc, vc->vc_x, vc->vc_y);
	csi_J(vc, 0);
	update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
	printk(KERN_INFO "Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc,
	       vc->vc_cols, vc->vc_rows);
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
		ret = -ERESTARTSYS;
		goto unlock;
	}

	ret = tty_port_install(&vc->port, driver, tty);
	if (ret)
		goto unlock;

	tty->driver_data = vc;
	vc->port.tty = tty;

	if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
		tty->winsize.ws_row = (unsigned short)vc->vc_rows;
		tty->winsize.ws_col = (unsigned short)vc->vc_cols;
	}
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

static void vt_tty0_active_changed(void)
{
	if (tty0_active)
		kernfs_notify(tty0_active);
}

int __init vty_init(const struct file_operations *console_fops)
{
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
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

	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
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
			vesa_blank_mode = ((unsigned char)data < 4) ? data : 0;
		}
		console_unlock();
		break;
	case 11:
		if (!capable(CAP_SYS_ADMIN)) {
			ret = -EPERM;
		} else {
			signed char target;

			if (get_user(target, (signed char __user *)(p + 1)))
				ret = -EFAULT;
			// Only console numbers exist as targets; anything else leaves it as it is.
			else if (target >= 0 && target <= MAX_NR_CONSOLES)
				vt_kmsg_redirect(target);
		}
		break;
	case 12:
		ret = fg_console;
		break;
	case 13:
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
		data = (char)vt_kmsg_redirect(-1);
		ret = put_user(data, p);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}
