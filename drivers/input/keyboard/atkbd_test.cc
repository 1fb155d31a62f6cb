// The AT keyboard on a port that cannot be written to (a raw set-2 line): its byte stream, with
// prefixes, the two keys that never send a release, and the keyboard's own repeats, turned into
// key events.
#include <norvo/ktest_input.h>
#include <norvo/ktest.h>
#include <norvo/input.h>
#include <norvo/serio.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/delay.h>
#include <norvo/spinlock.h>

#define REC_MAX 32

static struct input_value seen[REC_MAX];
static int nseen;
static DEFINE_SPINLOCK(seen_lock);

// Records the key events of keyboards on the test line.
static void atkbd_test_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	unsigned long flags;

	if (type != EV_KEY)
		return;
	spin_lock_irqsave(&seen_lock, flags);
	if (nseen < REC_MAX)
		seen[nseen++] = { (u16)type, (u16)code, value };
	spin_unlock_irqrestore(&seen_lock, flags);
}

static bool atkbd_test_match(struct input_handler *, struct input_dev *dev)
{
	return dev->phys && !strcmp(dev->phys, "atkbd-test/serio0/input0");
}

static const struct input_device_id atkbd_test_ids[] = {
	{ .flags = 0, .driver_info = 1 },
	{},
};

static struct input_handler atkbd_test_handler = {
	.event = atkbd_test_event,
	.match = atkbd_test_match,
	.connect = ktest_input_connect,
	.disconnect = ktest_input_disconnect,
	.name = "atkbd-test",
	.id_table = atkbd_test_ids,
};

static struct serio *line;

static struct serio *raw_line(struct ktest *t)
{
	if (!line) {
		KTEST_EXPECT_EQ(t, input_register_handler(&atkbd_test_handler), 0);
		line = (struct serio *)kzalloc(sizeof(*line), GFP_KERNEL);
		if (!line)
			return NULL;
		// A controller port without write: the keyboard is taken as set 2, not probed.
		line->id.type = SERIO_8042;
		strlcpy(line->name, "atkbd test line", sizeof(line->name));
		strlcpy(line->phys, "atkbd-test/serio0", sizeof(line->phys));
		serio_register_port(line);
		serio_flush_events();
	}
	return line;
}

static void feed(struct serio *s, const unsigned char *bytes, int n)
{
	unsigned long flags;

	spin_lock_irqsave(&seen_lock, flags);
	nseen = 0;
	spin_unlock_irqrestore(&seen_lock, flags);
	for (int i = 0; i < n; i++)
		serio_interrupt(s, bytes[i], 0);
}

static void byte_stream_to_key_events(struct ktest *t)
{
	const struct {
		const char *what;
		unsigned char in[8];
		int nin;
		struct input_value out[4];
		int nout;
	} cases[] = {
		{ "press and release", { 0x1c, 0xf0, 0x1c }, 3,
		  { { EV_KEY, KEY_A, 1 }, { EV_KEY, KEY_A, 0 } }, 2 },
		{ "prefixed", { 0xe0, 0x75, 0xe0, 0xf0, 0x75 }, 5,
		  { { EV_KEY, KEY_UP, 1 }, { EV_KEY, KEY_UP, 0 } }, 2 },
		// After 0xe1 one byte is swallowed: Pause, and nothing for 0x14.
		{ "pause", { 0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77 }, 8,
		  { { EV_KEY, KEY_PAUSE, 1 }, { EV_KEY, KEY_PAUSE, 0 } }, 2 },
		// A key that never sends a release gets one made up at once.
		{ "no-release key", { 0xf2 }, 1,
		  { { EV_KEY, KEY_HANGEUL, 1 }, { EV_KEY, KEY_HANGEUL, 0 } }, 2 },
		// Its real release byte brings nothing.
		{ "its release", { 0xf0, 0xf2 }, 2, {}, 0 },
		// Protocol bytes in the stream are no keys.
		{ "too many keys", { 0xff }, 1, {}, 0 },
	};
	struct serio *s = raw_line(t);

	KTEST_ASSERT(t, s && s->drv);
	for (const auto &c : cases) {
		feed(s, c.in, c.nin);
		bool same = nseen == c.nout;
		for (int i = 0; same && i < c.nout; i++)
			same = seen[i].code == c.out[i].code && seen[i].value == c.out[i].value;
		if (!same)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d events (first %u=%d), want %d", c.what,
				   nseen, nseen ? seen[0].code : 0, nseen ? seen[0].value : 0, c.nout);
	}
}

// The keyboard repeats by itself: a held key's presses are repeats, except one that comes
// again within half the repeat delay, which is a new press (and, the key being down, no event).
static void keyboard_repeats(struct ktest *t)
{
	static const unsigned char press[] = { 0x1c };
	static const unsigned char release[] = { 0xf0, 0x1c };
	struct serio *s = raw_line(t);

	KTEST_ASSERT(t, s && s->drv);
	feed(s, press, 1);
	KTEST_EXPECT_EQ(t, nseen, 1);
	feed(s, press, 1);
	KTEST_EXPECT_EQ(t, nseen, 0);
	msleep(200);
	feed(s, press, 1);
	KTEST_EXPECT_EQ(t, nseen, 1);
	KTEST_EXPECT_EQ(t, seen[0].value, 2);
	feed(s, release, 2);
	KTEST_EXPECT_EQ(t, nseen, 1);
	KTEST_EXPECT_EQ(t, seen[0].value, 0);
}

KTEST_SUITE(atkbd, KTEST_CASE(byte_stream_to_key_events), KTEST_CASE(keyboard_repeats));
