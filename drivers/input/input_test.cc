// The input core: devices and handlers matched into handles, events filtered against the
// device's capabilities and state and delivered as packets, the software autorepeat, grabs,
// filters, keymaps and minors.
#include <norvo/ktest_input.h>
#include <norvo/ktest.h>
#include <norvo/input.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/delay.h>
#include <norvo/spinlock.h>

// Cap on stored records. rec_events drops values beyond it but still counts their packet, so a
// flood cannot write past the array.
#define REC_MAX 64

// What one test handler saw: the records and how many packets brought them.
struct rec {
	struct input_value v[REC_MAX];
	// Number of valid entries in v, at most REC_MAX. packets counts calls of rec_events instead,
	// so one key press with its report gives n = 2 and packets = 1.
	int n;
	int packets;
};

// The handler is embedded, not pointed to: the callbacks get from handle->handler back to this
// struct with container_of, so a handler using them must live inside a test_handler.
struct test_handler {
	struct input_handler h;
	struct rec rec;
	bool consume; // as a filter, consume everything
};

// Guards the rec of both handlers against a packet arriving while a case clears it. It is taken
// with interrupts off because events can also be delivered from interrupt context, such as a
// repeat timer.
static DEFINE_SPINLOCK(rec_lock);

// One call is one packet, however many values it carries. The values are appended to what is
// already stored, so a case clears the record first when it wants just its own events.
static void rec_events(struct input_handle *handle, const struct input_value *vals,
		       unsigned int count)
{
	struct test_handler *th = container_of(handle->handler, struct test_handler, h);
	unsigned long flags;

	spin_lock_irqsave(&rec_lock, flags);
	th->rec.packets++;
	for (unsigned int i = 0; i < count && th->rec.n < REC_MAX; i++)
		th->rec.v[th->rec.n++] = vals[i];
	spin_unlock_irqrestore(&rec_lock, flags);
}

// Returning true swallows the event before the plain handler sees it. The answer depends on
// consume alone, so reports are swallowed along with keys.
static bool rec_filter(struct input_handle *handle, unsigned int, unsigned int, int)
{
	return container_of(handle->handler, struct test_handler, h)->consume;
}

// Keeps real keyboards out of the records: a device must have a name starting with the ten
// characters "input-test". A test device therefore needs its name before it is registered.
static bool test_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strncmp(dev->name, "input-test", 10);
}

// The non-zero driver_info is what tells the first entry, with its flags of 0, from the empty
// entry that ends the table. The choice of devices is left to test_match.
static const struct input_device_id any_device[] = {
	{ .flags = 0, .driver_info = 1 },
	{},
};

static struct test_handler plain_handler = {
	.h = { .events = rec_events, .match = test_match, .connect = ktest_input_connect,
	       .disconnect = ktest_input_disconnect, .name = "input-test-plain", .id_table = any_device },
};
// Has both callbacks: filter decides whether an event goes on, and events records what this
// handler receives, which the grab checks rely on.
static struct test_handler filter_handler = {
	.h = { .events = rec_events, .filter = rec_filter, .match = test_match,
	       .connect = ktest_input_connect, .disconnect = ktest_input_disconnect, .name = "input-test-filter",
	       .id_table = any_device },
};

static void rec_clear(struct test_handler *th)
{
	unsigned long flags;

	spin_lock_irqsave(&rec_lock, flags);
	memset(&th->rec, 0, sizeof(th->rec));
	spin_unlock_irqrestore(&rec_lock, flags);
}

// Returns NULL when the handler was not connected to this device, so callers assert on the result
// before grabbing or injecting.
static struct input_handle *handle_of(struct input_dev *dev, struct test_handler *th)
{
	struct input_handle *handle;

	list_for_each_entry(handle, &dev->h_list, d_node)
		if (handle->handler == &th->h)
			return handle;
	return NULL;
}

// A registered keyboard-like device with keys A, B, C, D and Q, a relative axis, an absolute axis with
// fuzz 8 and, when asked, the core's autorepeat.
static struct input_dev *make_device(struct ktest *t, bool repeat)
{
	struct input_dev *dev = input_allocate_device();

	if (!dev) {
		KTEST_EXPECT(t, dev);
		return NULL;
	}
	dev->name = "input-test device";
	static const unsigned int keys[] = { KEY_A, KEY_B, KEY_C, KEY_D, KEY_Q };

	for (unsigned int k : keys)
		input_set_capability(dev, EV_KEY, k);
	input_set_capability(dev, EV_REL, REL_WHEEL);
	// The expected values of the absolute cases are worked out from the fuzz of 8; changing it
	// here changes them.
	input_set_abs_params(dev, ABS_X, 0, 1000, 8, 0);
	if (repeat)
		__set_bit(EV_REP, dev->evbit);
	// A device that failed to register is given back with input_free_device; once registered, it
	// is the caller who ends it with input_unregister_device.
	if (input_register_device(dev)) {
		KTEST_EXPECT(t, false);
		input_free_device(dev);
		return NULL;
	}
	return dev;
}

// The handlers stay registered from one case to the next, so a later setup must not register them
// a second time.
static bool handlers_registered;

// Brings the shared handlers to a known state. Clearing consume matters as much as clearing the
// records: left true by an earlier case, it would swallow the events of the next.
static void setup(struct ktest *t)
{
	if (!handlers_registered) {
		KTEST_EXPECT_EQ(t, input_register_handler(&plain_handler.h), 0);
		KTEST_EXPECT_EQ(t, input_register_handler(&filter_handler.h), 0);
		handlers_registered = true;
	}
	filter_handler.consume = false;
	rec_clear(&plain_handler);
	rec_clear(&filter_handler);
}

static void expect_rec(struct ktest *t, const struct rec *r, const struct input_value *want,
		       int n, const char *what)
{
	// Comparing the counts first keeps the loop inside both arrays; with different counts no
	// record is read.
	bool same = r->n == n;

	for (int i = 0; same && i < n; i++)
		same = r->v[i].type == want[i].type && r->v[i].code == want[i].code &&
		       r->v[i].value == want[i].value;
	if (!same)
		ktest_fail(t, __FILE__, __LINE__, "%s: %d records (first %u/%u/%d), want %d", what,
			   r->n, r->n ? r->v[0].type : 0, r->n ? r->v[0].code : 0,
			   r->n ? r->v[0].value : 0, n);
}

static void events_are_filtered_into_packets(struct ktest *t)
{
	struct input_value ev[8];
	// The rows run in order on one device and build on each other: "second press" yields nothing
	// because KEY_A is still down. On the axis, from 100, a move to 103 is under half the fuzz and
	// is dropped, 106 gives (3 * 100 + 106) / 4 = 101, and from there 115 gives (101 + 115) / 2 =
	// 108.
	const struct {
		const char *what;
		struct input_value in[4];
		// The lengths are explicit because an unused, zeroed entry looks exactly like a real
		// EV_SYN, SYN_REPORT, 0 record.
		int nin;
		struct input_value out[4];
		int nout;
	} cases[] = {
		{ "report alone", { { EV_SYN, SYN_REPORT, 0 } }, 1, {}, 0 },
		{ "press", { { EV_KEY, KEY_A, 1 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_KEY, KEY_A, 1 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "second press", { { EV_KEY, KEY_A, 1 }, { EV_SYN, SYN_REPORT, 0 } }, 2, {}, 0 },
		{ "repeat", { { EV_KEY, KEY_A, 2 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_KEY, KEY_A, 2 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "release", { { EV_KEY, KEY_A, 0 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_KEY, KEY_A, 0 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "key not announced", { { EV_KEY, KEY_Z, 1 }, { EV_SYN, SYN_REPORT, 0 } }, 2, {}, 0 },
		{ "relative 0", { { EV_REL, REL_WHEEL, 0 }, { EV_SYN, SYN_REPORT, 0 } }, 2, {}, 0 },
		{ "relative", { { EV_REL, REL_WHEEL, -1 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_REL, REL_WHEEL, -1 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "type not announced", { { EV_SW, 0, 1 }, { EV_SYN, SYN_REPORT, 0 } }, 2, {}, 0 },
		// Absolute axis, fuzz 8, starting at 0: far moves pass, near ones are smoothed.
		{ "abs far", { { EV_ABS, ABS_X, 100 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_ABS, ABS_X, 100 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "abs inside half the fuzz", { { EV_ABS, ABS_X, 103 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  {}, 0 },
		{ "abs inside the fuzz", { { EV_ABS, ABS_X, 106 }, { EV_SYN, SYN_REPORT, 0 } }, 2,
		  { { EV_ABS, ABS_X, 101 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
		{ "abs inside twice the fuzz", { { EV_ABS, ABS_X, 115 }, { EV_SYN, SYN_REPORT, 0 } },
		  2, { { EV_ABS, ABS_X, 108 }, { EV_SYN, SYN_REPORT, 0 } }, 2 },
	};

	setup(t);
	struct input_dev *dev = make_device(t, false);
	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		// Clears what was recorded but not the device's key and axis state, which the next row
		// needs.
		rec_clear(&plain_handler);
		for (int i = 0; i < c.nin; i++)
			input_event(dev, c.in[i].type, c.in[i].code, c.in[i].value);
		expect_rec(t, &plain_handler.rec, c.out, c.nout, c.what);
		// Events are held until the report, so a row with output arrives as one packet. A report
		// with nothing before it must not reach the handler at all.
		KTEST_EXPECT_EQ(t, plain_handler.rec.packets, c.nout ? 1 : 0);
	}
	(void)ev;
	KTEST_EXPECT(t, !test_bit(KEY_A, dev->key));
	input_event(dev, EV_KEY, KEY_B, 1);
	// The key bitmap follows the event itself; no report has been sent yet.
	KTEST_EXPECT(t, test_bit(KEY_B, dev->key));

	// Unregistering with keys down releases each, in code order, then one report.
	input_event(dev, EV_KEY, KEY_C, 1);
	// Flushes the two presses, so that after the clear the record holds just what unregistering
	// produces.
	input_sync(dev);
	rec_clear(&plain_handler);
	input_unregister_device(dev);
	// KEY_C is 46 and KEY_B is 48, so C comes first although B was pressed first. The closing
	// report carries value 1, unlike the 0 of input_sync.
	const struct input_value released[] = {
		{ EV_KEY, KEY_C, 0 }, { EV_KEY, KEY_B, 0 }, { EV_SYN, SYN_REPORT, 1 } };
	expect_rec(t, &plain_handler.rec, released, 3, "unregister releases keys");
}

// Value 2 marks a repeat; presses (1) and releases (0) are left out.
static int count_repeats(const struct rec *r, unsigned int code)
{
	int n = 0;

	for (int i = 0; i < r->n; i++)
		if (r->v[i].type == EV_KEY && r->v[i].code == code && r->v[i].value == 2)
			n++;
	return n;
}

static void core_autorepeat(struct ktest *t)
{
	setup(t);
	struct input_dev *dev = make_device(t, true);
	KTEST_ASSERT(t, dev);
	// make_device sets only the EV_REP bit, so these two values were filled in by the core at
	// registration.
	KTEST_EXPECT_EQ(t, dev->rep[REP_DELAY], 250);
	KTEST_EXPECT_EQ(t, dev->rep[REP_PERIOD], 33);

	input_event(dev, EV_KEY, KEY_A, 1);
	input_sync(dev);
	msleep(450);
	int n = count_repeats(&plain_handler.rec, KEY_A);
	// Repeats are due at 250 ms and then every 33 ms, about seven within the 450 ms. Asking for
	// just two leaves room for late timers and a slow machine.
	KTEST_EXPECT_OP(t, n, >=, 2);
	// Releasing another key stops the repeat too.
	input_event(dev, EV_KEY, KEY_B, 1);
	input_event(dev, EV_KEY, KEY_B, 0);
	input_sync(dev);
	rec_clear(&plain_handler);
	// KEY_A is still held here. The wait covers more than four periods of 33 ms, so a repeat of it
	// that was still running would show up.
	msleep(150);
	KTEST_EXPECT_EQ(t, count_repeats(&plain_handler.rec, KEY_A), 0);
	KTEST_EXPECT_EQ(t, count_repeats(&plain_handler.rec, KEY_B), 0);
	input_unregister_device(dev);

	// A driver that sets its own delay gets no repeats from the core.
	struct input_dev *own = input_allocate_device();
	KTEST_ASSERT(t, own);
	own->name = "input-test own repeat";
	input_set_capability(own, EV_KEY, KEY_A);
	__set_bit(EV_REP, own->evbit);
	// Must be set before registration, which is when the core decides whether to repeat by itself.
	// The 300 ms wait below is well past this delay.
	own->rep[REP_DELAY] = 100;
	KTEST_ASSERT(t, input_register_device(own) == 0);
	rec_clear(&plain_handler);
	input_event(own, EV_KEY, KEY_A, 1);
	input_sync(own);
	msleep(300);
	KTEST_EXPECT_EQ(t, count_repeats(&plain_handler.rec, KEY_A), 0);
	input_unregister_device(own);
}

static void filters_and_grabs(struct ktest *t)
{
	setup(t);
	struct input_dev *dev = make_device(t, false);
	KTEST_ASSERT(t, dev);
	// A filter handle sits before the plain ones.
	KTEST_EXPECT(t, list_first_entry(&dev->h_list, struct input_handle, d_node)->handler ==
				&filter_handler.h);

	filter_handler.consume = true;
	input_event(dev, EV_KEY, KEY_A, 1);
	input_sync(dev);
	KTEST_EXPECT_EQ(t, plain_handler.rec.n, 0);
	filter_handler.consume = false;

	struct input_handle *plain = handle_of(dev, &plain_handler);
	struct input_handle *filter = handle_of(dev, &filter_handler);
	KTEST_ASSERT(t, plain && filter);
	// A device has one grab at a time: the second handle gets -EBUSY and the first keeps the grab.
	KTEST_EXPECT_EQ(t, input_grab_device(filter), 0);
	KTEST_EXPECT_EQ(t, input_grab_device(plain), -EBUSY);
	rec_clear(&filter_handler);
	// Injected through the handle without the grab: dropped.
	input_inject_event(plain, EV_KEY, KEY_B, 1);
	input_inject_event(plain, EV_SYN, SYN_REPORT, 0);
	// The injected press was refused before it touched the device's state, not merely hidden from
	// the handlers.
	KTEST_EXPECT(t, !test_bit(KEY_B, dev->key));
	input_event(dev, EV_KEY, KEY_C, 1);
	input_sync(dev);
	// The grab sends the device's own events to its holder alone: the key and its report here,
	// nothing for the plain handler.
	KTEST_EXPECT_EQ(t, filter_handler.rec.n, 2);
	KTEST_EXPECT_EQ(t, plain_handler.rec.n, 0);
	input_release_device(filter);
	input_inject_event(plain, EV_KEY, KEY_B, 1);
	input_inject_event(plain, EV_SYN, SYN_REPORT, 0);
	// The same injection passes once the grab is gone. No clear is needed before it, because the
	// plain record has stayed empty since setup.
	KTEST_EXPECT_EQ(t, plain_handler.rec.n, 2);
	input_unregister_device(dev);
}

static void keymap_reads_and_writes(struct ktest *t)
{
	// Static because the device points at it and input_set_keycode writes into it. KEY_A is there
	// twice on purpose, for the last check of this case.
	static unsigned short map[4] = { KEY_A, KEY_B, KEY_A, 0 };
	struct input_keymap_entry ke;

	setup(t);
	struct input_dev *dev = input_allocate_device();
	KTEST_ASSERT(t, dev);
	dev->name = "input-test keymap";
	__set_bit(EV_KEY, dev->evbit);
	dev->keycode = map;
	dev->keycodesize = sizeof(map[0]);
	dev->keycodemax = ARRAY_SIZE(map);
	__set_bit(KEY_A, dev->keybit);
	__set_bit(KEY_B, dev->keybit);
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	// The rows share the map, so order counts: the last one reads back the KEY_C that the row
	// before wrote to entry 3. A lookup by index ignores len and the scancode.
	const struct {
		bool set;
		u8 flags, len;
		u16 index;
		u32 scancode, keycode;
		int result;
		u32 want_keycode;
	} cases[] = {
		{ false, 0, 1, 0, 1, 0, 0, KEY_B },
		{ false, INPUT_KEYMAP_BY_INDEX, 0, 2, 0, 0, 0, KEY_A },
		{ false, 0, 3, 0, 1, 0, -EINVAL, 0 },	     // bad length
		{ false, 0, 4, 0, 4, 0, -EINVAL, 0 },	     // past the map
		{ true, 0, 4, 0, 3, KEY_MAX + 1, -EINVAL, 0 }, // no such key code
		{ true, 0, 4, 0, 3, KEY_C, 0, 0 },
		{ false, 0, 4, 0, 3, 0, 0, KEY_C },
	};
	for (const auto &c : cases) {
		memset(&ke, 0, sizeof(ke));
		ke.flags = c.flags;
		ke.len = c.len;
		ke.index = c.index;
		memcpy(ke.scancode, &c.scancode, sizeof(c.scancode));
		ke.keycode = c.keycode;
		KTEST_EXPECT_EQ(t, c.set ? input_set_keycode(dev, &ke) : input_get_keycode(dev, &ke),
				c.result);
		// The key code is compared for successful reads only; after a failure or a write just the
		// result counts.
		if (!c.set && !c.result)
			KTEST_EXPECT_EQ(t, ke.keycode, c.want_keycode);
	}
	// KEY_C was not among the keys announced above; writing it into the map announced it.
	KTEST_EXPECT(t, test_bit(KEY_C, dev->keybit));

	// A held key whose last map entry goes away is released with a report.
	input_event(dev, EV_KEY, KEY_B, 1);
	input_sync(dev);
	rec_clear(&plain_handler);
	memset(&ke, 0, sizeof(ke));
	ke.len = 1;
	ke.scancode[0] = 1;
	ke.keycode = KEY_D;
	KTEST_EXPECT_EQ(t, input_set_keycode(dev, &ke), 0);
	const struct input_value released[] = { { EV_KEY, KEY_B, 0 }, { EV_SYN, SYN_REPORT, 1 } };
	expect_rec(t, &plain_handler.rec, released, 2, "moved key released");
	// Entry 1 was the only one holding KEY_B, so the key is no longer announced once it is gone.
	KTEST_EXPECT(t, !test_bit(KEY_B, dev->keybit));
	// KEY_A is still in the map twice: moving one keeps it announced.
	ke.scancode[0] = 0;
	ke.keycode = KEY_D;
	KTEST_EXPECT_EQ(t, input_set_keycode(dev, &ke), 0);
	KTEST_EXPECT(t, test_bit(KEY_A, dev->keybit));
	input_unregister_device(dev);
}

static void minors(struct ktest *t)
{
	int got[32];

	for (int i = 0; i < 32; i++) {
		// Asks for a number from 32 to 63 first. They are handed out in ascending order, so the
		// i-th request gets 32 + i, provided nothing else holds one of them.
		got[i] = input_get_new_minor(32, 32, true);
		KTEST_EXPECT_EQ(t, got[i], 32 + i);
	}
	// The legacy range is full: a dynamic minor, or none when those are not allowed.
	int dyn = input_get_new_minor(32, 32, true);
	KTEST_EXPECT_EQ(t, dyn, 256);
	KTEST_EXPECT_OP(t, input_get_new_minor(32, 32, false), <, 0);
	// Freed before the last check, which expects to get the same 256 again.
	input_free_minor(dyn);
	for (int i = 0; i < 32; i++)
		if (got[i] >= 0)
			input_free_minor(got[i]);
	// A negative base means there is no legacy range to try, so the request goes straight to the
	// dynamic numbers.
	KTEST_EXPECT_EQ(t, input_get_new_minor(-1, 0, true), 256);
	input_free_minor(256);
}

KTEST_SUITE(input_core, KTEST_CASE(events_are_filtered_into_packets), KTEST_CASE(core_autorepeat),
	    KTEST_CASE(filters_and_grabs), KTEST_CASE(keymap_reads_and_writes), KTEST_CASE(minors));
