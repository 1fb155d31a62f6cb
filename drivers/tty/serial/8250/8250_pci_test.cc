// The PCI serial driver's decisions on made-up functions: which board row an identifier picks,
// which vendor rule runs, what the layout guess makes of a function's BARs, and where the
// default placement puts each UART, up to the BAR's end on boards capped by it.
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "8250_pci.h"

namespace {

struct bar_desc {
	unsigned long flags; // RES_FLAG_IO, RES_FLAG_MEM or 0
	unsigned long start, len;
};

struct pci_dev *fake_dev(u16 vendor, u16 device, u16 subvendor, u16 subdevice, unsigned int cls,
			 const bar_desc *bars = nullptr, int nbars = 0)
{
	struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	dev->vendor = vendor;
	dev->device = device;
	dev->subsystem_vendor = subvendor;
	dev->subsystem_device = subdevice;
	dev->class_ = cls;
	for (int i = 0; i < nbars; i++) {
		dev->resource[i].flags = bars[i].flags;
		dev->resource[i].start = bars[i].start;
		dev->resource[i].end = bars[i].start + bars[i].len - 1;
	}
	return dev;
}

// The board index the identifier table gives a function, -1 when no row matches.
long board_of(struct pci_dev *dev)
{
	const struct pci_device_id *id = pci_match_id(serial_pci_tbl, dev);

	return id ? (long)id->driver_data : -1;
}

} // namespace

// Rows named by the pbn_b<B>[_bt]_<N>_<R>[_200] pattern and the rows that break it.
static void pci_board_rows(struct ktest *t)
{
	static const struct {
		unsigned int index;
		struct pciserial_board b;
	} rows[] = {
		{ 0, { 0x0, 1, 115200, 8, 0, 0 } },	   // pbn_default
		{ 13, { 0x0, 8, 1152000, 512, 0, 0 } },   // pbn_b0_8_1152000_200
		{ 26, { 0x8, 4, 460800, 8, 0, 0 } },	   // pbn_b0_bt_4_460800
		{ 35, { 0x1, 16, 115200, 8, 0, 0 } },	   // pbn_b1_16_115200
		{ 65, { 0xa, 4, 921600, 8, 0, 0 } },	   // pbn_b2_bt_4_921600
		{ 68, { 0x3, 8, 115200, 8, 0, 0 } },	   // pbn_b3_8_115200
		{ 69, { 0x4, 2, 921600, 8, 0, 0 } },	   // pbn_b4_bt_2_921600: no per-BAR flag
		{ 75, { 0x2, 4, 921600, 32, 2, 3 } },	   // pbn_plx_romulus
		{ 77, { 0x100, 32, 115200, 8, 0, 0 } },   // pbn_oxsemi
		{ 83, { 0x80, 1, 458333, 8, 0, 131448 } }, // pbn_sgi_ioc3
		{ 105, { 0x8, 2, 921600, 0, 2, 0 } },	   // pbn_ce4100_1_115200
		{ 120, { 0x0, 8, 921600, 8, 0, 0 } },	   // pbn_pericom_PI7C9X7958
	};

	KTEST_EXPECT_EQ(t, pciserial_nr_boards, 121u);
	for (const auto &r : rows) {
		const struct pciserial_board *b = &pciserial_boards[r.index];

		KTEST_EXPECT_MSG(t, memcmp(b, &r.b, sizeof(*b)) == 0,
				 "row %u: %#x %u %u %u %u %u", r.index, b->flags, b->num_ports,
				 b->base_baud, b->uart_offset, b->reg_shift, b->first_offset);
	}
}

// Subsystem rows win over the generic row of the same device; unknown devices of the serial and
// modem classes fall to the guessing row, other classes and interfaces match nothing.
static void pci_id_match(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		unsigned int cls;
		long board;
	} cases[] = {
		{ 0x1415, 0x950a, 0x131f, 0x2500, 0x070002, 2 },  // pbn_b0_2_115200
		{ 0x1415, 0x950a, 0x1234, 0x0001, 0x070002, 9 },  // pbn_b0_2_1130000
		{ 0x13a8, 0x0152, 0x1014, 0x03d4, 0x070002, 95 }, // pbn_exar_ibm_saturn
		{ 0x13a8, 0x0152, 0x12c4, 0x0310, 0x070002, 16 }, // pbn_b0_2_1843200_200
		{ 0x13a8, 0x0152, 0x0000, 0x0000, 0x070002, 88 }, // pbn_exar_XR17C152
		{ 0x1fd4, 0x1999, 0x1fd4, 0x4078, 0x070002, 27 }, // pbn_b0_bt_1_921600
		{ 0x1fd4, 0x1999, 0x1fd4, 0x4078, 0x078000, -1 }, // its rows need the class
		{ 0x8086, 0x0f0a, 0x8086, 0x0000, 0x070002, 106 }, // pbn_byt by class 0x07xxxx
		{ 0x1b36, 0x0003, 0x1af4, 0x1100, 0x070002, 0 },  // QEMU's 2-port board: guessed
		{ 0x1b36, 0x0003, 0x1af4, 0x1100, 0x070302, 0 },  // a modem
		{ 0x1b36, 0x0003, 0x1af4, 0x1100, 0x070202, 0 },  // a multiport card
		{ 0x1b36, 0x0003, 0x1af4, 0x1100, 0x070102, -1 }, // a parallel port
		{ 0x1b36, 0x0003, 0x1af4, 0x1100, 0x078002, -1 }, // other communication
	};

	for (const auto &c : cases) {
		struct pci_dev *dev = fake_dev(c.v, c.d, c.sv, c.sd, c.cls);

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, board_of(dev) == c.board, "%04x:%04x/%04x:%04x class %06x: %ld",
				 c.v, c.d, c.sv, c.sd, c.cls, board_of(dev));
		kfree(dev);
	}
}

// The vendor rule each function gets, seen through what its hooks decide.
static void pci_quirk_selection(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		unsigned int cls;
		int probe; // 0 when the rule has no probe
		bool has_init;
		int init;
		bool default_setup;
	} cases[] = {
		// Timedia: subdevices with 0x70 or more in bits 7-4 are the parport driver's.
		{ 0x1409, 0x7168, 0x1409, 0x4036, 0x070002, 0, true, 2, false },
		{ 0x1409, 0x7168, 0x1409, 0x4078, 0x070002, -ENODEV, true, 2, false },
		{ 0x1409, 0x7168, 0x1409, 0x4025, 0x070002, 0, true, 1, false },
		{ 0x1409, 0x7168, 0x1409, 0x1234, 0x070002, 0, true, 0, false },
		// Its sister rule has no probe: the same subdevice is taken.
		{ 0x1fd4, 0x1999, 0x1fd4, 0x4078, 0x070002, 0, true, 2, false },
		// HP Diva: the subsystem device gives the count.
		{ 0x103c, 0x1048, 0x103c, 0x104b, 0x070002, 0, true, 4, false },
		{ 0x103c, 0x1048, 0x103c, 0x1282, 0x070002, 0, true, 3, false },
		{ 0x103c, 0x1048, 0x103c, 0x9999, 0x070002, 0, true, 0, false },
		// NetMos: the programming interface, then the subsystem device.
		{ 0x9710, 0x9900, 0xa000, 0x1000, 0x070002, 0, true, 1, false },
		{ 0x9710, 0x9900, 0xa000, 0x3002, 0x070000, 0, true, 2, false },
		{ 0x9710, 0x9900, 0xa000, 0x3000, 0x070000, 0, true, -ENODEV, false },
		{ 0x9710, 0x9912, 0xa000, 0x1000, 0x070003, 0, true, -ENODEV, false },
		{ 0x9710, 0x9865, 0xa000, 0x3004, 0x070002, 0, true, 0, false },
		{ 0x9710, 0x9835, 0x1000, 0x0002, 0x070002, 0, true, 2, false },
		{ 0x9710, 0x9835, 0x1000, 0x0000, 0x070002, 0, true, -ENODEV, false },
		{ 0x9710, 0x9835, 0x1014, 0x0299, 0x070002, 0, true, 0, false },
		// These functions are not driven.
		{ 0x8086, 0x8812, 0x0000, 0x0000, 0x070002, 0, true, -ENODEV, true },
		// The Intel i960 bridge without its firmware bit.
		{ 0x8086, 0x1960, 0xe4bf, 0x0000, 0x070002, 0, true, -ENODEV, true },
		// Oxford's non-Tornado devices keep the board's count without reading BAR 0.
		{ 0x1415, 0x9501, 0x0000, 0x0000, 0x070002, 0, true, 0, true },
		{ 0x7401, 0x1234, 0x0000, 0x0000, 0x070002, 0, true, 0, true },
		// The integrated Intel UARTs place themselves; NI's 8420 bridges only set up
		// their interrupt (no memory BAR here: a warning, and the board's count).
		{ 0x8086, 0x0f0a, 0x8086, 0x0000, 0x070002, 0, false, 0, false },
		{ 0x8086, 0x1191, 0x8086, 0x0000, 0x070002, 0, false, 0, false },
		{ 0x1093, 0xd2b0, 0x0000, 0x0000, 0x070002, 0, true, 0, true },
		{ 0x1093, 0x7080, 0x0000, 0x0000, 0x070002, 0, true, 0, false },
		// Quatech: known or not, the board's count (the bridge needs an I/O BAR).
		{ 0x135c, 0x0010, 0x0000, 0x0000, 0x070002, 0, true, 0, false },
		{ 0x135c, 0x9999, 0x0000, 0x0000, 0x070002, 0, true, 0, false },
		// No rule of its own: the catch-all.
		{ 0x1b36, 0x0004, 0x1af4, 0x1100, 0x070002, 0, false, 0, true },
	};

	for (const auto &c : cases) {
		struct pci_dev *dev = fake_dev(c.v, c.d, c.sv, c.sd, c.cls);
		const struct pci_serial_quirk *q;

		KTEST_ASSERT(t, dev);
		q = pciserial_find_quirk(dev);
		KTEST_ASSERT(t, q);
		KTEST_EXPECT_MSG(t, (q->probe ? q->probe(dev) : 0) == c.probe, "%04x:%04x/%04x:%04x probe",
				 c.v, c.d, c.sv, c.sd);
		KTEST_EXPECT_MSG(t, !!q->init == c.has_init, "%04x:%04x init", c.v, c.d);
		if (q->init && c.has_init)
			KTEST_EXPECT_MSG(t, q->init(dev) == c.init, "%04x:%04x/%04x:%04x init",
					 c.v, c.d, c.sv, c.sd);
		KTEST_EXPECT_MSG(t, (q->setup == pci_default_setup) == c.default_setup,
				 "%04x:%04x setup", c.v, c.d);
		kfree(dev);
	}
}

// The guess from the BARs of a function the table does not describe.
static void pci_guess(struct ktest *t)
{
	static const struct {
		unsigned int cls;
		u16 v, d;
		bar_desc bars[6];
		int rc;
		unsigned int flags, ports;
	} cases[] = {
		// One 32-byte I/O BAR: four UARTs in it (QEMU's 4-port board).
		{ 0x070002, 0x1b36, 0x0004, { { RES_FLAG_IO, 0xc000, 32 } }, 0, 0, 4 },
		// An I/O BAR behind a memory BAR: still the only one.
		{ 0x070002, 0x1b36, 0x0002,
		  { { RES_FLAG_MEM, 0xfe000000, 4096 }, { RES_FLAG_IO, 0xc000, 8 } }, 0, 1, 1 },
		// Three consecutive 8-byte I/O BARs, one UART each.
		{ 0x070002, 0x1234, 0x5678,
		  { { RES_FLAG_MEM, 0xfe000000, 4096 }, { RES_FLAG_MEM, 0xfe001000, 4096 },
		    { RES_FLAG_IO, 0xc000, 8 }, { RES_FLAG_IO, 0xc010, 8 }, { RES_FLAG_IO, 0xc020, 8 } },
		  0, 2 | FL_BASE_BARS, 3 },
		// A gap ends the run: one BAR alone is no layout.
		{ 0x070002, 0x1234, 0x5678,
		  { { RES_FLAG_MEM, 0xfe000000, 4096 }, { RES_FLAG_MEM, 0xfe001000, 4096 },
		    { RES_FLAG_IO, 0xc000, 8 }, { RES_FLAG_IO, 0xc010, 16 }, { RES_FLAG_IO, 0xc020, 8 } },
		  -ENODEV, 0, 0 },
		// An I/O BAR too short for a UART.
		{ 0x070002, 0x1234, 0x5678, { { RES_FLAG_IO, 0xc000, 4 } }, -ENODEV, 0, 0 },
		// A modem is guessed too, a multiport card and a high interface are not.
		{ 0x070302, 0x1234, 0x5678, { { RES_FLAG_IO, 0xc000, 8 } }, 0, 0, 1 },
		{ 0x070202, 0x1234, 0x5678, { { RES_FLAG_IO, 0xc000, 8 } }, -ENODEV, 0, 0 },
		{ 0x070007, 0x1234, 0x5678, { { RES_FLAG_IO, 0xc000, 8 } }, -ENODEV, 0, 0 },
		// Listed as carrying no 16550 where the guess would look.
		{ 0x070002, 0x10b9, 0x5457, { { RES_FLAG_IO, 0xc000, 8 } }, -ENODEV, 0, 0 },
		// No BAR at all.
		{ 0x070002, 0x1234, 0x5678, {}, -ENODEV, 0, 0 },
	};

	for (const auto &c : cases) {
		struct pci_dev *dev = fake_dev(c.v, c.d, 0, 0, c.cls, c.bars, 6);
		struct pciserial_board b = pciserial_boards[0];
		int rc;

		KTEST_ASSERT(t, dev);
		rc = serial_pci_guess_board(dev, &b);
		KTEST_EXPECT_MSG(t, rc == c.rc, "class %06x %04x:%04x: %d", c.cls, c.v, c.d, rc);
		if (rc == 0 && c.rc == 0) {
			KTEST_EXPECT_EQ(t, b.flags, c.flags);
			KTEST_EXPECT_EQ(t, b.num_ports, c.ports);
			KTEST_EXPECT_EQ(t, b.base_baud, 115200u);
		}
		kfree(dev);
	}
}

// Where the default placement puts each index, and where a board capped by its BAR stops.
static void pci_default_placement(struct ktest *t)
{
	static const struct {
		struct pciserial_board b;
		unsigned long bar_len;
		int idx;
		int rc;
		unsigned long iobase;
	} cases[] = {
		// All UARTs in BAR 1, uart_offset apart.
		{ { 0x1, 4, 115200, 8, 0, 0 }, 32, 3, 0, 0xc118 },
		{ { 0x1, 2, 115200, 512, 0, 64 }, 4096, 1, 0, 0xc100 + 64 + 512 },
		// One BAR per UART, each at first_offset.
		{ { 0x1 | FL_BASE_BARS, 3, 115200, 8, 0, 16 }, 32, 2, 0, 0xc300 + 16 },
		// Capped: as many ports as fit in (length - first_offset) at 8 << reg_shift each.
		{ { FL_REGION_SZ_CAP | 0x1, 32, 115200, 8, 0, 0 }, 32, 3, 0, 0xc118 },
		{ { FL_REGION_SZ_CAP | 0x1, 32, 115200, 8, 0, 0 }, 32, 4, 1, 0 },
		{ { FL_REGION_SZ_CAP | 0x1, 32, 115200, 8, 0, 16 }, 32, 2, 1, 0 },
		{ { FL_REGION_SZ_CAP | 0x1, 32, 115200, 8, 1, 0 }, 32, 2, 1, 0 },
		// A BAR shorter than the first offset has room for none.
		{ { FL_REGION_SZ_CAP | 0x1, 32, 115200, 8, 0, 64 }, 32, 0, 1, 0 },
		// A per-UART BAR past the sixth.
		{ { 0x4 | FL_BASE_BARS, 4, 115200, 8, 0, 0 }, 8, 2, -EINVAL, 0 },
	};

	for (const auto &c : cases) {
		bar_desc bars[6];
		struct pci_dev *dev;
		struct serial_private priv = {};
		struct uart_8250_port port = {};
		int rc;

		for (int i = 0; i < 6; i++)
			bars[i] = { RES_FLAG_IO, 0xc000 + 0x100 * (unsigned long)i, c.bar_len };
		dev = fake_dev(0x1234, 0x5678, 0, 0, 0x070002, bars, 6);
		KTEST_ASSERT(t, dev);
		priv.dev = dev;
		port.port.iobase = 0xdead;
		rc = pci_default_setup(&priv, &c.b, &port, c.idx);
		KTEST_EXPECT_MSG(t, rc == c.rc, "flags %#x idx %d: %d", c.b.flags, c.idx, rc);
		if (rc == 0 && c.rc == 0) {
			KTEST_EXPECT_EQ(t, port.port.iobase, c.iobase);
			KTEST_EXPECT_EQ(t, (unsigned int)port.port.iotype, (unsigned int)UPIO_PORT);
			KTEST_EXPECT(t, port.port.membase == NULL);
		}
		kfree(dev);
	}
}

KTEST_SUITE(serial8250_pci, KTEST_CASE(pci_board_rows), KTEST_CASE(pci_id_match),
	    KTEST_CASE(pci_quirk_selection), KTEST_CASE(pci_guess), KTEST_CASE(pci_default_placement));
