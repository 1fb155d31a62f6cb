// The x86 message of an MSI: address and data from the line's vector and destination as the APIC
// driver's destination and delivery modes want them, the refusal without a local APIC, and the
// plain-MSI block the native hook answers with one vector.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/errno.h>
#include <norvo/irq.h>
#include <norvo/msi.h>
#include <norvo/pci.h>
#include <norvo/pci_regs.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/hw_irq.h>
#include <asm/msi.h>

static void compose_follows_driver_modes(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 dest_mode, delivery;
		unsigned int dest;
		u32 address_lo, data_high;
	} cases[] = {
		// flat: logical, lowest priority, to CPUs 0 and 1
		{ "flat", 1, dest_LowestPrio, 0x03, 0xfee00000 | 0x4 | 0x8 | (0x03 << 12), 0x4100 },
		// bigsmp: physical, fixed, to APIC ID 5
		{ "bigsmp", 0, dest_Fixed, 5, 0xfee00000 | (5 << 12), 0x4000 },
	};
	struct apic *saved = apic;
	static struct apic model;
	unsigned int irq = irq_alloc_hwirq(-1);

	KTEST_ASSERT(t, irq);
	u8 vector = irq_cfg(irq)->vector;
	KTEST_EXPECT_NE(t, vector, 0);
	for (const auto &c : cases) {
		struct msi_msg msg = {};

		model = *saved;
		model.irq_dest_mode = c.dest_mode;
		model.irq_delivery_mode = c.delivery;
		apic = &model;
		native_compose_msi_msg(NULL, irq, c.dest, &msg, 0xff);
		apic = saved;
		KTEST_EXPECT_MSG(t, msg.address_hi == 0, "%s: high %#x", c.what, msg.address_hi);
		KTEST_EXPECT_MSG(t, msg.address_lo == c.address_lo, "%s: address %#x", c.what,
				 msg.address_lo);
		KTEST_EXPECT_MSG(t, msg.data == (c.data_high | vector), "%s: data %#x", c.what, msg.data);
	}
	irq_free_hwirq(irq);
}

static void compose_needs_apic(struct ktest *t)
{
	struct msi_msg msg = { 1, 2, 3 };
	unsigned int irq = irq_alloc_hwirq(-1);
	int saved = disable_apic;

	KTEST_ASSERT(t, irq);
	disable_apic = 1;
	int rc = msi_compose_msg(NULL, irq, &msg, 0xff);
	disable_apic = saved;
	KTEST_EXPECT_EQ(t, rc, -ENXIO);
	KTEST_EXPECT(t, msg.address_lo == 1 && msg.address_hi == 2 && msg.data == 3);
	KTEST_EXPECT_EQ(t, msi_compose_msg(NULL, irq, &msg, 0xff), 0);
	KTEST_EXPECT_EQ(t, msg.address_lo & 0xfff00000u, 0xfee00000u);
	KTEST_EXPECT_EQ(t, msg.data & 0xff, irq_cfg(irq)->vector);
	irq_free_hwirq(irq);
}

static void plain_msi_block_gets_one_vector(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct pci_dev dev;

	INIT_LIST_HEAD(&dev.msi_list);
	ktest_mem_take(&before);
	KTEST_EXPECT_EQ(t, native_setup_msi_irqs(&dev, 4, PCI_CAP_ID_MSI), 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	// MSI-X has no such limit: with no descriptor there is nothing to allocate.
	KTEST_EXPECT_EQ(t, native_setup_msi_irqs(&dev, 4, PCI_CAP_ID_MSIX), 0);
}

KTEST_SUITE(x86_msi, KTEST_CASE(compose_follows_driver_modes), KTEST_CASE(compose_needs_apic),
	    KTEST_CASE(plain_msi_block_gets_one_vector));
