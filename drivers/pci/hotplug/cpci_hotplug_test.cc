// CompactPCI hot-plug with a fake polled controller on the fake PCI bus: a board at 00:02.0 with
// a hot-swap capability whose INS and EXT bits are write-one-to-clear and whose ENUM# is asserted
// while either is set. The board is inserted, inserted "again", asked out and disabled through
// its slot's power file, and at last pulled without the disable step.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/delay.h>
#include <norvo/slab.h>
#include "cpci_hotplug.h"
#include "../pci_fixture.h"

#define MNT "/kt-cpci"
#define SLOT2 MNT "/bus/pci/slots/00:02/"
#define BOARD_DEVFN PCI_DEVFN(2, 0)
#define HS_CAP 0x50

static struct {
	struct fake_pci *fp;
	struct fake_fn *board;
	bool present;
	int set_power_calls, last_power;
} cpci_fx;

static u16 board_hs_csr(void)
{
	return (u16)fake_pci_get(cpci_fx.board, HS_CAP + HS_CSR_OFFSET, 2);
}

static bool cpci_read(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 *val)
{
	(void)fp;
	(void)where;
	if (bus != 0 || devfn != BOARD_DEVFN || cpci_fx.present)
		return false;
	*val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
	return true;
}

static bool cpci_write(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 val)
{
	(void)fp;
	if (bus != 0 || devfn != BOARD_DEVFN || where != HS_CAP + HS_CSR_OFFSET || size != 2)
		return false;
	if (!cpci_fx.present)
		return true;
	u16 csr = board_hs_csr();
	csr &= (u16)~(val & (HS_CSR_INS | HS_CSR_EXT));
	csr = (u16)((csr & ~HS_CSR_LOO) | (val & HS_CSR_LOO));
	fake_pci_set(cpci_fx.board, HS_CAP + HS_CSR_OFFSET, 2, csr);
	return true;
}

static int fake_query_enum(void)
{
	return cpci_fx.present && (board_hs_csr() & (HS_CSR_INS | HS_CSR_EXT));
}

static int fake_set_power(struct slot *slot, int value)
{
	(void)slot;
	cpci_fx.set_power_calls++;
	cpci_fx.last_power = value;
	return 0;
}

static int fake_irq_onoff(void)
{
	return 0;
}

static struct cpci_hp_controller_ops fake_cpci_ops = {
	.query_enum = fake_query_enum,
	.set_power = fake_set_power,
};

static struct cpci_hp_controller fake_cpci = { .name = (char *)"fake cpci", .ops = &fake_cpci_ops };

static void board_event(u16 bits)
{
	fake_pci_set(cpci_fx.board, HS_CAP + HS_CSR_OFFSET, 2, board_hs_csr() | bits);
}

static const char *slot_file(const char *path)
{
	static char buf[16];

	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		buf[0] = '\0';
	return buf;
}

static bool board_configured(void)
{
	return fake_pci_dev(cpci_fx.fp, 0, BOARD_DEVFN) != NULL;
}

// The thread polls every 100 ms and sleeps 500 ms between checks while an extraction is
// pending: wait for what it should do, for at most two seconds.
#define WAIT_FOR(cond)                                          \
	do {                                                    \
		for (int __i = 0; __i < 40 && !(cond); __i++)   \
			msleep(50);                             \
	} while (0)

static void cpci_controller_refusals(struct ktest *t)
{
	static struct cpci_hp_controller_ops no_disable = { .enable_irq = fake_irq_onoff };
	// An interrupt the machine has no handler for: were it requested, it would succeed.
	struct cpci_hp_controller irq_ctrl = { .irq = 11, .irq_flags = 0x80, .ops = &no_disable };

	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(&irq_ctrl), -EINVAL);
	// Nothing was taken on: no controller to unregister, no bus to register for.
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&irq_ctrl), -ENODEV);
	KTEST_EXPECT_EQ(t, cpci_hp_register_bus(NULL, 1, 2), -ENODEV);
	KTEST_EXPECT_EQ(t, cpci_hp_start(), -ENODEV);
	KTEST_EXPECT_EQ(t, cpci_hp_stop(), -ENODEV);

	KTEST_ASSERT(t, cpci_hp_register_controller(&fake_cpci) == 0);
	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(&fake_cpci), -1);
	KTEST_EXPECT_EQ(t, cpci_hp_register_bus(NULL, 1, 2), -ENODEV);
	// No slot yet: nothing to unregister, nothing to start.
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(NULL), -1);
	KTEST_EXPECT_EQ(t, cpci_hp_start(), -ENODEV);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&fake_cpci), 0);
}

static void cpci_board_lifecycle(struct ktest *t)
{
	struct ktest_log log;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	cpci_fx.fp = fake_pci_new();
	KTEST_ASSERT(t, cpci_fx.fp);
	cpci_fx.fp->read_hook = cpci_read;
	cpci_fx.fp->write_hook = cpci_write;
	cpci_fx.present = false;
	cpci_fx.set_power_calls = 0;
	cpci_fx.board = fake_pci_add(cpci_fx.fp, 0, BOARD_DEVFN, 0x1234, 0x0060, 0xff0000, 0);
	KTEST_ASSERT(t, cpci_fx.board);
	fake_pci_cap(cpci_fx.board, HS_CAP, PCI_CAP_ID_CHSWP, 0);
	struct pci_bus *root = fake_pci_scan(cpci_fx.fp);
	KTEST_ASSERT(t, root);
	KTEST_EXPECT(t, !board_configured());

	KTEST_ASSERT(t, cpci_hp_register_controller(&fake_cpci) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(root, 1, 3) == 0);
	// One slot per device number, named by bus and number; power is on without a getter.
	KTEST_EXPECT_STREQ(t, slot_file(MNT "/bus/pci/slots/00:01/address"), "007e:00:01\n");
	KTEST_EXPECT_STREQ(t, slot_file(MNT "/bus/pci/slots/00:03/address"), "007e:00:03\n");
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "power"), "1\n");
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "adapter"), "0\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(SLOT2 "test"), 0u);
	KTEST_ASSERT(t, cpci_hp_start() == 0);

	// The board goes in: configured, latch and adapter reported, its LED switched off.
	cpci_fx.present = true;
	fake_pci_set(cpci_fx.board, HS_CAP + HS_CSR_OFFSET, 2, HS_CSR_LOO);
	board_event(HS_CSR_INS);
	WAIT_FOR(board_configured() && board_hs_csr() == 0);
	KTEST_EXPECT(t, board_configured());
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "adapter"), "1\n");
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "latch"), "1\n");
	KTEST_EXPECT_EQ(t, board_hs_csr(), 0u);
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "attention"), "0\n");

	// INS again: a warning, no second configuration.
	ktest_log_start(&log);
	struct pci_dev *dev = fake_pci_dev(cpci_fx.fp, 0, BOARD_DEVFN);
	board_event(HS_CSR_INS);
	WAIT_FOR(ktest_log_count_from(&log, "already inserted"));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "cpci_hotplug: slot 00:02 already inserted"), 1);
	KTEST_EXPECT(t, fake_pci_dev(cpci_fx.fp, 0, BOARD_DEVFN) == dev);

	// The operator asks it out: the latch reads open until user space disables the slot,
	// which removes the board's functions, clears EXT, lights the LED and cuts power.
	board_event(HS_CSR_EXT);
	WAIT_FOR(!strcmp(slot_file(SLOT2 "latch"), "0\n"));
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "latch"), "0\n");
	KTEST_EXPECT(t, board_configured());
	KTEST_EXPECT_EQ(t, ktest_write_file(SLOT2 "power", "0", 1), 1L);
	KTEST_EXPECT(t, !board_configured());
	KTEST_EXPECT_EQ(t, board_hs_csr(), HS_CSR_LOO);
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "adapter"), "0\n");
	KTEST_EXPECT_EQ(t, cpci_fx.set_power_calls, 1);
	KTEST_EXPECT_EQ(t, cpci_fx.last_power, 0);
	// Disabling a slot without a board fails as unconfiguring it does.
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, ktest_write_file(MNT "/bus/pci/slots/00:01/power", "0", 1), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "cpci_hotplug: No device for slot 01"), 1);
	// Power on goes to the controller; the attention file drives the LED.
	KTEST_EXPECT_EQ(t, ktest_write_file(SLOT2 "power", "1", 1), 1L);
	KTEST_EXPECT_EQ(t, cpci_fx.last_power, 1);
	KTEST_EXPECT_EQ(t, ktest_write_file(SLOT2 "attention", "0", 1), 1L);
	KTEST_EXPECT_EQ(t, board_hs_csr() & HS_CSR_LOO, 0u);
	KTEST_EXPECT_EQ(t, ktest_write_file(SLOT2 "attention", "1", 1), 1L);
	KTEST_EXPECT_EQ(t, board_hs_csr() & HS_CSR_LOO, HS_CSR_LOO);

	// In again, asked out, and pulled without the disable step: once its register reads all
	// ones the removal is reported; with nothing left to explain ENUM#, the thread ends.
	board_event(HS_CSR_INS);
	WAIT_FOR(board_configured() && !(board_hs_csr() & HS_CSR_INS));
	KTEST_EXPECT(t, board_configured());
	ktest_log_start(&log);
	board_event(HS_CSR_EXT);
	WAIT_FOR(!strcmp(slot_file(SLOT2 "latch"), "0\n"));
	cpci_fx.present = false;
	WAIT_FOR(ktest_log_count_from(&log, "cannot find ENUM# source"));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "cpci_hotplug: card in slot 00:02 was improperly removed"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "cpci_hotplug: cannot find ENUM# source, shutting down"), 1);
	KTEST_EXPECT_STREQ(t, slot_file(SLOT2 "adapter"), "0\n");

	KTEST_EXPECT_EQ(t, cpci_hp_stop(), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(root), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SLOT2 "power"), 0u);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&fake_cpci), 0);
	fake_pci_free(cpci_fx.fp);
	cpci_fx.fp = NULL;
}

KTEST_SUITE(cpci_hotplug, KTEST_CASE(cpci_controller_refusals), KTEST_CASE(cpci_board_lifecycle));
