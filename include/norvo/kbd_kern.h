// The console keyboard: per-console keyboard state and the entry points the console layer, the
// escape interpreter and the console requests use. All state changes under the keyboard event
// lock (kbd_event_lock), the LED fields under the LED lock.
#pragma once
#include <norvo/types.h>
#include <norvo/keyboard.h>
#include <norvo/vt_kern.h>
#include <norvo/consolemap.h>

// Each console has one small record in kbd_table, indexed 0 to 62, holding its lock bits, LED
// bits, keyboard mode and mode flags. The inline helpers at the end read, set, clear or flip one
// bit of such a record. The constants they take are bit numbers, not masks, and the helpers
// neither take a lock nor check the number. The vt_do_* and other vt_* entry points name a console
// by number instead of by record.
#define MAX_NR_CONSOLES 63

// The bit-fields fill three bytes: ledmode and ledflagstate use 5 bits, so the 4 bits of
// default_ledflagstate start a new byte with kbdmode, and modeflags needs a third. With the two
// lock bytes that makes the 5 asserted below.
struct kbd_struct {
	unsigned char lockstate;
	unsigned char slockstate;
	unsigned char ledmode : 1;
	unsigned char ledflagstate : 4;
	unsigned char default_ledflagstate : 4;
	unsigned char kbdmode : 3;
	unsigned char modeflags : 5;
};
static_assert(sizeof(struct kbd_struct) == 5);

#define LED_SHOW_FLAGS 0
#define LED_SHOW_IOCTL 1

// Bit numbers within ledflagstate, whose four bits have room for exactly 0 to 3; VC_CAPSLOCK is
// mask 1 << 2 = 4.
#define VC_SCROLLOCK 0
#define VC_NUMLOCK 1
#define VC_CAPSLOCK 2
#define VC_KANALOCK 3

// Stored keyboard modes.
#define VC_XLATE 0
// Unlike the flags below, these are whole values, one at a time, and 0 to 4 fit the three bits of
// kbdmode.
#define VC_MEDIUMRAW 1
#define VC_RAW 2
#define VC_UNICODE 3
#define VC_OFF 4

// Mode flag bits.
#define VC_APPLIC 0
#define VC_CKMODE 1
#define VC_REPEAT 2
#define VC_CRLF 3
// The highest flag modeflags can hold: 1 << 4 = 0x10 is the top of its five bits, so a sixth flag
// needs a wider field.
#define VC_META 4

struct tty_port;
struct vc_data;
struct kbd_repeat;

struct vt_spawn_console {
	spinlock_t lock;
	struct pid *pid;
	int sig;
};

extern "C" {
extern struct kbd_struct kbd_table[MAX_NR_CONSOLES];
extern struct vt_spawn_console vt_spawn_con;

int kbd_init(void);
void kd_mksound(unsigned int hz, unsigned int ticks);
void kd_nosound(unsigned long ignored);
int kbd_rate(struct kbd_repeat *rep);
void compute_shiftstate(void);
int vt_get_shift_state(void);
void vt_set_led_state(int console, int leds);
int vt_get_leds(int console, int flag);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);

// Requests (the caller checks and passes `perm`).
int vt_do_diacrit(unsigned int cmd, void __user *up, int perm);
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm);
int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int vt_do_kdgkbmode(int console);
int vt_do_kdgkbmeta(int console);
void vt_reset_unicode(int console);
void vt_reset_keyboard(int console);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);

}

static inline int vc_kbd_mode(struct kbd_struct *kbd, int flag)
{
	return (kbd->modeflags >> flag) & 1;
}
static inline int vc_kbd_led(struct kbd_struct *kbd, int flag)
{
	// The result is 0 or 1 whatever the bit's place: ledflagstate 0x4 with flag 2 gives 1.
	return (kbd->ledflagstate >> flag) & 1;
}
static inline void set_vc_kbd_mode(struct kbd_struct *kbd, int flag)
{
	kbd->modeflags |= 1 << flag;
}
static inline void set_vc_kbd_led(struct kbd_struct *kbd, int flag)
{
	kbd->ledflagstate |= 1 << flag;
}
static inline void clr_vc_kbd_mode(struct kbd_struct *kbd, int flag)
{
	kbd->modeflags &= ~(1 << flag);
}
static inline void clr_vc_kbd_led(struct kbd_struct *kbd, int flag)
{
	kbd->ledflagstate &= ~(1 << flag);
}
static inline void chg_vc_kbd_lock(struct kbd_struct *kbd, int flag)
{
	// Flipping twice restores the old state, so a repeated event must not reach this twice.
	kbd->lockstate ^= 1 << flag;
}
static inline void chg_vc_kbd_slock(struct kbd_struct *kbd, int flag)
{
	kbd->slockstate ^= 1 << flag;
}
static inline void chg_vc_kbd_mode(struct kbd_struct *kbd, int flag)
{
	kbd->modeflags ^= 1 << flag;
}
static inline void chg_vc_kbd_led(struct kbd_struct *kbd, int flag)
{
	kbd->ledflagstate ^= 1 << flag;
}
