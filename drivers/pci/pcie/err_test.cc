// Error recovery on fake PCI Express functions below a root port: the merge of the drivers'
// votes, and the protocol run from a device's report: an endpoint's error reaching its siblings
// with the steps their votes ask for, a fatal error with a function nobody drives (the link is
// reset, nothing after the first step runs), and a bridge's error concerning only what is below
// it, whose status is cleared once they resume.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "../pcie_fixture.h"
#include "portdrv.h"

#define AER_POS 0x100

static void merge_rule(struct ktest *t)
{
	enum { NONE = PCI_ERS_RESULT_NONE, CAN = PCI_ERS_RESULT_CAN_RECOVER,
	       RESET = PCI_ERS_RESULT_NEED_RESET, DISC = PCI_ERS_RESULT_DISCONNECT,
	       REC = PCI_ERS_RESULT_RECOVERED, NOAER = PCI_ERS_RESULT_NO_AER_DRIVER };
	static const struct {
		unsigned int orig, new_, want;
	} cases[] = {
		{ CAN, NOAER, NOAER }, { REC, NOAER, NOAER }, { RESET, NOAER, NOAER },
		{ CAN, NONE, CAN },    { RESET, NONE, RESET }, { DISC, NONE, DISC },
		{ CAN, RESET, RESET }, { REC, DISC, DISC },    { CAN, REC, REC },
		{ DISC, RESET, RESET }, { DISC, REC, DISC },   { DISC, CAN, DISC },
		{ RESET, CAN, RESET }, { RESET, DISC, RESET }, { NOAER, REC, NOAER },
	};

	for (const auto &c : cases) {
		pci_ers_result_t got = merge_result(c.orig, c.new_);
		KTEST_EXPECT_MSG(t, got == c.want, "merge(%u, %u) = %u, want %u", c.orig, c.new_, got,
				 c.want);
	}
}

// What the test driver answers per function number, and the calls it got, in order.
static struct {
	pci_ers_result_t detected[4], mmio[4], slot[4];
	char calls[160];
	int states[4];
} rec;

static void rec_note(struct pci_dev *dev, const char *what)
{
	size_t len = strlen(rec.calls);
	snprintf(rec.calls + len, sizeof(rec.calls) - len, "%s%s:%d", len ? " " : "", what,
		 PCI_FUNC(dev->devfn));
}

static pci_ers_result_t rec_error_detected(struct pci_dev *dev, enum pci_channel_state state)
{
	rec_note(dev, "detected");
	rec.states[PCI_FUNC(dev->devfn)] = state;
	return rec.detected[PCI_FUNC(dev->devfn)];
}

static pci_ers_result_t rec_mmio_enabled(struct pci_dev *dev)
{
	rec_note(dev, "mmio");
	return rec.mmio[PCI_FUNC(dev->devfn)];
}

static pci_ers_result_t rec_slot_reset(struct pci_dev *dev)
{
	rec_note(dev, "slot");
	return rec.slot[PCI_FUNC(dev->devfn)];
}

static void rec_resume(struct pci_dev *dev)
{
	rec_note(dev, "resume");
}

static const struct pci_error_handlers rec_handlers = {
	.error_detected = rec_error_detected,
	.mmio_enabled = rec_mmio_enabled,
	.link_reset = NULL,
	.slot_reset = rec_slot_reset,
	.reset_notify = NULL,
	.resume = rec_resume,
};

static int rec_probe(struct pci_dev *, const struct pci_device_id *)
{
	return 0;
}

static const struct pci_device_id rec_ids[] = {
	{ PCI_DEVICE(0x1234, 0x0e01) },
	{},
};

static struct pci_driver rec_driver = {
	.name = "ktest-err-recovery",
	.id_table = rec_ids,
	.probe = rec_probe,
	.remove = NULL,
	.err_handler = &rec_handlers,
};

// Uncorrectable status clears the bits written with one.
static void uncor_w1c_hook(struct fake_fn *fn, int where, int size, u32 val)
{
	if (size == 4 && where == AER_POS + 4)
		fn->cfg[where >> 2] &= ~val;
	else
		fake_pci_store(fn, where, size, val);
}

// Root port 00:01.0 over bus 1 with functions 01:00.0-2: .0 and .1 driven by the test driver,
// .2 (device 0x0e02) by nobody.
static struct fake_pci *rec_fixture(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	struct fake_fn *port = fake_pcie_port(fp, 0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, 1, 0);
	if (port) {
		fake_pcie_ext_cap(port, AER_POS, PORT_EXT_CAP_ID_ERR, 0);
		port->write_hook = uncor_w1c_hook;
	}
	for (int i = 0; i < 3; i++)
		fake_pcie_fn(fp, 1, PCI_DEVFN(0, i), i < 2 ? 0x0e01 : 0x0e02, 0x80,
			     PCI_EXP_TYPE_ENDPOINT);
	if (!port || !fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	pci_bus_add_devices(fp->root);
	KTEST_EXPECT(t, fake_pci_dev(fp, 1, PCI_DEVFN(0, 0))->driver == &rec_driver);
	KTEST_EXPECT(t, fake_pci_dev(fp, 1, PCI_DEVFN(0, 1))->driver == &rec_driver);
	return fp;
}

static void votes_drive_the_steps(struct ktest *t)
{
	static const struct {
		int severity;
		pci_ers_result_t detected0, detected1, mmio0, slot0;
		const char *calls;
		const char *outcome;
	} cases[] = {
		// Both can recover: mmio_enabled, then resume.
		{ AER_NONFATAL, PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_RECOVERED,
		  PCI_ERS_RESULT_RECOVERED, "detected:0 detected:1 mmio:0 mmio:1 resume:0 resume:1",
		  "successful" },
		// One sibling wants a reset: no mmio_enabled, slot_reset for both.
		{ AER_NONFATAL, PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NEED_RESET,
		  PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED,
		  "detected:0 detected:1 slot:0 slot:1 resume:0 resume:1", "successful" },
		// mmio_enabled asks for the reset after all.
		{ AER_NONFATAL, PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_CAN_RECOVER,
		  PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_RECOVERED,
		  "detected:0 detected:1 mmio:0 mmio:1 slot:0 slot:1 resume:0 resume:1", "successful" },
		// A disconnect stops before any resume.
		{ AER_NONFATAL, PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_CAN_RECOVER,
		  PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED, "detected:0 detected:1", "failed" },
		// A slot reset that does not recover fails the recovery.
		{ AER_NONFATAL, PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_RECOVERED,
		  PCI_ERS_RESULT_DISCONNECT, "detected:0 detected:1 slot:0 slot:1", "failed" },
	};

	KTEST_ASSERT(t, pci_register_driver(&rec_driver) == 0);
	for (const auto &c : cases) {
		struct fake_pci *fp = rec_fixture(t);
		KTEST_ASSERT(t, fp);
		struct pci_dev *dev = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
		memset(&rec, 0, sizeof(rec));
		for (int i = 0; i < 2; i++) {
			rec.mmio[i] = i ? (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED : c.mmio0;
			rec.slot[i] = i ? (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED : c.slot0;
		}
		rec.detected[0] = c.detected0;
		rec.detected[1] = c.detected1;
		struct ktest_log log;
		ktest_log_start(&log);
		// A function nobody drives would stop every recovery: only the driven take part.
		pci_stop_and_remove_bus_device(fake_pci_dev(fp, 1, PCI_DEVFN(0, 2)));
		do_recovery(dev, c.severity);
		KTEST_EXPECT_MSG(t, !strcmp(rec.calls, c.calls), "calls %s, want %s", rec.calls,
				 c.calls);
		char want[64];
		snprintf(want, sizeof(want), "AER: Device recovery %s", c.outcome);
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, want) == 1, "%s", want);
		KTEST_EXPECT_EQ(t, rec.states[1], (int)pci_channel_io_normal);
		fake_pci_free(fp);
	}
	pci_unregister_driver(&rec_driver);
}

static void fatal_with_undriven_function(struct ktest *t)
{
	KTEST_ASSERT(t, pci_register_driver(&rec_driver) == 0);
	struct fake_pci *fp = rec_fixture(t);
	KTEST_ASSERT(t, fp);
	memset(&rec, 0, sizeof(rec));
	rec.detected[0] = rec.detected[1] = PCI_ERS_RESULT_CAN_RECOVER;
	struct fake_fn *port = &fp->fn[0];
	unsigned int port_writes = port->writes;
	struct ktest_log log;
	ktest_log_start(&log);
	do_recovery(fake_pci_dev(fp, 1, PCI_DEVFN(0, 1)), AER_FATAL);
	KTEST_EXPECT_MSG(t, !strcmp(rec.calls, "detected:0 detected:1"), "calls %s", rec.calls);
	KTEST_EXPECT_EQ(t, rec.states[0], (int)pci_channel_io_frozen);
	// The link above was reset through the port's bridge control all the same.
	KTEST_EXPECT(t, port->writes >= port_writes + 2);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "AER: Device recovery failed"), 1);
	// Failed: the functions stay in their error state.
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, fake_pci_dev(fp, 1, PCI_DEVFN(0, i))->error_state,
				(int)pci_channel_io_frozen);
	fake_pci_free(fp);
	pci_unregister_driver(&rec_driver);
}

static void bridge_error_concerns_below(struct ktest *t)
{
	KTEST_ASSERT(t, pci_register_driver(&rec_driver) == 0);
	struct fake_pci *fp = rec_fixture(t);
	KTEST_ASSERT(t, fp);
	pci_stop_and_remove_bus_device(fake_pci_dev(fp, 1, PCI_DEVFN(0, 2)));
	memset(&rec, 0, sizeof(rec));
	rec.detected[0] = rec.detected[1] = PCI_ERS_RESULT_CAN_RECOVER;
	rec.mmio[0] = rec.mmio[1] = PCI_ERS_RESULT_RECOVERED;
	struct fake_fn *pfn = &fp->fn[0];
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	fake_pci_set(pfn, AER_POS + 4, 4, 0x00001000);
	do_recovery(port, AER_NONFATAL);
	KTEST_EXPECT_MSG(t, !strcmp(rec.calls, "detected:0 detected:1 mmio:0 mmio:1 resume:0 resume:1"),
			 "calls %s", rec.calls);
	KTEST_EXPECT_EQ(t, rec.states[0], (int)pci_channel_io_normal);
	KTEST_EXPECT_EQ(t, fake_pci_get(pfn, AER_POS + 4, 4), 0u);
	KTEST_EXPECT_EQ(t, port->error_state, (int)pci_channel_io_normal);
	fake_pci_free(fp);
	pci_unregister_driver(&rec_driver);
}

KTEST_SUITE(pcie_err, KTEST_CASE(merge_rule), KTEST_CASE(votes_drive_the_steps),
	    KTEST_CASE(fatal_with_undriven_function), KTEST_CASE(bridge_error_concerns_below));
