// Virtual Channel state on fake PCI Express functions: the buffer sizes of the layouts, a save,
// a reset that clears the registers and the restore that brings them back (tables loaded,
// channels enabled through their link partner), and the refusals of a missing or mis-sized
// buffer.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include "pcie_fixture.h"
#include "pci.h"

#define VC 0x100
#define VC_CAP1 (VC + 0x04)
#define VC_CAP2 (VC + 0x08)
#define VC_PORT_CTRL (VC + 0x0c)
#define VC_RES_CAP(i) (VC + 0x10 + 12 * (i))
#define VC_RES_CTRL(i) (VC + 0x14 + 12 * (i))
#define VC_ARB_TABLE (VC + 0x40)   // offset 4 x 16
#define VC0_PORT_TABLE (VC + 0x60) // offset 6 x 16

// evcc channels beyond VC0 and lpevcc of them low-priority; with tables, a 32-phase VC
// arbitration table and a 32-phase, 2-bit port arbitration table for VC0.
static void vc_layout(struct fake_fn *fn, int evcc, int lpevcc, bool tables)
{
	fake_pcie_ext_cap(fn, VC, PCI_EXT_CAP_ID_VC, 0);
	fake_pci_set(fn, VC_CAP1, 4, (u32)evcc | (u32)lpevcc << 4 | (tables ? 1u << 10 : 0));
	if (tables) {
		fake_pci_set(fn, VC_CAP2, 4, 4u << 24 | 0x2);
		fake_pci_set(fn, VC_RES_CAP(0), 4, 6u << 24 | 0x2);
	}
	for (int i = 0; i <= evcc; i++)
		fake_pci_set(fn, VC_RES_CTRL(i), 4, (u32)i << 24 | (i ? 0x00000002u : 0x000000ffu));
}

static void vc_buffer_sizes(struct ktest *t)
{
	static const struct {
		int evcc, lpevcc;
		bool tables;
		unsigned int want;
	} cases[] = {
		{ 0, 0, false, 6 },            // the port control word and VC0's control
		{ 1, 0, false, 10 },
		{ 1, 1, false, 10 },           // low-priority channels without a VC table
		{ 1, 1, true, 2 + 32 + 8 + 8 }, // (1 + 1) x 32 phases x 4 bits, 2 x 32 bits for VC0
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0010, 0, 0);
		vc_layout(fn, c.evcc, c.lpevcc, c.tables);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		pci_allocate_vc_save_buffers(dev);
		struct pci_cap_saved_state *s = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_VC);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_MSG(t, s->cap.size == c.want, "evcc %d lpevcc %d tables %d: %u bytes",
				 c.evcc, c.lpevcc, c.tables, s->cap.size);
		// Only the capabilities present get a buffer.
		KTEST_EXPECT(t, !pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_MFVC));
		KTEST_EXPECT(t, !pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_VC9));
		pci_free_cap_save_buffers(dev);
		fake_pci_free(fp);
	}
}

static void vc_round_trip(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0011, 0, 0);
	vc_layout(fn, 1, 1, true);
	fake_pci_set(fn, VC_PORT_CTRL, 2, 0x0006); // arbitration select, no load
	for (int i = 0; i < 8; i++)
		fake_pci_set(fn, VC_ARB_TABLE + 4 * i, 4, 0x11110000u + (u32)i);
	for (int i = 0; i < 2; i++)
		fake_pci_set(fn, VC0_PORT_TABLE + 4 * i, 4, 0x22220000u + (u32)i);
	// VC0 selects a port arbitration scheme; VC1 is enabled.
	fake_pci_set(fn, VC_RES_CTRL(0), 4, 0x000200ffu);
	fake_pci_set(fn, VC_RES_CTRL(1), 4, 0x81000002u);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	pci_allocate_vc_save_buffers(dev);
	KTEST_EXPECT_EQ(t, pci_save_vc_state(dev), 0);

	// A reset clears it all.
	fake_pci_set(fn, VC_PORT_CTRL, 2, 0);
	for (int i = 0; i < 8; i++)
		fake_pci_set(fn, VC_ARB_TABLE + 4 * i, 4, 0);
	for (int i = 0; i < 2; i++)
		fake_pci_set(fn, VC0_PORT_TABLE + 4 * i, 4, 0);
	fake_pci_set(fn, VC_RES_CTRL(0), 4, 0);
	fake_pci_set(fn, VC_RES_CTRL(1), 4, 0);

	pci_restore_vc_state(dev);
	// The tables come back and are loaded (the load bits stay set here: no hardware clears
	// them); VC1 is enabled again, on the root bus without a partner.
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC_PORT_CTRL, 2), 0x0007u);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC_ARB_TABLE + 4 * i, 4), 0x11110000u + (u32)i);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC0_PORT_TABLE + 4 * i, 4), 0x22220000u + (u32)i);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC_RES_CTRL(0), 4), 0x000300ffu);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC_RES_CTRL(1), 4), 0x81000002u);
	pci_free_cap_save_buffers(dev);
	fake_pci_free(fp);
}

// An endpoint behind a downstream port, both with VC1 of ID 1: a channel that a reset turned
// off is enabled on both ends, the port's first; one that stayed on is left alone, and so is
// the port.
static void vc_enable_through_partner(struct ktest *t)
{
	static const struct {
		bool on_after_reset;
		bool partner_on;
		bool partner_written;
	} cases[] = {
		{ false, false, true },
		{ false, true, true },  // a partner still on is cycled
		{ true, true, false },  // stayed enabled: no renegotiation
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *br = fake_pci_add_bridge(fp, 0, PCI_DEVFN(2, 0), 1, 1, false);
		KTEST_ASSERT(t, br);
		fake_pci_cap(br, 0x40, PCI_CAP_ID_EXP, 0x0002 | PCI_EXP_TYPE_DOWNSTREAM << 4);
		for (int i = 64; i < 1024; i++) {
			br->cfg[i] = 0;
			br->wmask[i] = ~0u;
		}
		vc_layout(br, 1, 0, false);
		fake_pci_set(br, VC_RES_CTRL(1), 4, 0x01000002u | (c.partner_on ? 0x80000000u : 0));
		struct fake_fn *fn = fake_pcie_fn(fp, 1, PCI_DEVFN(0, 0), 0x0012, 0, 0);
		vc_layout(fn, 1, 0, false);
		fake_pci_set(fn, VC_RES_CTRL(1), 4, 0x81000002u);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 1, PCI_DEVFN(0, 0));
		struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, dev && port);
		pci_allocate_vc_save_buffers(dev);
		pci_allocate_vc_save_buffers(port);
		KTEST_EXPECT_EQ(t, pci_save_vc_state(dev), 0);
		KTEST_EXPECT_EQ(t, pci_save_vc_state(port), 0);

		fake_pci_set(fn, VC_RES_CTRL(1), 4, c.on_after_reset ? 0x81000002u : 0);
		unsigned int port_writes = br->writes;
		pci_restore_vc_state(dev);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, VC_RES_CTRL(1), 4), 0x81000002u);
		KTEST_EXPECT_MSG(t, (br->writes != port_writes) == c.partner_written,
				 "case %d%d: %u port writes", c.on_after_reset, c.partner_on,
				 br->writes - port_writes);
		KTEST_EXPECT_EQ(t, fake_pci_get(br, VC_RES_CTRL(1), 4) >> 31,
				c.partner_written || c.partner_on ? 1u : 0u);

		// The port's own restore never enables its channels: the endpoint does that.
		fake_pci_set(br, VC_RES_CTRL(1), 4, 0x01000002u);
		pci_restore_vc_state(port);
		KTEST_EXPECT_EQ(t, fake_pci_get(br, VC_RES_CTRL(1), 4) >> 31, 0u);
		pci_free_cap_save_buffers(dev);
		pci_free_cap_save_buffers(port);
		fake_pci_free(fp);
	}
}

static void vc_buffer_refused(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct ktest_log log;

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0013, 0, 0);
	vc_layout(fn, 1, 0, false);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);

	// The scan gave the function its buffers: without them the save has nowhere to go.
	pci_free_cap_save_buffers(dev);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pci_save_vc_state(dev), -ENOMEM);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "VC buffer not found in pci_save_vc_state"), 1);

	// Sized for two channels; the device now reports three.
	pci_allocate_vc_save_buffers(dev);
	fake_pci_set(fn, VC_CAP1, 4, 2);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pci_save_vc_state(dev), -ENOMEM);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "VC save buffer size does not match @0x100"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "VC save unsuccessful pci_save_vc_state"), 1);
	// A restore from the mis-sized buffer writes nothing.
	unsigned int writes = fn->writes;
	pci_restore_vc_state(dev);
	KTEST_EXPECT_EQ(t, fn->writes, writes);
	pci_free_cap_save_buffers(dev);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_vc, KTEST_CASE(vc_buffer_sizes), KTEST_CASE(vc_round_trip),
	    KTEST_CASE(vc_enable_through_partner), KTEST_CASE(vc_buffer_refused));
