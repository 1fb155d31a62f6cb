// The VGA text console: runs the text mode the firmware left on a PC display adapter. The console
// layer writes the cells into text memory itself; this driver moves the display start, draws the
// cursor, loads fonts and palettes, blanks the screen and reprograms the geometry.
#include <norvo/console_struct.h>
#include <norvo/vt_kern.h>
#include <norvo/vt_buffer.h>
#include <norvo/consolemap.h>
#include <norvo/console.h>
#include <norvo/ioport.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/bootparam.h>

// Guards the index and data port pairs: an access slipped in between selecting a register and
// moving its value would hit the wrong register. write_vga takes the lock itself, while vga_rcrtc
// and vga_wcrtc take none, so they can be used inside a longer locked sequence.
static DEFINE_RAW_SPINLOCK(vga_lock);
static int cursor_size_lastfrom;
static int cursor_size_lastto;
static u32 vgacon_xres;
static u32 vgacon_yres;
// One Unicode map is shared by the consoles of this driver; vgacon_refcount counts those pointing
// at it, and vgacon_deinit frees the map when the last one leaves.
static struct uni_pagedir *vgacon_uni_pagedir;
static int vgacon_refcount;

static unsigned long vga_vram_base;
static unsigned long vga_vram_end;
static unsigned int vga_vram_size;
static u16 vga_video_port_reg;
static u16 vga_video_port_val;
static unsigned int vga_video_num_columns;
static unsigned int vga_video_num_lines;
static int vga_can_do_color;
// Stays 0 on MDA and CGA types. The row limits computed from it in vgacon_switch and vgacon_resize
// are then 0 too, so those adapters never get their geometry reprogrammed.
static unsigned int vga_default_font_height;
static unsigned char vga_video_type;
static unsigned char vga_hardscroll_enabled;
static unsigned char vga_hardscroll_user_enable = 1;
// Holds the current blank level, not just a flag. While it is nonzero, vga_state contains the
// registers to restore.
static int vga_vesa_blanked;
static int vga_palette_blanked;
// Set while the display is in graphics mode. Switching, saving, scrolling and moving the origin
// check it, because text memory and the display start do not belong to the console then.
static int vga_is_gfx;
static int vga_512_chars;
static int vga_video_font_height;
static int vga_scan_lines;
// Byte offset of the origin at the last upward wrap in vgacon_scroll. It tells vgacon_scrolldelta
// how far old text still reaches behind the live screen; 0 means there is none.
static unsigned int vga_rolled_over;
static int vgacon_text_mode_force;
static bool vga_save_screen_done;

// The numeric order matters: tests such as "below EGAM" for font support and "at least VGAC" for
// readable CRTC registers compare these values directly.
#define VIDEO_TYPE_MDA 0x10
#define VIDEO_TYPE_CGA 0x11
#define VIDEO_TYPE_EGAM 0x20
#define VIDEO_TYPE_EGAC 0x21
#define VIDEO_TYPE_VGAC 0x22
#define VIDEO_TYPE_VLFB 0x23
#define VIDEO_TYPE_EFI 0x70

#define VGA_SEQ_I 0x3c4
#define VGA_SEQ_D 0x3c5
#define VGA_GFX_I 0x3ce
#define VGA_ATT_W 0x3c0
#define VGA_PEL_MSK 0x3c6
#define VGA_PEL_IW 0x3c8
#define VGA_PEL_D 0x3c9
#define VGA_MIS_W 0x3c2
#define VGA_MIS_R 0x3cc
#define VGA_IS1_RC 0x3da

extern "C" bool vgacon_text_force(void)
{
	return vgacon_text_mode_force;
}

static int __init text_mode(char *str)
{
	(void)str;
	vgacon_text_mode_force = 1;
	return 1;
}
__setup("nomodeset", text_mode);

static int __init no_scroll(char *str)
{
	(void)str;
	// Both must be cleared. vgacon_startup copies the user setting into vga_hardscroll_enabled, so
	// clearing only the latter would be undone there.
	vga_hardscroll_enabled = vga_hardscroll_user_enable = 0;
	return 1;
}
__setup("no-scroll", no_scroll);

// ---- registers ---------------------------------------------------------------------------------

static inline void write_vga(unsigned char reg, unsigned int val)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vga_lock, flags);
	// A 16-bit write puts the low byte in the index port and the high byte in the data port after
	// it. The value spans two registers, high half first: register 12 with 0x07d0 is sent as
	// 0x070c, then 0xd00d.
	outw((u16)(reg + (val & 0xff00)), vga_video_port_reg);
	outw((u16)((reg + 1) + ((val << 8) & 0xff00)), vga_video_port_reg);
	raw_spin_unlock_irqrestore(&vga_lock, flags);
}

static inline void vga_set_mem_top(struct vc_data *c)
{
	// The adapter counts character cells of two bytes, so a byte offset of 160 becomes start
	// address 80, one row down on an 80-column screen.
	write_vga(12, (c->vc_visible_origin - vga_vram_base) / 2);
}

static inline void vga_wseq(u8 reg, u8 val)
{
	outw((u16)(val << 8 | reg), VGA_SEQ_I);
}

static inline void vga_wgfx(u8 reg, u8 val)
{
	outw((u16)(val << 8 | reg), VGA_GFX_I);
}

static inline u8 vga_rcrtc(u8 reg)
{
	outb_p(reg, vga_video_port_reg);
	return inb_p(vga_video_port_val);
}

static inline void vga_wcrtc(u8 reg, u8 val)
{
	outb_p(reg, vga_video_port_reg);
	outb_p(val, vga_video_port_val);
}

static void vga_set_palette(struct vc_data *vc, const unsigned char *table)
{
	// The mask must let every bit through, or pixels would look up the wrong DAC entries.
	outb_p(0xff, VGA_PEL_MSK);
	for (int i = 0, j = 0; i < 16; i++) {
		outb_p(table[i], VGA_PEL_IW);
		// The console keeps 8-bit colour components and the DAC takes 6 bits: 0xaa becomes 0x2a.
		// Three writes, red, green and blue, complete one entry.
		outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
		outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
		outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
	}
}

// ---- start-up ----------------------------------------------------------------------------------

static struct resource vga_console_resource = { 0x3c0, 0x3df, "vga+", 0, nullptr, nullptr, nullptr };
static struct resource mda1_console_resource = { 0x3b0, 0x3bb, "mda", 0, nullptr, nullptr, nullptr };
// MDA is claimed in two pieces so that ports 0x3bc to 0x3be between them stay free for other
// hardware, such as a parallel port.
static struct resource mda2_console_resource = { 0x3bf, 0x3bf, "mda", 0, nullptr, nullptr, nullptr };
static struct resource ega_mono_console_resource = { 0x3b0, 0x3bf, "ega", 0, nullptr, nullptr, nullptr };
static struct resource cga_console_resource = { 0x3d4, 0x3d5, "cga", 0, nullptr, nullptr, nullptr };
static struct resource ega_console_resource = { 0x3c0, 0x3df, "ega", 0, nullptr, nullptr, nullptr };

// Picks adapter type, ports and memory window from what the boot code recorded, then probes the
// memory. Each rejection goes to no_vga, which installs the dummy console instead. The other
// methods rely on the values set here, so this has to run first.
static const char *vgacon_startup(void)
{
	const char *display_desc = NULL;
	u16 saved1, saved2;
	volatile u16 *p;

	if (screen_info.orig_video_isVGA == VIDEO_TYPE_VLFB || screen_info.orig_video_isVGA == VIDEO_TYPE_EFI)
		goto no_vga;
	// Mode, lines and columns all zero means that no text mode was reported.
	if ((screen_info.orig_video_mode == 0) && (screen_info.orig_video_lines == 0) &&
	    (screen_info.orig_video_cols == 0))
		goto no_vga;
	// These are graphics modes, in which the memory window does not hold character cells.
	if ((screen_info.orig_video_mode == 0x0D) || (screen_info.orig_video_mode == 0x0E) ||
	    (screen_info.orig_video_mode == 0x10) || (screen_info.orig_video_mode == 0x12) ||
	    (screen_info.orig_video_mode == 0x6A))
		goto no_vga;

	vga_video_num_lines = screen_info.orig_video_lines;
	vga_video_num_columns = screen_info.orig_video_cols;

	if (screen_info.orig_video_mode == 7) {
		vga_vram_base = 0xb0000;
		vga_video_port_reg = 0x3b4;
		vga_video_port_val = 0x3b5;
		// The low byte decides between the newer adapters with a 32 KB window and, at 0x10, the
		// plain MDA with 8 KB. The colour branch below uses the same test for CGA.
		if ((screen_info.orig_video_ega_bx & 0xff) != 0x10) {
			vga_video_type = VIDEO_TYPE_EGAM;
			vga_vram_size = 0x8000;
			display_desc = "EGA+";
			request_resource(&ioport_resource, &ega_mono_console_resource);
		} else {
			vga_video_type = VIDEO_TYPE_MDA;
			vga_vram_size = 0x2000;
			display_desc = "*MDA";
			request_resource(&ioport_resource, &mda1_console_resource);
			request_resource(&ioport_resource, &mda2_console_resource);
			vga_video_font_height = 14;
		}
	} else {
		vga_can_do_color = 1;
		vga_vram_base = 0xb8000;
		vga_video_port_reg = 0x3d4;
		vga_video_port_val = 0x3d5;
		if ((screen_info.orig_video_ega_bx & 0xff) != 0x10) {
			vga_vram_size = 0x8000;
			if (!screen_info.orig_video_isVGA) {
				vga_video_type = VIDEO_TYPE_EGAC;
				display_desc = "EGA";
				request_resource(&ioport_resource, &ega_console_resource);
			} else {
				vga_video_type = VIDEO_TYPE_VGAC;
				display_desc = "VGA+";
				request_resource(&ioport_resource, &vga_console_resource);

				// Attribute palette register i points at DAC entry i, and the DAC
				// holds the console layer's default palette.
				for (int i = 0; i < 16; i++) {
					// The attribute controller takes index and value through one port in turn.
					// Reading the status port resets it to expect an index, so that the two writes
					// that follow are taken in the right order.
					inb_p(VGA_IS1_RC);
					outb_p((u8)i, VGA_ATT_W);
					outb_p((u8)i, VGA_ATT_W);
				}
				// Selecting palette registers without bit 0x20 cuts the palette off from the
				// display. Setting it again brings the picture back.
				outb_p(0x20, VGA_ATT_W);
				for (int i = 0; i < 16; i++) {
					outb_p(color_table[i], VGA_PEL_IW);
					outb_p((u8)default_red[i], VGA_PEL_D);
					outb_p((u8)default_grn[i], VGA_PEL_D);
					outb_p((u8)default_blu[i], VGA_PEL_D);
				}
			}
		} else {
			vga_video_type = VIDEO_TYPE_CGA;
			vga_vram_size = 0x2000;
			display_desc = "*CGA";
			request_resource(&ioport_resource, &cga_console_resource);
			vga_video_font_height = 8;
		}
	}

	// Up to here the base was a physical address. From now on it is the kernel's mapping of it,
	// and vc_origin, vc_visible_origin and vc_pos are compared with it as such.
	vga_vram_base = (unsigned long)__va(vga_vram_base);
	vga_vram_end = vga_vram_base + vga_vram_size;

	// Is there text memory at all?
	p = (volatile u16 *)vga_vram_base;
	// Two cells are overwritten with a pattern and then with the swapped one, so each cell must
	// hold both values. The pointer is volatile so that the reads really reach the adapter, and
	// the old cells are put back on success and failure alike.
	saved1 = p[0];
	saved2 = p[1];
	p[0] = 0xAA55;
	p[1] = 0x55AA;
	if (p[0] != 0xAA55 || p[1] != 0x55AA) {
		p[0] = saved1;
		p[1] = saved2;
		goto no_vga;
	}
	p[0] = 0x55AA;
	p[1] = 0xAA55;
	if (p[0] != 0x55AA || p[1] != 0xAA55) {
		p[0] = saved1;
		p[1] = saved2;
		goto no_vga;
	}
	p[0] = saved1;
	p[1] = saved2;

	// Only these types scroll by moving the display start and have a known font height. Scan lines
	// follow from it: 16 lines per glyph times 25 rows gives 400. For MDA and CGA the count stays
	// 0.
	if (vga_video_type == VIDEO_TYPE_EGAC || vga_video_type == VIDEO_TYPE_VGAC ||
	    vga_video_type == VIDEO_TYPE_EGAM) {
		vga_hardscroll_enabled = vga_hardscroll_user_enable;
		vga_default_font_height = screen_info.orig_video_points;
		vga_video_font_height = screen_info.orig_video_points;
		vga_scan_lines = vga_video_font_height * vga_video_num_lines;
	}

	vgacon_xres = screen_info.orig_video_cols * 8;
	vgacon_yres = vga_scan_lines;
	return display_desc;

no_vga:
	// Redirecting conswitchp makes the console layer use the dummy driver from here on; its own
	// start-up then supplies the name to return.
	conswitchp = &dummy_con;
	return conswitchp->con_startup();
}

// ---- consoles ----------------------------------------------------------------------------------

static void vgacon_init(struct vc_data *c, int init)
{
	struct uni_pagedir *p;

	c->vc_can_do_color = vga_can_do_color;
	// At first initialisation the size is just recorded; afterwards vc_resize has to adapt the
	// existing buffer.
	if (init) {
		c->vc_cols = vga_video_num_columns;
		c->vc_rows = vga_video_num_lines;
	} else {
		vc_resize(c, vga_video_num_columns, vga_video_num_lines);
	}
	c->vc_scan_lines = vga_scan_lines;
	c->vc_font.height = vga_video_font_height;
	// Flips the three foreground and three background colour bits and leaves blink and intensity
	// alone.
	c->vc_complement_mask = 0x7700;
	if (vga_512_chars)
		c->vc_hi_font_mask = 0x0800;
	// Read before the map may be freed and the location redirected: it records whether the console
	// had a map at all. Only then, and only if the shared map is still empty, is the default one
	// loaded.
	p = *c->vc_uni_pagedir_loc;
	if (c->vc_uni_pagedir_loc != &vgacon_uni_pagedir) {
		con_free_unimap(c);
		c->vc_uni_pagedir_loc = &vgacon_uni_pagedir;
		vgacon_refcount++;
	}
	if (!vgacon_uni_pagedir && p)
		con_set_default_unimap(c);

	// The value -1 means nobody chose yet; bit 0 of the boot flags then turns the cursor off by
	// default.
	if (global_cursor_default == -1)
		global_cursor_default = !(screen_info.flags & 1);
}

static void vgacon_deinit(struct vc_data *c)
{
	// Brings the display start back to the beginning of text memory, so the next user of the
	// adapter does not inherit a scrolled position.
	if (CON_IS_VISIBLE(c)) {
		c->vc_visible_origin = vga_vram_base;
		vga_set_mem_top(c);
	}
	// The free must come while the console still points at the shared map. Afterwards it gets a
	// map location of its own, filled with the default.
	if (!--vgacon_refcount)
		con_free_unimap(c);
	c->vc_uni_pagedir_loc = &c->vc_uni_pagedir;
	con_set_default_unimap(c);
}

static u8 vgacon_build_attr(struct vc_data *c, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
			    u8 italic)
{
	u8 attr = color;

	// On colour adapters italic, underline and half intensity are shown as substitute foreground
	// colours. Only one applies, in that order of preference, and it is chosen before reversal so
	// that it is swapped along with the rest.
	if (vga_can_do_color) {
		if (italic)
			attr = (attr & 0xF0) | c->vc_itcolor;
		else if (underline)
			attr = (attr & 0xf0) | c->vc_ulcolor;
		else if (intensity == 0)
			attr = (attr & 0xf0) | c->vc_halfcolor;
	}
	// Swaps foreground and background colours but keeps bits 3 and 7 in place: 0x07 becomes 0x70,
	// and 0x1e becomes 0x69.
	if (reverse)
		attr = ((attr) & 0x88) | ((((attr) >> 4) | ((attr) << 4)) & 0x77);
	if (blink)
		attr ^= 0x80;
	if (intensity == 2)
		attr ^= 0x08;
	// Monochrome adapters encode these styles in the low bits themselves, so they are set last,
	// over whatever reversal left there.
	if (!vga_can_do_color) {
		if (italic)
			attr = (attr & 0xF8) | 0x02;
		else if (underline)
			attr = (attr & 0xf8) | 0x01;
		else if (intensity == 0)
			attr = (attr & 0xf0) | 0x08;
	}
	return attr;
}

static void vgacon_invert_region(struct vc_data *c, u16 *p, int count)
{
	int col = vga_can_do_color;

	(void)c;
	while (count--) {
		u16 a = scr_readw(p);

		// Exchanges the colour bits of the cell and keeps character, blink and intensity: 0x1741
		// becomes 0x7141. Applying it twice restores the cell, which lets a highlight be removed
		// by the same call.
		if (col)
			a = (u16)(((a) & 0x88ff) | (((a) & 0x7000) >> 4) | (((a) & 0x0700) << 4));
		else
			a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
		scr_writew(a, p++);
	}
}

static void vgacon_set_cursor_size(int xpos, int from, int to)
{
	unsigned long flags;
	int curs, cure;

	(void)xpos;
	// Skips slow port access when the shape is unchanged. Code that changes the shape behind this
	// cache must reset it, as vgacon_adjust_height does.
	if ((from == cursor_size_lastfrom) && (to == cursor_size_lastto))
		return;
	cursor_size_lastfrom = from;
	cursor_size_lastto = to;

	raw_spin_lock_irqsave(&vga_lock, flags);
	// Only VGA types are read back, to preserve the upper bits that do not belong to the scan line
	// numbers. On older types those bits are written as 0.
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		curs = vga_rcrtc(0x0a);
		cure = vga_rcrtc(0x0b);
	} else {
		curs = 0;
		cure = 0;
	}
	curs = (curs & 0xc0) | from;
	cure = (cure & 0xe0) | to;
	vga_wcrtc(0x0a, (u8)curs);
	vga_wcrtc(0x0b, (u8)cure);
	raw_spin_unlock_irqrestore(&vga_lock, flags);
}

static int vgacon_scrolldelta(struct vc_data *c, int lines);

static void vgacon_cursor(struct vc_data *c, int mode)
{
	int h = c->vc_font.height;

	if (c->vc_mode != KD_TEXT)
		return;
	// The cursor belongs to the live screen, so a view scrolled back into old text returns to it
	// first.
	if (c->vc_origin != c->vc_visible_origin)
		vgacon_scrolldelta(c, 0);
	switch (mode) {
	case CM_ERASE:
		write_vga(14, (c->vc_pos - vga_vram_base) / 2);
		// A start line after the end line hides the cursor on VGA. Older types get 31 for both,
		// below the last line of the usual glyphs.
		if (vga_video_type >= VIDEO_TYPE_VGAC)
			vgacon_set_cursor_size(c->vc_x, 31, 30);
		else
			vgacon_set_cursor_size(c->vc_x, 31, 31);
		break;
	case CM_MOVE:
	case CM_DRAW:
		write_vga(14, (c->vc_pos - vga_vram_base) / 2);
		switch (c->vc_cursor_type & 0x0f) {
		case CUR_UNDERLINE:
			vgacon_set_cursor_size(c->vc_x, h - (h < 10 ? 2 : 3), h - (h < 10 ? 1 : 2));
			break;
		case CUR_TWO_THIRDS:
			vgacon_set_cursor_size(c->vc_x, h / 3, h - (h < 10 ? 1 : 2));
			break;
		case CUR_LOWER_THIRD:
			vgacon_set_cursor_size(c->vc_x, (h * 2) / 3, h - (h < 10 ? 1 : 2));
			break;
		case CUR_LOWER_HALF:
			vgacon_set_cursor_size(c->vc_x, h / 2, h - (h < 10 ? 1 : 2));
			break;
		case CUR_NONE:
			if (vga_video_type >= VIDEO_TYPE_VGAC)
				vgacon_set_cursor_size(c->vc_x, 31, 30);
			else
				vgacon_set_cursor_size(c->vc_x, 31, 31);
			break;
		default:
			vgacon_set_cursor_size(c->vc_x, 1, h);
			break;
		}
		break;
	}
}

// The text of a console must fit the adapter's text memory: a larger buffer would be written
// past its end once the console is shown.
static bool vgacon_fits(unsigned int width, unsigned int height)
{
	// Two bytes per cell: 80 by 25 needs 4000 bytes and fits an 8 KB adapter, while 80 by 60 needs
	// 9600 and does not. The cast widens the multiplication to unsigned long.
	return (unsigned long)width * height * 2 <= vga_vram_size;
}

// Changes only the visible part of the timing: displayed columns, row offset and last displayed
// scan line. The whole sequence runs under vga_lock, so no other locked register access falls
// between its steps.
static void vgacon_doresize(struct vc_data *c, unsigned int width, unsigned int height)
{
	unsigned long flags;
	unsigned int scanlines = height * c->vc_font.height;
	u8 scanlines_lo = 0, r7 = 0, vsync_end = 0, mode, max_scan;

	raw_spin_lock_irqsave(&vga_lock, flags);

	vgacon_xres = width * 8;
	vgacon_yres = height * c->vc_font.height;
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		max_scan = vga_rcrtc(0x09);
		// With double scanning each line is drawn twice, so the register has to count twice as
		// many lines.
		if (max_scan & 0x80)
			scanlines <<= 1;
		mode = vga_rcrtc(0x17);
		// In this mode the vertical counter advances once every two lines, which halves the number
		// to program.
		if (mode & 0x04)
			scanlines >>= 1;
		// The hardware wants the number of the last line. 25 rows of 16 give 399, or 0x18f: 0x8f
		// goes to register 0x12 and bit 8 to bit 1 of register 0x07. Bit 9 would go to bit 6
		// there.
		scanlines -= 1;
		scanlines_lo = scanlines & 0xff;
		r7 = vga_rcrtc(0x07) & ~0x42;
		if (scanlines & 0x100)
			r7 |= 0x02;
		if (scanlines & 0x200)
			r7 |= 0x40;
		vsync_end = vga_rcrtc(0x11);
		// Bit 7 of register 0x11 write-protects registers 0x00 to 0x07. It has to be cleared
		// before 0x01 and 0x07 are written, and the saved value goes back last.
		vga_wcrtc(0x11, vsync_end & ~0x80);
	}
	vga_wcrtc(0x01, (u8)(width - 1));
	// The row offset counts two cells per unit, 40 for 80 columns, which is why odd widths are
	// turned away by the callers.
	vga_wcrtc(0x13, (u8)(width / 2));
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		vga_wcrtc(0x12, scanlines_lo);
		vga_wcrtc(0x07, r7);
		vga_wcrtc(0x11, vsync_end);
	}
	raw_spin_unlock_irqrestore(&vga_lock, flags);
}

static int vgacon_switch(struct vc_data *c)
{
	int x = c->vc_cols * 8;
	int y = c->vc_rows * c->vc_font.height;
	// The most rows the boot mode's scan lines can show with this font: 25 rows of 16 lines give
	// 50 rows of 8. A zero font height is replaced by 1 to avoid dividing by zero.
	int rows = screen_info.orig_video_lines * vga_default_font_height / (c->vc_font.height ? c->vc_font.height : 1);

	vga_video_num_columns = c->vc_cols;
	vga_video_num_lines = c->vc_rows;

	if (!vga_is_gfx) {
		// Puts the saved text of the incoming console into text memory, never more than the
		// adapter holds. In graphics mode this is skipped, as the memory is in other use.
		scr_memcpyw((u16 *)c->vc_origin, (u16 *)c->vc_screenbuf,
			    c->vc_screenbuf_size > vga_vram_size ? vga_vram_size : c->vc_screenbuf_size);
		// Registers are rewritten only if the pixel size differs from the last one programmed and
		// the new geometry stays within what the boot mode can show.
		if ((vgacon_xres != (u32)x || vgacon_yres != (u32)y) &&
		    (!(vga_video_num_columns % 2) && vga_video_num_columns <= screen_info.orig_video_cols &&
		     vga_video_num_lines <= (unsigned int)rows))
			vgacon_doresize(c, c->vc_cols, c->vc_rows);
	}
	return 0;
}

static int vgacon_set_palette(struct vc_data *vc, const unsigned char *table)
{
	// Loading colours during palette blanking would light the dark screen up again; vgacon_blank
	// reloads the console's palette on unblanking anyway.
	if (vga_video_type != VIDEO_TYPE_VGAC || vga_palette_blanked || !CON_IS_VISIBLE(vc))
		return -EINVAL;
	vga_set_palette(vc, table);
	return 0;
}

// ---- blanking ----------------------------------------------------------------------------------

static struct {
	// The register values from before blanking, filled by vga_vesa_blank and written back by
	// vga_vesa_unblank.
	unsigned char SeqCtrlIndex;
	unsigned char CrtCtrlIndex;
	unsigned char CrtMiscIO;
	unsigned char HorizontalTotal;
	unsigned char HorizDisplayEnd;
	unsigned char StartHorizRetrace;
	unsigned char EndHorizRetrace;
	unsigned char Overflow;
	unsigned char StartVertRetrace;
	unsigned char EndVertRetrace;
	unsigned char ModeControl;
	unsigned char ClockingMode;
} vga_state;

static void vga_vesa_blank(int mode)
{
	// Saves only when coming from an unblanked screen. Going from one blank level to another would
	// otherwise store the blanked values and lose the real ones.
	if (!vga_vesa_blanked) {
		raw_spin_lock_irq(&vga_lock);
		vga_state.SeqCtrlIndex = inb_p(VGA_SEQ_I);
		vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
		vga_state.CrtMiscIO = inb_p(VGA_MIS_R);
		raw_spin_unlock_irq(&vga_lock);

		vga_state.HorizontalTotal = vga_rcrtc(0x00);
		vga_state.HorizDisplayEnd = vga_rcrtc(0x01);
		vga_state.StartHorizRetrace = vga_rcrtc(0x04);
		vga_state.EndHorizRetrace = vga_rcrtc(0x05);
		vga_state.Overflow = vga_rcrtc(0x07);
		vga_state.StartVertRetrace = vga_rcrtc(0x10);
		vga_state.EndVertRetrace = vga_rcrtc(0x11);
		vga_state.ModeControl = vga_rcrtc(0x17);
		outb_p(0x01, VGA_SEQ_I);
		vga_state.ClockingMode = inb_p(VGA_SEQ_D);
	}

	raw_spin_lock_irq(&vga_lock);
	outb_p(0x01, VGA_SEQ_I);
	// Bit 0x20 of the clocking mode register turns the picture off while the rest of the adapter
	// keeps running.
	outb_p(vga_state.ClockingMode | 0x20, VGA_SEQ_D);
	if ((vga_state.CrtMiscIO & 0x80) == 0x80)
		outb_p(vga_state.CrtMiscIO & 0xEF, VGA_MIS_W);
	// Bit 0 of mode stops vertical sync and bit 1 horizontal sync, by moving the retrace to where
	// it does not occur.
	if (mode & 1) {
		vga_wcrtc(0x10, 0xff);
		// This value also has the write-protect bit clear, so the following writes to register
		// 0x07 and the horizontal registers take effect.
		vga_wcrtc(0x11, 0x40);
		vga_wcrtc(0x07, vga_state.Overflow | 0x84);
	}
	if (mode & 2) {
		vga_wcrtc(0x04, 0xff);
		vga_wcrtc(0x05, 0x00);
	}
	// The index ports are put back as they were found, because blanking changed which registers
	// they select.
	outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
	raw_spin_unlock_irq(&vga_lock);
}

static void vga_vesa_unblank(void)
{
	raw_spin_lock_irq(&vga_lock);
	outb_p(vga_state.CrtMiscIO, VGA_MIS_W);
	vga_wcrtc(0x00, vga_state.HorizontalTotal);
	vga_wcrtc(0x01, vga_state.HorizDisplayEnd);
	vga_wcrtc(0x04, vga_state.StartHorizRetrace);
	vga_wcrtc(0x05, vga_state.EndHorizRetrace);
	vga_wcrtc(0x07, vga_state.Overflow);
	vga_wcrtc(0x10, vga_state.StartVertRetrace);
	// Restored after registers 0x00 to 0x07, since the saved value may switch their write
	// protection back on.
	vga_wcrtc(0x11, vga_state.EndVertRetrace);
	vga_wcrtc(0x17, vga_state.ModeControl);
	outb_p(0x01, VGA_SEQ_I);
	outb_p(vga_state.ClockingMode, VGA_SEQ_D);
	outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
	raw_spin_unlock_irq(&vga_lock);
}

static void vga_pal_blank(void)
{
	// Blackens the sixteen text colours only. The cells in text memory stay as they are, so
	// unblanking needs just a palette reload.
	outb_p(0xff, VGA_PEL_MSK);
	for (int i = 0; i < 16; i++) {
		outb_p((u8)i, VGA_PEL_IW);
		outb_p(0, VGA_PEL_D);
		outb_p(0, VGA_PEL_D);
		outb_p(0, VGA_PEL_D);
	}
}

static int vgacon_set_origin(struct vc_data *c);

static int vgacon_blank(struct vc_data *c, int blank, int mode_switch)
{
	switch (blank) {
	case 0:
		if (vga_vesa_blanked) {
			vga_vesa_unblank();
			vga_vesa_blanked = 0;
		}
		if (vga_palette_blanked) {
			vga_set_palette(c, color_table);
			vga_palette_blanked = 0;
			// Palette blanking left the text memory intact, so 0 is returned here, unlike the path
			// below that ends graphics mode.
			return 0;
		}
		vga_is_gfx = 0;
		return 1;
	case 1:
	case -1:
		if (!mode_switch && vga_video_type == VIDEO_TYPE_VGAC) {
			vga_pal_blank();
			vga_palette_blanked = 1;
			return 0;
		}
		// The origin must be reset before vga_is_gfx is set, because vgacon_set_origin does
		// nothing in graphics mode. The screen is then filled with spaces.
		vgacon_set_origin(c);
		scr_memsetw((u16 *)vga_vram_base, 0x0020, c->vc_screenbuf_size);
		if (mode_switch)
			vga_is_gfx = 1;
		return 1;
	default:
		if (vga_video_type == VIDEO_TYPE_VGAC) {
			// Level 2 becomes mode 1 and stops vertical sync, level 3 becomes 2 for horizontal,
			// and level 4 becomes 3 for both.
			vga_vesa_blank(blank - 1);
			vga_vesa_blanked = blank;
		}
		return 0;
	}
}

// ---- fonts -------------------------------------------------------------------------------------

#define colourmap 0xa0000
#define cmapsz 8192

static int vgacon_do_font_op(char *arg, int set, int ch512)
{
	// The status port lies six above the CRTC index port: 0x3da for colour and 0x3ba for
	// monochrome.
	unsigned short video_port_status = vga_video_port_reg + 6;
	int font_select = 0x00, beg;
	char *charmap;

	if (vga_video_type != VIDEO_TYPE_EGAM) {
		charmap = (char *)__va(colourmap);
		beg = 0x0e;
	} else {
		charmap = (char *)__va(0xb0000);
		beg = 0x0a;
	}

	// No return to a default font: there is nothing to load.
	if (!arg)
		return -EINVAL;

	if (ch512)
		font_select = 0x04;

	// Opens plane 2, where glyphs live, as one linear window, with the sequencer held in reset
	// while its mapping changes. Until the second locked block undoes this, the normal character
	// cells cannot be reached through text memory.
	raw_spin_lock_irq(&vga_lock);
	vga_wseq(0x00, 0x1);
	vga_wseq(0x02, 0x4);
	vga_wseq(0x04, 0x7);
	vga_wseq(0x00, 0x3);
	vga_wgfx(0x04, 0x2);
	vga_wgfx(0x05, 0x0);
	vga_wgfx(0x06, 0x0);
	raw_spin_unlock_irq(&vga_lock);

	// Runs without the lock because cond_resched may give up the CPU. The size is 256 glyphs with
	// 32 bytes reserved for each, whatever the font height.
	for (int i = 0; i < cmapsz; i++) {
		if (set)
			((volatile char *)charmap)[i] = arg[i];
		else
			arg[i] = ((volatile char *)charmap)[i];
		cond_resched();
	}
	if (ch512) {
		// The second 256 glyphs sit 16 KB into the adapter's plane but directly after the first 8
		// KB in the caller's buffer, hence the different steps.
		charmap += 2 * cmapsz;
		arg += cmapsz;
		for (int i = 0; i < cmapsz; i++) {
			if (set)
				((volatile char *)charmap)[i] = arg[i];
			else
				arg[i] = ((volatile char *)charmap)[i];
			cond_resched();
		}
	}

	// Returns to normal text addressing; a read leaves the font selection register alone.
	raw_spin_lock_irq(&vga_lock);
	vga_wseq(0x00, 0x1);
	vga_wseq(0x02, 0x3);
	vga_wseq(0x04, 0x3);
	if (set)
		vga_wseq(0x03, (u8)font_select);
	vga_wseq(0x00, 0x3);
	vga_wgfx(0x04, 0x0);
	vga_wgfx(0x05, 0x10);
	vga_wgfx(0x06, (u8)beg);

	if ((set) && (ch512 != vga_512_chars)) {
		vga_512_chars = ch512;
		inb_p(video_port_status);
		outb_p(0x12, VGA_ATT_W);
		// With 512 glyphs, attribute bit 3 selects the font half, so colour plane 3 is masked off
		// to keep it from also brightening the text. With 256 glyphs all four planes count again.
		outb_p(ch512 ? 0x07 : 0x0f, VGA_ATT_W);
		inb_p(video_port_status);
		outb_p(0x20, VGA_ATT_W);
		outb_p(0x00, VGA_ATT_W);
		// Released before the walk over the consoles, which works on their buffers and needs no
		// adapter register.
		raw_spin_unlock_irq(&vga_lock);
		for (int i = 0; i < MAX_NR_CONSOLES; i++) {
			struct vc_data *c = vc_cons[i].d;

			if (c && c->vc_sw == &vga_con) {
				// The ninth glyph bit takes attribute bit 3: no cell may keep it set.
				c->vc_hi_font_mask = 0x00;
				clear_buffer_attributes(c);
				c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
			}
		}
	} else {
		raw_spin_unlock_irq(&vga_lock);
	}
	return 0;
}

static int vgacon_adjust_height(struct vc_data *vc, unsigned int fontheight)
{
	unsigned char ovr, vde, fsr;
	int rows, maxscan;

	if (fontheight == (unsigned int)vga_video_font_height)
		return 0;
	// The scan line count stays fixed and the rows follow the font: 400 lines with height 8 give
	// 50 rows and a last line of 399. The height must not be zero; vgacon_font_set refuses that
	// before calling.
	rows = vc->vc_scan_lines / fontheight;
	maxscan = rows * fontheight - 1;

	raw_spin_lock_irq(&vga_lock);
	ovr = vga_rcrtc(0x07);
	fsr = vga_rcrtc(0x09);
	raw_spin_unlock_irq(&vga_lock);

	vde = maxscan & 0xff;
	// Bits 8 and 9 of the last line move to bits 1 and 6 of the overflow register: 399 is 0x18f,
	// so bit 1 is set and bit 6 stays clear.
	ovr = (ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3);
	fsr = (fsr & 0xe0) + (fontheight - 1);

	raw_spin_lock_irq(&vga_lock);
	vga_wcrtc(0x07, ovr);
	vga_wcrtc(0x09, fsr);
	vga_wcrtc(0x12, vde);
	raw_spin_unlock_irq(&vga_lock);

	vga_video_font_height = fontheight;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *c = vc_cons[i].d;

		if (c && c->vc_sw == &vga_con) {
			if (CON_IS_VISIBLE(c)) {
				// Forgetting the cached shape forces vgacon_set_cursor_size to write the registers
				// again.
				cursor_size_lastfrom = 0;
				cursor_size_lastto = 0;
				c->vc_sw->con_cursor(c, CM_DRAW);
			}
			// Set before vc_resize, since vgacon_resize derives its row limit from the console's
			// font height.
			c->vc_font.height = fontheight;
			vc_resize(c, 0, rows);
		}
	}
	return 0;
}

static int vgacon_font_set(struct vc_data *c, struct console_font *font, unsigned int flags)
{
	unsigned int charcount = font->charcount;
	int rc;

	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	if (font->width != 8 || (charcount != 256 && charcount != 512))
		return -EINVAL;
	// A very small font would give more rows than the text memory holds.
	if (!(flags & KD_FONT_FLAG_DONT_RECALC) &&
	    (!font->height || !vgacon_fits(c->vc_cols, c->vc_scan_lines / font->height)))
		return -EINVAL;

	rc = vgacon_do_font_op((char *)font->data, 1, charcount == 512);
	if (rc)
		return rc;
	// With this flag the glyphs are replaced but height and row count stay as they are.
	if (!(flags & KD_FONT_FLAG_DONT_RECALC))
		rc = vgacon_adjust_height(c, font->height);
	return rc;
}

static int vgacon_font_get(struct vc_data *c, struct console_font *font)
{
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	font->width = 8;
	font->height = c->vc_font.height;
	font->charcount = vga_512_chars ? 512 : 256;
	// Without a buffer the call only reports the dimensions.
	if (!font->data)
		return 0;
	return vgacon_do_font_op((char *)font->data, 0, vga_512_chars);
}

// ---- geometry and scrolling --------------------------------------------------------------------

static int vgacon_resize(struct vc_data *c, unsigned int width, unsigned int height, unsigned int user)
{
	// A console without a font height yet is measured as if it had 16 lines per glyph.
	unsigned int h = c->vc_font.height ? c->vc_font.height : 16;

	// Never more text than the adapter's memory holds, whoever asks.
	if (!vgacon_fits(width, height))
		return -EINVAL;
	// A geometry the boot mode cannot show is refused for internal callers. A user request
	// succeeds without reprogramming, so the display timing stays as it was.
	if (width % 2 || width > screen_info.orig_video_cols ||
	    height > (screen_info.orig_video_lines * vga_default_font_height) / h)
		return (user) ? 0 : -EINVAL;

	// A hidden console needs no register change now; vgacon_switch programs its size when it is
	// shown.
	if (CON_IS_VISIBLE(c) && !vga_is_gfx)
		vgacon_doresize(c, width, height);
	return 0;
}

static int vgacon_set_origin(struct vc_data *c)
{
	// Returns 0 and leaves the console's own origin alone while text memory is not on display.
	// Palette blanking is the exception, because the cells remain valid then.
	if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
		return 0;
	c->vc_origin = c->vc_visible_origin = vga_vram_base;
	vga_set_mem_top(c);
	// With the origin back at the start, the record of older text above the screen no longer
	// applies.
	vga_rolled_over = 0;
	return 1;
}

static void vgacon_save_screen(struct vc_data *c)
{
	if (!vga_save_screen_done) {
		// The first save takes over what the boot loader left, cursor included.
		vga_save_screen_done = true;
		c->vc_x = screen_info.orig_x;
		c->vc_y = screen_info.orig_y;
	}
	if (!vga_is_gfx)
		scr_memcpyw((u16 *)c->vc_screenbuf, (u16 *)c->vc_origin,
			    c->vc_screenbuf_size > vga_vram_size ? vga_vram_size : c->vc_screenbuf_size);
}

static int vgacon_scrolldelta(struct vc_data *c, int lines)
{
	int margin = c->vc_size_row * 4;
	int ul, we, p, st;

	// Zero lines means a return to the live screen, which is how the cursor and scroll code call
	// it.
	if (!lines) {
		c->vc_visible_origin = c->vc_origin;
		vga_set_mem_top(c);
		return 1;
	}
	// After a wrap, old text continues behind the live screen. Offsets are then counted from the
	// end of that screen, modulo the used length, so that the oldest text comes first; otherwise
	// they count from the start of memory.
	if (vga_rolled_over > (c->vc_scr_end - vga_vram_base) + margin) {
		ul = c->vc_scr_end - vga_vram_base;
		we = vga_rolled_over + c->vc_size_row;
	} else {
		ul = 0;
		we = vga_vram_size;
	}
	// Adding the length before the remainder keeps the offset from going negative when the view
	// lies before the starting point.
	p = (c->vc_visible_origin - vga_vram_base - ul + we) % we + lines * c->vc_size_row;
	st = (c->vc_origin - vga_vram_base - ul + we) % we;
	// With little history a margin of four rows would swallow most of it, so none is used.
	// Otherwise, a position within the margin of the oldest text snaps to it.
	if (st < 2 * margin)
		margin = 0;
	if (p < margin)
		p = 0;
	if (p > st - margin)
		p = st - margin;
	c->vc_visible_origin = vga_vram_base + (p + ul) % we;
	vga_set_mem_top(c);
	return 1;
}

static int vgacon_scroll(struct vc_data *c, int t, int b, int dir, int lines)
{
	unsigned long oldo;
	unsigned int delta;

	// Moving the display start shifts the whole screen, so partial regions cannot be done this
	// way. Scrolls of half the screen or more are declined as well, with 0 and nothing changed.
	if (t || b != (int)c->vc_rows || vga_is_gfx || c->vc_mode != KD_TEXT)
		return 0;
	if (!vga_hardscroll_enabled || lines >= (int)c->vc_rows / 2)
		return 0;

	if (c->vc_origin != c->vc_visible_origin)
		vgacon_scrolldelta(c, 0);

	delta = lines * c->vc_size_row;
	oldo = c->vc_origin;
	if (dir == SM_UP) {
		// On 80 by 25 in 32 KB a one-line scroll adds 160 bytes. At origin 28640 the screen ends
		// at 32640, and 160 more would pass 32768, so the 3840 bytes that remain visible are
		// copied to the start of memory.
		if (c->vc_scr_end + delta >= vga_vram_end) {
			scr_memcpyw((u16 *)vga_vram_base, (u16 *)(oldo + delta), c->vc_screenbuf_size - delta);
			c->vc_origin = vga_vram_base;
			vga_rolled_over = oldo - vga_vram_base;
		} else {
			c->vc_origin += delta;
		}
		scr_memsetw((u16 *)(c->vc_origin + c->vc_screenbuf_size - delta), c->vc_video_erase_char, delta);
	} else {
		// Scrolling down past the start moves the screen to the end of memory, with a copy that
		// allows for overlap. The history is dropped, since the text above the screen is no longer
		// its own past.
		if (oldo - delta < vga_vram_base) {
			scr_memmovew((u16 *)(vga_vram_end - c->vc_screenbuf_size + delta), (u16 *)oldo,
				     c->vc_screenbuf_size - delta);
			c->vc_origin = vga_vram_end - c->vc_screenbuf_size;
			vga_rolled_over = 0;
		} else {
			c->vc_origin -= delta;
		}
		c->vc_scr_end = c->vc_origin + c->vc_screenbuf_size;
		scr_memsetw((u16 *)(c->vc_origin), c->vc_video_erase_char, delta);
	}
	c->vc_scr_end = c->vc_origin + c->vc_screenbuf_size;
	c->vc_visible_origin = c->vc_origin;
	vga_set_mem_top(c);
	// The cursor keeps its offset within the screen while the screen itself moves to another
	// address.
	c->vc_pos = (c->vc_pos - oldo) + c->vc_origin;
	return 1;
}

static void vgacon_clear(struct vc_data *, int, int, int, int)
{
}

static void vgacon_putc(struct vc_data *, int, int, int)
{
}

static void vgacon_putcs(struct vc_data *, const unsigned short *, int, int, int)
{
}

static void vgacon_bmove(struct vc_data *, int, int, int, int, int, int)
{
}

// The font code compares vc_sw with this table's address to find the consoles it has to update.
const struct consw vga_con = {
	.owner = nullptr,
	.con_startup = vgacon_startup,
	.con_init = vgacon_init,
	.con_deinit = vgacon_deinit,
	.con_clear = vgacon_clear,
	.con_putc = vgacon_putc,
	.con_putcs = vgacon_putcs,
	.con_cursor = vgacon_cursor,
	.con_scroll = vgacon_scroll,
	.con_bmove = vgacon_bmove,
	.con_switch = vgacon_switch,
	.con_blank = vgacon_blank,
	.con_font_set = vgacon_font_set,
	.con_font_get = vgacon_font_get,
	.con_font_default = nullptr,
	.con_font_copy = nullptr,
	.con_resize = vgacon_resize,
	.con_set_palette = vgacon_set_palette,
	.con_scrolldelta = vgacon_scrolldelta,
	.con_set_origin = vgacon_set_origin,
	.con_save_screen = vgacon_save_screen,
	.con_build_attr = vgacon_build_attr,
	.con_invert_region = vgacon_invert_region,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};

// What tests look at: the text memory the console layer writes and its size.
extern "C" unsigned long vgacon_test_vram(unsigned int *size)
{
	*size = vga_vram_size;
	// The mapped address, not the physical one; both results are 0 until vgacon_startup has chosen
	// an adapter.
	return vga_vram_base;
}
