// Virtual consoles: the console objects (vc_cons, allocation, resizing and freeing), their cells
// and attributes, and the display updates, cursor and origin handling the other vt files build
// on. The escape interpreter is vt_escape.cc, blanking, palette and fonts vt_screen.cc, the screen
// drivers vt_drivers.cc, the console terminal and kernel-log console vt_tty.cc.
//
// Every console keeps its cells where vc_origin points: its own buffer, or the adapter's text
// memory while it is the visible console and the driver took the origin. The interpreter writes
// cells there directly and asks the driver only to show what changed.
// Locks: the console lock guards every console and the tables here (WARN_CONSOLE_UNLOCKED).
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

int register_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

void notify_write(struct vc_data *vc, unsigned int unicode)
{
	struct vt_notifier_param param = { vc, unicode };

	atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

void notify_update(struct vc_data *vc)
{
	struct vt_notifier_param param = { vc, 0 };

	atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

// ---- cells and attributes ----------------------------------------------------------------------

// An attribute shown inverted: what marks a replacement glyph.
u8 invert_attr(const struct vc_data *vc, u8 a)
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

void delete_char(struct vc_data *vc, unsigned int nr)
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

// ---- repainting --------------------------------------------------------------------------------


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

void visual_init(struct vc_data *vc, int num, int init)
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

void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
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

void vc_SAK_work(struct work_struct *work)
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
