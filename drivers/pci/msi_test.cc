// Message-signalled interrupts on the fake configuration space: what an MSI enable programs and a
// disable gives back, the refusals that must leave the function untouched, the per-vector masks,
// messages composed while the function sleeps, the MSI-X request checks and the table that does
// not fit its BAR; and HyperTransport interrupt messages through their index/data window.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/msi.h>
#include <norvo/htirq.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/pci_regs.h>
#include <asm/hw_irq.h>
#include <asm/apic.h>
#include "pci_fixture.h"

#define MSI_POS 0x50
#define MSIX_POS 0x70
#define HT_POS 0x90
#define DEVFN PCI_DEVFN(2, 0)

// An MSI capability as hardware has it: only enable and the multiple-message-enable field of
// the control word, the message and the mask bits of the vectors offered can change.
static void fake_msi_cap(struct fake_fn *fn, u16 ctrl)
{
	unsigned int qmask = (ctrl & PCI_MSI_FLAGS_QMASK) >> 1;
	bool is64 = ctrl & PCI_MSI_FLAGS_64BIT;
	int mask_at = MSI_POS + (is64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32);

	fake_pci_cap(fn, MSI_POS, PCI_CAP_ID_MSI, ctrl);
	fn->wmask[MSI_POS >> 2] = (u32)(PCI_MSI_FLAGS_ENABLE | PCI_MSI_FLAGS_QSIZE) << 16;
	fn->wmask[(mask_at >> 2)] = 0;
	if (ctrl & PCI_MSI_FLAGS_MASKBIT)
		fn->wmask[mask_at >> 2] = qmask >= 5 ? ~0u : (1u << (1u << qmask)) - 1;
}

// A function with an INTx line and a memory BAR of 4 KB.
static struct pci_dev *msi_fn(struct ktest *t, struct fake_pci *fp, struct fake_fn **fnp,
			      u16 msi_ctrl)
{
	struct fake_fn *fn = fake_pci_add(fp, 0, DEVFN, 0x1234, 0x11e8, 0xff0000, 0);

	fake_pci_bar(fn, 0, 0x1000, 0, 0x80001000);
	fake_msi_cap(fn, msi_ctrl);
	*fnp = fn;
	if (!fake_pci_scan(fp))
		return NULL;
	pci_bus_add_devices(fp->root);
	struct pci_dev *dev = fake_pci_dev(fp, 0, DEVFN);
	KTEST_EXPECT(t, dev != NULL);
	if (dev) {
		dev->irq = 11;
		dev->current_state = PCI_D0;
	}
	return dev;
}

static irqreturn_t msi_test_handler(int, void *)
{
	return IRQ_HANDLED;
}

static void msi_enable_and_disable(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();
	// 64-bit with per-vector masks and four vectors offered.
	u16 ctrl = PCI_MSI_FLAGS_64BIT | PCI_MSI_FLAGS_MASKBIT | (2 << 1);

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = msi_fn(t, fp, &fn, ctrl);
	KTEST_ASSERT(t, dev);
	fake_pci_set(fn, MSI_POS + PCI_MSI_FLAGS, 2, ctrl | PCI_MSI_FLAGS_ENABLE);
	ktest_mem_take(&before);

	KTEST_EXPECT_EQ(t, pci_msi_vec_count(dev), 4);
	// The architecture offers one vector per plain MSI block: asking for up to four gets one.
	KTEST_ASSERT(t, pci_enable_msi_range(dev, 1, 4) == 1);
	KTEST_EXPECT(t, dev->msi_enabled && !dev->msix_enabled);
	KTEST_EXPECT_NE(t, dev->irq, 11u);
	KTEST_EXPECT(t, list_is_singular(&dev->msi_list));
	struct msi_desc *desc = first_pci_msi_entry(dev);
	KTEST_EXPECT_EQ(t, desc->irq, dev->irq);
	KTEST_EXPECT_EQ(t, desc->msi_attrib.multi_cap, 2u);
	KTEST_EXPECT_EQ(t, desc->msi_attrib.multiple, 0u);
	KTEST_EXPECT_EQ(t, desc->msi_attrib.default_irq, 11u);

	u16 got = (u16)fake_pci_get(fn, MSI_POS + PCI_MSI_FLAGS, 2);
	KTEST_EXPECT_EQ(t, got & (PCI_MSI_FLAGS_ENABLE | PCI_MSI_FLAGS_QSIZE), PCI_MSI_FLAGS_ENABLE);
	u32 lo = fake_pci_get(fn, MSI_POS + PCI_MSI_ADDRESS_LO, 4);
	u32 data = fake_pci_get(fn, MSI_POS + PCI_MSI_DATA_64, 2);
	KTEST_EXPECT_EQ(t, lo & 0xfff00000u, 0xfee00000u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_ADDRESS_HI, 4), 0u);
	KTEST_EXPECT_EQ(t, data & 0xff, irq_cfg(dev->irq)->vector);
	KTEST_EXPECT_EQ(t, desc->msg.address_lo, lo);
	KTEST_EXPECT_EQ(t, desc->msg.data, data);
	// Every vector offered stays masked until the line is requested; INTx is off.
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_64, 4), 0xfu);
	KTEST_EXPECT(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	KTEST_EXPECT(t, !strcmp(irq_get_chip(dev->irq)->name, "PCI-MSI"));

	// The chip's mask operations are the function's mask bits.
	unsigned int irq = dev->irq;
	KTEST_ASSERT(t, request_irq(irq, msi_test_handler, 0, "ktest-msi", dev) == 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_64, 4), 0xeu);
	KTEST_EXPECT_EQ(t, desc->masked, 0xeu);
	free_irq(irq, dev);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_64, 4), 0xfu);
	KTEST_EXPECT_EQ(t, desc->masked, 0xfu);

	pci_disable_msi(dev);
	KTEST_EXPECT(t, !dev->msi_enabled);
	KTEST_EXPECT_EQ(t, dev->irq, 11u);
	KTEST_EXPECT(t, list_empty(&dev->msi_list));
	KTEST_EXPECT(t, dev->msi_irq_groups == NULL);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE, 0u);
	// Handed back with its vectors unmasked, and INTx on again.
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_64, 4), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
	KTEST_EXPECT(t, irq_to_desc(irq) == NULL || !irq_get_chip_data(irq));
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	fake_pci_free(fp);
}

// What firmware left enabled is turned off when the function is added.
static void firmware_enable_cleared_at_add(struct ktest *t)
{
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	fn = fake_pci_add(fp, 0, DEVFN, 0x1234, 0x11e8, 0xff0000, 0);
	fake_msi_cap(fn, PCI_MSI_FLAGS_ENABLE);
	fake_pci_cap(fn, MSIX_POS, PCI_CAP_ID_MSIX, PCI_MSIX_FLAGS_ENABLE | 3);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, DEVFN);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, dev->msi_cap, MSI_POS);
	KTEST_EXPECT_EQ(t, dev->msix_cap, MSIX_POS);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSIX_POS + PCI_MSIX_FLAGS, 2) & PCI_MSIX_FLAGS_ENABLE, 0u);
	KTEST_EXPECT_EQ(t, pci_msix_vec_count(dev), 4);
	fake_pci_free(fp);
}

// Refusals that must not touch the function (no configuration write at all), and the range
// checks.
static void msi_refusals(struct ktest *t)
{
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();
	static const struct {
		const char *what;
		int state, minvec, maxvec, want;
		bool no_msi, bus_no_msi;
	} cases[] = {
		{ "no vector", PCI_D0, 0, 1, -EINVAL, false, false },
		{ "in D1", 1, 1, 1, -EINVAL, false, false },
		{ "in D3hot", 3, 1, 1, -EINVAL, false, false },
		{ "function no_msi", PCI_D0, 1, 1, -EINVAL, true, false },
		{ "bus above refuses", PCI_D0, 1, 1, -EINVAL, false, true },
		{ "maxvec below minvec", PCI_D0, 2, 1, -ERANGE, false, false },
		{ "more than offered", PCI_D0, 8, 8, -EINVAL, false, false },
	};

	KTEST_ASSERT(t, fp);
	// Behind a bridge, so that the bus flag is tested on a parent.
	fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
	fn = fake_pci_add(fp, 1, DEVFN, 0x1234, 0x11e8, 0xff0000, 0);
	fake_msi_cap(fn, PCI_MSI_FLAGS_MASKBIT | (2 << 1));
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 1, DEVFN);
	KTEST_ASSERT(t, dev && dev->bus->parent);
	for (const auto &c : cases) {
		dev->current_state = c.state;
		dev->no_msi = c.no_msi;
		dev->bus->parent->bus_flags = c.bus_no_msi ? PCI_BUS_FLAGS_NO_MSI : 0;
		unsigned int writes = fn->writes;
		int rc = pci_enable_msi_range(dev, c.minvec, c.maxvec);
		KTEST_EXPECT_MSG(t, rc == c.want, "%s: %d", c.what, rc);
		KTEST_EXPECT_MSG(t, fn->writes == writes, "%s: %u writes", c.what, fn->writes - writes);
		KTEST_EXPECT_MSG(t, !dev->msi_enabled && list_empty(&dev->msi_list), "%s: enabled", c.what);
	}
	dev->current_state = PCI_D0;
	dev->no_msi = 0;
	dev->bus->parent->bus_flags = 0;

	// Two vectors are the least the driver takes; the architecture offers one: nothing is left
	// behind, the mask bits are clear again and the enable bit is off.
	fake_pci_set(fn, MSI_POS + PCI_MSI_MASK_32, 4, 0x3);
	KTEST_EXPECT_EQ(t, pci_enable_msi_range(dev, 2, 4), -ENOSPC);
	KTEST_EXPECT(t, !dev->msi_enabled && list_empty(&dev->msi_list) && !dev->msi_irq_groups);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_32, 4), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE, 0u);

	// Without a capability there is nothing to count.
	dev->msi_cap = 0;
	KTEST_EXPECT_EQ(t, pci_msi_vec_count(dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_msi_range(dev, 1, 1), -EINVAL);
	dev->msi_cap = MSI_POS;
	fake_pci_free(fp);
}

// A 32-bit capability without mask bits: masking writes nothing and the cache stays 0; a
// message composed in D3hot reaches the function only at the restore.
static void msi_no_maskbits_and_restore(struct ktest *t)
{
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = msi_fn(t, fp, &fn, 0x0000);
	KTEST_ASSERT(t, dev);
	// Where the mask bits would be: a register of something else, which must not change.
	fn->wmask[(MSI_POS + PCI_MSI_MASK_32) >> 2] = ~0u;
	fake_pci_set(fn, MSI_POS + PCI_MSI_MASK_32, 4, 0x5a5a5a5a);
	KTEST_ASSERT(t, pci_enable_msi_range(dev, 1, 1) == 1);
	struct msi_desc *desc = first_pci_msi_entry(dev);
	KTEST_EXPECT(t, !desc->msi_attrib.is_64 && !desc->msi_attrib.maskbit);
	KTEST_EXPECT_EQ(t, desc->mask_pos, MSI_POS + PCI_MSI_MASK_32);
	struct irq_data *d = irq_get_irq_data(dev->irq);
	pci_msi_mask_irq(d);
	KTEST_EXPECT_EQ(t, desc->masked, 0u);
	pci_msi_unmask_irq(d);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_32, 4), 0x5a5a5a5au);

	struct msi_msg old = desc->msg, msg = old;
	msg.data = (msg.data & ~0xffu) | 0x42;
	dev->current_state = 3;
	unsigned int writes = fn->writes;
	pci_write_msi_msg(dev->irq, &msg);
	KTEST_EXPECT_EQ(t, fn->writes, writes);
	KTEST_EXPECT_EQ(t, desc->msg.data, msg.data);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_DATA_32, 2), old.data);

	// The function comes back from D3hot with its capability reset.
	dev->current_state = PCI_D0;
	fake_pci_set(fn, MSI_POS + PCI_MSI_FLAGS, 2, 0);
	fake_pci_set(fn, MSI_POS + PCI_MSI_DATA_32, 2, 0);
	pci_restore_msi_state(dev);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_DATA_32, 2), msg.data);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_ADDRESS_LO, 4), msg.address_lo);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE,
			(u32)PCI_MSI_FLAGS_ENABLE);
	KTEST_EXPECT(t, fake_pci_get(fn, PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_32, 4), 0x5a5a5a5au);
	pci_disable_msi(dev);
	fake_pci_free(fp);
}

// MSI-X: the table is read through its BAR, so these cases stop before anything is mapped or
// where the mapping is refused.
static struct pci_dev *msix_fn(struct ktest *t, struct fake_pci *fp, struct fake_fn **fnp,
			       u16 qsize, u32 table, u64 bar_size)
{
	struct fake_fn *fn = fake_pci_add(fp, 0, DEVFN, 0x1af4, 0x1000, 0x020000, 0);

	fake_pci_bar(fn, 1, bar_size, 0, 0x80004000);
	fake_msi_cap(fn, 0);
	fake_pci_cap(fn, MSIX_POS, PCI_CAP_ID_MSIX, qsize);
	fn->wmask[MSIX_POS >> 2] = (u32)(PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL) << 16;
	fake_pci_set(fn, MSIX_POS + PCI_MSIX_TABLE, 4, table);
	fn->wmask[(MSIX_POS + PCI_MSIX_TABLE) >> 2] = 0;
	*fnp = fn;
	if (!fake_pci_scan(fp))
		return NULL;
	pci_bus_add_devices(fp->root);
	struct pci_dev *dev = fake_pci_dev(fp, 0, DEVFN);
	KTEST_EXPECT(t, dev != NULL);
	if (dev)
		dev->current_state = PCI_D0;
	return dev;
}

static void msix_request_checks(struct ktest *t)
{
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();
	struct msix_entry e[8];
	static const struct {
		const char *what;
		int nvec;
		u16 entries[4];
		int want;
	} cases[] = {
		{ "duplicate index", 2, { 1, 1 }, -EINVAL },
		{ "index of the table size", 2, { 0, 4 }, -EINVAL },
		{ "eight on a table of four", 8, {}, 4 },
		{ "none", 0, {}, -EINVAL },
	};

	KTEST_ASSERT(t, fp);
	// Four entries at the start of BAR 1.
	struct pci_dev *dev = msix_fn(t, fp, &fn, 3, 1, 0x1000);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, pci_msix_vec_count(dev), 4);
	KTEST_EXPECT_EQ(t, pci_enable_msix(dev, NULL, 1), -EINVAL);
	for (const auto &c : cases) {
		for (int i = 0; i < 8; i++)
			e[i].entry = (u16)(i < 4 && c.nvec <= 4 ? c.entries[i] : i);
		unsigned int writes = fn->writes;
		int rc = pci_enable_msix(dev, e, c.nvec);
		KTEST_EXPECT_MSG(t, rc == c.want, "%s: %d", c.what, rc);
		KTEST_EXPECT_MSG(t, fn->writes == writes, "%s: %u writes", c.what, fn->writes - writes);
	}
	KTEST_EXPECT_EQ(t, pci_enable_msix_range(dev, e, 3, 2), -ERANGE);
	KTEST_EXPECT_EQ(t, pci_enable_msix_range(dev, e, 5, 8), -ENOSPC);

	// One mode at a time.
	static struct ktest_log log;
	KTEST_ASSERT(t, pci_enable_msi_range(dev, 1, 1) == 1);
	ktest_log_start(&log);
	for (int i = 0; i < 2; i++)
		e[i].entry = (u16)i;
	KTEST_EXPECT_EQ(t, pci_enable_msix(dev, e, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "can't enable MSI-X (MSI IRQ already assigned)"), 1);
	pci_disable_msi(dev);
	fake_pci_free(fp);
}

// The table's size and offset both come from the function: one that would reach past its BAR is
// refused and MSI-X stays off.
static void msix_table_outside_bar(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 qsize;
		u32 table;
		u64 bar_size;
	} cases[] = {
		{ "64 entries in 256 bytes", 63, 1, 0x100 },
		{ "16 entries at 0x80 of 256 bytes", 15, 0x80 | 1, 0x100 },
		{ "offset past the BAR", 0, 0x2000 | 1, 0x1000 },
		{ "2048 entries at the end of 4 KB", 2047, 0xff0 | 1, 0x1000 },
		{ "BAR not implemented", 0, 2, 0x1000 },
	};
	struct msix_entry e[1] = { { 0, 0 } };

	for (const auto &c : cases) {
		KTEST_MEM_SNAPSHOT(before);
		struct fake_fn *fn;
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct pci_dev *dev = msix_fn(t, fp, &fn, c.qsize, c.table, c.bar_size);
		KTEST_ASSERT(t, dev);
		ktest_mem_take(&before);
		int rc = pci_enable_msix_range(dev, e, 1, 1);
		KTEST_EXPECT_MSG(t, rc == -ENOMEM, "%s: %d", c.what, rc);
		KTEST_EXPECT_MSG(t, !dev->msix_enabled && list_empty(&dev->msi_list), "%s", c.what);
		KTEST_EXPECT_MSG(t, !(fake_pci_get(fn, MSIX_POS + PCI_MSIX_FLAGS, 2) & PCI_MSIX_FLAGS_ENABLE),
				 "%s: enabled", c.what);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
		fake_pci_free(fp);
	}
}

// ---- HyperTransport interrupts ----

// The interrupt capability is an index/data window: an index byte at +2 selects a register,
// the dword at +4 is it. Each data write is counted per register.
static struct {
	u8 index;
	u32 regs[0x40];
	unsigned int data_writes[0x40];
	struct fake_fn *fn;
} ht;

static int ht_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn == DEVFN && bus->number == 0 && where == HT_POS + HT_IRQ_DATA && size == 4) {
		*val = ht.regs[ht.index & 0x3f];
		return 0;
	}
	return fake_pci_ops.read(bus, devfn, where, size, val);
}

static int ht_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn == DEVFN && bus->number == 0 && where == HT_POS + HT_IRQ_INDEX && size == 1) {
		ht.index = (u8)val;
		return 0;
	}
	if (devfn == DEVFN && bus->number == 0 && where == HT_POS + HT_IRQ_DATA && size == 4) {
		ht.regs[ht.index & 0x3f] = val;
		ht.data_writes[ht.index & 0x3f]++;
		return 0;
	}
	return fake_pci_ops.write(bus, devfn, where, size, val);
}

static struct pci_ops ht_ops = { .read = ht_read, .write = ht_write };

static int ht_updates;
static struct ht_irq_msg ht_last_update;

static void ht_update(struct pci_dev *, int, struct ht_irq_msg *msg)
{
	ht_updates++;
	ht_last_update = *msg;
}

static void ht_irq_messages(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	memset(&ht, 0, sizeof(ht));
	ht.fn = fake_pci_add(fp, 0, DEVFN, 0x1022, 0x7458, 0x060000, 0);
	// A slave capability first: the interrupt one must be told apart by its sub-type.
	fake_pci_cap(ht.fn, HT_POS + 0x10, PCI_CAP_ID_HT, 0);
	fake_pci_cap(ht.fn, HT_POS, PCI_CAP_ID_HT, (u16)(HT_CAPTYPE_IRQ << 8));
	// The last interrupt the device has is number 2.
	ht.regs[1] = 2u << 16;
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, DEVFN);
	KTEST_ASSERT(t, dev);
	pci_bus_set_ops(fp->root, &ht_ops);
	KTEST_EXPECT_EQ(t, pci_find_ht_capability(dev, HT_CAPTYPE_IRQ), HT_POS);
	KTEST_EXPECT_EQ(t, pci_find_ht_capability(dev, HT_CAPTYPE_SLAVE), HT_POS + 0x10);
	ktest_mem_take(&before);

	KTEST_EXPECT_EQ(t, ht_create_irq(dev, 3), -EINVAL);
	ht_updates = 0;
	int irq = __ht_create_irq(dev, 2, ht_update);
	KTEST_ASSERT(t, irq > 0);
	KTEST_EXPECT(t, !strcmp(irq_get_chip((unsigned int)irq)->name, "PCI-HT"));

	// Interrupt 2's message is at index 0x14/0x15: masked, aimed at the line's vector.
	u8 vector = irq_cfg((unsigned int)irq)->vector;
	u32 lo = ht.regs[0x14];
	KTEST_EXPECT_EQ(t, lo & 0xff000000u, 0xf8000000u);
	KTEST_EXPECT_EQ(t, (lo >> 16) & 0xff, vector);
	KTEST_EXPECT_EQ(t, lo & 1u, 1u);
	KTEST_EXPECT_EQ(t, lo & 0x20u, 0u); // edge: no EOI requested
	KTEST_EXPECT_EQ(t, !!(lo & 0x40u), apic->irq_dest_mode);
	KTEST_EXPECT_EQ(t, ht.data_writes[0x14], 1u);
	KTEST_EXPECT_EQ(t, ht.data_writes[0x15], 1u);
	KTEST_EXPECT_EQ(t, ht_updates, 1);
	KTEST_EXPECT_EQ(t, ht_last_update.address_lo, lo);

	// The stored message saves the writes of halves that do not change.
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	unmask_ht_irq(d);
	KTEST_EXPECT_EQ(t, ht.regs[0x14], lo & ~1u);
	mask_ht_irq(d);
	mask_ht_irq(d);
	KTEST_EXPECT_EQ(t, ht.regs[0x14], lo);
	KTEST_EXPECT_EQ(t, ht.data_writes[0x14], 3u);
	KTEST_EXPECT_EQ(t, ht.data_writes[0x15], 1u);
	struct ht_irq_msg msg;
	fetch_ht_irq_msg((unsigned int)irq, &msg);
	KTEST_EXPECT_EQ(t, msg.address_lo, lo);
	KTEST_EXPECT_EQ(t, ht_updates, 4);

	// A move rewrites vector and destination in the stored message, mask bit kept; the chip has
	// copied the routing itself.
	struct irq_chip *chip = irq_get_chip((unsigned int)irq);
	unsigned int dest = 0;
	KTEST_EXPECT_EQ(t, chip->irq_set_affinity(d, cpumask_of(0), false), IRQ_SET_MASK_OK_NOCOPY);
	KTEST_EXPECT(t, cpumask_equal(&d->affinity, cpumask_of(0)));
	apic->cpu_mask_to_apicid_and(cpumask_of(0), cpumask_of(0), &dest);
	u8 moved = irq_cfg((unsigned int)irq)->vector;
	KTEST_EXPECT_EQ(t, ht.regs[0x14],
			(lo & ~0x00ffff00u) | (u32)moved << 16 | (dest & 0xff) << 8);
	KTEST_EXPECT_EQ(t, ht.regs[0x15], dest >> 8);

	ht_destroy_irq((unsigned int)irq);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	fake_pci_free(fp);
}

// With masks ignored (a hypervisor owns them) no mask register is written and the cache reads 0.
static void msi_ignore_mask(struct ktest *t)
{
	struct fake_fn *fn;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = msi_fn(t, fp, &fn, PCI_MSI_FLAGS_MASKBIT);
	KTEST_ASSERT(t, dev);
	fake_pci_set(fn, MSI_POS + PCI_MSI_MASK_32, 4, 0);
	pci_msi_ignore_mask = 1;
	int rc = pci_enable_msi_range(dev, 1, 1);
	u32 after_enable = fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_32, 4), after_mask = 0;
	if (rc == 1) {
		struct msi_desc *desc = first_pci_msi_entry(dev);
		pci_msi_mask_irq(irq_get_irq_data(dev->irq));
		after_mask = fake_pci_get(fn, MSI_POS + PCI_MSI_MASK_32, 4);
		KTEST_EXPECT_EQ(t, desc->masked, 0u);
		pci_disable_msi(dev);
	}
	pci_msi_ignore_mask = 0;
	KTEST_EXPECT_EQ(t, rc, 1);
	// Enable masks every vector offered and mask_irq one: neither reached the register.
	KTEST_EXPECT_EQ(t, after_enable, 0u);
	KTEST_EXPECT_EQ(t, after_mask, 0u);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_msi, KTEST_CASE(msi_enable_and_disable), KTEST_CASE(firmware_enable_cleared_at_add),
	    KTEST_CASE(msi_refusals), KTEST_CASE(msi_no_maskbits_and_restore), KTEST_CASE(msi_ignore_mask),
	    KTEST_CASE(msix_request_checks), KTEST_CASE(msix_table_outside_bar),
	    KTEST_CASE(ht_irq_messages));
