// The embedded controller against a fake one behind its two ports (tools/aml_vectors.py, "ec"):
// the fake answers the protocol byte by byte and never raises the GPE by itself, so every
// transaction here runs by polling unless the suite calls the GPE handler the way the SCI would.
#include "internal.h"
#include "ec.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <norvo/delay.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/ktest.h>

AML_TEST_TABLE(ec);

#define EC_DATA 0x62
#define EC_CMD 0x66
#define EC_GPE 0x0F

enum fake_state { IDLE, READ_ADDR, WRITE_ADDR, WRITE_DATA };

static struct fake_ec {
	u8 regs[256];
	u8 out;
	bool obf, burst, burst_acks;
	enum fake_state state;
	u8 addr;
	int withhold; // register whose read is not answered (-1: none)
	bool withheld;
	u8 events[4];
	unsigned int nevents;
	unsigned int port_ops, cmds[5];
} fake;

static u8 fake_read(unsigned long port)
{
	fake.port_ops++;
	if (port == EC_CMD)
		return (u8)((fake.obf ? ACPI_EC_FLAG_OBF : 0) | (fake.burst ? ACPI_EC_FLAG_BURST : 0) |
			    (fake.nevents ? ACPI_EC_FLAG_SCI : 0));
	fake.obf = false;
	return fake.out;
}

static void fake_answer(u8 v)
{
	fake.out = v;
	fake.obf = true;
}

static void fake_write(u8 v, unsigned long port)
{
	fake.port_ops++;
	if (port == EC_CMD) {
		fake.obf = false;
		fake.state = IDLE;
		if (v >= ACPI_EC_COMMAND_READ && v <= ACPI_EC_COMMAND_QUERY)
			fake.cmds[v - ACPI_EC_COMMAND_READ]++;
		switch (v) {
		case ACPI_EC_COMMAND_READ:
			fake.state = READ_ADDR;
			break;
		case ACPI_EC_COMMAND_WRITE:
			fake.state = WRITE_ADDR;
			break;
		case ACPI_EC_BURST_ENABLE:
			fake.burst = fake.burst_acks;
			fake_answer(0x90);
			break;
		case ACPI_EC_BURST_DISABLE:
			fake.burst = false;
			break;
		case ACPI_EC_COMMAND_QUERY:
			fake_answer(fake.nevents ? fake.events[0] : 0);
			if (fake.nevents) {
				fake.nevents--;
				memmove(fake.events, fake.events + 1, fake.nevents);
			}
			break;
		}
		return;
	}
	switch (fake.state) {
	case READ_ADDR:
		fake.addr = v;
		fake.state = IDLE;
		if (fake.withhold == v)
			fake.withheld = true;
		else
			fake_answer(fake.regs[v]);
		break;
	case WRITE_ADDR:
		fake.addr = v;
		fake.state = WRITE_DATA;
		break;
	case WRITE_DATA:
		fake.regs[fake.addr] = v;
		fake.state = IDLE;
		break;
	default:
		break;
	}
}

static const struct acpi_ec_io fake_io = { fake_read, fake_write };

static void fake_reset(void)
{
	memset(&fake, 0, sizeof(fake));
	fake.withhold = -1;
	fake.burst_acks = true;
	for (int i = 0; i < 256; i++)
		fake.regs[i] = (u8)(i ^ 0xA5);
}

// The table loaded and scanned with the fake behind the ports; the EC's object bound to the
// driver. NULL (with the failure recorded) otherwise.
static struct acpi_ec *ec_up(struct ktest *t, acpi_handle *h)
{
	struct acpi_device *adev;

	fake_reset();
	acpi_ec_io = &fake_io;
	acpi_scan_init();
	if (!aml_kit_load(t, aml_ec))
		return NULL;
	if (acpi_get_handle(NULL, "\\NVE0", h)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(*h), 0);
	acpi_scan_lock_release();
	adev = acpi_test_adev("\\NVE0.EC0");
	KTEST_EXPECT(t, adev && adev->driver_data && first_ec == adev->driver_data);
	return adev ? (struct acpi_ec *)adev->driver_data : NULL;
}

static void ec_down(struct ktest *t, acpi_handle h)
{
	KTEST_EXPECT(t, !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
	KTEST_EXPECT(t, !first_ec);
	acpi_ec_io_reset();
}

static u64 eval_int(const char *path, const u64 *args, u32 n)
{
	union acpi_object *o = NULL;
	u64 v = ~0ull;

	if (!aml_kit_eval(path, args, n, &o) && o && o->type == ACPI_TYPE_INTEGER)
		v = o->integer.value;
	kfree(o);
	return v;
}

static void reads_writes_and_the_region(struct ktest *t)
{
	acpi_handle h;
	struct acpi_ec *ec = ec_up(t, &h);
	u8 v = 0;
	u64 arg = 0x5A, value;

	if (!ec)
		return;
	KTEST_EXPECT(t, ec->command_addr == EC_CMD && ec->data_addr == EC_DATA && ec->gpe == EC_GPE);
	KTEST_EXPECT_EQ(t, ec_read(0x10, &v), 0);
	KTEST_EXPECT_EQ(t, v, fake.regs[0x10]);
	KTEST_EXPECT_EQ(t, ec_write(0x11, 0x99), 0);
	KTEST_EXPECT_EQ(t, fake.regs[0x11], 0x99);
	// Through AML: a byte field read and written, a word field in burst mode.
	KTEST_EXPECT_EQ(t, eval_int("\\NVE0.EC0.RTMP", NULL, 0), (u64)fake.regs[0x10]);
	eval_int("\\NVE0.EC0.WTMP", &arg, 1);
	KTEST_EXPECT_EQ(t, fake.regs[0x10], 0x5A);
	KTEST_EXPECT_EQ(t, fake.cmds[ACPI_EC_BURST_ENABLE - 0x80], 0u);
	fake.regs[0x20] = 0x34;
	fake.regs[0x21] = 0x12;
	KTEST_EXPECT_EQ(t, eval_int("\\NVE0.EC0.R16", NULL, 0), 0x1234ull);
	KTEST_EXPECT_EQ(t, fake.cmds[ACPI_EC_BURST_ENABLE - 0x80], 1u);
	KTEST_EXPECT_EQ(t, fake.cmds[ACPI_EC_BURST_DISABLE - 0x80], 1u);
	// An EC that did not enter burst mode is not asked to leave it.
	fake.burst_acks = false;
	KTEST_EXPECT_EQ(t, acpi_ec_space_handler(ACPI_READ, 0x20, 16, &value, ec, NULL), AE_OK);
	KTEST_EXPECT_EQ(t, value, 0x1234ull);
	KTEST_EXPECT_EQ(t, fake.cmds[ACPI_EC_BURST_ENABLE - 0x80], 2u);
	KTEST_EXPECT_EQ(t, fake.cmds[ACPI_EC_BURST_DISABLE - 0x80], 1u);

	// Accesses that would leave the 256 registers are refused before any port is touched.
	static const struct {
		u32 function;
		u64 address;
		u32 bits;
		acpi_status status;
	} cases[] = {
		{ ACPI_READ, 0xFF, 8, AE_OK },
		{ ACPI_READ, 0xFF, 16, AE_BAD_PARAMETER },
		{ ACPI_WRITE, 0xFE, 32, AE_BAD_PARAMETER },
		{ ACPI_READ, 0xF8, 64, AE_OK },
		{ ACPI_READ, 0xF9, 64, AE_BAD_PARAMETER },
		{ ACPI_READ, 0x100, 8, AE_BAD_PARAMETER },
		{ ACPI_READ, 0x10, 4, AE_BAD_PARAMETER },
		{ 2, 0x10, 8, AE_BAD_PARAMETER },
	};
	for (const auto &c : cases) {
		unsigned int ops = fake.port_ops;
		acpi_status s = acpi_ec_space_handler(c.function, c.address, c.bits, &value, ec, NULL);

		KTEST_EXPECT_MSG(t, s == c.status, "%#llx/%u: %#x", (unsigned long long)c.address,
				 c.bits, s);
		if (c.status)
			KTEST_EXPECT_EQ(t, fake.port_ops, ops);
	}
	KTEST_EXPECT_EQ(t, acpi_ec_space_handler(ACPI_READ, 0x10, 8, NULL, ec, NULL),
			AE_BAD_PARAMETER);
	ec_down(t, h);
}

static int func_runs;

static int count_query(void *data)
{
	(*(int *)data)++;
	return 0;
}

// Waits (up to a second) for a condition the query work makes true.
#define WAIT_FOR(cond)                                                                         \
	do {                                                                                   \
		for (int _i = 0; _i < 100 && !(cond); _i++)                                    \
			msleep(10);                                                            \
	} while (0)

static void queries_run_their_handlers(struct ktest *t)
{
	acpi_handle h;
	struct acpi_ec *ec = ec_up(t, &h);

	if (!ec)
		return;
	func_runs = 0;
	KTEST_EXPECT_EQ(t, acpi_ec_add_query_handler(ec, 0x43, NULL, count_query, &func_runs), 0);
	// An event: the GPE's step sees SCI_EVT and queues the query, which runs _Q42.
	fake.events[0] = 0x42;
	fake.nevents = 1;
	KTEST_EXPECT(t, acpi_ec_gpe_handler(NULL, EC_GPE, ec) & ACPI_INTERRUPT_HANDLED);
	WAIT_FOR(eval_int("\\NVE0.EC0.QC", NULL, 0) == 1);
	KTEST_EXPECT_EQ(t, eval_int("\\NVE0.EC0.QC", NULL, 0), 1ull);
	KTEST_EXPECT_EQ(t, func_runs, 0);

	fake.events[0] = 0x43;
	fake.nevents = 1;
	acpi_ec_gpe_handler(NULL, EC_GPE, ec);
	WAIT_FOR(func_runs == 1);
	KTEST_EXPECT_EQ(t, func_runs, 1);

	// A query answered 0 names no event: nothing runs.
	unsigned int queries = fake.cmds[ACPI_EC_COMMAND_QUERY - 0x80];
	fake.events[0] = 0;
	fake.nevents = 1;
	acpi_ec_gpe_handler(NULL, EC_GPE, ec);
	WAIT_FOR(fake.cmds[ACPI_EC_COMMAND_QUERY - 0x80] > queries);
	flush_scheduled_work();
	acpi_os_wait_events_complete();
	KTEST_EXPECT_GT(t, fake.cmds[ACPI_EC_COMMAND_QUERY - 0x80], queries);
	KTEST_EXPECT_EQ(t, func_runs, 1);
	KTEST_EXPECT_EQ(t, eval_int("\\NVE0.EC0.QC", NULL, 0), 1ull);
	acpi_ec_remove_query_handler(ec, 0x43);
	ec_down(t, h);
}

static struct {
	struct completion done;
	int result;
	u8 value;
} reader;

static int read_withheld(void *)
{
	reader.result = ec_read(0x55, &reader.value);
	complete(&reader.done);
	return 0;
}

// GPEs that find nothing to do: the eighth in one transaction switches to polling (the GPE
// stays off in the hardware), and the transaction's end switches back.
static void gpe_storm_falls_back_to_polling(struct ktest *t)
{
	acpi_handle h;
	struct acpi_ec *ec = ec_up(t, &h);

	if (!ec)
		return;
	fake.withhold = 0x55;
	init_completion(&reader.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(read_withheld, NULL, "ec-reader")));
	WAIT_FOR(fake.withheld);
	KTEST_ASSERT(t, fake.withheld);
	for (unsigned int i = 1; i < ec_storm_threshold; i++)
		KTEST_EXPECT_EQ(t, acpi_ec_gpe_handler(NULL, EC_GPE, ec),
				(u32)(ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE));
	KTEST_EXPECT(t, !test_bit(EC_FLAGS_COMMAND_STORM, &ec->flags));
	KTEST_EXPECT_EQ(t, acpi_ec_gpe_handler(NULL, EC_GPE, ec), (u32)ACPI_INTERRUPT_HANDLED);
	KTEST_EXPECT(t, test_bit(EC_FLAGS_COMMAND_STORM, &ec->flags));
	// The answer comes; polling alone completes the read.
	fake_answer(fake.regs[0x55]);
	wait_for_completion(&reader.done);
	KTEST_EXPECT_EQ(t, reader.result, 0);
	KTEST_EXPECT_EQ(t, reader.value, fake.regs[0x55]);
	KTEST_EXPECT(t, !test_bit(EC_FLAGS_COMMAND_STORM, &ec->flags));
	ec_down(t, h);
}

// A read whose answer never comes: each attempt restarts the command, the last one gives up.
static void silent_ec_times_out(struct ktest *t)
{
	acpi_handle h;
	struct acpi_ec *ec = ec_up(t, &h);
	unsigned int saved = ec_delay;
	u8 v = 1;

	if (!ec)
		return;
	ec_delay = 20;
	fake.withhold = 0x66;
	KTEST_EXPECT_EQ(t, acpi_ec_read(ec, 0x66, &v), -ETIME);
	KTEST_EXPECT_EQ(t, fake.cmds[0], 5u);
	ec_delay = saved;
	// The EC answers again afterwards.
	fake.withhold = -1;
	KTEST_EXPECT_EQ(t, acpi_ec_read(ec, 0x67, &v), 0);
	KTEST_EXPECT_EQ(t, v, fake.regs[0x67]);
	ec_down(t, h);
}

// Without an ECDT the boot EC is the namespace's first PNP0C09 device: found early, its handlers
// installed once the objects are up, and then taken over by the driver when the scan binds it.
static void boot_ec_from_the_namespace(struct ktest *t)
{
	acpi_handle h, ech;
	struct acpi_device *adev;
	struct acpi_ec *ec;
	u8 v = 0;

	fake_reset();
	acpi_ec_io = &fake_io;
	KTEST_ASSERT(t, aml_kit_load(t, aml_ec));
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\NVE0", &h) &&
				!acpi_get_handle(NULL, "\\NVE0.EC0", &ech));
	KTEST_EXPECT_EQ(t, acpi_ec_ecdt_probe(), -ENODEV);
	ec = boot_ec;
	KTEST_ASSERT(t, ec);
	KTEST_EXPECT(t, ec->handle == ech && ec->data_addr == EC_DATA && ec->command_addr == EC_CMD);
	KTEST_EXPECT(t, !first_ec);
	KTEST_EXPECT_EQ(t, acpi_boot_ec_enable(), 0);
	KTEST_EXPECT_EQ(t, first_ec, ec);
	KTEST_EXPECT_EQ(t, ec_read(0x30, &v), 0);
	KTEST_EXPECT_EQ(t, v, fake.regs[0x30]);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	adev = acpi_test_adev("\\NVE0.EC0");
	KTEST_EXPECT(t, adev && adev->driver_data == ec);
	KTEST_EXPECT(t, !boot_ec);
	KTEST_EXPECT_EQ(t, first_ec, ec);
	ec_down(t, h);
}

KTEST_SUITE(acpi_ec, KTEST_CASE(reads_writes_and_the_region),
	    KTEST_CASE(queries_run_their_handlers), KTEST_CASE(gpe_storm_falls_back_to_polling),
	    KTEST_CASE(silent_ec_times_out), KTEST_CASE(boot_ec_from_the_namespace));
