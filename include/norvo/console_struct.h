// The virtual consoles: one vc_data per allocated console, and the screen drivers that show them.
#pragma once
#include <norvo/tty.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <norvo/vt.h>

struct vc_data;
struct uni_pagedir;
struct module;

struct console_font {
	unsigned int width, height;
	unsigned int charcount;
	unsigned char *data;
};

#define MAX_NR_CONSOLES 63
#define MAX_NR_CON_DRIVER 16
#define NPAR 16
#define CUR_DEFAULT 2

// Cursor type bits: the size the driver draws, and the software cursor's controls.
#define CUR_SIZE(c) ((c) & 0x0f)
#define CUR_NONE 1
#define CUR_UNDERLINE 2
#define CUR_LOWER_THIRD 3
#define CUR_LOWER_HALF 4
#define CUR_TWO_THIRDS 5
#define CUR_BLOCK 6
#define CUR_SW 0x10
#define CUR_ALWAYS_BG 0x20
#define CUR_INVERT_FG_BG 0x40
#define CUR_FG 0x0700
#define CUR_BG 0x7000

#define KD_TEXT 0x00
#define KD_GRAPHICS 0x01

struct vc_data {
	struct tty_port port;
	unsigned short vc_num;
	unsigned int vc_cols, vc_rows;
	unsigned int vc_size_row;
	unsigned int vc_scan_lines;
	unsigned long vc_origin;
	unsigned long vc_scr_end;
	unsigned long vc_visible_origin;
	unsigned int vc_top, vc_bottom;
	const struct consw *vc_sw;
	unsigned short *vc_screenbuf;
	unsigned int vc_screenbuf_size;
	unsigned char vc_mode;
	unsigned char vc_attr;
	unsigned char vc_def_color;
	unsigned char vc_color;
	unsigned char vc_s_color;
	unsigned char vc_ulcolor;
	unsigned char vc_itcolor;
	unsigned char vc_halfcolor;
	unsigned int vc_cursor_type;
	unsigned short vc_complement_mask;
	unsigned short vc_s_complement_mask;
	unsigned int vc_x, vc_y;
	unsigned int vc_saved_x, vc_saved_y;
	unsigned long vc_pos;
	unsigned short vc_hi_font_mask;
	struct console_font vc_font;
	unsigned short vc_video_erase_char;
	unsigned int vc_state;
	unsigned int vc_npar;
	unsigned int vc_par[NPAR];
	struct vt_mode vt_mode;
	struct pid *vt_pid;
	int vt_newvt;
	wait_queue_head_t paste_wait;
	unsigned int vc_charset : 1;
	unsigned int vc_s_charset : 1;
	unsigned int vc_disp_ctrl : 1;
	unsigned int vc_toggle_meta : 1;
	unsigned int vc_decscnm : 1;
	unsigned int vc_decom : 1;
	unsigned int vc_decawm : 1;
	unsigned int vc_deccm : 1;
	unsigned int vc_decim : 1;
	unsigned int vc_deccolm : 1;
	unsigned int vc_intensity : 2;
	unsigned int vc_italic : 1;
	unsigned int vc_underline : 1;
	unsigned int vc_blink : 1;
	unsigned int vc_reverse : 1;
	unsigned int vc_s_intensity : 2;
	unsigned int vc_s_italic : 1;
	unsigned int vc_s_underline : 1;
	unsigned int vc_s_blink : 1;
	unsigned int vc_s_reverse : 1;
	unsigned int vc_ques : 1;
	unsigned int vc_need_wrap : 1;
	unsigned int vc_can_do_color : 1;
	unsigned int vc_report_mouse : 2;
	unsigned char vc_utf : 1;
	unsigned char vc_utf_count;
	int vc_utf_char;
	unsigned int vc_tab_stop[8];
	unsigned char vc_palette[16 * 3];
	unsigned short *vc_translate;
	unsigned char vc_G0_charset;
	unsigned char vc_G1_charset;
	unsigned char vc_saved_G0;
	unsigned char vc_saved_G1;
	unsigned int vc_resize_user;
	unsigned int vc_bell_pitch;
	unsigned int vc_bell_duration;
	struct vc_data **vc_display_fg;
	struct uni_pagedir *vc_uni_pagedir;
	struct uni_pagedir **vc_uni_pagedir_loc;
	bool vc_panic_force_write;
};

struct vc {
	struct vc_data *d;
	struct work_struct SAK_work;
};

// A console screen driver. The layer writes the cells itself; the driver shows them.
struct consw {
	struct module *owner;
	const char *(*con_startup)(void);
	void (*con_init)(struct vc_data *vc, int init);
	void (*con_deinit)(struct vc_data *vc);
	void (*con_clear)(struct vc_data *vc, int sy, int sx, int height, int width);
	void (*con_putc)(struct vc_data *vc, int c, int ypos, int xpos);
	void (*con_putcs)(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
	void (*con_cursor)(struct vc_data *vc, int mode);
	int (*con_scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
	void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
	int (*con_switch)(struct vc_data *vc);
	int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
	int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned int flags);
	int (*con_font_get)(struct vc_data *vc, struct console_font *font);
	int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
	int (*con_font_copy)(struct vc_data *vc, int con);
	int (*con_resize)(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user);
	int (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
	int (*con_scrolldelta)(struct vc_data *vc, int lines);
	int (*con_set_origin)(struct vc_data *vc);
	void (*con_save_screen)(struct vc_data *vc);
	u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
			     u8 italic);
	void (*con_invert_region)(struct vc_data *vc, u16 *p, int count);
	u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
	unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position, int *px, int *py);
	int (*con_debug_enter)(struct vc_data *vc);
	int (*con_debug_leave)(struct vc_data *vc);
};

// con_cursor modes and con_scroll directions.
#define CM_DRAW 1
#define CM_ERASE 2
#define CM_MOVE 3
#define SM_UP 1
#define SM_DOWN 2

// con_driver.flag bits.
#define CON_DRIVER_FLAG_MODULE 1
#define CON_DRIVER_FLAG_INIT 2
#define CON_DRIVER_FLAG_ATTR 4

struct con_driver {
	const struct consw *con;
	const char *desc;
	struct device *dev;
	int node;
	int first;
	int last;
	int flag;
};

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console, last_console, want_console;
extern int console_blanked;
extern const struct consw *conswitchp;
extern const struct consw *con_driver_map[MAX_NR_CONSOLES];
extern struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
extern struct vc_data *master_display_fg;
extern int global_cursor_default;
extern const struct consw vga_con, dummy_con;
}

#define CON_IS_VISIBLE(conp) (*(conp)->vc_display_fg == (conp))
