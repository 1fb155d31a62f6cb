// The AT and PS/2 keyboard: identifies the keyboard behind a serio port, picks its scancode set,
// turns its byte stream into key events through a 512-entry map, and drives its LEDs and
// hardware repeat from the input core's LED and repeat events.
//
// Bytes arrive in interrupt context under the serio port lock; `enabled` changes with the port
// paused. Commands sleep, so LED and repeat changes are sent from event_work; atkbd->mutex keeps
// that work, reconnects and sysfs writes apart.
#include <norvo/input.h>
#include <norvo/serio.h>
#include <norvo/libps2.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bitops.h>
#include <norvo/bitmap.h>
#include <norvo/jiffies.h>
#include <norvo/workqueue.h>
#include <norvo/moduleparam.h>
#include <norvo/kstrtox.h>
#include <norvo/sysfs.h>
#include <norvo/printk.h>

// Debug lines of a port, as the device messages name it.
#define atkbd_dbg(dev, fmt, ...) pr_debug("%s: " fmt, dev_name(dev), ##__VA_ARGS__)

#undef MODULE_PARAM_PREFIX
// The parameters below are named with this prefix on the kernel command line, for example
// atkbd.set=3.
#define MODULE_PARAM_PREFIX "atkbd."

// The set asked for at connect. Just 3 makes atkbd_select_set try to switch; with other values the
// keyboard stays in set 2 unless its ID or another option decides otherwise.
static int atkbd_set = 2;
module_param_named(set, atkbd_set, int, 0);
// Read at each probe, so it applies to reconnects as well as to the first connect.
static bool atkbd_reset;
module_param_named(reset, atkbd_reset, bool, 0);
// Default for new ports, as are softraw and scroll below: connect copies it into struct atkbd, and
// from then on each port is changed through its own sysfs attribute.
static bool atkbd_softrepeat;
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
static bool atkbd_softraw = true;
module_param_named(softraw, atkbd_softraw, bool, 0);
static bool atkbd_scroll;
module_param_named(scroll, atkbd_scroll, bool, 0);
static bool atkbd_extra;
module_param_named(extra, atkbd_extra, bool, 0);
// Has no per-port copy or attribute: atkbd_select_set reads it directly whenever it runs.
static bool atkbd_terminal;
module_param_named(terminal, atkbd_terminal, bool, 0);

// Indexed by the result of atkbd_compat_scancode: plain codes at 0x00-0x7f, 0xe0-prefixed ones at
// 0x80-0xff, and bytes with the top bit set from 0x100. Byte 0x1c finds 30 and byte 0x83 finds 65
// at 0x103. An entry of 0 is reported as unknown, 255 is ignored silently.
static const unsigned short atkbd_set2_keycode[512] = {
	0, 67, 65, 63, 61, 59, 60, 88, 0, 68, 66, 64, 62, 15, 41, 117,
	0, 56, 42, 93, 29, 16, 2, 0, 0, 0, 44, 31, 30, 17, 3, 0,
	0, 46, 45, 32, 18, 5, 4, 95, 0, 57, 47, 33, 20, 19, 6, 183,
	0, 49, 48, 35, 34, 21, 7, 184, 0, 0, 50, 36, 22, 8, 9, 185,
	0, 51, 37, 23, 24, 11, 10, 0, 0, 52, 53, 38, 39, 25, 12, 0,
	0, 89, 40, 0, 26, 13, 0, 0, 58, 54, 28, 27, 0, 43, 0, 85,
	0, 86, 91, 90, 92, 0, 14, 94, 0, 79, 124, 75, 71, 121, 0, 0,
	82, 83, 80, 76, 77, 72, 1, 69, 87, 78, 81, 74, 55, 73, 70, 99,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	217, 100, 255, 0, 97, 165, 0, 0, 156, 0, 0, 0, 0, 0, 0, 125,
	173, 114, 0, 113, 0, 0, 0, 126, 128, 0, 0, 140, 0, 0, 0, 127,
	159, 0, 115, 0, 164, 0, 0, 116, 158, 0, 172, 166, 0, 0, 0, 142,
	157, 0, 0, 0, 0, 0, 0, 0, 155, 0, 98, 0, 0, 163, 0, 0,
	226, 0, 0, 0, 0, 0, 0, 0, 0, 255, 96, 0, 0, 0, 143, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 107, 0, 105, 102, 0, 0, 112,
	110, 111, 108, 112, 106, 103, 0, 119, 0, 118, 109, 0, 99, 104, 119, 0,
	0, 0, 0, 65, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Indexed by the whole byte, plus 0x100 after a 0xe0 prefix. This differs from the set 2 layout,
// so the table and atkbd->set must change together.
static const unsigned short atkbd_set3_keycode[512] = {
	0, 0, 0, 0, 0, 0, 0, 59, 1, 138, 128, 129, 130, 15, 41, 60,
	131, 29, 42, 86, 58, 16, 2, 61, 133, 56, 44, 31, 30, 17, 3, 62,
	134, 46, 45, 32, 18, 5, 4, 63, 135, 57, 47, 33, 20, 19, 6, 64,
	136, 49, 48, 35, 34, 21, 7, 65, 137, 100, 50, 36, 22, 8, 9, 66,
	125, 51, 37, 23, 24, 11, 10, 67, 126, 52, 53, 38, 39, 25, 12, 68,
	113, 114, 40, 43, 26, 13, 87, 99, 97, 54, 28, 27, 43, 43, 88, 70,
	108, 105, 119, 103, 111, 107, 14, 110, 0, 79, 106, 75, 71, 109, 102, 104,
	82, 83, 80, 76, 77, 72, 69, 98, 0, 96, 81, 0, 78, 73, 55, 183,
	184, 185, 186, 187, 74, 94, 92, 93, 0, 0, 0, 125, 126, 127, 112, 0,
	0, 139, 172, 163, 165, 115, 152, 172, 166, 140, 160, 154, 113, 114, 167, 168,
	148, 149, 147, 140, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Maps a code as a translating controller delivers it back to the set 2 code it came from, so one
// key table serves both cases. Entry 0x1e is 0x1c, which leads to the same key as a raw 0x1c.
static const unsigned char atkbd_unxlate_table[128] = {
	0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
	0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
	0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
	0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
	0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
	0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
	0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
	0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

// In libps2 encoding the low byte is the command, bits 8-11 are the number of reply bytes and bits
// 12-15 the number of parameter bytes. So 0x10ed sends one parameter, 0x02f2 reads two bytes, and
// 0x11f0 does one of each; the param buffer must be large enough for both counts.
#define ATKBD_CMD_SETLEDS 0x10ed
#define ATKBD_CMD_EX_SETLEDS 0x20eb
#define ATKBD_CMD_SETREP 0x10f3
#define ATKBD_CMD_GETID 0x02f2
#define ATKBD_CMD_SSCANSET 0x10f0
#define ATKBD_CMD_GSCANSET 0x11f0
#define ATKBD_CMD_SETALL_MBR 0x00fa
#define ATKBD_CMD_SETALL_MB 0x00f8
#define ATKBD_CMD_RESET_BAT 0x02ff
#define ATKBD_CMD_EX_ENABLE 0x10ea
#define ATKBD_CMD_ENABLE 0x00f4
#define ATKBD_CMD_RESET_DIS 0x00f5
#define ATKBD_CMD_RESET_DEF 0x00f6
#define ATKBD_CMD_OK_GETID 0x02e8

// These values share the byte stream with scancodes. On a translating controller some of them are
// also the release of a key, which atkbd_need_xlate sorts out.
#define ATKBD_RET_BAT 0xaa
#define ATKBD_RET_EMUL0 0xe0
#define ATKBD_RET_EMUL1 0xe1
#define ATKBD_RET_RELEASE 0xf0
#define ATKBD_RET_HANJA 0xf1
#define ATKBD_RET_HANGEUL 0xf2
#define ATKBD_RET_ACK 0xfa
#define ATKBD_RET_NAK 0xfe
#define ATKBD_RET_ERR 0xff

#define ATKBD_KEY_UNKNOWN 0
#define ATKBD_KEY_NULL 255

#define ATKBD_SCR_1 0xfffe
#define ATKBD_SCR_2 0xfffd
#define ATKBD_SCR_4 0xfffc
#define ATKBD_SCR_8 0xfffb
#define ATKBD_SCR_CLICK 0xfffa
#define ATKBD_SCR_LEFT 0xfff9
#define ATKBD_SCR_RIGHT 0xfff8
// The lowest of the scroll values. Whatever is at or above it is not announced as a key, so a new
// scroll value below it must move this limit too.
#define ATKBD_SPECIAL ATKBD_SCR_RIGHT

// Bit numbers in event_mask, not masks.
#define ATKBD_LED_EVENT_BIT 0
#define ATKBD_REP_EVENT_BIT 1

#define ATKBD_XL_ERR 0x01
#define ATKBD_XL_BAT 0x02
#define ATKBD_XL_ACK 0x04
#define ATKBD_XL_NAK 0x08
#define ATKBD_XL_HANGEUL 0x10
#define ATKBD_XL_HANJA 0x20

// set2 is an index into the map, with 0x80 standing for the 0xe0 prefix: 0xc5 is the sequence 0xe0
// 0x45.
static const struct {
	unsigned short keycode;
	unsigned char set2;
} atkbd_scroll_keys[] = {
	{ ATKBD_SCR_1, 0xc5 },	 { ATKBD_SCR_2, 0x9d },	   { ATKBD_SCR_4, 0xa4 },
	{ ATKBD_SCR_8, 0x9b },	 { ATKBD_SCR_CLICK, 0xe0 }, { ATKBD_SCR_LEFT, 0xcb },
	{ ATKBD_SCR_RIGHT, 0xd2 },
};

// One per port: allocated by connect, freed by disconnect, and reachable as driver data from both
// the serio port and the input device.
struct atkbd {
	struct ps2dev ps2dev;
	// The input device now in use. atkbd_apply_setting replaces it, so fetch it anew rather than
	// keeping a copy across a settings change.
	struct input_dev *dev;
	// The input device points at name and phys instead of copying them, so they have to outlive
	// it.
	char name[64];
	char phys[32];
	unsigned short id;
	// This port's own map, so that remapping a key affects one keyboard. The input core reads and
	// edits it through dev->keycode.
	unsigned short keycode[512];
	// Scancodes, not key codes, whose release is made up right after the press.
	unsigned long force_release_mask[BITS_TO_LONGS(512)];
	unsigned char set;
	bool translated;
	bool extra;
	// Set when the port can carry commands. Without it nothing is probed or configured, and LED
	// and repeat events are refused.
	bool write;
	bool softrepeat;
	bool softraw;
	bool scroll;
	// While false, received bytes serve only as command replies, and event_work puts itself off.
	bool enabled;
	// Bytes left in a prefixed sequence: 1 after 0xe0, 2 after 0xe1, otherwise 0.
	unsigned char emul;
	bool resend;
	// The next key byte is a release. It stays set across prefix bytes and is cleared once a key
	// has been handled.
	bool release;
	// Bit i is set while the key that shares its low seven bits with xl_table[i] was last seen
	// pressed. Used on translating controllers only.
	unsigned long xl_bit;
	// Map index of the last key pressed, 0 after a release. Together with time it tells a second
	// press from a hardware repeat.
	unsigned int last;
	unsigned long time;
	unsigned long err_count;
	struct delayed_work event_work;
	// When an LED or repeat change was last requested; it spaces out the commands.
	unsigned long event_jiffies;
	// Kinds of change still to be sent. Just the kind is noted, so several quick LED changes end
	// in one command carrying the latest state.
	unsigned long event_mask;
	struct mutex mutex;
};

// With the port paused, atkbd_interrupt cannot be halfway through a byte when the flag changes.
// The same holds for atkbd_disable: once it returns, no handler is still working on the old value.
static void atkbd_enable(struct atkbd *atkbd)
{
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = true;
	serio_continue_rx(atkbd->ps2dev.serio);
}

static void atkbd_disable(struct atkbd *atkbd)
{
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = false;
	serio_continue_rx(atkbd->ps2dev.serio);
}

// A failure is logged, and the callers carry on without looking at the result.
static int atkbd_activate(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;

	if (ps2_command(ps2dev, NULL, ATKBD_CMD_ENABLE)) {
		dev_err(&ps2dev->serio->dev, "Failed to enable keyboard on %s\n",
			ps2dev->serio->phys);
		return -1;
	}
	return 0;
}

// ---- translation -----------------------------------------------------------------------------

static const unsigned char xl_table[] = {
	ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK, ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL,
};

// A translating controller folds protocol bytes and key releases onto the same values: whether a
// table byte is a release depends on whether its key was pressed last.
static bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code)
{
	unsigned int i;

	// Prefix bytes are the same with and without translation, so their top bit does not mean a
	// release.
	if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
		return false;
	// Byte 0xaa is either the self-test reply or the release of key 0x2a. If 0x2a was pressed
	// last, bit 0 is set and the byte is a release; otherwise it is left as a protocol byte.
	for (i = 0; i < ARRAY_SIZE(xl_table); i++)
		if (code == xl_table[i])
			return test_bit(i, &xl_bit);
	return true;
}

// Needs the byte as received, since the top bit tells press from release. 0x2a and 0xaa agree in
// the low seven bits: the first sets bit 0, the second clears it.
static void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(xl_table); i++) {
		if (!((code ^ xl_table[i]) & 0x7f)) {
			if (code & 0x80)
				__clear_bit(i, &atkbd->xl_bit);
			else
				__set_bit(i, &atkbd->xl_bit);
			// The table's entries differ in their low seven bits, so no second one can match.
			break;
		}
	}
}

// Builds the index into keycode and force_release_mask. It reads emul, so it must run before the
// prefix count is lowered. The result stays below 512 in both layouts.
static unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code)
{
	if (atkbd->set == 3) {
		if (atkbd->emul == 1)
			code |= 0x100;
	} else {
		// Moves the top bit to 0x100 to make room for the prefix at 0x80: byte 0x83 becomes 0x103,
		// and 0x75 after 0xe0 becomes 0xf5. In set 3 the latter is 0x175.
		code = (code & 0x7f) | ((code & 0x80) << 1);
		if (atkbd->emul == 1)
			code |= 0x80;
	}
	return code;
}

// Takes one byte at a time: command replies first, then translation, protocol bytes, and finally
// the map lookup and events. What a prefix or release byte means for the next byte is kept in emul
// and release.
static int atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	struct input_dev *dev = atkbd->dev;
	unsigned int code = data;
	int scroll = 0, hscroll = 0, click = -1;
	int value;
	unsigned short keycode;

	atkbd_dbg(&serio->dev, "Received %02x flags %02x\n", data, flags);

	// Replies go to the waiting ps2_command before enabled is looked at, because probing and
	// settings changes send commands while processing is off.
	if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_ACK))
		if (ps2_handle_ack(&atkbd->ps2dev, data))
			goto out;
	if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_CMD))
		if (ps2_handle_response(&atkbd->ps2dev, data))
			goto out;
	if (!atkbd->enabled)
		goto out;

	// Reports the byte before translation. Unless softraw is off, the device does not announce
	// MSC_RAW and the core drops the event.
	input_event(dev, EV_MSC, MSC_RAW, code);

	if (atkbd->translated) {
		// A byte after a prefix is a key for certain, so its top bit is taken as the release
		// without asking xl_bit. 0x9e becomes code 0x1e with release set.
		if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, code)) {
			atkbd->release = code >> 7;
			code &= 0x7f;
		}
		// Takes data rather than code, whose top bit may be gone by now. Prefixed bytes are left
		// out, since they belong to other keys than the ones xl_bit tracks.
		if (!atkbd->emul)
			atkbd_calculate_xl_bit(atkbd, data);
	}

	switch (code) {
	case ATKBD_RET_BAT:
		// The keyboard was reset (or re-plugged): bind it again from the start.
		atkbd->enabled = false;
		// Probing sleeps and cannot be done here. atkbd_reconnect does it later and turns
		// processing back on if it succeeds.
		serio_reconnect(atkbd->ps2dev.serio);
		goto out;
	case ATKBD_RET_EMUL0:
		// Leaving through out keeps emul and release for the next byte. In raw set 2, 0xe0 0xf0
		// 0x75 thus arrives as a release of index 0xf5.
		atkbd->emul = 1;
		goto out;
	case ATKBD_RET_EMUL1:
		atkbd->emul = 2;
		goto out;
	case ATKBD_RET_RELEASE:
		atkbd->release = true;
		goto out;
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
		if (printk_ratelimit())
			dev_warn(&serio->dev,
				 "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
				 data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
		goto out;
	case ATKBD_RET_ERR:
		atkbd->err_count++;
		atkbd_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
		goto out;
	}

	code = atkbd_compat_scancode(atkbd, code);
	// After 0xe1 one byte is swallowed and the next counts as 0xe0-prefixed.
	if (atkbd->emul && --atkbd->emul)
		goto out;

	keycode = atkbd->keycode[code];
	// The release of a force_release key was already reported at its press, so a real one arriving
	// later adds no second scancode.
	if (!(atkbd->release && test_bit(code, atkbd->force_release_mask)))
		if (keycode != ATKBD_KEY_NULL)
			input_event(dev, EV_MSC, MSC_SCAN, code);

	switch (keycode) {
	case ATKBD_KEY_NULL:
		break;
	case ATKBD_KEY_UNKNOWN:
		dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n",
			 atkbd->release ? "released" : "pressed",
			 atkbd->translated ? "translated" : "raw", atkbd->set, code, serio->phys);
		dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
			 code & 0x80 ? "e0" : "", code & 0x7f);
		// Closes the packet holding the scancode, so user space can see which code has no key yet.
		input_sync(dev);
		break;
	case ATKBD_SCR_1:
		scroll = 1;
		break;
	case ATKBD_SCR_2:
		scroll = 2;
		break;
	case ATKBD_SCR_4:
		scroll = 4;
		break;
	case ATKBD_SCR_8:
		scroll = 8;
		break;
	case ATKBD_SCR_CLICK:
		// -1 means this byte was no click, so a release, which gives 0, is still passed on below.
		click = !atkbd->release;
		break;
	case ATKBD_SCR_LEFT:
		hscroll = -1;
		break;
	case ATKBD_SCR_RIGHT:
		hscroll = 1;
		break;
	default:
		if (atkbd->release) {
			// Forgetting the last key makes its next press a fresh one.
			value = 0;
			atkbd->last = 0;
		} else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
			// A press of a held key is the keyboard's own repeat, unless it
			// comes again so soon after the first press that it is a new one.
			value = atkbd->last == code && time_before(jiffies, atkbd->time) ? 1 : 2;
		} else {
			// With softrepeat the keyboard's own repeats come through here as well. The core drops
			// a press of a key that is already down and makes the repeats itself.
			value = 1;
			atkbd->last = code;
			// Half the repeat delay, 125 ms for the usual 250. The same code again within that
			// time is sent as 1, later as 2.
			atkbd->time = jiffies + msecs_to_jiffies(dev->rep[REP_DELAY]) / 2;
		}
		input_event(dev, EV_KEY, keycode, value);
		input_sync(dev);
		// No release will come from the keyboard, so without this one the key would stay down and
		// later presses would not be seen as new.
		if (value && test_bit(code, atkbd->force_release_mask)) {
			input_event(dev, EV_MSC, MSC_SCAN, code);
			input_report_key(dev, keycode, 0);
			input_sync(dev);
		}
	}

	if (atkbd->scroll) {
		if (click != -1)
			input_report_key(dev, BTN_MIDDLE, click);
		// The scroll amount stays 0 for ordinary keys, and the core drops relative movements of 0.
		// A scroll code moves one way when pressed and the other way when released.
		input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
		input_report_rel(dev, REL_HWHEEL, hscroll);
		input_sync(dev);
	}
	// A release mark counts for one key. The paths that jump to out skip this, so a pending mark
	// outlives prefix bytes.
	atkbd->release = false;
out:
	return 1;
}

// ---- LEDs and repeat -------------------------------------------------------------------------

static int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
	// Milliseconds for each rate code; the index is what the keyboard is sent. Both tables ascend,
	// which the searches below rely on.
	static const short period[32] = { 33,  37,  42,  46,  50,  54,	58,  63,  67,  75,  83,
					  92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
					  232, 250, 270, 303, 333, 370, 400, 435, 470, 500 };
	static const short delay[4] = { 250, 500, 750, 1000 };
	struct input_dev *dev = atkbd->dev;
	unsigned char param;
	int i = 0, j = 0;

	// Picks the first period not shorter than the one asked for, or the last entry if all are
	// shorter. A period of 40 and a delay of 600 become 42 (i = 2) and 750 (j = 2), sent as 2 | 2
	// << 5 = 0x42.
	while (i < (int)ARRAY_SIZE(period) - 1 && period[i] < dev->rep[REP_PERIOD])
		i++;
	// The rounded values are written back, so dev->rep shows what the keyboard was told.
	dev->rep[REP_PERIOD] = period[i];
	while (j < (int)ARRAY_SIZE(delay) - 1 && delay[j] < dev->rep[REP_DELAY])
		j++;
	dev->rep[REP_DELAY] = delay[j];
	param = i | (j << 5);
	return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

// Sends the whole LED state from dev->led, not a single change, so it also serves to restore the
// LEDs after a reset. Num lock and caps lock on give 2 | 4 = 6.
static int atkbd_set_leds(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	unsigned char param[2];

	param[0] = (test_bit(LED_SCROLLL, dev->led) ? 1 : 0) | (test_bit(LED_NUML, dev->led) ? 2 : 0) |
		   (test_bit(LED_CAPSL, dev->led) ? 4 : 0);
	if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	if (atkbd->extra) {
		param[0] = 0;
		// The extended command takes two bytes and is sent only to a keyboard that accepted the
		// extra mode.
		param[1] = (test_bit(LED_COMPOSE, dev->led) ? 0x01 : 0) |
			   (test_bit(LED_SLEEP, dev->led) ? 0x02 : 0) |
			   (test_bit(LED_SUSPEND, dev->led) ? 0x04 : 0) |
			   (test_bit(LED_MISC, dev->led) ? 0x10 : 0) |
			   (test_bit(LED_MUTE, dev->led) ? 0x20 : 0);
		if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
			return -1;
	}
	return 0;
}

static void atkbd_event_work(struct work_struct *work)
{
	struct atkbd *atkbd = container_of(work, struct atkbd, event_work.work);

	// Keeps these commands from mixing with those of a reconnect or a settings change, which hold
	// the mutex from start to end.
	mutex_lock(&atkbd->mutex);
	if (!atkbd->enabled) {
		// Not now: a reconnect or a settings change is under way.
		schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
	} else {
		// The bit is cleared before the state is sent: a change made during the command sets it
		// again and gets a run of its own, so it is not lost.
		if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
			atkbd_set_leds(atkbd);
		if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
			atkbd_set_repeat_rate(atkbd);
	}
	mutex_unlock(&atkbd->mutex);
}

// Limits commands to roughly one per 50 ms: after a quiet spell the work runs at once, otherwise
// it waits. A request made while the work is pending just adds its bit.
static void atkbd_schedule_event_work(struct atkbd *atkbd, int event_bit)
{
	unsigned long delay = msecs_to_jiffies(50);

	if (time_after(jiffies, atkbd->event_jiffies + delay))
		delay = 0;
	atkbd->event_jiffies = jiffies;
	set_bit(event_bit, &atkbd->event_mask);
	// The bit must be visible before the work is queued, or a run starting now on another
	// processor could miss it.
	mb();
	schedule_delayed_work(&atkbd->event_work, delay);
}

// The input core's events for the device; runs under its event lock, so commands are deferred.
static int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int)
{
	struct atkbd *atkbd = (struct atkbd *)input_get_drvdata(dev);

	if (!atkbd->write)
		return -1;
	switch (type) {
	case EV_LED:
		atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
		return 0;
	case EV_REP:
		// With softrepeat the core does the repeating, so the keyboard need not be told, and the
		// event still counts as handled.
		if (!atkbd->softrepeat)
			atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
		return 0;
	default:
		return -1;
	}
}

// ---- probing ---------------------------------------------------------------------------------

static int atkbd_probe(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	// A failed reset is only a warning; whether a keyboard is there is decided by the commands
	// that follow.
	if (atkbd_reset)
		if (ps2_command(ps2dev, NULL, ATKBD_CMD_RESET_BAT))
			dev_warn(&ps2dev->serio->dev, "keyboard reset failed on %s\n",
				 ps2dev->serio->phys);

	// Preset so that leftover stack contents cannot be taken for an ID.
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
		// Some keyboards do not answer get-ID but take LED commands: an old AT one.
		param[0] = 0;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
			return -1;
		// An ID made up by the driver for a keyboard that reported none.
		atkbd->id = 0xabba;
		return 0;
	}
	// Other PS/2 devices, such as mice, answer get-ID too and must not be bound here.
	if (!ps2_is_keyboard_id(param[0]))
		return -1;
	atkbd->id = (param[0] << 8) | param[1];
	// This keyboard is run in set 3, while translation assumes set 2, so the combination is turned
	// down.
	if (atkbd->id == 0xaca1 && atkbd->translated) {
		dev_err(&ps2dev->serio->dev,
			"NCD terminal keyboards are only supported on non-translating controllers. Use i8042.direct=1 to disable translation.\n");
		return -1;
	}
	// Stops key bytes from arriving between the replies to the setup commands. atkbd_activate
	// switches the keyboard on again.
	if (ps2_command(ps2dev, NULL, ATKBD_CMD_RESET_DIS))
		dev_err(&ps2dev->serio->dev, "Failed to deactivate keyboard on %s\n",
			ps2dev->serio->phys);
	return 0;
}

// Returns the set really in use, which may not be target_set: several failed commands end in set
// 2. It also updates extra and may replace id.
static int atkbd_select_set(struct atkbd *atkbd, int target_set, bool allow_extra)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	// Cleared on each call, so a caller that wants to keep the mode must pass the old value as
	// allow_extra.
	atkbd->extra = false;
	// The controller translates from set 2, so there is nothing to choose and no command is sent.
	if (atkbd->translated)
		return 2;
	if (atkbd->id == 0xaca1) {
		param[0] = 3;
		ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
		return 3;
	}
	if (allow_extra) {
		param[0] = 0x71;
		if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
			atkbd->extra = true;
			return 2;
		}
	}
	if (atkbd_terminal) {
		ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
		return 3;
	}
	if (target_set != 3)
		return 2;
	// A keyboard that answers this command is given the ID it returns and stays in set 2 even
	// though 3 was asked for.
	if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
		atkbd->id = param[0] << 8 | param[1];
		return 2;
	}
	param[0] = 3;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
		return 2;
	// Parameter 0 asks which set is active, since a keyboard may acknowledge the switch without
	// making it.
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
		return 2;
	if (param[0] != 3) {
		param[0] = 2;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
			return 2;
	}
	ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
	return 3;
}

// Turns the LEDs off and sets repeat code 0, which is a delay of 250 ms and a period of 33 ms, the
// same values atkbd_set_device_attrs gives a new device.
static int atkbd_reset_state(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[1];

	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SETREP))
		return -1;
	return 0;
}

// Rebuilds the map from set, translated and scroll, so these must be settled first. Key remappings
// and a force_release list written by the user are lost.
static void atkbd_set_keycode_table(struct atkbd *atkbd)
{
	unsigned int scancode;
	int i, j;

	memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
	bitmap_zero(atkbd->force_release_mask, 512);

	if (atkbd->translated) {
		for (i = 0; i < 128; i++) {
			// Index 0x1e leads to set 2 code 0x1c and so to entry 30. The prefixed half is filled
			// from the same code with 0x80 added, and scroll codes replace entries in that half
			// only.
			scancode = atkbd_unxlate_table[i];
			atkbd->keycode[i] = atkbd_set2_keycode[scancode];
			atkbd->keycode[i | 0x80] = atkbd_set2_keycode[scancode | 0x80];
			if (atkbd->scroll)
				for (j = 0; j < (int)ARRAY_SIZE(atkbd_scroll_keys); j++)
					if ((scancode | 0x80) == atkbd_scroll_keys[j].set2)
						atkbd->keycode[i | 0x80] = atkbd_scroll_keys[j].keycode;
		}
	} else if (atkbd->set == 3) {
		memcpy(atkbd->keycode, atkbd_set3_keycode, sizeof(atkbd->keycode));
	} else {
		memcpy(atkbd->keycode, atkbd_set2_keycode, sizeof(atkbd->keycode));
		if (atkbd->scroll)
			for (i = 0; i < (int)ARRAY_SIZE(atkbd_scroll_keys); i++) {
				scancode = atkbd_scroll_keys[i].set2;
				atkbd->keycode[scancode] = atkbd_scroll_keys[i].keycode;
			}
	}

	// The two keys that never send a release get one made up.
	scancode = atkbd_compat_scancode(atkbd, ATKBD_RET_HANGEUL);
	// Done after the tables are copied, which would overwrite it. The index comes from the
	// function atkbd_interrupt uses, so both agree: 0xf2 is 0x172 in set 2 and stays 0xf2 in set
	// 3.
	atkbd->keycode[scancode] = KEY_HANGEUL;
	__set_bit(scancode, atkbd->force_release_mask);
	scancode = atkbd_compat_scancode(atkbd, ATKBD_RET_HANJA);
	atkbd->keycode[scancode] = KEY_HANJA;
	__set_bit(scancode, atkbd->force_release_mask);
}

// Describes atkbd->dev to the input core. It must run before registration and after the key table
// is built, as the announced keys are read from that table.
static void atkbd_set_device_attrs(struct atkbd *atkbd)
{
	struct input_dev *input_dev = atkbd->dev;
	int i;

	if (atkbd->extra)
		snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
	else
		snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
			 atkbd->translated ? "Translated" : "Raw", atkbd->set);
	snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);

	input_dev->name = atkbd->name;
	input_dev->phys = atkbd->phys;
	input_dev->id.bustype = BUS_I8042;
	input_dev->id.vendor = 0x0001;
	// The product number separates the modes: 1 for translated, otherwise the scancode set.
	input_dev->id.product = atkbd->translated ? 1 : atkbd->set;
	input_dev->id.version = atkbd->id;
	input_dev->event = atkbd_event;
	input_dev->dev.parent = &atkbd->ps2dev.serio->dev;
	input_set_drvdata(input_dev, atkbd);

	input_dev->evbit[0] = BIT(EV_KEY) | BIT(EV_REP) | BIT(EV_MSC);
	if (atkbd->write) {
		input_dev->evbit[0] |= BIT(EV_LED);
		input_dev->ledbit[0] = BIT(LED_NUML) | BIT(LED_CAPSL) | BIT(LED_SCROLLL);
	}
	if (atkbd->extra)
		input_dev->ledbit[0] |= BIT(LED_COMPOSE) | BIT(LED_SUSPEND) | BIT(LED_SLEEP) |
					BIT(LED_MUTE) | BIT(LED_MISC);
	if (!atkbd->softrepeat) {
		// The keyboard repeats by itself: the core must not.
		input_dev->rep[REP_DELAY] = 250;
		// A delay that is already set at registration tells the core to leave repeating to the
		// driver. With softrepeat both stay 0 and the core fills them in and repeats.
		input_dev->rep[REP_PERIOD] = 33;
	}
	// With softraw MSC_RAW is not announced, so the bytes atkbd_interrupt reports for it go no
	// further.
	input_dev->mscbit[0] = atkbd->softraw ? BIT(MSC_SCAN) : BIT(MSC_RAW) | BIT(MSC_SCAN);
	if (atkbd->scroll) {
		input_dev->evbit[0] |= BIT(EV_REL);
		input_dev->relbit[0] = BIT(REL_WHEEL) | BIT(REL_HWHEEL);
		__set_bit(BTN_MIDDLE, input_dev->keybit);
	}
	// Hands over the map itself, so a key remapped through the input core takes effect at the next
	// lookup in atkbd_interrupt.
	input_dev->keycode = atkbd->keycode;
	input_dev->keycodesize = sizeof(unsigned short);
	input_dev->keycodemax = ARRAY_SIZE(atkbd_set2_keycode);
	// Announces each real key in the map. Unknown (0), ignored (255) and scroll entries are no
	// keys and are skipped.
	for (i = 0; i < 512; i++)
		if (atkbd->keycode[i] && atkbd->keycode[i] < ATKBD_SPECIAL &&
		    atkbd->keycode[i] != ATKBD_KEY_NULL)
			__set_bit(atkbd->keycode[i], input_dev->keybit);
}

// ---- sysfs -----------------------------------------------------------------------------------

static ssize_t atkbd_show_flag(struct device *dev, char *buf, size_t off)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));

	return sprintf(buf, "%d\n", *((bool *)((char *)atkbd + off)) ? 1 : 0);
}

#define ATKBD_FLAG_SHOW(flag)                                                                    \
	static ssize_t atkbd_show_##flag(struct device *dev, struct device_attribute *, char *buf) \
	{                                                                                        \
		return atkbd_show_flag(dev, buf, offsetof(struct atkbd, flag));                  \
	}

ATKBD_FLAG_SHOW(extra)
ATKBD_FLAG_SHOW(scroll)
ATKBD_FLAG_SHOW(softrepeat)
ATKBD_FLAG_SHOW(softraw)

static ssize_t atkbd_show_set(struct device *dev, struct device_attribute *, char *buf)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));

	return sprintf(buf, "%d\n", atkbd->set);
}

static ssize_t atkbd_show_err_count(struct device *dev, struct device_attribute *, char *buf)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));

	return sprintf(buf, "%lu\n", atkbd->err_count);
}

// Printed as a list of ranges, the form atkbd_set_force_release accepts: the default mask in set 2
// reads 369-370, which are 0x171 and 0x172.
static ssize_t atkbd_show_force_release(struct device *dev, struct device_attribute *, char *buf)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));
	int len = bitmap_print_to_pagebuf(true, buf, atkbd->force_release_mask, 512);

	return len;
}

static ssize_t atkbd_set_force_release(struct device *dev, struct device_attribute *,
				       const char *buf, size_t count)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));
	unsigned long mask[BITS_TO_LONGS(512)];
	int err;

	// Parsed into a local mask, so a malformed list leaves the current one unchanged. The new list
	// replaces the old one and is not merged with it.
	err = __bitmap_parselist(buf, count, 0, mask, 512);
	if (err)
		return err;
	err = mutex_lock_interruptible(&atkbd->mutex);
	if (err)
		return err;
	memcpy(atkbd->force_release_mask, mask, sizeof(mask));
	mutex_unlock(&atkbd->mutex);
	return count;
}

static int atkbd_apply_setting(struct atkbd *atkbd, const char *attr, unsigned int value);

// Common path of the settable attributes except force_release. Numbers are decimal, and nothing is
// touched before parsing succeeds and the mutex is held.
static ssize_t atkbd_store_setting(struct device *dev, const char *attr, const char *buf,
				   size_t count)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(dev));
	unsigned int value;
	int err;

	err = kstrtouint(buf, 10, &value);
	if (err)
		return err;
	err = mutex_lock_interruptible(&atkbd->mutex);
	if (err)
		return err;
	// Under the mutex and with processing off, neither event_work nor atkbd_interrupt sees a
	// half-changed map or device. Processing resumes whether or not the change worked.
	atkbd_disable(atkbd);
	err = atkbd_apply_setting(atkbd, attr, value);
	atkbd_enable(atkbd);
	mutex_unlock(&atkbd->mutex);
	return err ? err : count;
}

// Passes the attribute's own name as a string, which atkbd_apply_setting compares to find the
// setting. A new attribute needs a branch there as well.
#define ATKBD_SETTING_STORE(name)                                                               \
	static ssize_t atkbd_set_##name(struct device *dev, struct device_attribute *,          \
					const char *buf, size_t count)                          \
	{                                                                                       \
		return atkbd_store_setting(dev, #name, buf, count);                             \
	}

ATKBD_SETTING_STORE(extra)
ATKBD_SETTING_STORE(scroll)
ATKBD_SETTING_STORE(set)
ATKBD_SETTING_STORE(softrepeat)
ATKBD_SETTING_STORE(softraw)

static struct device_attribute atkbd_attr_extra = __ATTR(extra, 0644, atkbd_show_extra,
							 atkbd_set_extra);
static struct device_attribute atkbd_attr_force_release = __ATTR(force_release, 0644,
								 atkbd_show_force_release,
								 atkbd_set_force_release);
static struct device_attribute atkbd_attr_scroll = __ATTR(scroll, 0644, atkbd_show_scroll,
							  atkbd_set_scroll);
static struct device_attribute atkbd_attr_set = __ATTR(set, 0644, atkbd_show_set, atkbd_set_set);
static struct device_attribute atkbd_attr_softrepeat = __ATTR(softrepeat, 0644,
							      atkbd_show_softrepeat,
							      atkbd_set_softrepeat);
static struct device_attribute atkbd_attr_softraw = __ATTR(softraw, 0644, atkbd_show_softraw,
							   atkbd_set_softraw);
static struct device_attribute atkbd_attr_err_count = __ATTR(err_count, 0444,
							     atkbd_show_err_count, NULL);

static struct attribute *atkbd_attributes[] = {
	&atkbd_attr_extra.attr,	     &atkbd_attr_force_release.attr, &atkbd_attr_scroll.attr,
	&atkbd_attr_set.attr,	     &atkbd_attr_softrepeat.attr,    &atkbd_attr_softraw.attr,
	&atkbd_attr_err_count.attr, NULL,
};
static const struct attribute_group atkbd_attribute_group = { .attrs = atkbd_attributes };

// Replaces the input device by one with the new setting; on failure the old one stays with the
// old setting. Runs under atkbd->mutex with processing off.
static int atkbd_apply_setting(struct atkbd *atkbd, const char *attr, unsigned int value)
{
	struct input_dev *old_dev = atkbd->dev, *new_dev;
	bool old_extra = atkbd->extra, old_scroll = atkbd->scroll;
	bool old_softrepeat = atkbd->softrepeat, old_softraw = atkbd->softraw;
	unsigned char old_set = atkbd->set;
	bool is_set = !strcmp(attr, "set"), is_extra = !strcmp(attr, "extra");
	bool is_scroll = !strcmp(attr, "scroll"), is_softrepeat = !strcmp(attr, "softrepeat");
	int err;

	// set takes 2 or 3, the other attributes 0 or 1.
	if (is_set ? (value != 2 && value != 3) : value > 1)
		return -EINVAL;
	// These three need commands to the keyboard; scroll and softraw change only how the driver
	// treats its bytes.
	if ((is_set || is_extra || is_softrepeat) && !atkbd->write)
		return -EIO;
	// Writing the current value succeeds without replacing the device, so programs that have it
	// open are not disturbed.
	if ((is_set && atkbd->set == value) || (is_extra && atkbd->extra == !!value) ||
	    (is_scroll && atkbd->scroll == !!value) ||
	    (is_softrepeat && atkbd->softrepeat == !!value) ||
	    (!strcmp(attr, "softraw") && atkbd->softraw == !!value))
		return 0;

	new_dev = input_allocate_device();
	if (!new_dev)
		return -ENOMEM;
	// Switched this early because atkbd_set_device_attrs fills in whatever atkbd->dev points to.
	atkbd->dev = new_dev;
	if (is_set || is_extra) {
		// The setting not being changed is passed on as it is. The result may differ from the
		// request, and a keyboard that refuses set 3 leaves set at 2.
		atkbd->set = atkbd_select_set(atkbd, is_set ? value : atkbd->set,
					      is_extra ? value : atkbd->extra);
		atkbd_reset_state(atkbd);
		atkbd_activate(atkbd);
		atkbd_set_keycode_table(atkbd);
	} else if (is_scroll) {
		atkbd->scroll = value;
		atkbd_set_keycode_table(atkbd);
	} else if (is_softrepeat) {
		atkbd->softrepeat = value;
		// Software repeat forces softraw on; turning it off again leaves softraw as it is.
		if (atkbd->softrepeat)
			atkbd->softraw = true;
	} else {
		atkbd->softraw = value;
	}
	atkbd_set_device_attrs(atkbd);
	err = input_register_device(atkbd->dev);
	if (err) {
		input_free_device(new_dev);
		atkbd->dev = old_dev;
		atkbd->extra = old_extra;
		atkbd->scroll = old_scroll;
		atkbd->softrepeat = old_softrepeat;
		atkbd->softraw = old_softraw;
		// The keyboard itself has already been switched, so restoring the fields is not enough: it
		// is told the old set again and the map is rebuilt to fit.
		if (atkbd->set != old_set || is_extra) {
			atkbd->set = atkbd_select_set(atkbd, old_set, old_extra);
			atkbd_set_keycode_table(atkbd);
		} else if (is_scroll) {
			atkbd_set_keycode_table(atkbd);
		}
		return err;
	}
	// The old device goes last, so a failed registration above still has it to fall back on.
	input_unregister_device(old_dev);
	return 0;
}

// ---- binding ---------------------------------------------------------------------------------

static void atkbd_cleanup(struct serio *serio)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);

	atkbd_disable(atkbd);
	// Processing is off by now; this puts the keyboard back to its own defaults for whoever uses
	// it next.
	ps2_command(&atkbd->ps2dev, NULL, ATKBD_CMD_RESET_DEF);
}

static void atkbd_disconnect(struct serio *serio)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);

	// The attributes go first so that no settings write can start on a port being taken down. The
	// struct is freed last, after the device, the work and the port that use it are done.
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	atkbd_disable(atkbd);
	input_unregister_device(atkbd->dev);
	// The work may have been queued by the unregistration's LED reset: cancel it afterwards.
	cancel_delayed_work_sync(&atkbd->event_work);
	serio_close(serio);
	serio_set_drvdata(serio, NULL);
	kfree(atkbd);
}

static int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
	struct atkbd *atkbd;
	struct input_dev *dev;
	int err = -ENOMEM;

	atkbd = (struct atkbd *)kzalloc(sizeof(*atkbd), GFP_KERNEL);
	dev = input_allocate_device();
	if (!atkbd || !dev)
		goto fail1;
	atkbd->dev = dev;
	ps2_init(&atkbd->ps2dev, serio);
	INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
	mutex_init(&atkbd->mutex);

	// Commands are used on the two 8042 port types only. A serial adapter keeps write false even
	// if its port has a write function, and is run in set 2 without probing.
	switch (serio->id.type) {
	case SERIO_8042_XL:
		atkbd->translated = true;
		[[fallthrough]];
	case SERIO_8042:
		if (serio->write)
			atkbd->write = true;
		break;
	}
	atkbd->softraw = atkbd_softraw;
	atkbd->softrepeat = atkbd_softrepeat;
	atkbd->scroll = atkbd_scroll;
	if (atkbd->softrepeat)
		atkbd->softraw = true;

	// Set before the port is opened, because bytes can arrive from then on and atkbd_interrupt
	// starts by reading it.
	serio_set_drvdata(serio, atkbd);
	err = serio_open(serio, drv);
	if (err)
		goto fail2;

	if (atkbd->write) {
		// The port may have something other than a keyboard on it; -ENODEV leaves it unbound.
		if (atkbd_probe(atkbd)) {
			err = -ENODEV;
			goto fail3;
		}
		atkbd->set = atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
		atkbd_reset_state(atkbd);
	} else {
		// Nothing can be asked of the keyboard here, so the common set and a fixed ID are assumed.
		atkbd->set = 2;
		atkbd->id = 0xab00;
	}

	atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);

	err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
	if (err)
		goto fail3;
	// Processing goes on before the keyboard is activated, so that its first bytes are not
	// dropped.
	atkbd_enable(atkbd);
	if (serio->write)
		atkbd_activate(atkbd);
	err = input_register_device(atkbd->dev);
	if (err)
		goto fail4;
	return 0;

// The labels undo the steps in reverse order, each falling into the next.
fail4:
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
fail3:
	serio_close(serio);
fail2:
	serio_set_drvdata(serio, NULL);
fail1:
	input_free_device(dev);
	kfree(atkbd);
	return err;
}

static int atkbd_reconnect(struct serio *serio)
{
	struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	struct serio_driver *drv = serio->drv;
	int retval = -1;

	if (!atkbd || !drv) {
		atkbd_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
		return -1;
	}
	mutex_lock(&atkbd->mutex);
	atkbd_disable(atkbd);
	if (atkbd->write) {
		// A failure leaves processing off, and the -1 tells the serio core that this driver could
		// not take the port back.
		if (atkbd_probe(atkbd))
			goto out;
		// The map and the announced keys were built for the old set. A keyboard that comes up in
		// another one is refused here rather than misread.
		if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
			goto out;
		// The keyboard lost its LED and repeat state in the reset: send it again.
		atkbd_set_leds(atkbd);
		if (!atkbd->softrepeat)
			atkbd_set_repeat_rate(atkbd);
	}
	// Drops a half-received prefix and the record of held keys, which date from before the reset
	// and would spoil the first bytes after it.
	atkbd->xl_bit = 0;
	atkbd->emul = 0;
	atkbd_enable(atkbd);
	if (atkbd->write)
		atkbd_activate(atkbd);
	retval = 0;
out:
	mutex_unlock(&atkbd->mutex);
	return retval;
}

// The 8042 types match whatever is attached, and atkbd_probe sorts out what is no keyboard. A
// serial port must name the PS/2 adapter protocol.
static const struct serio_device_id atkbd_serio_ids[] = {
	{ .type = SERIO_8042, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ .type = SERIO_8042_XL, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ .type = SERIO_RS232, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_PS2SER },
	{ 0 },
};

static struct serio_driver atkbd_drv = {
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.reconnect = atkbd_reconnect,
	.disconnect = atkbd_disconnect,
	.cleanup = atkbd_cleanup,
	.driver = { .name = "atkbd" },
};

static int __init atkbd_init(void)
{
	return serio_register_driver(&atkbd_drv);
}
module_init(atkbd_init);
