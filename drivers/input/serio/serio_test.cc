// The serio bus and the PS/2 library, with a scripted device behind a port of its own: binding
// through queued events, bytes on free ports, and the command protocol with its replies,
// timeouts and short answers.
#include <norvo/ktest.h>
#include <norvo/serio.h>
#include <norvo/libps2.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// Registers a driver and ports of a private type with the serio core and checks binding, then runs
// PS/2 commands against a scripted device. A command's bytes go out through the port's write hook,
// which feeds the scripted answers straight back into the core; the driver's interrupt hook passes
// them on to the PS/2 library. Script position, written bytes and driver state are file-wide, so
// each case resets what it uses.
#define TEST_SERIO_TYPE 0x7e

// The device: each byte written to the port pops the next scripted answer.
struct script_step {
	unsigned char answer[4];
	// An explicit count, because 0x00 is itself a valid answer byte; 0 means the device stays
	// silent.
	int n;
};

static const struct script_step *script;
static int script_len, script_pos;
static unsigned char written[8];
static int nwritten;

struct test_kbd {
	struct ps2dev ps2dev;
	int connects, disconnects;
};

static struct test_kbd tdev;

// Answers arrive from inside the write call, before it returns. The step is taken before its bytes
// are delivered, and once the script has run out, bytes are accepted without an answer.
static int fake_write(struct serio *serio, unsigned char byte)
{
	if (nwritten < (int)sizeof(written))
		written[nwritten++] = byte;
	if (script_pos < script_len) {
		const struct script_step *s = &script[script_pos++];

		for (int i = 0; i < s->n; i++)
			serio_interrupt(serio, s->answer[i], 0);
	}
	return 0;
}

static int test_interrupt(struct serio *serio, unsigned char data, unsigned int)
{
	struct test_kbd *k = (struct test_kbd *)serio_get_drvdata(serio);

	// The acknowledge state is tested first: for fa ab 83, fa is taken as the acknowledgement and
	// ab 83 as the response.
	if ((k->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&k->ps2dev, data))
		return 1;
	if ((k->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&k->ps2dev, data))
		return 1;
	return 1;
}

static int test_connect(struct serio *serio, struct serio_driver *drv)
{
	ps2_init(&tdev.ps2dev, serio);
	// Must be set before the port is opened, since the interrupt hook dereferences it unchecked;
	// disconnect closes first for the same reason.
	serio_set_drvdata(serio, &tdev);
	if (serio_open(serio, drv))
		return -EIO;
	tdev.connects++;
	return 0;
}

static void test_disconnect(struct serio *serio)
{
	serio_close(serio);
	serio_set_drvdata(serio, NULL);
	tdev.disconnects++;
}

static const struct serio_device_id test_ids[] = {
	{ .type = TEST_SERIO_TYPE, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ 0 },
};

static struct serio_driver test_drv = {
	.description = "serio test driver",
	.id_table = test_ids,
	.interrupt = test_interrupt,
	.connect = test_connect,
	.disconnect = test_disconnect,
	.driver = { .name = "serio-test" },
};

static struct serio *new_port(bool manual)
{
	struct serio *serio = (struct serio *)kzalloc(sizeof(*serio), GFP_KERNEL);

	if (!serio)
		return NULL;
	serio->id.type = TEST_SERIO_TYPE;
	serio->write = fake_write;
	serio->manual_bind = manual;
	strlcpy(serio->name, "test port", sizeof(serio->name));
	strlcpy(serio->phys, "test/serio0", sizeof(serio->phys));
	serio_register_port(serio);
	// Binding happens in queued events, so flushing here lets callers look at drv right away.
	serio_flush_events();
	return serio;
}

static void ports_bind_through_queued_events(struct ktest *t)
{
	memset(&tdev, 0, sizeof(tdev));
	KTEST_ASSERT(t, serio_register_driver(&test_drv) == 0);
	serio_flush_events();

	struct serio *manual = new_port(true);
	KTEST_ASSERT(t, manual);
	KTEST_EXPECT(t, manual->drv == NULL);
	// A free port: a clean byte asks for a rescan (handled), one with an error flag does not.
	KTEST_EXPECT_EQ(t, serio_interrupt(manual, 0x41, SERIO_TIMEOUT), 0);
	KTEST_EXPECT_EQ(t, serio_interrupt(manual, 0x41, SERIO_PARITY), 0);
	KTEST_EXPECT_EQ(t, serio_interrupt(manual, 0x41, 0), 1);
	// Runs the rescan the clean byte asked for; a manually bound port must still end up without a
	// driver.
	serio_flush_events();
	KTEST_EXPECT(t, manual->drv == NULL);
	serio_unregister_port(manual);

	struct serio *port = new_port(false);
	KTEST_ASSERT(t, port);
	KTEST_EXPECT(t, port->drv == &test_drv);
	KTEST_EXPECT_EQ(t, tdev.connects, 1);
	// A reconnect without a reconnect operation turns into a rescan: bound again.
	KTEST_EXPECT_EQ(t, serio_reconnect(port), 0);
	serio_flush_events();
	KTEST_EXPECT_EQ(t, tdev.disconnects, 1);
	KTEST_EXPECT_EQ(t, tdev.connects, 2);
	KTEST_EXPECT(t, port->drv == &test_drv);
	// The driver goes while the port is still registered, so the port must survive, unbound, with
	// a second disconnect counted.
	serio_unregister_driver(&test_drv);
	KTEST_EXPECT_EQ(t, tdev.disconnects, 2);
	KTEST_EXPECT(t, port->drv == NULL);
	serio_unregister_port(port);
}

static void ps2_commands(struct ktest *t)
{
	static const script_step getid_kbd[] = { { { 0xfa, 0xab, 0x83 }, 3 } };
	static const script_step getid_mouse[] = { { { 0xfa, 0x00 }, 2 } };
	static const script_step reset_bat_only[] = { { { 0xfa, 0xaa }, 2 } };
	// One step per byte sent: the command and its parameter are each acknowledged.
	static const script_step setleds[] = { { { 0xfa }, 1 }, { { 0xfa }, 1 } };
	static const script_step nak[] = { { { 0xfe }, 1 } };
	static const script_step silent[] = { { {}, 0 } };
	static const script_step short_answer[] = { { { 0xfa, 0x03 }, 2 } };
	const struct {
		const char *what;
		const script_step *script;
		int steps;
		// The low byte is sent, bits 8-11 count response bytes and bits 12-15 parameters: 0x10ed
		// sends 0xed plus one parameter, 0x02e8 expects two bytes back.
		int command;
		unsigned char param[2];
		int result;
		// Buffer contents after the call, also on failure: the short answer stores 0x03 and leaves
		// 0x22 alone.
		unsigned char want[2];
		int nwritten;
	} cases[] = {
		{ "get ID, keyboard", getid_kbd, 1, PS2_CMD_GETID, { 0xa5, 0xa5 }, 0, { 0xab, 0x83 }, 1 },
		// A one-byte ID is not a keyboard's: only the first byte is replaced.
		{ "get ID, mouse", getid_mouse, 1, PS2_CMD_GETID, { 0xa5, 0xa5 }, 0, { 0x00, 0xa5 }, 1 },
		// The self-test result without the device ID still counts as a reset.
		{ "reset, self-test byte only", reset_bat_only, 1, PS2_CMD_RESET_BAT, { 0, 0 }, 0,
		  { 0xaa, 0 }, 1 },
		{ "set LEDs", setleds, 2, 0x10ed, { 0x02 }, 0, { 0x02 }, 2 },
		{ "not acknowledged", nak, 1, 0x10ed, { 0x02 }, -1, { 0x02 }, 1 },
		{ "no answer", silent, 1, 0x00f4, {}, -1, {}, 1 },
		{ "too few response bytes", short_answer, 1, 0x02e8, { 0x11, 0x22 }, -1, { 0x03, 0x22 },
		  1 },
	};

	memset(&tdev, 0, sizeof(tdev));
	KTEST_ASSERT(t, serio_register_driver(&test_drv) == 0);
	// The flush in here also covers the driver registration just above.
	struct serio *port = new_port(false);
	KTEST_ASSERT(t, port && port->drv == &test_drv);

	for (const auto &c : cases) {
		unsigned char param[2] = { c.param[0], c.param[1] };

		script = c.script;
		script_len = c.steps;
		script_pos = 0;
		nwritten = 0;
		int r = ps2_command(&tdev.ps2dev, param, c.command);
		// Flags must be back to zero, or a leftover wait state would leak into the next case.
		if (r != c.result || param[0] != c.want[0] || param[1] != c.want[1] ||
		    nwritten != c.nwritten || tdev.ps2dev.flags)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: result %d, param %02x %02x, %d written, flags %lx", c.what, r,
				   param[0], param[1], nwritten, tdev.ps2dev.flags);
		KTEST_EXPECT_EQ(t, written[0], c.command & 0xff);
	}
	script_len = 0;
	serio_unregister_port(port);
	serio_unregister_driver(&test_drv);
}

KTEST_SUITE(serio_ps2, KTEST_CASE(ports_bind_through_queued_events), KTEST_CASE(ps2_commands));
