// Keyboard functions the console layer calls, until the keyboard driver provides them.
#include <norvo/vt_kern.h>
#include <norvo/errno.h>

// STAND-IN: the keyboard sounds the bell (PC speaker) at hz for ticks; nothing sounds without it
void kd_mksound(unsigned int hz, unsigned int ticks)
{
	(void)hz;
	(void)ticks;
}

// STAND-IN: the keyboard sets up its per-console state and connects to the input layer
int kbd_init(void)
{
	return 0;
}

// STAND-IN: the keyboard recomputes the shift state from the keys held down
void compute_shiftstate(void)
{
}

// STAND-IN: the keyboard shows the LED state (0..7) of console `console` while it is foreground
void vt_set_led_state(int console, int leds)
{
	(void)console;
	(void)leds;
}

// STAND-IN: the keyboard clears the Scroll Lock LED of a console whose output restarted
void vt_kbd_con_start(int console)
{
	(void)console;
}

// STAND-IN: the keyboard lights the Scroll Lock LED of a console whose output stopped
void vt_kbd_con_stop(int console)
{
	(void)console;
}

// STAND-IN: the keyboard resets a console's keyboard state (modes, LEDs, lock state) to the defaults
void vt_reset_keyboard(int console)
{
	(void)console;
}

// STAND-IN: the keyboard sets Unicode mode of a console from vt.default_utf8
void vt_reset_unicode(int console)
{
	(void)console;
}

// STAND-IN: the keyboard reports its current shift state
int vt_get_shift_state(void)
{
	return 0;
}

static unsigned long kbd_mode_bits[MAX_NR_CONSOLES];

// STAND-IN: the keyboard sets a mode bit (VC_APPLIC, VC_CKMODE, VC_REPEAT, VC_CRLF) of a console
void vt_set_kbd_mode_bit(int console, int bit)
{
	kbd_mode_bits[console] |= 1UL << bit;
}

// STAND-IN: the keyboard clears a mode bit of a console
void vt_clr_kbd_mode_bit(int console, int bit)
{
	kbd_mode_bits[console] &= ~(1UL << bit);
}

// STAND-IN: the keyboard reports a mode bit of a console
int vt_get_kbd_mode_bit(int console, int bit)
{
	return (kbd_mode_bits[console] >> bit) & 1;
}

// STAND-IN: the keyboard schedules the LED update for the new foreground console
void vt_kbd_led_update(void)
{
}

// STAND-IN: the keyboard answers its requests (KDGKBMODE, KDSKBMODE, KDGKBENT, KDGETLED, ...);
// -ENOIOCTLCMD for any other number
int vt_do_keyboard_ioctl(struct tty_struct *tty, int console, unsigned int cmd, unsigned long arg, int perm)
{
	(void)tty;
	(void)console;
	(void)cmd;
	(void)arg;
	(void)perm;
	return -ENOIOCTLCMD;
}
