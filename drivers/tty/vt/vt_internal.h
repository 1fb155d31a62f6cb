// What the files of the virtual-console core share and nobody outside drivers/tty/vt/ may use:
// the helpers and state that vt.cc, vt_escape.cc, vt_screen.cc, vt_drivers.cc and vt_tty.cc pass
// between them. Everything here is under the console lock unless a line says otherwise.
#pragma once
#include <norvo/vt_kern.h>
#include <norvo/console.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/vt_buffer.h>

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

// Blanking state and its timer (vt_screen.cc).
enum { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };
extern int blank_state;
extern int vesa_blank_mode;
extern int vesa_off_interval;
extern int blank_timer_expired;
extern int ignore_poke;
extern int scrollback_delta;
extern int (*console_blank_hook)(int);
extern struct work_struct console_work;
extern struct timer_list console_timer;
extern bool console_timer_ready;
// Set once consoles may print (vt_tty.cc).
extern int printable;

extern "C" {
// vt.cc
void notify_write(struct vc_data *vc, unsigned int unicode);
void notify_update(struct vc_data *vc);
u8 invert_attr(const struct vc_data *vc, u8 a);
void delete_char(struct vc_data *vc, unsigned int nr);
void visual_init(struct vc_data *vc, int num, int init);
void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear);
void vc_SAK_work(struct work_struct *work);
// vt_escape.cc
void save_cur(struct vc_data *vc);
// vt_screen.cc
void set_palette_locked(struct vc_data *vc);
void vt_post_resize(struct vc_data *vc);
// vt_tty.cc
void vt_tty0_active_changed(void);
}

// Where the ninth glyph bit of a 512-glyph font lives is the driver's choice (vc_hi_font_mask):
// bit 8 with the attribute moved up one bit, or, on VGA text hardware, attribute bit 3 (cell bit
// 11), which the adapter reads as the font select. Every cell is built and read through these two.
static inline u16 vc_cell_glyph(const struct vc_data *vc, u16 cell)
{
	u16 glyph = cell & 0xff;

	if (vc->vc_hi_font_mask && (cell & vc->vc_hi_font_mask))
		glyph |= 0x100;
	return glyph;
}

static inline u16 vc_make_cell(const struct vc_data *vc, unsigned int glyph, u8 attr)
{
	u16 himask = vc->vc_hi_font_mask;

	if (!himask)
		return (u16)((glyph & 0xff) | (attr << 8));
	return (u16)((glyph & 0x100 ? himask : 0) | (glyph & 0xff) | ((attr << 8) & ~himask));
}

// Carriage return and backspace, for the interpreter and the kernel-log console alike.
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
