// The 8255 subdevice through the framework stand-in: the control word for each direction
// setting, the bits instruction's writes and reads against a model of the chip, the memory
// accessor, and the stand-alone driver attaching chips at I/O addresses. The driver is the
// module the build ships, loaded here (norvo/ktest_module.h): the suite reaches the subdevice
// calls through its exports, and the stand-alone driver through the framework's registry.
#include <platform/ppi8255.h>
#include <norvo/ioport.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/ktest_module.h>

KTEST_MODULE_IMAGE(ppi8255);

// The module's exports, looked up after each load.
static struct {
	int (*init)(struct mesdev_device *, struct mesdev_subdevice *, subdev_8255_io_fn,
		    unsigned long);
	int (*mm_init)(struct mesdev_device *, struct mesdev_subdevice *, subdev_8255_io_fn,
		       unsigned long);
} ppi8255;

static bool ppi8255_load(struct ktest *t)
{
	using init_fn = int(struct mesdev_device *, struct mesdev_subdevice *, subdev_8255_io_fn,
			    unsigned long);

	KTEST_EXPECT_EQ(t, ktest_module_load(KTEST_MODULE(ppi8255)), 0);
	ppi8255.init = ktest_module_symbol<init_fn>("subdev_8255_init");
	ppi8255.mm_init = ktest_module_symbol<init_fn>("subdev_8255_mm_init");
	KTEST_EXPECT(t, ppi8255.init && ppi8255.mm_init);
	return ppi8255.init && ppi8255.mm_init;
}

// A model of one chip behind a board's own accessor: output latches, input pins, and a log of
// the registers written.
static struct {
	u8 ctrl;
	u8 latch[3];
	u8 pins[3];
	int writes[4];
	int reads[3];
} chip;

static bool chip_output(int port, int bit)
{
	static const u8 input_bit[4] = { I8255_CTRL_A_IO, I8255_CTRL_B_IO, I8255_CTRL_C_LO_IO,
					 I8255_CTRL_C_HI_IO };
	int group = port < 2 ? port : (bit < 4 ? 2 : 3);

	return !(chip.ctrl & input_bit[group]);
}

static int chip_io(struct mesdev_device *, int dir, int port, int data, unsigned long regbase)
{
	if (regbase != 0x40)
		return -1;
	if (dir) {
		chip.writes[port]++;
		if (port == I8255_CTRL_REG) {
			chip.ctrl = (u8)data;
			// A mode set clears every output latch.
			memset(chip.latch, 0, sizeof(chip.latch));
		} else {
			chip.latch[port] = (u8)data;
		}
		return 0;
	}
	chip.reads[port]++;
	u8 v = 0;
	for (int bit = 0; bit < 8; bit++) {
		u8 from = chip_output(port, bit) ? chip.latch[port] : chip.pins[port];
		v |= from & (1 << bit);
	}
	return v;
}

static struct mesdev_device fake_dev;
static struct mesdev_subdevice fake_s;

// False when the chip is not set up: the case must not go on to call its handlers.
static bool chip_setup(struct ktest *t)
{
	memset(&chip, 0, sizeof(chip));
	kfree(fake_s.private_);
	memset(&fake_s, 0, sizeof(fake_s));
	memset(&fake_dev, 0, sizeof(fake_dev));
	fake_s.device = &fake_dev;
	if (!ppi8255_load(t))
		return false;
	KTEST_EXPECT_EQ(t, ppi8255.init(&fake_dev, &fake_s, chip_io, 0x40), 0);
	return fake_s.insn_bits && fake_s.insn_config;
}

static int config(unsigned int chan, unsigned int request, unsigned int *answer = nullptr)
{
	struct mesdev_insn insn = { 0, 2, chan };
	unsigned int data[2] = { request, 0 };
	int r = fake_s.insn_config(&fake_dev, &fake_s, &insn, data);

	if (answer)
		*answer = data[1];
	return r;
}

// A fresh subdevice is 24 lines, all inputs, which the control word says.
static void init_sets_up_an_input_chip(struct ktest *t)
{
	KTEST_ASSERT(t, chip_setup(t));
	KTEST_EXPECT_EQ(t, fake_s.type, (int)MESDEV_SUBD_DIO);
	KTEST_EXPECT_EQ(t, fake_s.n_chan, 24);
	KTEST_EXPECT_EQ(t, fake_s.maxdata, 1U);
	KTEST_EXPECT_EQ(t, fake_s.subdev_flags, SDF_READABLE | SDF_WRITABLE);
	KTEST_EXPECT(t, fake_s.range_table == &range_digital);
	KTEST_EXPECT_EQ(t, chip.ctrl, 0x9B);
	KTEST_EXPECT_EQ(t, chip.writes[I8255_CTRL_REG], 1);
}

// Each channel's direction moves its whole group, and the control word follows; a query says
// what a channel is.
static void config_moves_groups(struct ktest *t)
{
	static const struct {
		unsigned int chan, request;
		u8 ctrl;
		unsigned int io_bits;
	} steps[] = {
		{ 17, INSN_CONFIG_DIO_OUTPUT, 0x9A, 0x0F0000 }, // port C lower half only
		{ 3, INSN_CONFIG_DIO_OUTPUT, 0x8A, 0x0F00FF },
		{ 15, INSN_CONFIG_DIO_OUTPUT, 0x88, 0x0FFFFF },
		{ 23, INSN_CONFIG_DIO_OUTPUT, 0x80, 0xFFFFFF },
		{ 16, INSN_CONFIG_DIO_INPUT, 0x81, 0xF0FFFF },
		{ 0, INSN_CONFIG_DIO_INPUT, 0x91, 0xF0FF00 },
	};
	unsigned int answer;

	KTEST_ASSERT(t, chip_setup(t));
	for (const auto &c : steps) {
		KTEST_EXPECT_EQ(t, config(c.chan, c.request), 2);
		KTEST_EXPECT_MSG(t, chip.ctrl == c.ctrl, "channel %u: control %#x", c.chan, chip.ctrl);
		KTEST_EXPECT_EQ(t, fake_s.io_bits, c.io_bits);
	}
	KTEST_EXPECT_EQ(t, config(9, INSN_CONFIG_DIO_QUERY, &answer), 2);
	KTEST_EXPECT_EQ(t, answer, (unsigned int)MESDEV_OUTPUT);
	KTEST_EXPECT_EQ(t, config(19, INSN_CONFIG_DIO_QUERY, &answer), 2);
	KTEST_EXPECT_EQ(t, answer, (unsigned int)MESDEV_INPUT);
	// An unknown request is refused and leaves the chip alone.
	int before = chip.writes[I8255_CTRL_REG];
	KTEST_EXPECT_EQ(t, config(5, 77), -EINVAL);
	KTEST_EXPECT_EQ(t, chip.writes[I8255_CTRL_REG], before);
}

// Only the ports whose bytes the mask touches are written; all three are always read back.
static void bits_write_masked_ports_and_read_all(struct ktest *t)
{
	static const struct {
		unsigned int mask, bits;
		int writes_a, writes_b, writes_c;
	} cases[] = {
		{ 0x000100, 0x000100, 0, 1, 0 },
		{ 0x0000ff, 0x0000a5, 1, 0, 0 },
		{ 0xff0000, 0x3c0000, 0, 0, 1 },
		{ 0x000000, 0xffffff, 0, 0, 0 },
		{ 0x010101, 0xffffff, 1, 1, 1 },
	};

	KTEST_ASSERT(t, chip_setup(t));
	static const unsigned int outputs[] = { 0, 8, 16, 20 };

	for (unsigned int chan : outputs)
		config(chan, INSN_CONFIG_DIO_OUTPUT);
	for (const auto &c : cases) {
		struct mesdev_insn insn = { 0, 2, 0 };
		unsigned int data[2] = { c.mask, c.bits };
		unsigned int want;

		memset(chip.writes, 0, sizeof(chip.writes));
		memset(chip.reads, 0, sizeof(chip.reads));
		KTEST_EXPECT_EQ(t, fake_s.insn_bits(&fake_dev, &fake_s, &insn, data), 2);
		KTEST_EXPECT_EQ(t, chip.writes[0], c.writes_a);
		KTEST_EXPECT_EQ(t, chip.writes[1], c.writes_b);
		KTEST_EXPECT_EQ(t, chip.writes[2], c.writes_c);
		KTEST_EXPECT(t, chip.reads[0] == 1 && chip.reads[1] == 1 && chip.reads[2] == 1);
		want = (unsigned int)(chip.latch[0] | chip.latch[1] << 8 | chip.latch[2] << 16);
		KTEST_EXPECT_EQ(t, data[1], want);
		KTEST_EXPECT_EQ(t, data[1], fake_s.state);
	}
	// Inputs read the pins: port B back to input, its pins driven from outside.
	config(8, INSN_CONFIG_DIO_INPUT);
	chip.pins[1] = 0x5a;
	struct mesdev_insn insn = { 0, 2, 0 };
	unsigned int data[2] = { 0, 0 };
	fake_s.insn_bits(&fake_dev, &fake_s, &insn, data);
	KTEST_EXPECT_EQ(t, (data[1] >> 8) & 0xff, 0x5aU);
	kfree(fake_s.private_);
	fake_s.private_ = nullptr;
}

// Without an accessor of the board's, a memory-mapped chip is reached at the device's memory
// base plus the register base.
static void memory_accessor(struct ktest *t)
{
	static u8 regs[16];
	struct mesdev_device dev = {};
	struct mesdev_subdevice s = {};
	struct mesdev_insn insn = { 0, 2, 0 };
	unsigned int data[2] = { 0x00ff00, 0x00c300 };

	memset(regs, 0xee, sizeof(regs));
	dev.mmio = regs;
	s.device = &dev;
	KTEST_ASSERT(t, ppi8255_load(t));
	KTEST_ASSERT(t, ppi8255.mm_init(&dev, &s, nullptr, 8) == 0);
	KTEST_EXPECT_EQ(t, regs[8 + I8255_CTRL_REG], 0x9B);
	s.insn_bits(&dev, &s, &insn, data);
	KTEST_EXPECT_EQ(t, regs[8 + I8255_DATA_B_REG], 0xc3);
	KTEST_EXPECT_EQ(t, regs[8 + I8255_DATA_A_REG], 0xee);
	KTEST_EXPECT_EQ(t, data[1], 0xeec3eeU);
	KTEST_EXPECT_EQ(t, regs[3], 0xee);
	kfree(s.private_);
}

// The driver "ppi8255": one subdevice per address up to the first 0, a taken region leaves its
// subdevice unused, no address at all is refused, and detach gives the regions back.
static void attach_at_io_addresses(struct ktest *t)
{
	struct mesdev_devconfig cfg = {};
	struct mesdev_device *dev;
	struct resource *taken;

	KTEST_ASSERT(t, ppi8255_load(t));
	cfg.options[0] = 0x200;
	cfg.options[1] = 0x300 - 0x20; // 0x2e0
	cfg.options[2] = 0;
	cfg.options[3] = 0x260; // after the end: not looked at
	dev = mesdev_device_attach("ppi8255", &cfg);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, dev->n_subdevices, 2);
	KTEST_EXPECT_EQ(t, dev->subdevices[0].type, (int)MESDEV_SUBD_DIO);
	KTEST_EXPECT_EQ(t, dev->subdevices[1].type, (int)MESDEV_SUBD_DIO);
	// The chips' ports are held while attached.
	KTEST_EXPECT(t, request_region(0x200, 1, "probe") == nullptr);
	KTEST_EXPECT(t, request_region(0x2e3, 1, "probe") == nullptr);
	mesdev_device_detach(dev);
	taken = request_region(0x200, I8255_SIZE, "probe");
	KTEST_EXPECT(t, taken != nullptr);

	// 0x200 is somebody else's now.
	cfg.options[1] = 0x2e0;
	cfg.options[2] = 0;
	dev = mesdev_device_attach("ppi8255", &cfg);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, dev->subdevices[0].type, (int)MESDEV_SUBD_UNUSED);
	KTEST_EXPECT_EQ(t, dev->subdevices[1].type, (int)MESDEV_SUBD_DIO);
	mesdev_device_detach(dev);
	// Detach left the other owner's region alone.
	KTEST_EXPECT(t, request_region(0x200, 1, "probe") == nullptr);
	if (taken)
		release_region(0x200, I8255_SIZE);
	KTEST_EXPECT(t, request_region(0x2e0, 1, "probe2") != nullptr);
	release_region(0x2e0, 1);

	memset(&cfg, 0, sizeof(cfg));
	KTEST_EXPECT_EQ(t, PTR_ERR(mesdev_device_attach("ppi8255", &cfg)), (long)-EINVAL);
}

// An attached chip keeps the driver's module: its removal is refused until the device is
// detached. Removed, its driver is gone from the framework and the chip's ports are free;
// loaded again, it attaches as before.
static void module_held_while_attached(struct ktest *t)
{
	struct mesdev_devconfig cfg = {};
	struct mesdev_device *dev;
	struct resource *r;

	KTEST_ASSERT(t, ppi8255_load(t));
	cfg.options[0] = 0x200;
	dev = mesdev_device_attach("ppi8255", &cfg);
	KTEST_ASSERT(t, !IS_ERR(dev));
	// Went anyway: the detach below would run freed code.
	KTEST_ASSERT(t, ktest_module_unload("ppi8255") == -EWOULDBLOCK);
	KTEST_EXPECT(t, find_module("ppi8255") != nullptr);
	mesdev_device_detach(dev);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ppi8255"), 0L);
	KTEST_EXPECT(t, !find_module("ppi8255"));
	KTEST_EXPECT_EQ(t, PTR_ERR(mesdev_device_attach("ppi8255", &cfg)), (long)-EIO);
	r = request_region(0x200, I8255_SIZE, "probe");
	KTEST_EXPECT(t, r != nullptr);
	if (r)
		release_region(0x200, I8255_SIZE);

	KTEST_ASSERT(t, ppi8255_load(t));
	dev = mesdev_device_attach("ppi8255", &cfg);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, dev->n_subdevices, 1);
	KTEST_EXPECT_EQ(t, dev->subdevices[0].type, (int)MESDEV_SUBD_DIO);
	mesdev_device_detach(dev);
}

KTEST_SUITE(ppi8255,
	KTEST_CASE(init_sets_up_an_input_chip),
	KTEST_CASE(config_moves_groups),
	KTEST_CASE(bits_write_masked_ports_and_read_all),
	KTEST_CASE(memory_accessor),
	KTEST_CASE(attach_at_io_addresses),
	KTEST_CASE(module_held_while_attached));
