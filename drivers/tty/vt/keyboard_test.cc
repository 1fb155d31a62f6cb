// The console keyboard: key events of a keyboard-like input device, translated through the
// default key maps in each keyboard mode, arrive as bytes in console 0's terminal; and the
// requests that read and change the tables, modes and LEDs.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/input.h>
#include <norvo/kbd_kern.h>
#include <norvo/kbd_diacr.h>
#include <norvo/keyboard.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include "kbd_fixture.h"

// Two suites exercise console 0. In the first, each case lists key steps, feeds them through one
// shared input device and compares the bytes that reach the fixture's line discipline with an
// expected string. The second calls the request handlers directly and checks results, error codes
// and global tables. Key maps, function strings, LED flags and the keyboard mode outlive a case,
// so whatever a case leaves changed is what the next one starts from. Byte comparisons set their
// own mode and go back to Unicode mode afterwards.
static struct input_dev *kbd_test_dev;

// A keyboard with every key the cases press; without EV_REP the core never repeats for it.
static struct input_dev *kbd_test_keyboard(struct ktest *t)
{
	// The device is created on first use and then shared through the static pointer. If allocation
	// fails nothing is stored, so a later call tries again.
	if (!kbd_test_dev) {
		struct input_dev *dev = input_allocate_device();

		if (!dev) {
			KTEST_EXPECT(t, dev);
			return NULL;
		}
		dev->name = "kbd test keyboard";
		__set_bit(EV_KEY, dev->evbit);
		// The input core drops events for codes that are not declared here. A case that presses a
		// new key outside 1 to 255 has to add its bit, as is done below for 300 and the eight
		// Braille dots.
		for (unsigned int k = 1; k < 256; k++)
			__set_bit(k, dev->keybit);
		__set_bit(300, dev->keybit);
		for (unsigned int k = KEY_BRL_DOT1; k <= KEY_BRL_DOT8; k++)
			__set_bit(k, dev->keybit);
		KTEST_EXPECT_EQ(t, input_register_device(dev), 0);
		kbd_test_dev = dev;
	}
	return kbd_test_dev;
}

// One key event. Steps carry key codes, not scan codes, and arrays of them are replayed in order.
struct key_step {
	unsigned short code;
	unsigned char value; // 0 release, 1 press, 2 repeat
};

// These expand to braced initializers, so they only work inside a key_step array. TAP yields two
// elements: four taps make eight steps, which is what ARRAY_SIZE counts.
#define PRESS(k) { k, 1 }
#define RELEASE(k) { k, 0 }
#define TAP(k) PRESS(k), RELEASE(k)

static void run_steps(struct input_dev *dev, const struct key_step *steps, int n)
{
	for (int i = 0; i < n; i++) {
		input_event(dev, EV_KEY, steps[i].code, steps[i].value);
		// The sync closes the report, so each step is delivered as a report of its own and two
		// steps are never seen as simultaneous.
		input_sync(dev);
	}
}

// Runs steps in a keyboard mode and compares what the terminal received.
static void expect_bytes(struct ktest *t, int mode, const struct key_step *steps, int n,
			 const char *want, int want_len, const char *what)
{
	struct input_dev *dev = kbd_test_keyboard(t);

	KTEST_ASSERT(t, dev && kbd_test_tty_get(t, KBD_TEST_LDISC));
	// The mode must be set before the first key, because it decides how each event is turned into
	// bytes.
	KTEST_EXPECT_EQ(t, vt_do_kdskbmode(0, mode), 0);
	run_steps(dev, steps, n);
	// Events are handled as they are reported: all their bytes are pushed by now.
	int got = kbd_test_input_now();
	// The length is compared first, so memcmp only runs when exactly want_len bytes arrived.
	if (got != want_len || memcmp(kbd_test_fix.in, want, want_len))
		ktest_fail(t, __FILE__, __LINE__, "%s: got %d bytes (first %02x), want %d", what, got,
			   got ? kbd_test_fix.in[0] : 0, want_len);
	// Later code relies on this: the key map requests treat Unicode symbols differently in other
	// modes.
	KTEST_EXPECT_EQ(t, vt_do_kdskbmode(0, K_UNICODE), 0);
}

// The length comes from sizeof rather than strlen, so expected strings may contain zero bytes:
// "\x03\x01\x00" counts as 3. Both steps and want must therefore be real arrays or literals; a
// pointer would give a wrong size.
#define EXPECT_BYTES(t, mode, steps, want, what) \
	expect_bytes(t, mode, steps, ARRAY_SIZE(steps), want, sizeof(want) - 1, what)

static void letters_digits_and_modifiers(struct ktest *t)
{
	static const key_step plain[] = { TAP(KEY_H), TAP(KEY_I), TAP(KEY_1), TAP(KEY_ENTER) };
	// The last tap comes after Shift is released and must give a lower-case letter, which shows
	// that the modifier does not stick.
	static const key_step shifted[] = { PRESS(KEY_LEFTSHIFT), TAP(KEY_A), TAP(KEY_1),
					     TAP(KEY_MINUS), RELEASE(KEY_LEFTSHIFT), TAP(KEY_A) };
	// Two Shift keys held, one released: Shift stays on.
	static const key_step two_shifts[] = { PRESS(KEY_LEFTSHIFT), PRESS(KEY_RIGHTSHIFT),
						RELEASE(KEY_RIGHTSHIFT), TAP(KEY_A),
						RELEASE(KEY_LEFTSHIFT), TAP(KEY_A) };
	// Control keeps the low five bits of a letter: 'c' is 0x63 and gives 0x03, 'a' gives 0x01.
	// Control with 2 types a zero byte.
	static const key_step control[] = { PRESS(KEY_LEFTCTRL), TAP(KEY_C), TAP(KEY_A),
					     TAP(KEY_2), RELEASE(KEY_LEFTCTRL) };
	// With Caps Lock on a letter takes the Shift map's symbol; a digit does not.
	static const key_step caps[] = { TAP(KEY_CAPSLOCK), TAP(KEY_A), TAP(KEY_1),
					  TAP(KEY_CAPSLOCK), TAP(KEY_A) };
	static const key_step meta[] = { PRESS(KEY_LEFTALT), TAP(KEY_A), RELEASE(KEY_LEFTALT) };

	EXPECT_BYTES(t, K_XLATE, plain, "hi1\r", "plain");
	EXPECT_BYTES(t, K_XLATE, shifted, "A!_a", "shift");
	EXPECT_BYTES(t, K_XLATE, two_shifts, "Aa", "two shifts");
	EXPECT_BYTES(t, K_XLATE, control, "\x03\x01\x00", "control");
	EXPECT_BYTES(t, K_UNICODE, caps, "A1a", "caps lock");
	EXPECT_BYTES(t, K_XLATE, meta, "\033a", "meta with escape prefix");
	// With the meta bit, Alt sets bit 7 instead of sending Escape first: 'a' is 0x61, so one byte
	// 0xe1 arrives. The escape prefix is put back below because other cases use the same console.
	KTEST_EXPECT_EQ(t, vt_do_kdskbmeta(0, K_METABIT), 0);
	EXPECT_BYTES(t, K_XLATE, meta, "\xe1", "meta bit");
	KTEST_EXPECT_EQ(t, vt_do_kdskbmeta(0, K_ESCPREFIX), 0);
}

static void function_cursor_and_keypad_keys(struct ktest *t)
{
	static const key_step fkeys[] = { TAP(KEY_F1), TAP(KEY_UP), TAP(KEY_DELETE) };
	static const key_step keypad[] = { TAP(KEY_NUMLOCK), TAP(KEY_KP7), TAP(KEY_KPDOT),
					    TAP(KEY_NUMLOCK), TAP(KEY_KP8) };
	static const key_step enter[] = { TAP(KEY_ENTER) };

	// The lock flags start cleared, because the keypad steps toggle Num Lock: the first tap has to
	// turn it on and the second off.
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSKBLED, 0, 1), 0);

	EXPECT_BYTES(t, K_XLATE, fkeys, "\033[[A\033[A\033[3~", "function and cursor keys");
	// Num Lock on: the keypad types its characters; off: it moves the cursor.
	EXPECT_BYTES(t, K_XLATE, keypad, "7.\033[A", "keypad");
	// Only the cursor key differs in this mode: Up changes from ESC [ A to ESC O A, while F1 and
	// Delete send the same strings as before.
	vt_set_kbd_mode_bit(0, VC_CKMODE);
	EXPECT_BYTES(t, K_XLATE, fkeys, "\033[[A\033OA\033[3~", "cursor application mode");
	vt_clr_kbd_mode_bit(0, VC_CKMODE);
	vt_set_kbd_mode_bit(0, VC_CRLF);
	EXPECT_BYTES(t, K_XLATE, enter, "\r\n", "Enter in CR LF mode");
	vt_clr_kbd_mode_bit(0, VC_CRLF);
	KTEST_EXPECT_EQ(t, vt_get_kbd_mode_bit(0, VC_CRLF), 0);
}

static void raw_medium_raw_and_off_modes(struct ktest *t)
{
	static const key_step a[] = { TAP(KEY_A) };
	// Codes above 127 do not fit the one-byte form, so medium raw sends three bytes: 0 or 0x80 for
	// press or release, then the high and the low seven bits, each with bit 7 set. 300 is 2 * 128
	// + 44, which gives 0x82 and 0xac.
	static const key_step high[] = { TAP(300) };
	// Only the press is listed, so the comparison covers the three-byte press sequence alone. The
	// key stays down until the end of the case.
	static const key_step pause[] = { PRESS(KEY_PAUSE) };

	EXPECT_BYTES(t, K_RAW, a, "\x1e\x9e", "raw");
	EXPECT_BYTES(t, K_RAW, pause, "\xe1\x1d\x45", "raw pause");
	EXPECT_BYTES(t, K_MEDIUMRAW, a, "\x1e\x9e", "medium raw");
	EXPECT_BYTES(t, K_MEDIUMRAW, high, "\x00\x82\xac\x80\x82\xac", "medium raw above 127");
	EXPECT_BYTES(t, K_OFF, a, "", "off");
	static const key_step release_pause[] = { RELEASE(KEY_PAUSE) };
	// Pause is still held from the raw check. Without this release the input core would go on
	// treating it as pressed and ignore a later press.
	run_steps(kbd_test_keyboard(t), release_pause, 1);
}

// Puts symbol `sym` (user form) at key `key` of map 0; returns the old one.
static unsigned short set_plain_key(struct ktest *t, unsigned char key, unsigned short sym)
{
	// The same structure serves both requests: the read fills in kb_value, and the write reuses
	// the table and index. The returned value is in user form too, so a caller can hand it back to
	// restore the key.
	struct kbentry e = { 0, key, 0 };
	unsigned short old;

	KTEST_EXPECT_EQ(t, vt_do_kdsk_ioctl(KDGKBENT, ktest_user_ptr(&e), 1, 0), 0);
	old = e.kb_value;
	e.kb_value = sym;
	KTEST_EXPECT_EQ(t, vt_do_kdsk_ioctl(KDSKBENT, ktest_user_ptr(&e), 1, 0), 0);
	return old;
}

static void dead_keys_compose(struct ktest *t)
{
	static const key_step acute_e[] = { TAP(KEY_APOSTROPHE), TAP(KEY_E) };
	static const key_step acute_space[] = { TAP(KEY_APOSTROPHE), TAP(KEY_SPACE) };
	static const key_step acute_x[] = { TAP(KEY_APOSTROPHE), TAP(KEY_X) };
	// Dead key 1 is the acute accent, and on its own it types nothing. The next key decides: E
	// composes to U+00E9, Space gives the bare accent, and X, which has no composition, gives the
	// accent followed by x.
	unsigned short old = set_plain_key(t, KEY_APOSTROPHE, K(KT_DEAD, 1));

	EXPECT_BYTES(t, K_UNICODE, acute_e, "\xc3\xa9", "acute e");
	EXPECT_BYTES(t, K_XLATE, acute_e, "\xe9", "acute e, 8-bit");
	EXPECT_BYTES(t, K_UNICODE, acute_space, "'", "acute space");
	EXPECT_BYTES(t, K_UNICODE, acute_x, "'x", "acute x");
	set_plain_key(t, KEY_APOSTROPHE, old);
}

static void alt_keypad_enters_a_code(struct ktest *t)
{
	// The digits build a decimal number while Alt is held, 2, then 23, then 235, and it is typed
	// only when Alt is released. 235 is 0xeb: one byte in K_XLATE, and c3 ab as UTF-8.
	static const key_step alt_235[] = { PRESS(KEY_LEFTALT), TAP(KEY_KP2), TAP(KEY_KP3),
					     TAP(KEY_KP5), RELEASE(KEY_LEFTALT) };

	EXPECT_BYTES(t, K_XLATE, alt_235, "\xeb", "Alt 235");
	EXPECT_BYTES(t, K_UNICODE, alt_235, "\xc3\xab", "Alt 235 in Unicode");
}

static void braille_chord_types_a_pattern(struct ktest *t)
{
	// Both dots are down together before either is released, so they form one chord and one
	// character. Dots 1 and 2 set bits 0 and 1 above U+2800, giving U+2803, or e2 a0 83 in UTF-8.
	static const key_step dots12[] = { PRESS(KEY_BRL_DOT1), PRESS(KEY_BRL_DOT1 + 1),
					    RELEASE(KEY_BRL_DOT1), RELEASE(KEY_BRL_DOT1 + 1) };

	EXPECT_BYTES(t, K_UNICODE, dots12, "\xe2\xa0\x83", "dots 1 and 2");
}

// A repeat is dropped while the terminal does not echo and has not caught up.
static void repeats_wait_for_a_slow_terminal(struct ktest *t)
{
	// The value 2 is the repeat. The press always types one 'a', so the result is "a" when the
	// repeat is dropped and "aa" when it is let through.
	static const key_step repeat[] = { PRESS(KEY_A), { KEY_A, 2 }, RELEASE(KEY_A) };
	struct tty_struct *tty = kbd_test_tty_get(t, KBD_TEST_LDISC);
	tcflag_t lflag;

	KTEST_ASSERT(t, tty);
	lflag = tty->termios.c_lflag;
	// Echo has to be off, since a repeat is dropped only when both conditions hold. The saved
	// flags are put back at the end because the terminal is shared.
	tty->termios.c_lflag &= ~ECHO;
	kbd_test_fix.pending_output = 1;
	EXPECT_BYTES(t, K_XLATE, repeat, "a", "repeat, terminal behind");
	kbd_test_fix.pending_output = 0;
	EXPECT_BYTES(t, K_XLATE, repeat, "aa", "repeat, terminal caught up");
	tty->termios.c_lflag = lflag;
}

KTEST_SUITE(kbd_keys, KTEST_CASE(letters_digits_and_modifiers),
	    KTEST_CASE(function_cursor_and_keypad_keys), KTEST_CASE(raw_medium_raw_and_off_modes),
	    KTEST_CASE(dead_keys_compose), KTEST_CASE(alt_keypad_enters_a_code),
	    KTEST_CASE(braille_chord_types_a_pattern),
	    KTEST_CASE(repeats_wait_for_a_slow_terminal));

// ---- requests --------------------------------------------------------------------------------

static void keymap_entry_requests(struct ktest *t)
{
	// The rows run in order and build on each other. For example, writing entry 30 of map 3
	// creates that map, entry 31 then reads as a hole, and writing K_NOSUCHMAP to entry 0 removes
	// the map again. Key 120 gets a Unicode symbol, which reads as a hole in K_XLATE, and is then
	// set back to a hole.
	const struct {
		int cmd;
		unsigned char table, index;
		unsigned short value;
		int mode;
		int result;
		unsigned short read_back; // for KDGKBENT
	} cases[] = {
		{ KDGKBENT, 0, KEY_A, 0, K_UNICODE, 0, K(KT_LETTER, 'a') },
		{ KDGKBENT, 0, KEY_ESC, 0, K_UNICODE, 0, K(KT_LATIN, 0x1b) },
		{ KDGKBENT, 3, 0, 0, K_UNICODE, 0, K_NOSUCHMAP }, // no map 3
		{ KDGKBENT, 3, 5, 0, K_UNICODE, 0, K_HOLE },
		// Entry 0 of an existing map only validates: nothing changes.
		{ KDSKBENT, 5, 0, K(KT_LATIN, 'x'), K_UNICODE, 0, 0 },
		{ KDGKBENT, 5, 0, 0, K_UNICODE, 0, K_HOLE },
		// The plain map cannot be removed.
		{ KDSKBENT, 0, 0, K_NOSUCHMAP, K_UNICODE, 0, 0 },
		{ KDGKBENT, 0, KEY_A, 0, K_UNICODE, 0, K(KT_LETTER, 'a') },
		// The largest keypad value is 19.
		{ KDSKBENT, 0, KEY_A, K(KT_PAD, 20), K_UNICODE, -EINVAL, 0 },
		{ KDSKBENT, 0, KEY_A, K(KT_SPEC, 20), K_UNICODE, -EINVAL, 0 },
		// A character needs a Unicode keyboard.
		{ KDSKBENT, 0, 120, U(0x263a), K_XLATE, -EINVAL, 0 },
		{ KDSKBENT, 0, 120, U(0x263a), K_UNICODE, 0, 0 },
		{ KDGKBENT, 0, 120, 0, K_UNICODE, 0, U(0x263a) },
		{ KDGKBENT, 0, 120, 0, K_XLATE, 0, K_HOLE },
		{ KDSKBENT, 0, 120, K_HOLE, K_UNICODE, 0, 0 },
		// A new map by request, then removed again.
		{ KDSKBENT, 3, 30, K(KT_LATIN, 'q'), K_UNICODE, 0, 0 },
		{ KDGKBENT, 3, 30, 0, K_UNICODE, 0, K(KT_LATIN, 'q') },
		{ KDGKBENT, 3, 31, 0, K_UNICODE, 0, K_HOLE },
		{ KDSKBENT, 3, 0, K_NOSUCHMAP, K_UNICODE, 0, 0 },
		{ KDGKBENT, 3, 0, 0, K_UNICODE, 0, K_NOSUCHMAP },
	};
	// Taken before the rows run, so that the check after the loop shows that the map created by
	// request was also uncounted when it was removed.
	unsigned int count = keymap_count;

	for (const auto &c : cases) {
		struct kbentry e = { c.table, c.index, c.value };

		// The mode is part of the input: the same write of U(0x263a) fails in K_XLATE and succeeds
		// in K_UNICODE.
		KTEST_EXPECT_EQ(t, vt_do_kdskbmode(0, c.mode), 0);
		KTEST_EXPECT_EQ(t, vt_do_kdsk_ioctl(c.cmd, ktest_user_ptr(&e), 1, 0), c.result);
		if (c.cmd == KDGKBENT)
			KTEST_EXPECT_EQ(t, e.kb_value, c.read_back);
	}
	KTEST_EXPECT_EQ(t, keymap_count, count);
	struct kbentry e = { 0, KEY_A, K(KT_LATIN, 'b') };
	// The third argument is the permission to change things. Without it a write is refused even
	// though the entry itself is valid.
	KTEST_EXPECT_EQ(t, vt_do_kdsk_ioctl(KDSKBENT, ktest_user_ptr(&e), 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, vt_do_kdskbmode(0, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, vt_do_kdskbmode(0, K_UNICODE), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdgkbmode(0), K_UNICODE);
}

static int get_func(struct ktest *t, unsigned char n, struct kbsentry *s)
{
	memset(s, 0, sizeof(*s));
	s->kb_func = n;
	int r = vt_do_kdgkb_ioctl(KDGKBSENT, ktest_user_ptr(s), 1);
	// A cut-off string is tolerated here, and the code is returned so that callers that need the
	// whole string can require 0.
	KTEST_EXPECT(t, r == 0 || r == -EOVERFLOW);
	return r;
}

static int set_func(unsigned char n, const char *str, struct kbsentry *s)
{
	memset(s, 0, sizeof(*s));
	s->kb_func = n;
	// strncpy zero-fills the rest for a short string, but a 600-character one fills the array and
	// leaves no terminator. The request has to cope with that, and the caller checks that 511
	// characters are kept.
	strncpy((char *)s->kb_string, str, sizeof(s->kb_string));
	return vt_do_kdgkb_ioctl(KDSKBSENT, ktest_user_ptr(s), 1);
}

static void function_string_requests(struct ktest *t)
{
	struct kbsentry *s = (struct kbsentry *)kzalloc(sizeof(*s), GFP_KERNEL);
	// 600 characters plus one byte that stays zero from the allocation and ends the string.
	char *longer = (char *)kzalloc(601, GFP_KERNEL);
	// Holds the first eight strings for the restore at the end. Each must fit in 15 characters,
	// because strlcpy would cut a longer one and the cut copy would be written back.
	char saved[8][16];

	KTEST_ASSERT(t, s && longer);
	for (int i = 0; i < 8; i++) {
		get_func(t, i, s);
		strlcpy(saved[i], (char *)s->kb_string, sizeof(saved[i]));
	}
	KTEST_EXPECT_EQ(t, get_func(t, 0, s), 0);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "\033[[A"));
	KTEST_EXPECT_EQ(t, get_func(t, 29, s), 0);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "\033[P"));

	// Longer strings grow the buffer; the neighbours keep their text.
	KTEST_EXPECT_EQ(t, set_func(1, "a longer second function key", s), 0);
	KTEST_EXPECT_EQ(t, funcbufsize, 256);
	get_func(t, 1, s);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "a longer second function key"));
	get_func(t, 2, s);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, saved[2]));
	// 600 characters are cut to 511.
	memset(longer, 'x', 600);
	KTEST_EXPECT_EQ(t, set_func(0, longer, s), 0);
	// The 511 characters and their terminator take 512 bytes by themselves, and the other strings
	// share the buffer, so 512 would be too small.
	KTEST_EXPECT_EQ(t, funcbufsize, 1024);
	KTEST_EXPECT_EQ(t, get_func(t, 0, s), 0);
	KTEST_EXPECT_EQ(t, strlen((char *)s->kb_string), 511);
	get_func(t, 1, s);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "a longer second function key"));
	// A new entry between others, and shrinking back.
	KTEST_EXPECT_EQ(t, set_func(27, "new", s), 0);
	get_func(t, 27, s);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "new"));
	get_func(t, 29, s);
	KTEST_EXPECT(t, !strcmp((char *)s->kb_string, "\033[P"));
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, set_func(i, saved[i], s), 0);
	// Read back in a second pass, after all eight writes, so that a write that damaged an earlier
	// neighbour is noticed.
	for (int i = 0; i < 8; i++) {
		get_func(t, i, s);
		KTEST_EXPECT(t, !strcmp((char *)s->kb_string, saved[i]));
	}
	s->kb_func = 0;
	KTEST_EXPECT_EQ(t, vt_do_kdgkb_ioctl(KDSKBSENT, ktest_user_ptr(s), 0), -EPERM);
	kfree(longer);
	kfree(s);
}

static void led_requests(struct ktest *t)
{
	// The low three bits of arg are the current flags and bits 4 to 6 the defaults, so 0x21 gives
	// flags 1 and defaults 2. Bits outside 0x77 are refused, which is why 0x08 and 0x80 fail. The
	// last row leaves everything clear for the checks below.
	const struct {
		unsigned long arg;
		int result;
		unsigned char flags, defaults;
	} cases[] = {
		{ 0x80, -EINVAL, 0, 0 },
		{ 0x08, -EINVAL, 0, 0 },
		{ 0x21, 0, 1, 2 }, // Scroll Lock now, Num Lock after a reset
		{ 0x77, 0, 7, 7 },
		{ 0x00, 0, 0, 0 },
	};
	unsigned char v;

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSKBLED, c.arg, 1), c.result);
		// A refused request has no new state to compare.
		if (c.result)
			continue;
		KTEST_EXPECT_EQ(t, kbd_table[0].ledflagstate, c.flags);
		KTEST_EXPECT_EQ(t, kbd_table[0].default_ledflagstate, c.defaults);
		// For the reading requests the argument is the address of a single byte, not a value.
		KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDGKBLED, (unsigned long)&v, 1), 0);
		KTEST_EXPECT_EQ(t, v, c.arg);
	}
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSKBLED, 0, 0), -EPERM);
	// Set by request: shown as set; a value of 8 or more shows the flags again.
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSETLED, 5, 1), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDGETLED, (unsigned long)&v, 1), 0);
	KTEST_EXPECT_EQ(t, v, 5);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSETLED, 0xff, 1), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDGETLED, (unsigned long)&v, 1), 0);
	// The flags were left at 0 by the last row, so going back to them reads 0 instead of the 5 set
	// before.
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, 0x4b00, 0, 1), -ENOIOCTLCMD);
	// A keyboard reset restores the flags from their defaults.
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSKBLED, 0x20, 1), 0);
	vt_reset_keyboard(0);
	KTEST_EXPECT_EQ(t, kbd_table[0].ledflagstate, 2);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(0, KDSKBLED, 0, 1), 0);
}

static void dead_key_table_requests(struct ktest *t)
{
	struct kbdiacrsuc *uc = (struct kbdiacrsuc *)kzalloc(sizeof(*uc), GFP_KERNEL);
	struct kbdiacrsuc *saved = (struct kbdiacrsuc *)kzalloc(sizeof(*saved), GFP_KERNEL);
	struct kbdiacrs *b = (struct kbdiacrs *)kzalloc(sizeof(*b), GFP_KERNEL);

	KTEST_ASSERT(t, uc && saved && b);
	// Saved before any change: a set request replaces the whole table, and this copy is what
	// restores it at the end.
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDGKBDIACRUC, ktest_user_ptr(saved), 1), 0);
	KTEST_EXPECT_EQ(t, saved->kb_cnt, 68);
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDGKBDIACR, ktest_user_ptr(b), 1), 0);
	KTEST_EXPECT_EQ(t, b->kb_cnt, 68);
	bool found = false;
	for (unsigned int i = 0; i < b->kb_cnt; i++)
		if (b->kbdiacr[i].diacr == '~' && b->kbdiacr[i].base == 'n')
			found = b->kbdiacr[i].result == 0xf1;
	KTEST_EXPECT(t, found);

	b->kb_cnt = 256;
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACR, ktest_user_ptr(b), 1), -EINVAL);
	// The count is still the invalid 256, so getting -EPERM shows that permission is checked
	// before the count.
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACR, ktest_user_ptr(b), 0), -EPERM);
	b->kb_cnt = 1;
	b->kbdiacr[0] = { '^', 'x', 0xfe };
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACR, ktest_user_ptr(b), 1), 0);
	// The entry was written in the 8-bit form and is read in the Unicode form: both requests work
	// on one table, and the count of 1 shows that the old 68 entries are gone.
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDGKBDIACRUC, ktest_user_ptr(uc), 1), 0);
	KTEST_EXPECT_EQ(t, uc->kb_cnt, 1);
	KTEST_EXPECT_EQ(t, uc->kbdiacruc[0].result, 0xfe);
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACRUC, ktest_user_ptr(saved), 1), 0);
	KTEST_EXPECT_EQ(t, accent_table_size, 68);
	kfree(b);
	kfree(saved);
	kfree(uc);
}

static void key_code_requests(struct ktest *t)
{
	// The first member is the scan code asked about, the second receives or supplies the key code.
	struct kbkeycode kc = { 0x1e, 0 };

	// The first keyboard that knows the scan code answers: the AT keyboard's map.
	KTEST_EXPECT_EQ(t, vt_do_kbkeycode_ioctl(KDGETKEYCODE, ktest_user_ptr(&kc), 1), 0);
	KTEST_EXPECT_EQ(t, kc.keycode, KEY_A);
	kc = { 0x1e, 48 /* B */ };
	// Refused for lack of permission, so the shared scan code map keeps its entry for A.
	KTEST_EXPECT_EQ(t, vt_do_kbkeycode_ioctl(KDSETKEYCODE, ktest_user_ptr(&kc), 0), -EPERM);
	kc = { 600, 0 };
	KTEST_EXPECT_EQ(t, vt_do_kbkeycode_ioctl(KDGETKEYCODE, ktest_user_ptr(&kc), 1), -EINVAL);
}

KTEST_SUITE(kbd_requests, KTEST_CASE(keymap_entry_requests), KTEST_CASE(function_string_requests),
	    KTEST_CASE(led_requests), KTEST_CASE(dead_key_table_requests),
	    KTEST_CASE(key_code_requests));
