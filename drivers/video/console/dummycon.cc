// The dummy console: keeps consoles alive with a fixed geometry where no screen shows them.
#include <norvo/console_struct.h>
#include <norvo/vt_kern.h>

// These two values are the whole geometry: dummycon_init gives the same 80 by 25 to a console on
// either of its paths, and nothing here reads a real device.
#define DUMMY_COLUMNS 80
#define DUMMY_ROWS 25

static const char *dummycon_startup(void)
{
	// vgacon_startup hands this string on as its own result when it falls back to dummy_con.
	return "dummy device";
}

static void dummycon_init(struct vc_data *vc, int init)
{
	vc->vc_can_do_color = 1;
	// At first initialisation the size fields are simply filled in. Later calls go through
	// vc_resize, because the console may already have a buffer of another size that has to follow
	// the new geometry.
	if (init) {
		vc->vc_cols = DUMMY_COLUMNS;
		vc->vc_rows = DUMMY_ROWS;
	} else {
		vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
	}
}

static void dummycon_deinit(struct vc_data *vc)
{
	(void)vc;
}

static void dummycon_clear(struct vc_data *, int, int, int, int)
{
}

static void dummycon_putc(struct vc_data *, int, int, int)
{
}

static void dummycon_putcs(struct vc_data *, const unsigned short *, int, int, int)
{
}

static void dummycon_cursor(struct vc_data *, int)
{
}

static int dummycon_scroll(struct vc_data *, int, int, int, int)
{
	// Zero reports that nothing was moved, which is true here: this driver has no display memory
	// to shift.
	return 0;
}

static void dummycon_bmove(struct vc_data *, int, int, int, int, int, int)
{
}

static int dummycon_switch(struct vc_data *)
{
	return 0;
}

static int dummycon_blank(struct vc_data *, int, int)
{
	return 0;
}

static int dummycon_font_set(struct vc_data *, struct console_font *, unsigned int)
{
	return 0;
}

static int dummycon_font_get(struct vc_data *, struct console_font *)
{
	return 0;
}

static int dummycon_font_default(struct vc_data *, struct console_font *, char *)
{
	return 0;
}

static int dummycon_font_copy(struct vc_data *, int)
{
	return 0;
}

static int dummycon_set_palette(struct vc_data *, const unsigned char *)
{
	return 0;
}

static int dummycon_scrolldelta(struct vc_data *, int)
{
	return 0;
}

// The operations that take a screen action are empty or return 0, so a console can be driven
// through this table without any hardware access. The null entries are operations this driver does
// not provide.
const struct consw dummy_con = {
	.owner = nullptr,
	.con_startup = dummycon_startup,
	.con_init = dummycon_init,
	.con_deinit = dummycon_deinit,
	.con_clear = dummycon_clear,
	.con_putc = dummycon_putc,
	.con_putcs = dummycon_putcs,
	.con_cursor = dummycon_cursor,
	.con_scroll = dummycon_scroll,
	.con_bmove = dummycon_bmove,
	.con_switch = dummycon_switch,
	.con_blank = dummycon_blank,
	.con_font_set = dummycon_font_set,
	.con_font_get = dummycon_font_get,
	.con_font_default = dummycon_font_default,
	.con_font_copy = dummycon_font_copy,
	.con_resize = nullptr,
	.con_set_palette = dummycon_set_palette,
	.con_scrolldelta = dummycon_scrolldelta,
	.con_set_origin = nullptr,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = nullptr,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};
