// Message-signalled interrupts of PCI functions: the MSI and MSI-X capabilities, one descriptor
// per block of vectors on the function's msi_list, the architecture's hooks that allocate the
// interrupt numbers and compose the messages, the per-vector masks the interrupt chip drives,
// re-programming after a resume, and the "msi_irqs" files.
//
// No lock of its own: enable, disable, shutdown and restore run in the function's driver context,
// which the driver model serialises. The mask operations run under the interrupt descriptor's
// lock and touch only their own descriptor's cached mask and register.
#include <norvo/pci.h>
#include <norvo/msi.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/pci_regs.h>
#include <asm/io.h>
#include "pci.h"

// Cleared for good by pci=nomsi and the quirks of broken chipsets; the suites set it back.
int pci_msi_enable = 1;
// While this is nonzero, the MSI and MSI-X mask helpers write nothing to the function and return
// 0, and the wrappers that cache the result then store 0 as the mask.
int pci_msi_ignore_mask;

// The field holds the table size minus one, so 0 means one entry and 0x7ff means 2048.
#define msix_table_size(flags) ((flags & PCI_MSIX_FLAGS_QSIZE) + 1)

// Returns NULL for a number with no irq_data as well as for one with no MSI descriptor, so callers
// test the result before using it.
static struct msi_desc *irq_msi_desc(unsigned int irq)
{
	struct irq_data *data = irq_get_irq_data(irq);

	return data ? data->msi_desc : NULL;
}

// ---- the architecture's generic bodies ----------------------------------------------------------

void default_teardown_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;

	// An entry whose irq is still 0 never got its numbers and is skipped, which lets this run
	// after a partly failed set-up. A block's numbers are consecutive: irq 40 with nvec_used 4
	// tears down 40 to 43.
	for_each_pci_msi_entry(entry, dev)
		if (entry->irq)
			for (unsigned int i = 0; i < entry->nvec_used; i++)
				arch_teardown_msi_irq(entry->irq + i);
}

void default_restore_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;

	// Writes each cached message back into the hardware. The source is the entry's own cache, so
	// the copy at the end of __pci_write_msi_msg changes nothing here.
	for_each_pci_msi_entry(entry, dev)
		__pci_write_msi_msg(entry, &entry->msg);
}

// ---- masks --------------------------------------------------------------------------------------

static inline u32 msi_mask(unsigned int log2)
{
	// A 32-bit shift by 32 is undefined: five or more means every bit.
	return log2 >= 5 ? 0xffffffffu : (1u << (1u << log2)) - 1;
}

// Replaces the bits selected by mask with those of flag and writes the whole register: masked 0x0f
// with mask 0x04 and flag 0 gives 0x0b. The new value is returned, not cached, so a caller can
// change the hardware and keep desc->masked as it was; pci_msi_shutdown relies on that.
u32 __pci_msi_desc_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	u32 mask_bits = desc->masked;

	// Without a mask register there is nothing to write, and mask_pos must not be touched. The 0
	// returned matches the cache of such a descriptor, which is never read from the hardware.
	if (pci_msi_ignore_mask || !desc->msi_attrib.maskbit)
		return 0;
	mask_bits &= ~mask;
	mask_bits |= flag;
	pci_write_config_dword(desc->dev, desc->mask_pos, mask_bits);
	return mask_bits;
}

static void msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	desc->masked = __pci_msi_desc_mask_irq(desc, mask, flag);
}

// Address of the vector control word, the last of an entry's four dwords. Entries are 16 bytes, so
// entry 5 has it at 5 * 16 + 12 = 92 from the table's start.
static void __iomem *msix_entry_ctrl(struct msi_desc *desc)
{
	return (u8 __iomem *)desc->mask_base + desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE +
	       PCI_MSIX_ENTRY_VECTOR_CTRL;
}

// The MSI-X counterpart: one control word per vector, of which only the mask bit changes while the
// rest is written back as cached. It too leaves desc->masked to the caller.
u32 __pci_msix_desc_mask_irq(struct msi_desc *desc, u32 flag)
{
	u32 mask_bits = desc->masked;

	if (pci_msi_ignore_mask)
		return 0;
	mask_bits &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	if (flag)
		mask_bits |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	writel(mask_bits, msix_entry_ctrl(desc));
	return mask_bits;
}

static void msix_mask_irq(struct msi_desc *desc, u32 flag)
{
	desc->masked = __pci_msix_desc_mask_irq(desc, flag);
}

static void msi_set_mask_bit(struct irq_data *data, u32 flag)
{
	struct msi_desc *desc = data->msi_desc;

	// Each MSI-X vector has a descriptor of its own, so no offset is needed. An MSI descriptor
	// covers a block of vectors that share one mask register.
	if (desc->msi_attrib.is_msix) {
		msix_mask_irq(desc, flag);
		// The table write is posted: reading back makes it reach the function now.
		readl(desc->mask_base);
	} else {
		// The vector's place in the block is its distance from the first number: with desc->irq
		// 40, masking 42 gives offset 2, so mask and flag are both 0x4 and the neighbours keep
		// their bits.
		unsigned int offset = data->irq - desc->irq;

		msi_mask_irq(desc, 1u << offset, flag << offset);
	}
}

void pci_msi_mask_irq(struct irq_data *data)
{
	msi_set_mask_bit(data, 1);
}

void pci_msi_unmask_irq(struct irq_data *data)
{
	msi_set_mask_bit(data, 0);
}

// ---- messages -----------------------------------------------------------------------------------

static void __iomem *msix_entry_base(struct msi_desc *entry)
{
	return (u8 __iomem *)entry->mask_base + entry->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE;
}

// Reads the message from the hardware, not from entry->msg, so the function must be in D0.
// get_cached_msi_msg returns the cached copy and has no such need.
void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	BUG_ON(entry->dev->current_state != PCI_D0);

	if (entry->msi_attrib.is_msix) {
		void __iomem *base = msix_entry_base(entry);

		msg->address_lo = readl((u8 __iomem *)base + PCI_MSIX_ENTRY_LOWER_ADDR);
		msg->address_hi = readl((u8 __iomem *)base + PCI_MSIX_ENTRY_UPPER_ADDR);
		msg->data = readl((u8 __iomem *)base + PCI_MSIX_ENTRY_DATA);
	} else {
		struct pci_dev *dev = entry->dev;
		int pos = dev->msi_cap;
		// The MSI data register is 16 bits wide, so it is read into a u16 and widened afterwards;
		// its offset depends on whether the capability has the upper address dword.
		u16 data = 0;

		pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
			pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
		} else {
			msg->address_hi = 0;
			pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
		}
		msg->data = data;
	}
}

// Writes the message to the MSI-X table or the MSI capability and then caches it, whatever the
// power state. The cache later serves the default restore, get_cached_msi_msg and the check in
// msi_verify_entries.
void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	// A function that sleeps loses nothing: the cache is what the next restore writes.
	if (entry->dev->current_state != PCI_D0) {
	} else if (entry->msi_attrib.is_msix) {
		void __iomem *base = msix_entry_base(entry);

		writel(msg->address_lo, (u8 __iomem *)base + PCI_MSIX_ENTRY_LOWER_ADDR);
		writel(msg->address_hi, (u8 __iomem *)base + PCI_MSIX_ENTRY_UPPER_ADDR);
		writel(msg->data, (u8 __iomem *)base + PCI_MSIX_ENTRY_DATA);
	} else {
		struct pci_dev *dev = entry->dev;
		int pos = dev->msi_cap;
		u16 msgctl = 0;

		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
		// The number of messages in use goes into bits 4 to 6 as a power of two: multiple 2
		// becomes 0x20, four messages. The other control bits, the enable bit among them, are
		// written back as read.
		msgctl &= (u16)~PCI_MSI_FLAGS_QSIZE;
		msgctl |= (u16)(entry->msi_attrib.multiple << 4);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, msgctl);

		pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			pci_write_config_word(dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
		} else {
			pci_write_config_word(dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
		}
	}
	entry->msg = *msg;
}

// The same by interrupt number; a number without an MSI descriptor is silently ignored.
void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *entry = irq_msi_desc(irq);

	if (entry)
		__pci_write_msi_msg(entry, msg);
}

// If the number has no MSI descriptor, *msg is left untouched, so the caller should not count on
// it being filled.
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *entry = irq_msi_desc(irq);

	if (entry)
		*msg = entry->msg;
}

// ---- freeing ------------------------------------------------------------------------------------

static void free_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry, *tmp;
	const struct attribute_group **groups;

	// The driver must have released its handlers for every vector by now: a number that still has
	// an action stops the kernel here, before anything is torn down.
	for_each_pci_msi_entry(entry, dev)
		if (entry->irq)
			for (unsigned int i = 0; i < entry->nvec_used; i++)
				BUG_ON(irq_has_action(entry->irq + i));

	// This must come before the descriptors are freed, since the default teardown walks msi_list
	// to find the numbers.
	arch_teardown_msi_irqs(dev);

	list_for_each_entry_safe(entry, tmp, &dev->msi_list, list) {
		// All MSI-X entries share one mapping of the table, so it is unmapped once, with the last
		// entry. Entries leave the list from the head, so the last one is reached after the others
		// are gone.
		if (entry->msi_attrib.is_msix && list_is_last(&entry->list, &dev->msi_list))
			iounmap(entry->mask_base);
		list_del(&entry->list);
		kfree(entry);
	}

	// NULL when set-up failed before the files were created; populate_msi_sysfs stores the pointer
	// only on success and frees its own allocations otherwise.
	groups = dev->msi_irq_groups;
	if (groups) {
		struct attribute **attrs = groups[0]->attrs;

		// The files go first, because the attributes, their names and the arrays freed below are
		// what sysfs refers to.
		sysfs_remove_groups(&dev->dev.kobj, groups);
		for (int i = 0; attrs[i]; i++) {
			struct device_attribute *dev_attr =
				container_of(attrs[i], struct device_attribute, attr);

			kfree(dev_attr->attr.name);
			kfree(dev_attr);
		}
		kfree(attrs);
		kfree(groups[0]);
		kfree(groups);
		dev->msi_irq_groups = NULL;
	}
}

// The descriptor comes back zeroed and on no list. An irq of 0 marks it as having no interrupt
// yet, which teardown and the count of available vectors depend on.
static struct msi_desc *alloc_msi_entry(struct pci_dev *dev)
{
	struct msi_desc *desc = (struct msi_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);

	if (!desc)
		return NULL;
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	return desc;
}

// Switches the function's legacy INTx, off when MSI or MSI-X takes over and on again at shutdown.
// Functions with the quirk flag keep their INTx setting in both directions.
static void pci_intx_for_msi(struct pci_dev *dev, int enable)
{
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, enable);
}

// Changes the enable bit alone; the message count and the other control bits are kept.
static void msi_set_enable(struct pci_dev *dev, int enable)
{
	u16 control = 0;

	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	control &= (u16)~PCI_MSI_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

// Clears first and sets second, so a bit present in both arguments ends up set. Enable and the
// function-wide mask can thus change in a single write.
static void msix_clear_and_set_ctrl(struct pci_dev *dev, u16 clear, u16 set)
{
	u16 ctrl = 0;

	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	ctrl &= (u16)~clear;
	ctrl |= set;
	pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
}

// ---- restore ------------------------------------------------------------------------------------

static void __pci_restore_msi_state(struct pci_dev *dev)
{
	struct msi_desc *entry;
	u16 control = 0;

	if (!dev->msi_enabled)
		return;
	// Works because msi_capability_init put the first MSI number into dev->irq; the descriptor is
	// found through it.
	entry = irq_msi_desc(dev->irq);
	if (!entry)
		return;

	pci_intx_for_msi(dev, 0);
	// MSI stays off while address and data are rewritten, so the function cannot send a
	// half-restored message. The enable bit returns with the last write below.
	msi_set_enable(dev, 0);
	arch_restore_msi_irqs(dev);

	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	// Writes the cached mask back to the register: the mask argument covers all vectors the
	// function is capable of, not just those in use.
	msi_mask_irq(entry, msi_mask(entry->msi_attrib.multi_cap), entry->masked);
	control &= (u16)~PCI_MSI_FLAGS_QSIZE;
	control |= (u16)((entry->msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE);
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

static void __pci_restore_msix_state(struct pci_dev *dev)
{
	struct msi_desc *entry;

	if (!dev->msix_enabled)
		return;
	BUG_ON(list_empty(&dev->msi_list));

	// Entries are rewritten with the function masked as a whole, as at enable.
	pci_intx_for_msi(dev, 0);
	// Enable and the function-wide mask are set in one write, so no vector can fire between the
	// two.
	msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	arch_restore_msi_irqs(dev);
	// The per-vector masks go back before the function-wide mask is lifted; otherwise a vector
	// that was masked could fire in between.
	for_each_pci_msi_entry(entry, dev)
		msix_mask_irq(entry, entry->masked);
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
}

// Each half returns at once unless its own mode is enabled. The enable paths refuse one mode while
// the other is on, so at most one half does any work.
void pci_restore_msi_state(struct pci_dev *dev)
{
	__pci_restore_msi_state(dev);
	__pci_restore_msix_state(dev);
}
EXPORT_SYMBOL_GPL(pci_restore_msi_state);

// ---- sysfs --------------------------------------------------------------------------------------

static ssize_t msi_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct msi_desc *entry;
	unsigned long irq;
	char *end;

	(void)dev;
	// The file's name is the interrupt number, so one show function serves all files. Anything
	// left after the digits is refused with -EINVAL.
	irq = simple_strtoul(attr->attr.name, &end, 10);
	if (*end)
		return -EINVAL;
	entry = irq_msi_desc((unsigned int)irq);
	if (!entry)
		return -ENODEV;
	return sprintf(buf, "%s\n", entry->msi_attrib.is_msix ? "msix" : "msi");
}

// Creates the "msi_irqs" group with one file per descriptor, named after its first interrupt
// number. An MSI block of four vectors therefore gets one file, while four MSI-X vectors get four.
// It must run after the architecture has assigned the numbers.
static int populate_msi_sysfs(struct pci_dev *pdev)
{
	struct attribute **msi_attrs;
	struct device_attribute *msi_dev_attr;
	struct attribute_group *msi_irq_group;
	const struct attribute_group **msi_irq_groups;
	struct msi_desc *entry;
	int ret = -ENOMEM;
	int num_msi = 0;
	int count = 0;

	for_each_pci_msi_entry(entry, pdev)
		++num_msi;
	if (!num_msi)
		return 0;

	// The extra zeroed slot ends the array; sysfs, the error path below and free_msi_irqs all stop
	// at it.
	msi_attrs = (struct attribute **)kzalloc(sizeof(void *) * (num_msi + 1), GFP_KERNEL);
	if (!msi_attrs)
		return -ENOMEM;
	for_each_pci_msi_entry(entry, pdev) {
		msi_dev_attr = (struct device_attribute *)kzalloc(sizeof(*msi_dev_attr), GFP_KERNEL);
		if (!msi_dev_attr)
			goto error_attrs;
		// The attribute enters the array before its name is allocated, so if that allocation fails
		// the error path still finds and frees it.
		msi_attrs[count] = &msi_dev_attr->attr;
		msi_dev_attr->attr.name = kasprintf(GFP_KERNEL, "%d", entry->irq);
		if (!msi_dev_attr->attr.name)
			goto error_attrs;
		msi_dev_attr->attr.mode = 0444;
		msi_dev_attr->show = msi_mode_show;
		++count;
	}

	msi_irq_group = (struct attribute_group *)kzalloc(sizeof(*msi_irq_group), GFP_KERNEL);
	if (!msi_irq_group)
		goto error_attrs;
	msi_irq_group->name = "msi_irqs";
	msi_irq_group->attrs = msi_attrs;

	msi_irq_groups = (const struct attribute_group **)kzalloc(sizeof(void *) * 2, GFP_KERNEL);
	if (!msi_irq_groups)
		goto error_irq_group;
	msi_irq_groups[0] = msi_irq_group;

	// ret still holds -ENOMEM for the allocation failures above; from here on it carries the
	// result of sysfs.
	ret = sysfs_create_groups(&pdev->dev.kobj, msi_irq_groups);
	if (ret)
		goto error_irq_groups;
	// From here free_msi_irqs owns the groups, the attributes and their names.
	pdev->msi_irq_groups = msi_irq_groups;
	return 0;

error_irq_groups:
	kfree(msi_irq_groups);
error_irq_group:
	kfree(msi_irq_group);
error_attrs:
	for (count = 0; msi_attrs[count]; count++) {
		msi_dev_attr = container_of(msi_attrs[count], struct device_attribute, attr);
		kfree(msi_dev_attr->attr.name);
		kfree(msi_dev_attr);
	}
	kfree(msi_attrs);
	return ret;
}

// ---- MSI ----------------------------------------------------------------------------------------

static struct msi_desc *msi_setup_entry(struct pci_dev *dev, int nvec)
{
	struct msi_desc *entry;
	u16 control = 0;

	entry = alloc_msi_entry(dev);
	if (!entry)
		return NULL;

	// The capability's layout and limits are read once and kept in the descriptor, so later mask
	// and message writes need not look at these bits again.
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	entry->msi_attrib.is_msix = 0;
	entry->msi_attrib.is_64 = !!(control & PCI_MSI_FLAGS_64BIT);
	entry->msi_attrib.entry_nr = 0;
	entry->msi_attrib.maskbit = !!(control & PCI_MSI_FLAGS_MASKBIT);
	// Keeps the INTx number, since dev->irq is overwritten once MSI is on; pci_msi_shutdown puts
	// it back.
	entry->msi_attrib.default_irq = dev->irq;
	entry->msi_attrib.multi_cap = (control & PCI_MSI_FLAGS_QMASK) >> 1;
	// The hardware counts messages in powers of two, so the request is rounded up: nvec 3 becomes
	// 4 and multiple 2, while nvec_used stays 3.
	entry->msi_attrib.multiple = ilog2(roundup_pow_of_two((unsigned int)nvec));
	entry->nvec_used = (unsigned int)nvec;

	// The upper address dword of a 64-bit capability moves the mask register further along.
	if (control & PCI_MSI_FLAGS_64BIT)
		entry->mask_pos = (u8)(dev->msi_cap + PCI_MSI_MASK_64);
	else
		entry->mask_pos = (u8)(dev->msi_cap + PCI_MSI_MASK_32);
	// Starts the cache from what the register holds, so later updates keep the bits they do not
	// select.
	if (entry->msi_attrib.maskbit)
		pci_read_config_dword(dev, entry->mask_pos, &entry->masked);
	return entry;
}

// Checks the messages the architecture composed, so it can run only after arch_setup_msi_irqs. For
// a function that cannot send to 64-bit addresses, any nonzero upper half fails the whole set-up
// with -EIO.
static int msi_verify_entries(struct pci_dev *dev)
{
	struct msi_desc *entry;

	for_each_pci_msi_entry(entry, dev) {
		if (!dev->no_64bit_msi || !entry->msg.address_hi)
			continue;
		dev_err(&dev->dev, "Device has broken 64-bit MSI but arch tried to assign one above 4G\n");
		return -EIO;
	}
	return 0;
}

// Returns 0 on success and a negative errno on failure. A positive value from the architecture is
// passed on after the clean-up, as the number of vectors to retry with.
static int msi_capability_init(struct pci_dev *dev, int nvec)
{
	struct msi_desc *entry;
	int ret;
	u32 mask;

	msi_set_enable(dev, 0);

	entry = msi_setup_entry(dev, nvec);
	if (!entry)
		return -ENOMEM;

	mask = msi_mask(entry->msi_attrib.multi_cap);
	// Every vector the function is capable of is masked before the architecture sets up
	// interrupts. With multi_cap 3 that is eight vectors and mask 0xff.
	msi_mask_irq(entry, mask, mask);
	list_add_tail(&entry->list, &dev->msi_list);

	ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (!ret)
		ret = msi_verify_entries(dev);
	if (!ret)
		ret = populate_msi_sysfs(dev);
	if (ret) {
		// The vectors' mask bits are cleared again while the descriptor still exists;
		// free_msi_irqs releases it.
		msi_mask_irq(entry, mask, ~mask);
		free_msi_irqs(dev);
		return ret;
	}

	// INTx goes off before MSI goes on, so the function does not signal both ways. dev->irq then
	// becomes the first MSI number, which drivers request and the restore looks up.
	pci_intx_for_msi(dev, 0);
	msi_set_enable(dev, 1);
	dev->msi_enabled = 1;
	dev->irq = entry->irq;
	return 0;
}

// ---- MSI-X --------------------------------------------------------------------------------------

static void __iomem *msix_map_region(struct pci_dev *dev, unsigned int nr_entries)
{
	resource_size_t phys_addr, len;
	u32 table_offset = 0;
	unsigned long flags;
	u8 bir;

	pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
	bir = (u8)(table_offset & PCI_MSIX_TABLE_BIR);
	// The table must lie in one of the six standard BARs; 6 and above name none of them.
	if (bir >= PCI_ROM_RESOURCE)
		return NULL;
	flags = dev->resource[bir].flags;
	if (!flags || (flags & RES_FLAG_UNSET))
		return NULL;

	// Both the offset and the size come from the function: a table that would reach past its
	// BAR maps whatever lies beyond, and the mask writes would land there.
	table_offset &= PCI_MSIX_TABLE_OFFSET;
	// The whole table is mapped, not just the vectors asked for, so any entry number below the
	// table size is within the mapping.
	len = (resource_size_t)nr_entries * PCI_MSIX_ENTRY_SIZE;
	// The offset is compared first, so the subtraction cannot wrap. In a 0x4000 byte BAR, a table
	// at 0x3000 with 256 entries needs 0x1000 bytes and just fits.
	if (!pci_resource_len(dev, bir) || table_offset > pci_resource_len(dev, bir) ||
	    len > pci_resource_len(dev, bir) - table_offset) {
		dev_err(&dev->dev, "MSI-X table [%#x-%#llx] outside BAR %d\n", table_offset,
			(unsigned long long)(table_offset + len - 1), bir);
		return NULL;
	}
	phys_addr = pci_resource_start(dev, bir) + table_offset;
	return ioremap_nocache(phys_addr, (unsigned long)len);
}

static int msix_setup_entries(struct pci_dev *dev, void __iomem *base, struct msix_entry *entries,
			      int nvec)
{
	struct msi_desc *entry;

	for (int i = 0; i < nvec; i++) {
		entry = alloc_msi_entry(dev);
		if (!entry) {
			// With no entry on the list yet, nothing else holds the mapping, so it is undone here.
			// Later failures leave it to free_msi_irqs, which unmaps with the last entry.
			if (!i)
				iounmap(base);
			else
				free_msi_irqs(dev);
			return -ENOMEM;
		}
		entry->msi_attrib.is_msix = 1;
		entry->msi_attrib.is_64 = 1;
		entry->msi_attrib.entry_nr = entries[i].entry;
		entry->msi_attrib.default_irq = dev->irq;
		entry->mask_base = base;
		entry->nvec_used = 1;
		// Adding at the tail keeps the list in the order of the caller's array, which
		// msix_program_entries relies on to match the two by position.
		list_add_tail(&entry->list, &dev->msi_list);
	}
	return 0;
}

static void msix_program_entries(struct pci_dev *dev, struct msix_entry *entries)
{
	struct msi_desc *entry;
	int i = 0;

	for_each_pci_msi_entry(entry, dev) {
		entries[i].vector = entry->irq;
		// The control word is read before masking so that its other bits are cached and survive
		// later writes.
		entry->masked = readl(msix_entry_ctrl(entry));
		msix_mask_irq(entry, 1);
		i++;
	}
}

static int msix_capability_init(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	void __iomem *base;
	int ret;
	u16 control = 0;

	// Only the enable bit is cleared, so the table is not live while its entries are set up.
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);

	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	base = msix_map_region(dev, msix_table_size(control));
	if (!base)
		return -ENOMEM;

	// On failure the mapping and the entries are already released, hence the plain return.
	ret = msix_setup_entries(dev, base, entries, nvec);
	if (ret)
		return ret;

	ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret)
		goto out_avail;

	ret = msi_verify_entries(dev);
	if (ret)
		goto out_free;

	// Entries must be programmed before the function is enabled, and stay masked meanwhile.
	msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
	msix_program_entries(dev, entries);

	ret = populate_msi_sysfs(dev);
	if (ret) {
		// Nothing is left to deliver through: the function goes back to plain INTx.
		msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE, 0);
		goto out_free;
	}

	pci_intx_for_msi(dev, 0);
	dev->msix_enabled = 1;
	// The function-wide mask is lifted last. Each vector still has its own mask bit set and stays
	// quiet until the interrupt chip unmasks it.
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	return 0;

out_avail:
	if (ret < 0) {
		// Some vectors did get numbers: the driver may retry with that many.
		struct msi_desc *entry;
		int avail = 0;

		// If five of eight entries got an irq, ret becomes 5 and pci_enable_msix_range tries again
		// with 5. With none, the error stands.
		for_each_pci_msi_entry(entry, dev)
			if (entry->irq)
				avail++;
		if (avail)
			ret = avail;
	}
out_free:
	free_msi_irqs(dev);
	return ret;
}

// ---- the driver interface -----------------------------------------------------------------------

static bool pci_msi_supported(struct pci_dev *dev, int nvec)
{
	if (!pci_msi_enable || !dev || dev->no_msi || dev->current_state != PCI_D0 || nvec < 1)
		return false;
	// A bridge on the way up that drops MSI writes: nothing past it may use them.
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent)
		if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
			return false;
	return true;
}

int pci_msi_vec_count(struct pci_dev *dev)
{
	u16 msgctl = 0;

	if (!dev->msi_cap)
		return -EINVAL;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &msgctl);
	// The field is a power of two: 3 means eight vectors.
	return 1 << ((msgctl & PCI_MSI_FLAGS_QMASK) >> 1);
}
EXPORT_SYMBOL(pci_msi_vec_count);

int pci_msix_vec_count(struct pci_dev *dev)
{
	u16 control = 0;

	if (!dev->msix_cap)
		return -EINVAL;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	return msix_table_size(control);
}
EXPORT_SYMBOL(pci_msix_vec_count);

// Enables between minvec and maxvec vectors and returns the number granted, or a negative errno.
// The start is the function's capability capped at maxvec: a function with 8 asked for 1 to 4
// begins at 4.
int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec)
{
	int nvec, rc;

	if (!pci_msi_supported(dev, minvec))
		return -EINVAL;

	WARN_ON(!!dev->msi_enabled);
	if (dev->msix_enabled) {
		dev_info(&dev->dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}

	if (maxvec < minvec)
		return -ERANGE;
	nvec = pci_msi_vec_count(dev);
	if (nvec < 0)
		return nvec;
	if (nvec < minvec)
		return -EINVAL;
	if (nvec > maxvec)
		nvec = maxvec;

	for (;;) {
		rc = msi_capability_init(dev, nvec);
		if (rc < 0)
			return rc;
		if (rc == 0)
			return nvec;
		// A positive result is a smaller count that could work; below minvec it is of no use to
		// the driver.
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}
EXPORT_SYMBOL(pci_enable_msi_range);

// Returns 0 on success, a negative errno on failure, or a positive count to retry with. On success
// the interrupt numbers are in entries[i].vector.
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	int nr_entries;

	if (!pci_msi_supported(dev, nvec) || !entries)
		return -EINVAL;

	nr_entries = pci_msix_vec_count(dev);
	if (nr_entries < 0)
		return nr_entries;
	if (nvec > nr_entries)
		return nr_entries;

	// Each requested entry must exist in the table and appear once, since two descriptors for one
	// entry would overwrite each other's message and mask.
	for (int i = 0; i < nvec; i++) {
		if (entries[i].entry >= nr_entries)
			return -EINVAL;
		for (int j = i + 1; j < nvec; j++)
			if (entries[i].entry == entries[j].entry)
				return -EINVAL;
	}

	WARN_ON(!!dev->msix_enabled);
	if (dev->msi_enabled) {
		dev_info(&dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
		return -EINVAL;
	}
	return msix_capability_init(dev, entries, nvec);
}
EXPORT_SYMBOL(pci_enable_msix);

// Starts at maxvec and follows the counts pci_enable_msix suggests. With maxvec 64, minvec 8 and a
// table of 16, the first call returns 16 and the second asks for 16.
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
	int nvec = maxvec;
	int rc;

	if (maxvec < minvec)
		return -ERANGE;
	for (;;) {
		rc = pci_enable_msix(dev, entries, nvec);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}
EXPORT_SYMBOL(pci_enable_msix_range);

// Stops delivery and returns the function to INTx, but keeps the descriptors and interrupt
// numbers; pci_disable_msi frees those afterwards.
void pci_msi_shutdown(struct pci_dev *dev)
{
	struct msi_desc *desc;
	u32 mask;

	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	BUG_ON(list_empty(&dev->msi_list));
	desc = first_pci_msi_entry(dev);

	msi_set_enable(dev, 0);
	pci_intx_for_msi(dev, 1);
	dev->msi_enabled = 0;

	// The function goes back with its vectors unmasked; the cache keeps what a restore needs.
	mask = msi_mask(desc->msi_attrib.multi_cap);
	__pci_msi_desc_mask_irq(desc, mask, ~mask);

	// Drivers see the INTx number again, as before MSI was enabled.
	dev->irq = desc->msi_attrib.default_irq;
}

void pci_disable_msi(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	pci_msi_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msi);

void pci_msix_shutdown(struct pci_dev *dev)
{
	struct msi_desc *entry;

	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	// Masks the hardware without updating the cache, so entry->masked keeps the state from before
	// the shutdown.
	for_each_pci_msi_entry(entry, dev)
		__pci_msix_desc_mask_irq(entry, 1);
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	pci_intx_for_msi(dev, 1);
	dev->msix_enabled = 0;
}

void pci_disable_msix(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	pci_msix_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msix);

void pci_no_msi(void)
{
	pci_msi_enable = 0;
}

int pci_msi_enabled(void)
{
	return pci_msi_enable;
}
EXPORT_SYMBOL(pci_msi_enabled);

void pci_msi_init_pci_dev(struct pci_dev *dev)
{
	// The list must be valid even for a function without either capability, since other code here
	// walks it or tests it for being empty.
	INIT_LIST_HEAD(&dev->msi_list);

	// Firmware may have left either on; the driver asks for what it wants.
	dev->msi_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSI);
	// An offset of 0 means the capability is absent, and the vector count functions return -EINVAL
	// on it.
	if (dev->msi_cap)
		msi_set_enable(dev, 0);
	dev->msix_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSIX);
	if (dev->msix_cap)
		msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
}
