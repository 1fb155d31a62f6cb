// Message-signalled interrupts of QEMU's devices, in boots that have them: a test driver bound to
// the edu device through its driver_override file takes MSI (or INTx with "pci=nomsi") through
// edu's interrupt-raise register, and at two CPUs follows a write of /proc/irq/<n>/smp_affinity
// with a CPU reverse map; MSI-X vectors of virtio-net or e1000e are allocated and freed without
// leaks. The suites run only when named (their boots have the devices).
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/msi.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/cpu_rmap.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/pci.h>
#include <norvo/pci_regs.h>
#include <asm/io.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>

#define SYS "/sys-msi-test"
#define PROC "/proc-msi-test"

static bool mounts(struct ktest *t)
{
	return ktest_sysfs_at(t, SYS) && ktest_procfs_at(t, PROC);
}

// The line of irq in /proc/interrupts: its count over all CPUs and its chip's name; -1 when the
// line is not listed.
static long proc_irq_count(unsigned int irq, char *chip, size_t chip_size)
{
	KTEST_BIG(char, text, 16384);
	char want[16];
	long total = -1;

	if (ktest_read_file(PROC "/interrupts", text, sizeof(text)) <= 0)
		return -1;
	snprintf(want, sizeof(want), "%u:", irq);
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');

		if (next)
			*next++ = '\0';
		char *p = skip_spaces(line);
		if (!strncmp(p, want, strlen(want))) {
			p += strlen(want);
			total = 0;
			for (unsigned int cpu = 0; cpu < num_online_cpus(); cpu++)
				total += (long)simple_strtoul(skip_spaces(p), &p, 10);
			p = skip_spaces(p);
			size_t n = strcspn(p, " ");
			n = n < chip_size - 1 ? n : chip_size - 1;
			memcpy(chip, p, n);
			chip[n] = '\0';
			break;
		}
		line = next;
	}
	return total;
}

// ---- edu: MSI through the interrupt-raise register ----

#define EDU_ID 0x00
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64

struct edu {
	struct pci_dev *pdev;
	void __iomem *bar;
	unsigned int irq;
	atomic_t interrupts;
	u32 last_status;
	bool probed, removed;
	int msi_rc;
};

static struct edu edu;

static irqreturn_t edu_interrupt(int, void *data)
{
	struct edu *e = (struct edu *)data;
	u32 status = readl((u8 __iomem *)e->bar + EDU_IRQ_STATUS);

	if (!status)
		return IRQ_NONE;
	e->last_status = status;
	writel(status, (u8 __iomem *)e->bar + EDU_IRQ_ACK);
	atomic_inc(&e->interrupts);
	return IRQ_HANDLED;
}

static int edu_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	int rc = pci_enable_device(pdev);

	if (rc)
		return rc;
	edu.pdev = pdev;
	// A message is a memory write of the function's.
	pci_set_master(pdev);
	edu.bar = ioremap_nocache(pci_resource_start(pdev, 0), (unsigned long)pci_resource_len(pdev, 0));
	if (!edu.bar) {
		pci_disable_device(pdev);
		return -ENOMEM;
	}
	// Without MSI the function interrupts on its pin, which others may share.
	edu.msi_rc = pci_enable_msi(pdev);
	edu.irq = pdev->irq;
	rc = request_irq(edu.irq, edu_interrupt, edu.msi_rc ? IRQF_SHARED : 0, "ktest-edu", &edu);
	if (rc) {
		if (!edu.msi_rc)
			pci_disable_msi(pdev);
		iounmap(edu.bar);
		pci_disable_device(pdev);
		return rc;
	}
	edu.probed = true;
	return 0;
}

static void edu_remove(struct pci_dev *pdev)
{
	free_irq(edu.irq, &edu);
	pci_disable_msi(pdev);
	iounmap(edu.bar);
	pci_disable_device(pdev);
	edu.removed = true;
}

static struct pci_driver edu_driver = {
	.name = "ktest-msi-edu",
	.id_table = NULL,
	.probe = edu_probe,
	.remove = edu_remove,
};

// Raises edu's interrupt and waits (in guest time) for the handler to have seen it.
static bool edu_raise(u32 bits)
{
	int before = atomic_read(&edu.interrupts);

	writel(bits, (u8 __iomem *)edu.bar + EDU_IRQ_RAISE);
	for (int i = 0; i < 1000 && atomic_read(&edu.interrupts) == before; i++)
		udelay(100);
	return atomic_read(&edu.interrupts) == before + 1 && edu.last_status == bits;
}

static struct pci_dev *edu_bind(struct ktest *t)
{
	char path[128];
	struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, NULL);

	KTEST_EXPECT(t, pdev != NULL);
	if (!pdev || !mounts(t)) {
		pci_dev_put(pdev);
		return NULL;
	}
	memset(&edu, 0, sizeof(edu));
	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/driver_override", pci_name(pdev));
	KTEST_EXPECT_EQ(t, ktest_write_file(path, "ktest-msi-edu\n", 14), 14);
	KTEST_EXPECT_EQ(t, pci_register_driver(&edu_driver), 0);
	KTEST_EXPECT(t, edu.probed && pdev->driver == &edu_driver);
	if (!edu.probed) {
		pci_unregister_driver(&edu_driver);
		pci_dev_put(pdev);
		return NULL;
	}
	KTEST_EXPECT_EQ(t, readl((u8 __iomem *)edu.bar + EDU_ID) & 0xff, 0xedu);
	return pdev;
}

static void edu_unbind(struct ktest *t, struct pci_dev *pdev)
{
	char path[128];

	pci_unregister_driver(&edu_driver);
	KTEST_EXPECT(t, edu.removed);
	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/driver_override", pci_name(pdev));
	ktest_write_file(path, "\n", 1);
	pci_dev_put(pdev);
}

static void edu_msi(struct ktest *t)
{
	char path[160], text[16], chip[32];
	struct pci_dev *pdev = edu_bind(t);

	if (!pdev)
		return;
	KTEST_EXPECT_EQ(t, edu.msi_rc, 0);
	KTEST_EXPECT(t, pdev->msi_enabled);
	unsigned int irq = edu.irq;
	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/msi_irqs/%u", pci_name(pdev), irq);
	KTEST_EXPECT_GT(t, ktest_read_file(path, text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "msi\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(path) & 0777, 0444u);

	long before = proc_irq_count(irq, chip, sizeof(chip));
	KTEST_EXPECT_EQ(t, before, 0);
	KTEST_EXPECT_STREQ(t, chip, "PCI-MSI-edge");
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, edu_raise(1u << i), "raise %d: %d interrupts", i,
				 atomic_read(&edu.interrupts));
	KTEST_EXPECT_EQ(t, proc_irq_count(irq, chip, sizeof(chip)), before + 3);
	// The function's pin is off while MSI is on.
	u16 cmd = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	KTEST_EXPECT(t, cmd & PCI_COMMAND_INTX_DISABLE);

	edu_unbind(t, pdev);
	KTEST_EXPECT(t, !pdev->msi_enabled);
	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/msi_irqs", pci_name(pdev));
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
}

// A system sleep at the devices test level puts the unprepared function through the bus's
// default suspend (its state saved, D3hot) and resume: the restored state must carry the MSI
// message and enable, or the next interrupt goes nowhere.
static void edu_msi_after_sleep(struct ktest *t)
{
	struct pci_dev *pdev = edu_bind(t);

	if (!pdev)
		return;
	KTEST_EXPECT_EQ(t, edu.msi_rc, 0);
	KTEST_EXPECT(t, edu_raise(1));
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/power/pm_test", "devices\n", 8), 8);
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/power/state", "freeze\n", 7), 7);
	ktest_write_file(SYS "/power/pm_test", "none\n", 5);
	KTEST_EXPECT_EQ(t, pdev->current_state, PCI_D0);
	KTEST_EXPECT(t, pdev->msi_enabled);
	u16 control = 0;
	pci_read_config_word(pdev, pdev->msi_cap + PCI_MSI_FLAGS, &control);
	KTEST_EXPECT(t, control & PCI_MSI_FLAGS_ENABLE);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_MSG(t, edu_raise(2u << i), "raise %d after the sleep: %d interrupts", i,
				 atomic_read(&edu.interrupts));
	edu_unbind(t, pdev);
}

// "pci=nomsi": the enable is refused and the same driver works on the function's pin.
static void edu_nomsi_falls_back_to_intx(struct ktest *t)
{
	char chip[32];

	KTEST_EXPECT_EQ(t, pci_msi_enabled(), 0);
	struct pci_dev *pdev = edu_bind(t);
	if (!pdev)
		return;
	KTEST_EXPECT_EQ(t, edu.msi_rc, -EINVAL);
	KTEST_EXPECT(t, !pdev->msi_enabled && list_empty(&pdev->msi_list));
	long before = proc_irq_count(edu.irq, chip, sizeof(chip));
	KTEST_EXPECT_GE(t, before, 0);
	KTEST_EXPECT_MSG(t, !strncmp(chip, "IO-APIC", 7), "chip %s", chip);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, edu_raise(1u << i), "raise %d", i);
	KTEST_EXPECT_EQ(t, proc_irq_count(edu.irq, chip, sizeof(chip)), before + 3);
	edu_unbind(t, pdev);
}

// At two CPUs: a CPU reverse map over edu's line follows a write of its smp_affinity file at
// once (the notification carries the pending routing); the message follows at the next
// interrupt, and the one after it arrives on the new CPU.
static void edu_affinity_follows_proc(struct ktest *t)
{
	char path[64], text[32];
	struct pci_dev *pdev;

	KTEST_ASSERT(t, num_online_cpus() >= 2);
	pdev = edu_bind(t);
	if (!pdev)
		return;
	unsigned int irq = edu.irq;
	struct cpu_rmap *rmap = alloc_irq_cpu_rmap(1);
	KTEST_ASSERT(t, rmap);
	KTEST_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)irq), 0);

	snprintf(path, sizeof(path), PROC "/irq/%u/smp_affinity", irq);
	KTEST_EXPECT_EQ(t, ktest_write_file(path, "1\n", 2), 2);
	flush_scheduled_work();
	KTEST_EXPECT(t, edu_raise(1));
	KTEST_EXPECT_EQ(t, rmap->near[0].dist, 0);
	KTEST_EXPECT_GE(t, rmap->near[1].dist, 1);

	KTEST_EXPECT_EQ(t, ktest_write_file(path, "2\n", 2), 2);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, rmap->near[1].dist, 0);
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, 1), 0);
	KTEST_EXPECT_GE(t, rmap->near[0].dist, 1);
	KTEST_EXPECT_GT(t, ktest_read_file(path, text, sizeof(text)), 0);

	// The move is applied when the line next interrupts, on its old CPU.
	KTEST_EXPECT(t, edu_raise(2));
	unsigned int dest = 0;
	struct irq_data *d = irq_get_irq_data(irq);
	KTEST_EXPECT(t, cpumask_equal(&d->affinity, cpumask_of(1)));
	apic->cpu_mask_to_apicid_and(cpumask_of(1), cpumask_of(1), &dest);
	u32 lo = 0;
	pci_read_config_dword(pdev, pdev->msi_cap + PCI_MSI_ADDRESS_LO, &lo);
	KTEST_EXPECT_EQ(t, (lo >> 12) & 0xff, dest & 0xff);
	unsigned int on_cpu1 = kstat_irqs_cpu(irq, 1);
	// Let the old vector's clean-up run before the next one.
	msleep(10);
	KTEST_EXPECT(t, edu_raise(4));
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(irq, 1), on_cpu1 + 1);

	free_irq_cpu_rmap(rmap);
	flush_scheduled_work();
	KTEST_EXPECT(t, irq_to_desc(irq)->affinity_notify == NULL);
	edu_unbind(t, pdev);
}

KTEST_SUITE(crash_msi_edu, KTEST_CASE(edu_msi), KTEST_CASE(edu_nomsi_falls_back_to_intx),
	    KTEST_CASE(edu_affinity_follows_proc), KTEST_CASE(edu_msi_after_sleep));

// ---- MSI-X of a network function ----

static irqreturn_t msix_handler(int, void *)
{
	return IRQ_HANDLED;
}

static struct pci_dev *msix_function(void)
{
	struct pci_dev *pdev = pci_get_device(0x1af4, 0x1000, NULL);

	if (!pdev)
		pdev = pci_get_device(0x8086, 0x10d3, NULL);
	return pdev;
}

// Vectors allocated, requested, freed and given back, three times: nothing may be left behind, and the
// table entries are programmed with the messages and unmasked only while requested.
static void msix_vectors_without_leaks(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct msix_entry entries[8];
	char path[160], text[16];
	struct pci_dev *pdev = msix_function();

	KTEST_ASSERT(t, pdev);
	KTEST_ASSERT(t, mounts(t));
	KTEST_ASSERT(t, pci_enable_device(pdev) == 0);
	int nr = pci_msix_vec_count(pdev);
	KTEST_ASSERT(t, nr >= 2 && nr <= 8);
	unsigned int old_irq = pdev->irq;
	u32 table = 0;
	pci_read_config_dword(pdev, pdev->msix_cap + PCI_MSIX_TABLE, &table);
	void __iomem *base = ioremap_nocache(pci_resource_start(pdev, table & 7) + (table & ~7u),
					     (unsigned long)nr * 16);
	KTEST_ASSERT(t, base);

	// The first round's lookups leave the sysfs path's dentries cached: the later ones must
	// end with what the first left.
	for (int round = 0; round < 3; round++) {
		if (round == 1)
			ktest_mem_take(&before);
		for (int i = 0; i < nr; i++)
			entries[i].entry = (u16)(nr - 1 - i); // any order of the table's entries
		int rc = pci_enable_msix_range(pdev, entries, 1, nr + 2);
		KTEST_EXPECT_EQ(t, rc, nr);
		if (rc != nr)
			break;
		KTEST_EXPECT(t, pdev->msix_enabled && !pdev->msi_enabled);
		KTEST_EXPECT_EQ(t, pdev->irq, old_irq);
		u16 ctrl = 0;
		pci_read_config_word(pdev, pdev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
		KTEST_EXPECT_EQ(t, ctrl & (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL),
				PCI_MSIX_FLAGS_ENABLE);
		for (int i = 0; i < nr; i++) {
			unsigned int irq = entries[i].vector;
			u8 __iomem *e = (u8 __iomem *)base + entries[i].entry * 16;

			KTEST_EXPECT_MSG(t, irq && (i == 0 || irq != entries[i - 1].vector),
					 "entry %d: irq %u", i, irq);
			snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/msi_irqs/%u",
				 pci_name(pdev), irq);
			KTEST_EXPECT_GT(t, ktest_read_file(path, text, sizeof(text)), 0);
			KTEST_EXPECT_STREQ(t, text, "msix\n");
			KTEST_EXPECT_EQ(t, readl(e + 8) & 0xff, irq_cfg(irq)->vector);
			KTEST_EXPECT_EQ(t, readl(e) & 0xfff00000u, 0xfee00000u);
			KTEST_EXPECT_EQ(t, readl(e + 12) & 1u, 1u);
			KTEST_EXPECT_EQ(t, request_irq(irq, msix_handler, 0, "ktest-msix", pdev), 0);
			KTEST_EXPECT_EQ(t, readl(e + 12) & 1u, 0u);
		}
		// What a reset loses, the restore writes again: messages, the cached vector controls
		// (requested: unmasked), and the enable bit with the function unmasked.
		for (int i = 0; i < nr; i++) {
			u8 __iomem *e = (u8 __iomem *)base + entries[i].entry * 16;

			writel(0, e);
			writel(0, e + 8);
			writel(1, e + 12);
		}
		pci_write_config_word(pdev, pdev->msix_cap + PCI_MSIX_FLAGS, 0);
		pci_restore_msi_state(pdev);
		for (int i = 0; i < nr; i++) {
			u8 __iomem *e = (u8 __iomem *)base + entries[i].entry * 16;

			KTEST_EXPECT_MSG(t, (readl(e + 8) & 0xff) == irq_cfg(entries[i].vector)->vector,
					 "entry %u: data %#x", entries[i].entry, readl(e + 8));
			KTEST_EXPECT_EQ(t, readl(e) & 0xfff00000u, 0xfee00000u);
			KTEST_EXPECT_EQ(t, readl(e + 12) & 1u, 0u);
		}
		pci_read_config_word(pdev, pdev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
		KTEST_EXPECT_EQ(t, ctrl & (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL),
				PCI_MSIX_FLAGS_ENABLE);
		// One mode at a time.
		if (pdev->msi_cap) {
			static struct ktest_log log;

			ktest_log_start(&log);
			KTEST_EXPECT_EQ(t, pci_enable_msi_range(pdev, 1, 1), -EINVAL);
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "can't enable MSI (MSI-X already enabled)"), 1);
		}
		for (int i = 0; i < nr; i++) {
			free_irq(entries[i].vector, pdev);
			KTEST_EXPECT_EQ(t, readl((u8 __iomem *)base + entries[i].entry * 16 + 12) & 1u, 1u);
		}
		pci_disable_msix(pdev);
		KTEST_EXPECT(t, !pdev->msix_enabled && list_empty(&pdev->msi_list));
		pci_read_config_word(pdev, pdev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
		KTEST_EXPECT_EQ(t, ctrl & PCI_MSIX_FLAGS_ENABLE, 0);
		snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/msi_irqs", pci_name(pdev));
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
		for (int i = 0; i < nr; i++)
			KTEST_EXPECT_MSG(t, irq_to_desc(entries[i].vector) == NULL, "irq %u left",
					 entries[i].vector);
		if (round > 0)
			KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
	iounmap(base);
	pci_disable_device(pdev);
	pci_dev_put(pdev);
}

KTEST_SUITE(crash_msix_nic, KTEST_CASE(msix_vectors_without_leaks));
