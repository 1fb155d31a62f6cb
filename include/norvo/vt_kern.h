// The virtual-console layer's interface to the rest of the kernel, and the keyboard calls it makes.
#pragma once
#include <norvo/console_struct.h>
#include <norvo/vt.h>

struct tty_struct;
struct file_operations;
struct console;

#define BROKEN_GRAPHICS_PROGRAMS 1

// Keyboard mode bits the escape interpreter changes (the keyboard owns the modes).
#define VC_APPLIC 0   // keypad application mode
#define VC_CKMODE 1   // cursor keys send the application form
#define VC_REPEAT 2   // auto-repeat
#define VC_CRLF 3     // line feed also carriage return; keys send CR LF
#define VC_META 4

extern "C" {
extern int default_utf8;
extern int cur_default;
extern int vt_dont_switch;
extern struct tty_driver *console_driver;
extern struct atomic_notifier_head vt_notifier_list;
extern unsigned char color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int do_poke_blanked_console;
extern int blankinterval;

// Consoles and drivers.
int vc_cons_allocated(unsigned int i);
int vc_allocate(unsigned int currcons);
struct vc_data *vc_deallocate(unsigned int currcons);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines);
int vt_resize(struct tty_struct *tty, struct winsize *ws);
int do_take_over_console(const struct consw *csw, int first, int last, int deflt);
int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct consw *csw);
void give_up_console(const struct consw *csw);
int con_is_bound(const struct consw *csw);
int con_debug_enter(struct vc_data *vc);
int con_debug_leave(void);
void clear_buffer_attributes(struct vc_data *vc);
void update_attr(struct vc_data *vc);
u16 screen_glyph(struct vc_data *vc, int offset);
u16 *screen_pos(struct vc_data *vc, int w_offset, int viewed);
void getconsxy(struct vc_data *vc, unsigned char *p);
void putconsxy(struct vc_data *vc, unsigned char *p);
u16 vcs_scr_readw(struct vc_data *vc, const u16 *org);
void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(struct vc_data *vc);
void set_origin(struct vc_data *vc);
void save_screen(struct vc_data *vc);

// The interpreter's primitives.
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void gotoxay(struct vc_data *vc, int new_x, int new_y);
void lf(struct vc_data *vc);
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void insert_char(struct vc_data *vc, unsigned int nr);
void csi_J(struct vc_data *vc, int vpar);
void restore_cur(struct vc_data *vc);
void reset_terminal(struct vc_data *vc, int do_clear);
void set_mode(struct vc_data *vc, int on_off);
void respond_string(const char *p, struct tty_port *port);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);

// Display, cursor and blanking.
void update_region(struct vc_data *vc, unsigned long start, int count);
void do_update_region(struct vc_data *vc, unsigned long start, int count);
void redraw_screen(struct vc_data *vc, int is_switch);
void hide_cursor(struct vc_data *vc);
void set_cursor(struct vc_data *vc);
void invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void complement_pos(struct vc_data *vc, int offset);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
int set_console(int nr);
void schedule_console_callback(void);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);
void set_palette(struct vc_data *vc);
void reset_palette(struct vc_data *vc);
int con_set_cmap(unsigned char __user *arg);
int con_get_cmap(unsigned char __user *arg);
int con_font_op(struct vc_data *vc, struct console_font_op *op);

// The terminal driver and the kernel-log console.
int vty_init(const struct file_operations *console_fops);
int vt_kmsg_redirect(int new_target);
int tiocnorvo(struct tty_struct *tty, unsigned long arg);

// Requests and switching.
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
void change_console(struct vc_data *new_vc);
void complete_change_console(struct vc_data *vc);
int vt_waitactive(int n);
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_vt);
void reset_vc(struct vc_data *vc);
void vc_SAK(struct work_struct *work);
void vt_disallocate_all(void);
int vt_move_to_console(unsigned int vt, int alloc);
void pm_set_vt_switch(int do_switch);

// Called by the console layer; the keyboard provides them.
void kd_mksound(unsigned int hz, unsigned int ticks);
int kbd_init(void);
void compute_shiftstate(void);
void vt_set_led_state(int console, int leds);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
int vt_get_shift_state(void);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_kbd_led_update(void);
int vt_do_keyboard_ioctl(struct tty_struct *tty, int console, unsigned int cmd, unsigned long arg, int perm);
}
