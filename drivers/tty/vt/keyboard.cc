// The console keyboard: an input handler that turns key events of every keyboard into the bytes
// the foreground console's terminal reads, through the loadable key maps and the console's
// keyboard mode; and the requests that read and load those tables and modes.
//
// Locks: kbd_event_lock (interrupts off) covers the translation state, the maps, the accent
// table, the function strings and kbd_table; led_lock the LED fields. Input handlers run with the
// input device's event lock held, which is taken before kbd_event_lock. Nothing here sleeps under
// either lock: console switching, scrolling and the secure-attention key are queued to the
// console layer.
#include <norvo/kbd_kern.h>
#include <norvo/kbd_diacr.h>
#include <norvo/keyboard.h>
#include <norvo/input.h>
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/interrupt.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/notifier.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/reboot.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <asm/setup.h>
#include <asm/kdebug.h>

#undef MODULE_PARAM_PREFIX
// Both parameters below appear as keyboard.<name>, whatever the source file or module is called.
// Mode 0644 leaves them writable while the system runs, so the braille code has to read them
// afresh on each event.
#define MODULE_PARAM_PREFIX "keyboard."

// Milliseconds, converted with msecs_to_jiffies in k_brl. Zero selects a different rule there: the
// first dot released commits the chord.
static unsigned int brl_timeout = 300;
module_param(brl_timeout, uint, 0644);
// How many chords are merged into one typed pattern. Zero makes each chord a dead key instead, see
// k_brlcommit.
static unsigned int brl_nbchords = 1;
module_param(brl_nbchords, uint, 0644);

struct kbd_struct kbd_table[MAX_NR_CONSOLES];
// kbd_keycode points this at the foreground console's entry at the start of each key event, and
// the key handlers work through it. It means nothing outside an event; the request functions index
// kbd_table by console number instead.
static struct kbd_struct *kbd = kbd_table;

struct vt_spawn_console vt_spawn_con = {
	.lock = __SPIN_LOCK_UNLOCKED(vt_spawn_con.lock),
	.pid = NULL,
	.sig = 0,
};

static DEFINE_SPINLOCK(kbd_event_lock);
static DEFINE_SPINLOCK(led_lock);
static ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

// One bit per key code, set on press and cleared on release before a key event can return early.
// do_compute_shiftstate relies on it to rebuild the modifiers.
static unsigned long key_down[INPUT_WORDS(KEY_CNT)];
// Counts held keys per modifier rather than flagging them. With both Shift keys down the count is
// 2, so releasing one leaves Shift active.
static unsigned char shift_down[NR_SHIFT];
// Set by fn_compose; k_unicode then keeps the next character as a pending accent instead of
// sending it.
static bool dead_key_next;
// The number being typed with Alt and the keypad, -1 when there is none. Zero cannot mean "none"
// because it is a valid entry.
static int npadch = -1;
// The pending accent as a Unicode value, 0 when none is waiting.
static unsigned int diacr;
// True while the event being handled is an autorepeat (value 2). Toggles and modifier counts
// ignore those events.
static bool rep;
// Bit mask of the modifiers whose shift_down count is not zero. Combined with the sticky and lock
// states it becomes the index into key_maps.
static int shift_state;
// The LEDs last sent to the devices. The all-ones start value differs from any real state, so the
// first run of kbd_bh always sends, and kbd_start can tell that nothing is known yet.
static unsigned int ledstate = -1U;
static unsigned char ledioctl;

// Keys for which the key maps have their largest value per type.
static const unsigned char max_vals[] = {
	255, ARRAY_SIZE(func_table) - 1, 19, 19, 5, 255, 3, NR_SHIFT - 1, 255, 25, NR_SHIFT - 1,
	255, NR_SHIFT - 1, 255, 10,
};
// Ties the table to the type check in vt_do_kdsk_ioctl, which treats every type from the table's
// size upward as a character. Adding or dropping an entry would silently move that border.
static_assert(ARRAY_SIZE(max_vals) == 15);

#define NR_DEAD 6
#define BTN_MISC_FIRST 0x100

// Num Lock starts on when the boot loader says the BIOS had it on.
static unsigned char kbd_defleds(void)
{
	return (boot_params.kbd_status & 0x20) ? 1 << VC_NUMLOCK : 0;
}

// Final letters of the cursor sequences, indexed by the key symbol's value: 0 down, 1 left, 2
// right, 3 up. max_vals limits loaded symbols of this type to 3 for that reason.
static const char cur_chars[] = "BDCA";
// Indexed by keypad symbol value: 0-9 are the digits, 14 is carriage return, 15 the comma and 16
// the full stop. app_map below uses the same index, so the two strings have to change together.
static const char pad_chars[] = "0123456789+-*/\015,.?()#";
static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";

// Input devices that deliver PC scan codes themselves (the AT keyboard on the PC controller).
static bool kbd_is_hw_raw(const struct input_dev *dev)
{
	// Without MSC_RAW events there are no scan codes to pass on, whatever the device's identity
	// says.
	if (!test_bit(EV_MSC, dev->evbit) || !test_bit(MSC_RAW, dev->mscbit))
		return false;
	return dev->id.bustype == BUS_I8042 && dev->id.vendor == 0x0001 &&
	       dev->id.product == 0x0001;
}

// The scan codes of key codes for raw mode on devices that do not deliver scan codes; 0x100
// marks an 0xE0 prefix.
static const unsigned short x86_keycodes[256] = {
	0,     1,     2,     3,     4,     5,     6,     7,     8,     9,	    10,	   11,	  12,
	13,    14,    15,    16,    17,    18,    19,    20,    21,    22,    23,	   24,	  25,
	26,    27,    28,    29,    30,    31,    32,    33,    34,    35,    36,	   37,	  38,
	39,    40,    41,    42,    43,    44,    45,    46,    47,    48,    49,	   50,	  51,
	52,    53,    54,    55,    56,    57,    58,    59,    60,    61,    62,	   63,	  64,
	65,    66,    67,    68,    69,    70,    71,    72,    73,    74,    75,	   76,	  77,
	78,    79,    80,    81,    82,    83,    84,    118,   86,    87,    88,	   115,	  120,
	119,   121,   112,   123,   92,    284,   285,   309,   0,     312,   91,	   327,	  328,
	329,   331,   333,   335,   336,   337,   338,   339,   367,   288,   302,	   304,	  350,
	89,    334,   326,   267,   126,   268,   269,   125,   347,   348,   349,	   360,	  261,
	262,   263,   268,   376,   100,   101,   321,   316,   373,   286,   289,	   102,	  351,
	355,   103,   104,   105,   275,   287,   279,   258,   106,   274,   107,	   294,	  364,
	358,   363,   362,   361,   291,   108,   381,   281,   290,   272,   292,	   305,	  280,
	99,    112,   257,   306,   359,   113,   114,   264,   117,   271,   374,	   379,	  265,
	266,   93,    94,    95,    85,    259,   375,   260,   90,    116,   377,	   109,	  111,
	277,   278,   282,   283,   295,   296,   297,   299,   300,   301,   293,	   303,	  307,
	308,   310,   313,   314,   315,   317,   318,   319,   320,   357,   322,	   323,	  324,
	325,   276,   330,   332,   340,   365,   342,   343,   344,   345,   346,	   356,	  270,
	341,   368,   369,   370,   371,   372,
};

// ---- output to the console's terminal --------------------------------------------------------

static struct tty_port *kbd_fg_port(void)
{
	// The result is NULL when the foreground console is not allocated; the callers then drop the
	// input.
	struct vc_data *vc = vc_cons[fg_console].d;

	return vc ? &vc->port : NULL;
}

// Pushes after each byte, so a multi-byte sequence sent through here can reach the reader in
// pieces. puts_queue pushes once for a whole string.
static void put_queue(unsigned char ch)
{
	struct tty_port *port = kbd_fg_port();

	if (!port)
		return;
	tty_insert_flip_char(port, ch, TTY_NORMAL);
	tty_flip_buffer_push(port);
}

static void puts_queue(const char *cp)
{
	struct tty_port *port = kbd_fg_port();

	if (!port)
		return;
	while (*cp) {
		tty_insert_flip_char(port, *cp, TTY_NORMAL);
		cp++;
	}
	tty_flip_buffer_push(port);
}

// Builds ESC O key in application mode and ESC [ key otherwise, for example ESC [ B for cursor
// down. The buffer is static and rewritten on each call, which works because callers run under
// kbd_event_lock; its fourth byte stays 0 and ends the string.
static void applkey(int key, char mode)
{
	static char buf[] = { 0x1b, 'O', 0x00, 0x00 };

	buf[1] = (mode ? 'O' : '[');
	buf[2] = key;
	puts_queue(buf);
}

// Sends a Unicode value as UTF-8; surrogates, U+FFFF and values past U+10FFFF send nothing.
static void to_utf8(unsigned int c)
{
	// Example: U+00E9 is below 0x800 and goes out as 0xc3 0xa9, while U+20AC takes the three-byte
	// branch and goes out as 0xe2 0x82 0xac.
	if (c < 0x80) {
		put_queue(c);
	} else if (c < 0x800) {
		put_queue(0xc0 | (c >> 6));
		put_queue(0x80 | (c & 0x3f));
	} else if (c < 0x10000) {
		if ((c >= 0xd800 && c < 0xe000) || c == 0xffff)
			return;
		put_queue(0xe0 | (c >> 12));
		put_queue(0x80 | ((c >> 6) & 0x3f));
		put_queue(0x80 | (c & 0x3f));
	} else if (c < 0x110000) {
		put_queue(0xf0 | (c >> 18));
		put_queue(0x80 | ((c >> 12) & 0x3f));
		put_queue(0x80 | ((c >> 6) & 0x3f));
		put_queue(0x80 | (c & 0x3f));
	}
}

// The last step for typed characters. Outside Unicode mode a character with no 8-bit equivalent
// (-1) types nothing.
static void put_char_for_mode(unsigned int ch)
{
	if (kbd->kbdmode == VC_UNICODE) {
		to_utf8(ch);
	} else {
		int c = conv_uni_to_8bit(ch);

		if (c != -1)
			put_queue(c);
	}
}

// ---- notifier --------------------------------------------------------------------------------

int register_keyboard_notifier(struct notifier_block *nb)
{
	// The chain is called from kbd_keycode with kbd_event_lock held, so callbacks must not sleep
	// or call functions here that take that lock, such as compute_shiftstate.
	return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

// ---- shift state -----------------------------------------------------------------------------

static void do_compute_shiftstate(void)
{
	// Rebuilds shift_down and shift_state from the keys held now, dropping whatever was counted
	// before. The caller holds kbd_event_lock.
	unsigned int i, j, k, sym, val;

	shift_state = 0;
	memset(shift_down, 0, sizeof(shift_down));
	for (i = 0; i < ARRAY_SIZE(key_down); i++) {
		if (!key_down[i])
			continue;
		k = i * BITS_PER_LONG;
		for (j = 0; j < BITS_PER_LONG; j++, k++) {
			if (!test_bit(k, key_down) || k >= NR_KEYS)
				continue;
			// Modifiers are looked up in map 0 whatever combination is active, since the
			// combination is what is being computed. A modifier defined only in another map is
			// therefore not counted.
			sym = U(key_maps[0][k]);
			if (KTYP(sym) != KT_SHIFT && KTYP(sym) != KT_SLOCK)
				continue;
			val = KVAL(sym);
			// CapsShift counts as plain Shift, as in k_shift; otherwise its release would lower a
			// count that was never raised.
			if (val == KG_CAPSSHIFT)
				val = KG_SHIFT;
			shift_down[val]++;
			shift_state |= 1 << val;
		}
	}
}

// For callers outside the event path. Code already holding kbd_event_lock has to use
// do_compute_shiftstate, because taking the lock twice would deadlock.
void compute_shiftstate(void)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_event_lock, flags);
	do_compute_shiftstate();
	spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_shift_state(void)
{
	return shift_state;
}

// ---- dead keys -------------------------------------------------------------------------------

// Combines a pending dead key with the next character.
static unsigned int handle_diacr(struct vc_data *, unsigned int ch)
{
	unsigned int d = diacr;
	unsigned int i;

	// Cleared before anything else, so every way out consumes the accent. A caller wanting the
	// result to stay pending stores it again, as k_deadunicode does.
	diacr = 0;
	if ((d & ~0xff) == 0x2800) {
		// Braille patterns combine by adding their dots.
		if (ch == ' ' || ch == 0x2800)
			return d;
		// Example: pending U+2801 (dot 1) and new U+2802 (dot 2) give U+2803.
		if ((ch & ~0xff) == 0x2800)
			return d | ch;
	}
	// The first matching pair wins, so a later duplicate in a loaded table has no effect.
	for (i = 0; i < accent_table_size; i++)
		if (accent_table[i].diacr == d && accent_table[i].base == ch)
			return accent_table[i].result;
	// Accent then space, or the same accent twice, gives the bare accent, unless the table above
	// defined the pair.
	if (ch == ' ' || ch == 0x2800 || ch == d)
		return d;
	// No such pair: the accent goes out now as a character of its own and the caller handles the
	// new character after it, so neither is lost.
	put_char_for_mode(d);
	return ch;
}

// ---- key handlers ----------------------------------------------------------------------------

typedef void(k_handler_fn)(struct vc_data *vc, unsigned char value, char up_flag);
typedef void(fn_handler_fn)(struct vc_data *vc);

// A pending accent is resolved before the compose flag is looked at. Compose, ' and e run as
// follows: fn_compose sets dead_key_next, ' is stored in diacr, then e goes through handle_diacr,
// which gives the accented letter if the table has that pair.
static void k_unicode(struct vc_data *vc, unsigned int value, char up_flag)
{
	if (up_flag)
		return;
	if (diacr)
		value = handle_diacr(vc, value);
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_char_for_mode(value);
}

// Never types the new accent itself. With another accent already pending the two are combined and
// the result stays pending, so accents can be stacked before the base character.
static void k_deadunicode(struct vc_data *vc, unsigned int value, char up_flag)
{
	if (up_flag)
		return;
	diacr = (diacr ? handle_diacr(vc, value) : value);
}

static void k_self(struct vc_data *vc, unsigned char value, char up_flag)
{
	k_unicode(vc, conv_8bit_to_uni(value), up_flag);
}

static void k_dead2(struct vc_data *vc, unsigned char value, char up_flag)
{
	k_deadunicode(vc, value, up_flag);
}

// value indexes six entries; max_vals refuses loaded symbols of this type above 5.
static void k_dead(struct vc_data *vc, unsigned char value, char up_flag)
{
	static const unsigned char ret_diacr[NR_DEAD] = { '`', '\'', '^', '~', '"', ',' };

	k_deadunicode(vc, ret_diacr[value], up_flag);
}

static void k_fn(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	// Entries without a string are skipped silently; the message is only for numbers outside the
	// table.
	if ((unsigned int)value < ARRAY_SIZE(func_table)) {
		if (func_table[value])
			puts_queue(func_table[value]);
	} else {
		pr_err("k_fn called with value=%d\n", value);
	}
}

static void k_cur(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	// Cursor key mode chooses the prefix: value 0 sends ESC [ B normally and ESC O B when
	// VC_CKMODE is set.
	applkey(cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

static void fn_enter(struct vc_data *vc);
static void fn_bare_num(struct vc_data *vc);

static void k_pad(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	// Application keypad mode wins over Num Lock, but holding Shift bypasses it. shift_down is
	// read instead of the final map index, so a locked or sticky Shift does not count here.
	if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
		applkey(app_map[value], 1);
		return;
	}
	// With Num Lock off, the digits, comma and full stop act as editing and cursor keys, borrowing
	// function strings 20-25 and k_cur. For example 8 calls k_cur with 3 and sends ESC [ A. Values
	// outside these cases, such as + or Enter, fall out of the switch and send their character.
	if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
		switch (value) {
		case 16: // "."
		case 15: // ","
			k_fn(vc, 22, 0);
			return;
		case 0:
			k_fn(vc, 21, 0);
			return;
		case 1:
			k_fn(vc, 23, 0);
			return;
		case 2:
			k_cur(vc, 0, 0);
			return;
		case 3:
			k_fn(vc, 25, 0);
			return;
		case 4:
			k_cur(vc, 1, 0);
			return;
		case 5:
			applkey('G', vc_kbd_mode(kbd, VC_APPLIC));
			return;
		case 6:
			k_cur(vc, 2, 0);
			return;
		case 7:
			k_fn(vc, 20, 0);
			return;
		case 8:
			k_cur(vc, 3, 0);
			return;
		case 9:
			k_fn(vc, 24, 0);
			return;
		}
	}
	put_queue(pad_chars[value]);
	// Value 14 is carriage return in pad_chars; VC_CRLF adds the line feed, matching fn_enter.
	if (value == 14 && vc_kbd_mode(kbd, VC_CRLF))
		put_queue(10);
}

static void k_shift(struct vc_data *, unsigned char value, char up_flag)
{
	// Kept so that the end of an Alt-keypad entry can be tied to a real change of state: releasing
	// one of two held Alt keys leaves the state as it was and the entry open.
	int old_state = shift_state;

	// A repeat is not a new press. Counting it would raise shift_down with no matching release,
	// and the modifier would stick.
	if (rep)
		return;
	// CapsShift acts as Shift and ends Caps Lock.
	if (value == KG_CAPSSHIFT) {
		value = KG_SHIFT;
		if (!up_flag)
			clr_vc_kbd_led(kbd, VC_CAPSLOCK);
	}
	if (up_flag) {
		// A release can arrive for a key that was never counted, for instance after the maps
		// changed. The test keeps the unsigned count from wrapping to 255.
		if (shift_down[value])
			shift_down[value]--;
	} else {
		shift_down[value]++;
	}
	if (shift_down[value])
		shift_state |= (1 << value);
	else
		shift_state &= ~(1 << value);

	// Releasing the modifier ends an Alt-keypad entry.
	if (up_flag && shift_state != old_state && npadch != -1) {
		// An entry of 233 sends 0xc3 0xa9 in Unicode mode and the single byte 0xe9 otherwise,
		// where anything above 255 loses its high bits.
		if (kbd->kbdmode == VC_UNICODE)
			to_utf8(npadch);
		else
			put_queue(npadch & 0xff);
		npadch = -1;
	}
}

static void k_meta(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	// VC_META selects between the two usual Meta encodings: for 'a' either ESC 'a', or the one
	// byte 0xe1.
	if (vc_kbd_mode(kbd, VC_META)) {
		put_queue('\033');
		put_queue(value);
	} else {
		put_queue(value | 0x80);
	}
}

// Adds one digit to the Alt-keypad number, which k_shift sends on release of the modifier. Values
// 0-9 are decimal digits and 10-25 are hexadecimal digits 0-15. Decimal 6 then 5 gives 65;
// hexadecimal symbols 14 then 11 give 4 * 16 + 1, also 65.
static void k_ascii(struct vc_data *, unsigned char value, char up_flag)
{
	int base;

	if (up_flag)
		return;
	if (value < 10) {
		base = 10;
	} else {
		value -= 10;
		base = 16;
	}
	if (npadch == -1)
		npadch = value;
	else
		npadch = npadch * base + value;
}

static void k_lock(struct vc_data *, unsigned char value, char up_flag)
{
	// A repeat would flip the lock back and forth for as long as the key is held.
	if (up_flag || rep)
		return;
	chg_vc_kbd_lock(kbd, value);
}

static void k_slock(struct vc_data *vc, unsigned char value, char up_flag)
{
	// While held the key also works as an ordinary modifier; the sticky bit set below outlasts the
	// release and is cleared by kbd_keycode after the next key of another type.
	k_shift(vc, value, up_flag);
	if (up_flag || rep)
		return;
	chg_vc_kbd_slock(kbd, value);
	// Without a map for the combination the sticky state starts over with this key.
	if (!key_maps[kbd->lockstate ^ kbd->slockstate]) {
		kbd->slockstate = 0;
		chg_vc_kbd_slock(kbd, value);
	}
}

static void k_lowercase(struct vc_data *, unsigned char, char)
{
	// kbd_keycode turns KT_LETTER into KT_LATIN before it dispatches, so the table slot is filled
	// only to keep the index complete.
	pr_err("keyboard: k_lowercase was called - impossible\n");
}

static void k_ignore(struct vc_data *, unsigned char, char)
{
}

static void k_cons(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	set_console(value);
}

// Braille chording: dots pressed together form one pattern.
static unsigned int brl_pressed, committing;
// The jiffies value when the present candidate pattern was taken, used only when brl_timeout is
// not zero.
static unsigned long releasestart;
static unsigned int chords, committed;

// Receives one finished chord. With brl_nbchords 2, dots 1 and then dot 2 are collected as 0x01 |
// 0x02 and typed as the single pattern U+2803.
static void k_brlcommit(struct vc_data *vc, unsigned int pattern, char up_flag)
{
	if (!brl_nbchords) {
		// In this mode the pattern stays pending and handle_diacr merges following patterns into
		// it, until a space or another character ends it.
		k_deadunicode(vc, 0x2800 | pattern, up_flag);
		return;
	}
	committed |= pattern;
	chords++;
	if (chords == brl_nbchords) {
		k_unicode(vc, 0x2800 | committed, up_flag);
		committed = 0;
		chords = 0;
	}
}

static void k_brl(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (kbd->kbdmode != VC_UNICODE) {
		if (!up_flag)
			pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
		return;
	}
	// Value 0 is the blank pattern; it bypasses chording and is typed on press.
	if (!value) {
		k_unicode(vc, 0x2800, up_flag);
		return;
	}
	// A braille pattern has eight dot bits, so values 9 and 10, which max_vals lets through, do
	// nothing.
	if (value > 8)
		return;
	if (!up_flag) {
		brl_pressed |= 1 << (value - 1);
		if (!brl_timeout)
			committing = brl_pressed;
	} else if (brl_timeout) {
		// The first release takes the dots held at that moment. Example with 300 ms: dots 1 and 2
		// are down (3). Releasing dot 1 stores 3; releasing dot 2 soon after commits 3. If dot 2
		// is held beyond the timeout, the store is replaced by 2 and only dot 2 is typed. The
		// released dot is cleared after this step so that it is still included.
		if (!committing || time_after(jiffies, releasestart + msecs_to_jiffies(brl_timeout))) {
			committing = brl_pressed;
			releasestart = jiffies;
		}
		brl_pressed &= ~(1 << (value - 1));
		if (!brl_pressed && committing) {
			k_brlcommit(vc, committing, 0);
			committing = 0;
		}
	} else {
		// No timeout: the first release commits all dots held since the last press. Clearing
		// committing keeps the remaining releases from typing again, while pressing another dot
		// with some still held starts a new pattern that includes them.
		if (committing) {
			k_brlcommit(vc, committing, 0);
			committing = 0;
		}
		brl_pressed &= ~(1 << (value - 1));
	}
}

// ---- special functions -----------------------------------------------------------------------

static void fn_null(struct vc_data *)
{
	// Uses the unlocked variant because handlers already run under kbd_event_lock.
	do_compute_shiftstate();
}

static void fn_enter(struct vc_data *vc)
{
	// A waiting accent is typed by itself before the line ends, so it does not attach to the first
	// character of the next line.
	if (diacr) {
		put_char_for_mode(diacr);
		diacr = 0;
	}
	(void)vc;
	put_queue(13);
	if (vc_kbd_mode(kbd, VC_CRLF))
		put_queue(10);
}

static void fn_caps_toggle(struct vc_data *)
{
	if (rep)
		return;
	chg_vc_kbd_led(kbd, VC_CAPSLOCK);
}

static void fn_caps_on(struct vc_data *)
{
	if (rep)
		return;
	set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

static void fn_show_ptregs(struct vc_data *)
{
	// Registers exist only while an interrupt is being handled; a key event injected from
	// elsewhere may find none and prints nothing.
	struct pt_regs *regs = get_irq_regs();

	if (regs)
		show_regs(regs);
}

static void fn_hold(struct vc_data *vc)
{
	struct tty_port *port = &vc->port;
	struct tty_struct *tty = port ? port->tty : NULL;

	if (rep || !tty)
		return;
	// The key toggles output: a stopped terminal starts, a running one stops.
	if (tty->stopped)
		start_tty(tty);
	else
		stop_tty(tty);
}

static void fn_num(struct vc_data *vc)
{
	// In application keypad mode Num Lock is a key of its own and sends ESC O P. fn_bare_num
	// toggles the lock in either mode.
	if (vc_kbd_mode(kbd, VC_APPLIC))
		applkey('P', 1);
	else
		fn_bare_num(vc);
}

static void fn_bare_num(struct vc_data *)
{
	if (!rep)
		chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

static void fn_lastcons(struct vc_data *)
{
	set_console(last_console);
}

static void fn_dec_console(struct vc_data *)
{
	int i, cur = fg_console;

	// Count from where a pending switch is going.
	if (want_console != -1)
		cur = want_console;
	// Walks downward and wraps from 0 to the highest console. If no other console is allocated the
	// loop ends with i equal to cur, so the request names the console already current.
	for (i = cur - 1; i != cur; i--) {
		if (i == -1)
			i = MAX_NR_CONSOLES - 1;
		if (vc_cons_allocated(i))
			break;
	}
	set_console(i);
}

static void fn_inc_console(struct vc_data *)
{
	int i, cur = fg_console;

	if (want_console != -1)
		cur = want_console;
	// The upward counterpart of fn_dec_console: from the last console, i reaches MAX_NR_CONSOLES
	// and restarts at 0.
	for (i = cur + 1; i != cur; i++) {
		if (i == MAX_NR_CONSOLES)
			i = 0;
		if (vc_cons_allocated(i))
			break;
	}
	set_console(i);
}

static void fn_send_intr(struct vc_data *)
{
	struct tty_port *port = kbd_fg_port();

	if (!port)
		return;
	// The break is queued as a flagged zero byte; the terminal's line discipline decides whether
	// it becomes a signal.
	tty_insert_flip_char(port, 0, TTY_BREAK);
	tty_flip_buffer_push(port);
}

static void fn_scroll_forw(struct vc_data *vc)
{
	scrollfront(vc, 0);
}

static void fn_scroll_back(struct vc_data *vc)
{
	scrollback(vc, 0);
}

static void fn_show_mem(struct vc_data *)
{
	show_mem(0);
}

static void fn_show_state(struct vc_data *)
{
	show_state();
}

static void fn_boot_it(struct vc_data *)
{
	ctrl_alt_del();
}

static void fn_compose(struct vc_data *)
{
	dead_key_next = true;
}

static void fn_spawn_con(struct vc_data *)
{
	// A plain lock is enough on this path, which runs with interrupts already off.
	spin_lock(&vt_spawn_con.lock);
	if (vt_spawn_con.pid)
		if (kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
			// A failed signal means the registered process can no longer be reached. Its reference
			// is dropped and the pointer cleared, so later presses do nothing until someone
			// registers again.
			put_pid(vt_spawn_con.pid);
			vt_spawn_con.pid = NULL;
		}
	spin_unlock(&vt_spawn_con.lock);
}

static void fn_SAK(struct vc_data *)
{
	schedule_work(&vc_cons[fg_console].SAK_work);
}

static void k_spec(struct vc_data *vc, unsigned char value, char up_flag);

// Indexed by the value of a KT_SPEC symbol, so the order is fixed by the key maps. It has 20
// entries, which is where the 19 for this type in max_vals comes from.
static fn_handler_fn *const fn_handler[] = {
	fn_null,	fn_enter,	fn_show_ptregs,	 fn_show_mem,	 fn_show_state,
	fn_send_intr,	fn_lastcons,	fn_caps_toggle,	 fn_num,	 fn_hold,
	fn_scroll_forw, fn_scroll_back, fn_boot_it,	 fn_caps_on,	 fn_compose,
	fn_SAK,		fn_dec_console, fn_inc_console, fn_spawn_con,	 fn_bare_num,
};

static void k_spec(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	if (value >= ARRAY_SIZE(fn_handler))
		return;
	// Only the secure-attention key works while the keyboard is raw or off.
	if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW || kbd->kbdmode == VC_OFF) &&
	    value != KVAL(K_SAK))
		return;
	fn_handler[value](vc);
}

// Indexed by symbol type after kbd_keycode has subtracted 0xf0. That leaves 0 to 15, so all 16
// slots need a handler and k_ignore fills the last.
static k_handler_fn *const k_handler[16] = {
	k_self,	 k_fn,	   k_spec,  k_pad,   k_dead,   k_cons,	k_cur,	  k_shift,
	k_meta,	 k_ascii,  k_lock,  k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

// ---- LEDs ------------------------------------------------------------------------------------

static unsigned char getledstate(void)
{
	// Looks at the foreground console, since the physical LEDs show one console at a time.
	// ledioctl is a single value shared by all consoles; only the choice to show it is kept per
	// console.
	struct kbd_struct *kb = &kbd_table[fg_console];

	if (kb->ledmode == LED_SHOW_IOCTL)
		return ledioctl;
	return kb->ledflagstate;
}

// Sends the three LEDs to one device: bit 0 Scroll Lock, bit 1 Num Lock, bit 2 Caps Lock. The
// closing SYN_REPORT marks them as one update. Returning 0 lets the walk go on to the next device.
static int kbd_update_leds_helper(struct input_handle *handle, void *data)
{
	unsigned int leds = *(unsigned int *)data;

	if (test_bit(EV_LED, handle->dev->evbit)) {
		input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
		input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
		input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
		input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
	}
	return 0;
}

extern "C" struct input_handler kbd_handler;

static void kbd_bh(unsigned long)
{
	unsigned int leds;
	unsigned long flags;

	// The lock is released before the devices are walked. Injecting an event takes the device's
	// own lock, which comes before the locks of this file.
	spin_lock_irqsave(&led_lock, flags);
	leds = getledstate();
	spin_unlock_irqrestore(&led_lock, flags);
	// kbd_event schedules this after every event, so the comparison keeps unchanged LEDs from
	// being sent again with each key.
	if (leds != ledstate) {
		input_handler_for_each_handle(&kbd_handler, &leds, kbd_update_leds_helper);
		ledstate = leds;
	}
}

// Starts disabled: a schedule before kbd_init stays pending and runs once kbd_init has registered
// the handler and enabled the tasklet.
static DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

void vt_set_led_state(int console, int leds)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;

	spin_lock_irqsave(&led_lock, flags);
	// 0-7 fixes the LEDs to that value; any other number hands them back to the lock flags.
	if (leds >= 0 && leds < 8) {
		ledioctl = leds;
		kb->ledmode = LED_SHOW_IOCTL;
	} else {
		kb->ledmode = LED_SHOW_FLAGS;
	}
	spin_unlock_irqrestore(&led_lock, flags);
	tasklet_schedule(&keyboard_tasklet);
}

int vt_get_leds(int console, int flag)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&led_lock, flags);
	ret = vc_kbd_led(kb, flag);
	spin_unlock_irqrestore(&led_lock, flags);
	return ret;
}

void vt_kbd_con_start(int console)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;

	spin_lock_irqsave(&led_lock, flags);
	clr_vc_kbd_led(kb, VC_SCROLLOCK);
	spin_unlock_irqrestore(&led_lock, flags);
	// LED changes are only recorded here; the tasklet carries them to the devices, and does
	// nothing visible if this console is not in the foreground.
	tasklet_schedule(&keyboard_tasklet);
}

void vt_kbd_con_stop(int console)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;

	spin_lock_irqsave(&led_lock, flags);
	set_vc_kbd_led(kb, VC_SCROLLOCK);
	spin_unlock_irqrestore(&led_lock, flags);
	tasklet_schedule(&keyboard_tasklet);
}

// ---- bell and repeat rate --------------------------------------------------------------------

static void kd_nosound_timer(unsigned long data)
{
	kd_nosound(data);
}

static DEFINE_TIMER(kd_mksound_timer, kd_nosound_timer, 0, 0);

static int kd_sound_helper(struct input_handle *handle, void *data)
{
	unsigned int *hz = (unsigned int *)data;
	struct input_dev *dev = handle->dev;

	if (test_bit(EV_SND, dev->evbit)) {
		if (test_bit(SND_TONE, dev->sndbit)) {
			input_inject_event(handle, EV_SND, SND_TONE, *hz);
			// A device playing a tone is not given the bell as well. For 0 the code goes on, so
			// both are silenced.
			if (*hz)
				return 0;
		}
		if (test_bit(SND_BELL, dev->sndbit))
			input_inject_event(handle, EV_SND, SND_BELL, *hz ? 1 : 0);
	}
	return 0;
}

// Ends any sound by sending frequency 0 to every attached device. The value is a variable because
// the helper reads it through a pointer.
void kd_nosound(unsigned long)
{
	static unsigned int zero;

	input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

void kd_mksound(unsigned int hz, unsigned int ticks)
{
	// Cancels the end of an earlier sound first; otherwise its timer could cut the new one short.
	// With ticks 0 no timer is set and the sound lasts until the next call, and hz 0 stops it at
	// once.
	del_timer_sync(&kd_mksound_timer);
	input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
	if (hz && ticks)
		mod_timer(&kd_mksound_timer, jiffies + ticks);
}

static int kbd_rate_helper(struct input_handle *handle, void *data)
{
	struct input_dev *dev = handle->dev;
	struct kbd_repeat *rpt = (struct kbd_repeat *)data;

	// Values of 0 or below leave a setting alone, so a request of zeros only reads. The rates are
	// read back from the device after the change, and with several repeating keyboards the last
	// one visited provides the answer.
	if (test_bit(EV_REP, dev->evbit)) {
		if (rpt[0].delay > 0)
			input_inject_event(handle, EV_REP, REP_DELAY, rpt[0].delay);
		if (rpt[0].period > 0)
			input_inject_event(handle, EV_REP, REP_PERIOD, rpt[0].period);
		rpt[1].delay = dev->rep[REP_DELAY];
		rpt[1].period = dev->rep[REP_PERIOD];
	}
	return 0;
}

int kbd_rate(struct kbd_repeat *rpt)
{
	// data[0] is the request and data[1] the answer; the latter stays zero if no device repeats.
	struct kbd_repeat data[2] = { *rpt };

	input_handler_for_each_handle(&kbd_handler, data, kbd_rate_helper);
	*rpt = data[1];
	return 0;
}

// ---- the event path --------------------------------------------------------------------------

static int emulate_raw(struct vc_data *, unsigned int keycode, unsigned char up_flag)
{
	// up_flag is 0 for a press and 0x80 for a release, ready to be merged into the scan code. The
	// result is -1, with nothing sent, for a key that has no scan code.
	int code;

	switch (keycode) {
	case KEY_PAUSE:
		put_queue(0xe1);
		put_queue(0x1d | up_flag);
		put_queue(0x45 | up_flag);
		break;
	case KEY_HANGEUL:
		// The two Korean keys send one byte on press and nothing on release.
		if (!up_flag)
			put_queue(0xf2);
		break;
	case KEY_HANJA:
		if (!up_flag)
			put_queue(0xf1);
		break;
	case KEY_SYSRQ:
		// Alt-SysRq has its own scan code.
		if (test_bit(KEY_LEFTALT, key_down) || test_bit(KEY_RIGHTALT, key_down)) {
			put_queue(0x54 | up_flag);
		} else {
			// Without Alt the key sends 0xe0 0x2a 0xe0 0x37 on press and 0xe0 0xaa 0xe0 0xb7 on
			// release.
			put_queue(0xe0);
			put_queue(0x2a | up_flag);
			put_queue(0xe0);
			put_queue(0x37 | up_flag);
		}
		break;
	default:
		if (keycode > 255)
			return -1;
		code = x86_keycodes[keycode];
		if (!code)
			return -1;
		// Example: key code 97 maps to 285, which is 0x11d. It is sent as 0xe0 0x1d on press and
		// 0xe0 0x9d on release.
		if (code & 0x100)
			put_queue(0xe0);
		put_queue((code & 0x7f) | up_flag);
		break;
	}
	return 0;
}

static void kbd_rawcode(unsigned char data)
{
	// Bytes from the device are passed on only in raw mode. The same key press also arrives as a
	// key event, which the other modes translate.
	if (kbd_table[fg_console].kbdmode == VC_RAW)
		put_queue(data);
}

// Carries one key event from key code to bytes: raw output if the mode asks for it, then modifier
// bookkeeping, choice of map, symbol lookup, and the handler for the symbol's type. down is 0 for
// release, 1 for press and 2 for repeat. The caller holds kbd_event_lock.
static void kbd_keycode(unsigned int keycode, int down, bool hw_raw)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	struct tty_port *port = vc ? &vc->port : NULL;
	struct tty_struct *tty = port ? port->tty : NULL;
	unsigned short keysym, *key_map;
	unsigned char type;
	bool raw_mode;
	int shift_final;
	struct keyboard_notifier_param param = { .vc = vc, .down = down, .shift = 0, .ledstate = 0,
						 .value = keycode };
	int rc;

	kbd = &kbd_table[fg_console];
	rep = (down == 2);

	// Raw modes do not return early. The event still goes through the maps so that modifiers stay
	// tracked and the secure-attention key keeps working.
	raw_mode = (kbd->kbdmode == VC_RAW);
	// Devices that deliver scan codes have already sent theirs through kbd_rawcode; emulating here
	// too would send each key twice.
	if (raw_mode && !hw_raw)
		if (emulate_raw(vc, keycode, !down << 7))
			if (keycode < BTN_MISC_FIRST)
				pr_warn_ratelimited("keyboard: can't emulate rawmode for keycode %d\n",
						    keycode);

	if (kbd->kbdmode == VC_MEDIUMRAW) {
		// Codes past 127 go as three bytes, the first being 0.
		if (keycode < 128) {
			put_queue(keycode | (!down << 7));
		} else {
			// Key code 300 (0x12c) goes out as 0x00 0x82 0xac on press and 0x80 0x82 0xac on
			// release. Bit 7 in the last two bytes keeps them from looking like the start of
			// another key.
			put_queue(!down << 7);
			put_queue((keycode >> 7) | 0x80);
			put_queue(keycode | 0x80);
		}
		raw_mode = true;
	}

	// Done ahead of every return below; a release missed here would leave the key held in later
	// shift state rebuilds.
	if (down)
		set_bit(keycode, key_down);
	else
		clear_bit(keycode, key_down);

	// Repeats are dropped when the console has repeat turned off, or when echo is off and output
	// is still waiting. They have already been sent in the raw modes above.
	if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) ||
		    (tty && !L_ECHO(tty) && tty_chars_in_buffer(tty)))) {
		// Do not let a repeating key flood a reader that is not keeping up.
		return;
	}

	// Held and sticky modifiers add up, and locks invert the result: with Shift locked, holding
	// Shift selects the unshifted map again.
	param.shift = shift_final = (shift_state | kbd->slockstate) ^ kbd->lockstate;
	param.ledstate = kbd->ledflagstate;
	key_map = key_maps[shift_final];

	rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYCODE, &param);
	// Taken when a listener consumes the key or no map is loaded for this combination. The
	// modifiers are rebuilt from the held keys and the sticky state dropped, so the keyboard does
	// not stay caught in a combination without a map.
	if (rc == NOTIFY_STOP || !key_map) {
		atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNBOUND_KEYCODE, &param);
		do_compute_shiftstate();
		kbd->slockstate = 0;
		return;
	}

	if (keycode < NR_KEYS)
		keysym = key_map[keycode];
	else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
		keysym = U(K(KT_BRL, keycode - KEY_BRL_DOT1 + 1));
	else
		return;

	type = KTYP(keysym);
	// Stored symbols of the numbered types have 0xf0 or more in their high byte; anything lower is
	// a Unicode character in itself. Such a character returns here, before the sticky state is
	// cleared at the end.
	if (type < 0xf0) {
		param.value = keysym;
		rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNICODE, &param);
		if (rc != NOTIFY_STOP)
			if (down && !raw_mode)
				k_unicode(vc, keysym, !down);
		return;
	}

	type -= 0xf0;
	// Caps Lock applies only to symbols marked as letters, by flipping Shift in the map index.
	// Shift with Caps Lock therefore types lower case, and digits are unaffected. Without a map
	// for the flipped combination the first symbol is kept.
	if (type == KT_LETTER) {
		type = KT_LATIN;
		if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
			key_map = key_maps[shift_final ^ (1 << KG_SHIFT)];
			if (key_map)
				keysym = key_map[keycode];
		}
	}

	param.value = keysym;
	rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYSYM, &param);
	if (rc == NOTIFY_STOP)
		return;
	// In raw and off modes only modifiers and special functions pass, and k_spec narrows the
	// latter further.
	if ((raw_mode || kbd->kbdmode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
		return;

	(*k_handler[type])(vc, keysym & 0xff, !down);

	// Read again because the handler may just have changed a lock.
	param.ledstate = kbd->ledflagstate;
	atomic_notifier_call_chain(&keyboard_notifier_list, KBD_POST_KEYSYM, &param);
	// A sticky modifier lasts for one following key. Events of the sticky keys themselves are
	// excepted, so several can be gathered and releasing one does not cancel it.
	if (type != KT_SLOCK)
		kbd->slockstate = 0;
}

static void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code,
		      int value)
{
	// Only the keyboard event lock: the input device's own lock is held by our caller.
	spin_lock(&kbd_event_lock);
	if (event_type == EV_MSC && event_code == MSC_RAW && kbd_is_hw_raw(handle->dev))
		kbd_rawcode(value);
	// The bound protects key_down, which has one bit for each code up to KEY_MAX.
	if (event_type == EV_KEY && event_code <= KEY_MAX)
		kbd_keycode(event_code, value, kbd_is_hw_raw(handle->dev));
	spin_unlock(&kbd_event_lock);

	// Done after the unlock for every event, even one that typed nothing: LEDs are brought up to
	// date and a blanked screen is woken through the console callback.
	tasklet_schedule(&keyboard_tasklet);
	do_poke_blanked_console = 1;
	schedule_console_callback();
}

static bool kbd_match(struct input_handler *, struct input_dev *dev)
{
	unsigned int i;

	// Devices that only make sound are accepted for the bell, see kd_sound_helper.
	if (test_bit(EV_SND, dev->evbit))
		return true;
	if (test_bit(EV_KEY, dev->evbit)) {
		// Key codes below 0x100 are keys and those from there on begin with buttons, so a device
		// with mouse buttons alone is refused. Braille dots lie higher and are tested separately.
		for (i = KEY_RESERVED; i < BTN_MISC_FIRST; i++)
			if (test_bit(i, dev->keybit))
				return true;
		for (i = KEY_BRL_DOT1; i <= KEY_BRL_DOT10; i++)
			if (test_bit(i, dev->keybit))
				return true;
	}
	return false;
}

static int kbd_connect(struct input_handler *handler, struct input_dev *dev,
		       const struct input_device_id *)
{
	struct input_handle *handle;
	int error;

	// The handle belongs to this handler from here until kbd_disconnect frees it.
	handle = (struct input_handle *)kzalloc(sizeof(*handle), GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "kbd";

	error = input_register_handle(handle);
	if (error)
		goto err_free_handle;
	error = input_open_device(handle);
	if (error)
		goto err_unregister_handle;
	return 0;

// The labels undo the steps in reverse order, each falling through to the next, so a failed open
// also unregisters and frees the handle.
err_unregister_handle:
	input_unregister_handle(handle);
err_free_handle:
	kfree(handle);
	return error;
}

static void kbd_disconnect(struct input_handle *handle)
{
	// Closed, then unregistered, then freed: the handle must be out of the input layer's reach
	// before its memory goes.
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

// A new keyboard shows the LEDs of the foreground console, when they are known.
static void kbd_start(struct input_handle *handle)
{
	// With the tasklet held off, ledstate cannot change while it is being sent. The new device
	// needs this direct update because kbd_bh skips a state it has already sent to the others.
	tasklet_disable(&keyboard_tasklet);
	if (ledstate != -1U)
		kbd_update_leds_helper(handle, &ledstate);
	tasklet_enable(&keyboard_tasklet);
}

// Coarse selection by event type, ended by the empty entry; kbd_match then looks at the actual
// keys.
static const struct input_device_id kbd_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT(EV_KEY) } },
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT(EV_SND) } },
	{},
};

struct input_handler kbd_handler = {
	.event = kbd_event,
	.match = kbd_match,
	.connect = kbd_connect,
	.disconnect = kbd_disconnect,
	.start = kbd_start,
	.name = "kbd",
	.id_table = kbd_ids,
};

int __init kbd_init(void)
{
	int i;
	int error;

	// Every console is filled in before the handler is registered, since key events can arrive as
	// soon as registration connects a device.
	for (i = 0; i < MAX_NR_CONSOLES; i++) {
		kbd_table[i].ledflagstate = kbd_defleds();
		kbd_table[i].default_ledflagstate = kbd_defleds();
		kbd_table[i].ledmode = LED_SHOW_FLAGS;
		kbd_table[i].lockstate = 0;
		kbd_table[i].slockstate = 0;
		kbd_table[i].modeflags = (1 << VC_REPEAT) | (1 << VC_META);
		kbd_table[i].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
	}
	error = input_register_handler(&kbd_handler);
	if (error)
		return error;
	// Only now can the tasklet run, and the schedule sends the starting LEDs to the keyboards
	// already connected.
	tasklet_enable(&keyboard_tasklet);
	tasklet_schedule(&keyboard_tasklet);
	return 0;
}

// ---- requests: modes and LEDs ----------------------------------------------------------------

int vt_do_kdskbmode(int console, unsigned int arg)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&kbd_event_lock, flags);
	switch (arg) {
	case K_RAW:
		kb->kbdmode = VC_RAW;
		break;
	case K_MEDIUMRAW:
		kb->kbdmode = VC_MEDIUMRAW;
		break;
	case K_XLATE:
		kb->kbdmode = VC_XLATE;
		// Sticky modifier keys are not handled in the raw and off modes, so the counts may not
		// match the keys held. Returning to a translating mode rebuilds them, with the unlocked
		// variant because the lock is held.
		do_compute_shiftstate();
		break;
	case K_UNICODE:
		kb->kbdmode = VC_UNICODE;
		do_compute_shiftstate();
		break;
	case K_OFF:
		kb->kbdmode = VC_OFF;
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	return ret;
}

int vt_do_kdgkbmode(int console)
{
	switch (kbd_table[console].kbdmode) {
	case VC_RAW:
		return K_RAW;
	case VC_MEDIUMRAW:
		return K_MEDIUMRAW;
	case VC_UNICODE:
		return K_UNICODE;
	case VC_OFF:
		return K_OFF;
	default:
		return K_XLATE;
	}
}

// K_METABIT makes Meta set the top bit of the byte, K_ESCPREFIX makes it send ESC first; k_meta
// acts on the flag.
int vt_do_kdskbmeta(int console, unsigned int arg)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&kbd_event_lock, flags);
	switch (arg) {
	case K_METABIT:
		clr_vc_kbd_mode(kb, VC_META);
		break;
	case K_ESCPREFIX:
		set_vc_kbd_mode(kb, VC_META);
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	return ret;
}

int vt_do_kdgkbmeta(int console)
{
	return vc_kbd_mode(&kbd_table[console], VC_META) ? K_ESCPREFIX : K_METABIT;
}

int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	unsigned char ucval;

	switch (cmd) {
	case KDGKBLED:
		spin_lock_irqsave(&led_lock, flags);
		// The current lock flags fill the low four bits and the defaults the high four, so Num
		// Lock on in both reads as 0x22. KDSKBLED takes the same layout.
		ucval = kb->ledflagstate | (kb->default_ledflagstate << 4);
		spin_unlock_irqrestore(&led_lock, flags);
		return put_user(ucval, (char __user *)arg);
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		// Three flags exist in each half; bits 3, 7 and anything above are refused before the
		// state is touched.
		if (arg & ~0x77)
			return -EINVAL;
		spin_lock_irqsave(&led_lock, flags);
		kb->ledflagstate = (arg & 7);
		kb->default_ledflagstate = ((arg >> 4) & 7);
		spin_unlock_irqrestore(&led_lock, flags);
		tasklet_schedule(&keyboard_tasklet);
		return 0;
	case KDGETLED:
		ucval = getledstate();
		return put_user(ucval, (char __user *)arg);
	case KDSETLED:
		if (!perm)
			return -EPERM;
		vt_set_led_state(console, arg);
		return 0;
	}
	return -ENOIOCTLCMD;
}

void vt_reset_unicode(int console)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_event_lock, flags);
	kbd_table[console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
	spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// Restores repeat, cursor, keypad and line feed modes, locks and LED flags. The keyboard mode and
// the Meta setting are left as they are.
void vt_reset_keyboard(int console)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;

	spin_lock_irqsave(&kbd_event_lock, flags);
	set_vc_kbd_mode(kb, VC_REPEAT);
	clr_vc_kbd_mode(kb, VC_CKMODE);
	clr_vc_kbd_mode(kb, VC_APPLIC);
	clr_vc_kbd_mode(kb, VC_CRLF);
	kb->lockstate = 0;
	kb->slockstate = 0;
	// led_lock is nested inside kbd_event_lock. Taking them in the opposite order anywhere would
	// risk a deadlock.
	spin_lock(&led_lock);
	kb->ledmode = LED_SHOW_FLAGS;
	kb->ledflagstate = kb->default_ledflagstate;
	spin_unlock(&led_lock);
	spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_kbd_mode_bit(int console, int bit)
{
	return vc_kbd_mode(&kbd_table[console], bit);
}

void vt_set_kbd_mode_bit(int console, int bit)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_event_lock, flags);
	set_vc_kbd_mode(&kbd_table[console], bit);
	spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_clr_kbd_mode_bit(int console, int bit)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_event_lock, flags);
	clr_vc_kbd_mode(&kbd_table[console], bit);
	spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// ---- requests: key maps ----------------------------------------------------------------------

int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console)
{
	struct kbd_struct *kb = &kbd_table[console];
	struct kbentry kbe;
	unsigned short *key_map, *new_map, val, ov;
	unsigned long flags;

	if (copy_from_user(&kbe, user_kbe, sizeof(struct kbentry)))
		return -EFAULT;
	// The capability can only lower the permission given by the caller, never raise it. Reading
	// needs neither.
	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;

	switch (cmd) {
	case KDGKBENT:
		spin_lock_irqsave(&kbd_event_lock, flags);
		key_map = key_maps[kbe.kb_table];
		if (key_map) {
			val = U(key_map[kbe.kb_index]);
			// Outside Unicode mode a character or an unknown type reads as a hole.
			if (kb->kbdmode != VC_UNICODE && KTYP(val) >= KT_BRL + 1)
				val = K_HOLE;
		} else {
			// For a missing map, entry 0 answers K_NOSUCHMAP and the others K_HOLE, so a program
			// can find out which maps exist by reading entry 0 of each.
			val = (kbe.kb_index ? K_HOLE : K_NOSUCHMAP);
		}
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		return put_user(val, &user_kbe->kb_value);

	case KDSKBENT:
		if (!perm)
			return -EPERM;
		if (!kbe.kb_index && kbe.kb_value == K_NOSUCHMAP) {
			// Map 0 cannot be removed: the request is refused silently.
			spin_lock_irqsave(&kbd_event_lock, flags);
			key_map = key_maps[kbe.kb_table];
			if (kbe.kb_table && key_map) {
				// The table entry is cleared under the lock before the map is freed, so no key
				// event can still be using it. Only maps marked K_ALLOCATED in entry 0 came from
				// kmalloc; built-in ones are just unlinked.
				key_maps[kbe.kb_table] = NULL;
				if (key_map[0] == U(K_ALLOCATED)) {
					kfree(key_map);
					keymap_count--;
				}
			}
			spin_unlock_irqrestore(&kbd_event_lock, flags);
			return 0;
		}

		// Types 0-14 have a largest value; anything else is a character, which only a
		// Unicode keyboard can type.
		if (KTYP(kbe.kb_value) < ARRAY_SIZE(max_vals)) {
			// Keeps the handlers' array indexes in range. A cursor symbol with value 4, for
			// example, is refused because cur_chars has four letters, 0 to 3.
			if (KVAL(kbe.kb_value) > max_vals[KTYP(kbe.kb_value)])
				return -EINVAL;
		} else if (kb->kbdmode != VC_UNICODE) {
			return -EINVAL;
		}

		// Entry 0 of a map only checks the symbol.
		if (!kbe.kb_index)
			return 0;

		// Allocated before the lock is taken because GFP_KERNEL may sleep. Whether it is needed is
		// known only under the lock; if the map already exists it is freed again.
		new_map = (unsigned short *)kmalloc(sizeof(plain_map), GFP_KERNEL);
		if (!new_map)
			return -ENOMEM;
		spin_lock_irqsave(&kbd_event_lock, flags);
		key_map = key_maps[kbe.kb_table];
		if (key_map == NULL) {
			int j;

			// Only the creation of a map is limited; changing entries of an existing one is not.
			if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
				spin_unlock_irqrestore(&kbd_event_lock, flags);
				kfree(new_map);
				return -EPERM;
			}
			key_maps[kbe.kb_table] = new_map;
			key_map = new_map;
			// Marks the map as freeable for the removal above. The remaining entries start as
			// holes, so unset keys do nothing.
			key_map[0] = U(K_ALLOCATED);
			for (j = 1; j < NR_KEYS; j++)
				key_map[j] = U(K_HOLE);
			keymap_count++;
		} else {
			kfree(new_map);
		}

		ov = U(key_map[kbe.kb_index]);
		// Storing the same value ends here, ahead of the secure-attention check, so reloading an
		// unchanged map needs no extra privilege.
		if (kbe.kb_value == ov)
			goto out;
		// Only the administrator moves the secure-attention key.
		if (((ov == K_SAK) || (kbe.kb_value == K_SAK)) && !capable(CAP_SYS_ADMIN)) {
			spin_unlock_irqrestore(&kbd_event_lock, flags);
			return -EPERM;
		}
		key_map[kbe.kb_index] = U(kbe.kb_value);
		// do_compute_shiftstate reads map 0 only, so changes in other maps cannot affect the
		// modifiers. A rebuild is needed whether the key stops or starts being a modifier,
		// otherwise one held now would be miscounted.
		if (!kbe.kb_table && (KTYP(ov) == KT_SHIFT || KTYP(kbe.kb_value) == KT_SHIFT))
			do_compute_shiftstate();
out:
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		return 0;
	}
	return -ENOIOCTLCMD;
}

// ---- requests: function strings --------------------------------------------------------------

// The first free byte of the buffer: strings lie in table order, so it follows the last one.
static char *kbd_func_end(void)
{
	int i;

	for (i = MAX_NR_FUNC - 1; i >= 0; i--)
		if (func_table[i])
			return func_table[i] + strlen(func_table[i]) + 1;
	return funcbufptr;
}

int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm)
{
	struct kbsentry *kbs;
	char *p;
	unsigned char *q;
	unsigned char __user *up;
	int sz;
	int delta;
	char *first_free, *fj, *fnw;
	int i, j, k;
	int ret;
	unsigned long flags;

	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;

	kbs = (struct kbsentry *)kmalloc(sizeof(*kbs), GFP_KERNEL);
	if (!kbs)
		return -ENOMEM;
	if (copy_from_user(kbs, user_kdgkb, sizeof(struct kbsentry))) {
		ret = -EFAULT;
		goto reterr;
	}
	// Forces an end on the string from user space; the strlen and strcpy calls below depend on it.
	kbs->kb_string[sizeof(kbs->kb_string) - 1] = '\0';
	i = kbs->kb_func;

	switch (cmd) {
	case KDGKBSENT: {
		char buf[sizeof(kbs->kb_string)];

		// One byte is kept back for the terminating zero. A longer string is still copied as far
		// as it fits, and -EOVERFLOW reports the cut.
		sz = sizeof(kbs->kb_string) - 1;
		// Copy under the lock: a concurrent set may move the buffer.
		spin_lock_irqsave(&kbd_event_lock, flags);
		p = func_table[i];
		k = 0;
		if (p)
			for (; *p && sz; p++, sz--)
				buf[k++] = *p;
		ret = (p && *p) ? -EOVERFLOW : 0;
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		// Copying to user space may fault and sleep, so it happens from the local copy after the
		// lock is released.
		up = user_kdgkb->kb_string;
		if (copy_to_user(up, buf, k) || put_user('\0', up + k)) {
			ret = -EFAULT;
			goto reterr;
		}
		kfree(kbs);
		return ret;
	}
	case KDSKBSENT: {
		char *newbuf = NULL;
		char *old = NULL;
		int newsize = 0;

		if (!perm) {
			ret = -EPERM;
			goto reterr;
		}
		// Grow the buffer outside the lock, then check again under it.
		for (;;) {
			// Each round measures again because the strings may have changed while the lock was
			// free. Both breaks leave the loop with the lock held, and the change below runs under
			// that same hold.
			int need;

			spin_lock_irqsave(&kbd_event_lock, flags);
			// q is the present string or NULL. fj is where the next string in table order starts,
			// or the end of the used part, so it is also where a new string belongs.
			q = (unsigned char *)func_table[i];
			first_free = kbd_func_end();
			j = i + 1;
			while (j < MAX_NR_FUNC && !func_table[j])
				j++;
			fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
			// The change in used bytes. Replacing 3 characters with 5 gives 2; adding a new string
			// of 5 gives 6, as its ending zero needs room too; a shorter replacement gives a
			// negative number.
			delta = q ? -(int)strlen((char *)q) : 1;
			delta += strlen((char *)kbs->kb_string);
			funcbufleft = funcbufsize - (first_free - funcbufptr);
			if (delta <= funcbufleft)
				break;
			need = first_free - funcbufptr + delta;
			if (newbuf && newsize >= need)
				break;
			spin_unlock_irqrestore(&kbd_event_lock, flags);
			kfree(newbuf);
			// Sizes double from 256: 250 bytes in use and a delta of 10 need 260, so 512 are
			// allocated.
			newsize = 256;
			while (newsize < need)
				newsize <<= 1;
			newbuf = (char *)kmalloc(newsize, GFP_KERNEL);
			if (!newbuf) {
				ret = -ENOMEM;
				goto reterr;
			}
		}

		// Enough room in place: the later strings slide by delta, up or down, and their pointers
		// follow. A buffer allocated in an earlier round is then not needed and is freed at the
		// end.
		if (delta <= funcbufleft) {
			if (fj < first_free)
				memmove(fj + delta, fj, first_free - fj);
			for (k = j; k < MAX_NR_FUNC; k++)
				if (func_table[k])
					func_table[k] += delta;
			if (!q)
				func_table[i] = fj;
			funcbufleft -= delta;
		} else {
			char *oldq = (char *)q;

			// The old buffer is remembered, not freed, as the copies below still read from it.
			old = funcbufptr;
			fnw = newbuf;
			// Strings before n, then the gap for n, then the strings after it.
			if (fj > funcbufptr)
				memmove(fnw, funcbufptr, fj - funcbufptr);
			// This covers n itself when it already had a string: its old text was copied with the
			// part before fj and is overwritten by the strcpy below.
			for (k = 0; k < j; k++)
				if (func_table[k])
					func_table[k] = fnw + (func_table[k] - funcbufptr);
			if (first_free > fj) {
				memmove(fnw + (fj - funcbufptr) + delta, fj, first_free - fj);
				for (k = j; k < MAX_NR_FUNC; k++)
					if (func_table[k])
						func_table[k] = fnw + (func_table[k] - funcbufptr) + delta;
			}
			if (!oldq)
				func_table[i] = fnw + (fj - funcbufptr);
			// Worked out from the old used size, so it has to come before funcbufptr is switched.
			funcbufleft = newsize - (first_free - funcbufptr) - delta;
			funcbufptr = fnw;
			funcbufsize = newsize;
			// The new buffer now belongs to the function strings; clearing the pointer makes the
			// kfree below harmless.
			newbuf = NULL;
		}
		strcpy(func_table[i], (char *)kbs->kb_string);
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		// Only now may no key event still be reading the old buffer.
		if (old && old != func_buf)
			kfree(old);
		kfree(newbuf);
		ret = 0;
		break;
	}
	default:
		ret = -ENOIOCTLCMD;
	}
reterr:
	kfree(kbs);
	return ret;
}

// ---- requests: dead keys and key codes -------------------------------------------------------

int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm)
{
	unsigned long flags;
	int asize;
	int ret = 0;

	switch (cmd) {
	case KDGKBDIACR: {
		struct kbdiacrs __user *a = (struct kbdiacrs __user *)udp;
		struct kbdiacr *dia;
		unsigned int i;

		dia = (struct kbdiacr *)kmalloc(sizeof(struct kbdiacr) * KBD_MAX_DIACR, GFP_KERNEL);
		if (!dia)
			return -ENOMEM;
		// The table is converted into a private copy under the lock, and user memory is written
		// only afterwards, since that may sleep.
		spin_lock_irqsave(&kbd_event_lock, flags);
		asize = accent_table_size;
		for (i = 0; i < (unsigned int)asize; i++) {
			dia[i].diacr = conv_uni_to_8bit(accent_table[i].diacr);
			dia[i].base = conv_uni_to_8bit(accent_table[i].base);
			dia[i].result = conv_uni_to_8bit(accent_table[i].result);
		}
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		if (put_user(asize, &a->kb_cnt))
			ret = -EFAULT;
		else if (copy_to_user(a->kbdiacr, dia, asize * sizeof(struct kbdiacr)))
			ret = -EFAULT;
		kfree(dia);
		return ret;
	}
	case KDGKBDIACRUC: {
		struct kbdiacrsuc __user *a = (struct kbdiacrsuc __user *)udp;
		void *buf;

		buf = kmalloc(sizeof(struct kbdiacruc) * KBD_MAX_DIACR, GFP_KERNEL);
		if (buf == NULL)
			return -ENOMEM;
		spin_lock_irqsave(&kbd_event_lock, flags);
		asize = accent_table_size;
		memcpy(buf, accent_table, asize * sizeof(struct kbdiacruc));
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		if (put_user(asize, &a->kb_cnt))
			ret = -EFAULT;
		else if (copy_to_user(a->kbdiacruc, buf, asize * sizeof(struct kbdiacruc)))
			ret = -EFAULT;
		kfree(buf);
		return ret;
	}
	case KDSKBDIACR: {
		struct kbdiacrs __user *a = (struct kbdiacrs __user *)udp;
		struct kbdiacr *dia = NULL;
		unsigned int ct;
		unsigned int i;

		if (!perm)
			return -EPERM;
		if (get_user(ct, &a->kb_cnt))
			return -EFAULT;
		// The count is checked before it sizes an allocation or a copy. A count equal to
		// KBD_MAX_DIACR is refused too.
		if (ct >= KBD_MAX_DIACR)
			return -EINVAL;
		// A count of 0 is valid and empties the table; dia stays NULL, which kfree accepts.
		if (ct) {
			dia = (struct kbdiacr *)kmalloc(sizeof(struct kbdiacr) * ct, GFP_KERNEL);
			if (!dia)
				return -ENOMEM;
			if (copy_from_user(dia, a->kbdiacr, sizeof(struct kbdiacr) * ct)) {
				kfree(dia);
				return -EFAULT;
			}
		}
		// Everything that can fail lies behind, so a bad request leaves the old table whole and
		// key events see either the old or the new one.
		spin_lock_irqsave(&kbd_event_lock, flags);
		accent_table_size = ct;
		for (i = 0; i < ct; i++) {
			accent_table[i].diacr = conv_8bit_to_uni(dia[i].diacr);
			accent_table[i].base = conv_8bit_to_uni(dia[i].base);
			accent_table[i].result = conv_8bit_to_uni(dia[i].result);
		}
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		kfree(dia);
		return 0;
	}
	case KDSKBDIACRUC: {
		struct kbdiacrsuc __user *a = (struct kbdiacrsuc __user *)udp;
		unsigned int ct;
		void *buf = NULL;

		if (!perm)
			return -EPERM;
		if (get_user(ct, &a->kb_cnt))
			return -EFAULT;
		if (ct >= KBD_MAX_DIACR)
			return -EINVAL;
		if (ct) {
			buf = kmalloc(ct * sizeof(struct kbdiacruc), GFP_KERNEL);
			if (buf == NULL)
				return -ENOMEM;
			if (copy_from_user(buf, a->kbdiacruc, ct * sizeof(struct kbdiacruc))) {
				kfree(buf);
				return -EFAULT;
			}
		}
		spin_lock_irqsave(&kbd_event_lock, flags);
		// Unlike KDSKBDIACR the entries are Unicode already and are copied as they are.
		if (ct)
			memcpy(accent_table, buf, ct * sizeof(struct kbdiacruc));
		accent_table_size = ct;
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		kfree(buf);
		return 0;
	}
	}
	return ret;
}

// Carries the request and its outcome through the device walk, which passes the helpers a single
// pointer.
struct getset_keycode_data {
	struct input_keymap_entry ke;
	int error;
};

static int getkeycode_helper(struct input_handle *handle, void *data)
{
	struct getset_keycode_data *d = (struct getset_keycode_data *)data;

	d->error = input_get_keycode(handle->dev, &d->ke);
	return d->error == 0; // stop at the first device that knows the code
}

static int setkeycode_helper(struct input_handle *handle, void *data)
{
	struct getset_keycode_data *d = (struct getset_keycode_data *)data;

	// Stops at the first device that accepts the change, so the mapping is altered on one keyboard
	// and not on all of them.
	d->error = input_set_keycode(handle->dev, &d->ke);
	return d->error == 0;
}

int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm)
{
	struct kbkeycode tmp;
	// The error starts as -ENODEV, which is what the caller gets if no device is attached and no
	// helper ever runs.
	struct getset_keycode_data d = { .ke = { .flags = 0, .len = sizeof(unsigned int) },
					 .error = -ENODEV };
	int kc = 0;

	if (copy_from_user(&tmp, user_kbkc, sizeof(struct kbkeycode)))
		return -EFAULT;
	memcpy(d.ke.scancode, &tmp.scancode, sizeof(tmp.scancode));
	switch (cmd) {
	case KDGETKEYCODE:
		input_handler_for_each_handle(&kbd_handler, &d, getkeycode_helper);
		// After a walk in which every device failed, this is the error of the last one asked.
		if (d.error)
			return d.error;
		kc = d.ke.keycode;
		return put_user(kc, &user_kbkc->keycode);
	case KDSETKEYCODE:
		if (!perm)
			return -EPERM;
		d.ke.keycode = tmp.keycode;
		input_handler_for_each_handle(&kbd_handler, &d, setkeycode_helper);
		return d.error;
	}
	return -ENOIOCTLCMD;
}

// A console switch shows the new foreground console's LEDs.
void vt_kbd_led_update(void)
{
	// Only schedules: the tasklet reads fg_console itself when it runs.
	tasklet_schedule(&keyboard_tasklet);
}

// The console requests that belong to the keyboard, as the console request handler passes them
// on; any other number is not ours.
int vt_do_keyboard_ioctl(struct tty_struct *tty, int console, unsigned int cmd, unsigned long arg,
			 int perm)
{
	void __user *up = (void __user *)arg;
	int ret;

	switch (cmd) {
	case KDGETLED:
	case KDSETLED:
	case KDGKBLED:
	case KDSKBLED:
		return vt_do_kdskled(console, (int)cmd, arg, perm);
	case KDGKBMODE:
		return put_user(vt_do_kdgkbmode(console), (int __user *)up);
	case KDSKBMODE:
		// Checked here because vt_do_kdskbmode takes no permission argument. Most of the other
		// setters receive perm and check it themselves.
		if (!perm)
			return -EPERM;
		ret = vt_do_kdskbmode(console, (unsigned int)arg);
		// Input queued in the old mode would be read as the new one.
		if (ret == 0)
			tty_ldisc_flush(tty);
		return ret;
	case KDGKBMETA:
		return put_user(vt_do_kdgkbmeta(console), (int __user *)up);
	case KDSKBMETA:
		return vt_do_kdskbmeta(console, (unsigned int)arg);
	case KDGKBENT:
	case KDSKBENT:
		return vt_do_kdsk_ioctl((int)cmd, (struct kbentry __user *)up, perm, console);
	case KDGKBSENT:
	case KDSKBSENT:
		return vt_do_kdgkb_ioctl((int)cmd, (struct kbsentry __user *)up, perm);
	case KDGKBDIACR:
	case KDGKBDIACRUC:
	case KDSKBDIACR:
	case KDSKBDIACRUC:
		return vt_do_diacrit(cmd, up, perm);
	case KDGETKEYCODE:
	case KDSETKEYCODE:
		return vt_do_kbkeycode_ioctl((int)cmd, (struct kbkeycode __user *)up,
					     perm && capable(CAP_SYS_TTY_CONFIG));
	case KDKBDREP: {
		// This local hides the file's rep flag inside the case. After kbd_rate it holds the rates
		// reported by the devices, which are copied back to the caller.
		struct kbd_repeat rep;

		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		if (copy_from_user(&rep, up, sizeof(rep)))
			return -EFAULT;
		ret = kbd_rate(&rep);
		if (ret)
			return ret;
		return copy_to_user(up, &rep, sizeof(rep)) ? -EFAULT : 0;
	}
	}
	return -ENOIOCTLCMD;
}
