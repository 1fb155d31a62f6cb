// PCI interrupt link devices (PNP0C0F): routers that the firmware can program to one of a few
// IRQs. Each is read at scan time (what it can take, what it has), switched off, and given an
// IRQ when its first user is enabled; a penalty table steers links away from ISA interrupts and
// from each other.
//
// Every IRQ number here comes from firmware (_PRS, _CRS) and may be any 32-bit value: the
// penalty table is touched only below ACPI_MAX_IRQS, and an IRQ no interrupt controller could
// have is never offered. acpi_link_lock guards the links, their list and (after start-up) the
// penalty table.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include <norvo/syscore_ops.h>
#include <norvo/pci-acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <asm/acpi.h>

// Carries a link from scan to first use and through resume, with one record per link device.
// Attaching fills the record from _PRS and _CRS and puts it on acpi_link_list. Enabling a PCI
// function later reaches acpi_pci_link_allocate_irq, which settles on an IRQ, writes it with _SRS
// and reads _CRS back. Later users of that link get the same IRQ, and each programmed link raises
// its IRQ's penalty so that the next link tends to go elsewhere. Boot options and
// acpi_irq_penalty_init shape the penalties, so they only influence links allocated after them.
#define ACPI_MAX_IRQS 256
#define ACPI_MAX_ISA_IRQS 16
#define ACPI_PCI_LINK_MAX_POSSIBLE 16

// Each step is 16 times the one before, so a heavier reason outweighs several lighter ones: an IRQ
// already used by three links scores 3 * 4096 = 12288, still below the 65536 of a typical ISA IRQ.
#define PIRQ_PENALTY_PCI_POSSIBLE (16 * 16)
#define PIRQ_PENALTY_PCI_USING (16 * 16 * 16)
#define PIRQ_PENALTY_ISA_TYPICAL (16 * 16 * 16 * 16)
#define PIRQ_PENALTY_ISA_USED (16 * 16 * 16 * 16 * 16)
#define PIRQ_PENALTY_ISA_ALWAYS (16 * 16 * 16 * 16 * 16 * 16)

// What _PRS and _CRS said about one link. Trigger, polarity and resource_type come from the _PRS
// descriptor that supplied possible[], and acpi_pci_link_template builds the _SRS argument from
// them.
struct acpi_pci_link_irq {
	u32 active; // 0: none
	u8 triggering;
	u8 polarity;
	u8 resource_type;
	u8 possible_count;
	u32 possible[ACPI_PCI_LINK_MAX_POSSIBLE];
	// Set once an IRQ has been programmed successfully; from then on the choice is fixed and the
	// using penalty is not added again.
	u8 initialized : 1;
	u8 reserved : 7;
};

struct acpi_pci_link {
	struct list_head list;
	struct acpi_device *device;
	struct acpi_pci_link_irq irq;
	// Counts successful acpi_pci_link_allocate_irq calls. Nonzero also tells irqrouter_resume that
	// the link has to be programmed again.
	int refcnt;
};

static LIST_HEAD(acpi_link_list);
static DEFINE_MUTEX(acpi_link_lock);

// The score of each IRQ, lower being better. Entries from 16 up start at zero, so on equal terms
// they beat the ISA IRQs that carry a penalty here.
static int acpi_irq_penalty[ACPI_MAX_IRQS] = {
	PIRQ_PENALTY_ISA_ALWAYS,  // IRQ0 timer
	PIRQ_PENALTY_ISA_ALWAYS,  // IRQ1 keyboard
	PIRQ_PENALTY_ISA_ALWAYS,  // IRQ2 cascade
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ3 serial
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ4 serial
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ5 sometimes SoundBlaster
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ6
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ7 parallel, spurious
	PIRQ_PENALTY_ISA_TYPICAL, // IRQ8 rtc, sometimes
	0,                        // IRQ9 PCI, often acpi
	0,                        // IRQ10 PCI
	0,                        // IRQ11 PCI
	PIRQ_PENALTY_ISA_USED,    // IRQ12 mouse
	PIRQ_PENALTY_ISA_USED,    // IRQ13 fpe, sometimes
	PIRQ_PENALTY_ISA_USED,    // IRQ14 ide0
	PIRQ_PENALTY_ISA_USED,    // IRQ15 ide1
};

// -1 means no boot option has decided; acpi_pci_link_init then settles it from the interrupt
// model.
static int acpi_irq_balance = -1;

static void penalty_add(u32 irq, int amount)
{
	if (irq < ACPI_MAX_IRQS)
		acpi_irq_penalty[irq] += amount;
}

int acpi_irq_get_penalty(unsigned int irq)
{
	// INT_MAX marks an IRQ outside the table. It loses every comparison while choosing, and
	// acpi_pci_link_allocate refuses to program it.
	return irq < ACPI_MAX_IRQS ? acpi_irq_penalty[irq] : INT_MAX;
}

// ---- what the link can take and what it has --------------------------------------------------

static acpi_status acpi_pci_link_check_possible(struct acpi_resource *resource, void *context)
{
	// Callback of the _PRS walk. The first descriptor that lists interrupts fills the record and
	// ends the walk, so later alternatives are not read and possible[] never gets more than its 16
	// entries.
	struct acpi_pci_link *link = (struct acpi_pci_link *)context;
	u32 count, i;

	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ: {
		struct acpi_resource_irq *p = &resource->data.irq;

		// An empty descriptor does not end the walk, so a later one can still supply the choices.
		if (!p->interrupt_count)
			return AE_OK;
		count = p->interrupt_count < ACPI_PCI_LINK_MAX_POSSIBLE ? p->interrupt_count
								       : ACPI_PCI_LINK_MAX_POSSIBLE;
		for (i = 0; i < count; i++) {
			if (!p->interrupts[i]) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", p->interrupts[i]);
				continue;
			}
			// The index moves only for accepted entries, so possible[] has no gaps: a list of 0,
			// 10, 11 is stored as 10, 11 with a count of 2.
			link->irq.possible[link->irq.possible_count++] = p->interrupts[i];
		}
		link->irq.triggering = p->triggering;
		link->irq.polarity = p->polarity;
		// The form is kept because _SRS must be given the same kind of descriptor that _PRS
		// offered.
		link->irq.resource_type = ACPI_RESOURCE_TYPE_IRQ;
		// AE_CTRL_TERMINATE stops the walk early without making acpi_walk_resources report a
		// failure.
		return AE_CTRL_TERMINATE;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		struct acpi_resource_extended_irq *p = &resource->data.extended_irq;

		if (!p->interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _PRS EXT IRQ resource\n");
			return AE_OK;
		}
		count = p->interrupt_count < ACPI_PCI_LINK_MAX_POSSIBLE ? p->interrupt_count
								       : ACPI_PCI_LINK_MAX_POSSIBLE;
		for (i = 0; i < count; i++) {
			// Zero is no IRQ, and none at or past the table's end can ever be routed.
			if (!p->interrupts[i] || p->interrupts[i] >= ACPI_MAX_IRQS) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %u\n", p->interrupts[i]);
				continue;
			}
			link->irq.possible[link->irq.possible_count++] = p->interrupts[i];
		}
		link->irq.triggering = p->triggering;
		link->irq.polarity = p->polarity;
		link->irq.resource_type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		return AE_CTRL_TERMINATE;
	}
	default:
		printk(KERN_ERR "ACPI: _PRS resource type 0x%x isn't an IRQ\n", resource->type);
		return AE_OK;
	}
}

static int acpi_pci_link_get_possible(struct acpi_pci_link *link)
{
	acpi_status status;

	status = acpi_walk_resources(link->device->handle, "_PRS", acpi_pci_link_check_possible,
				     link);
	if (ACPI_FAILURE(status)) {
		acpi_exception("pci_link", __LINE__, status, "Evaluating _PRS");
		return -ENODEV;
	}
	return 0;
}

static acpi_status acpi_pci_link_check_current(struct acpi_resource *resource, void *context)
{
	// Callback of the _CRS walk: stores the first interrupt of the first non-empty descriptor. If
	// none is found, the caller's zero stays, which means no IRQ.
	u32 *irq = (u32 *)context;

	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ: {
		struct acpi_resource_irq *p = &resource->data.irq;

		// An empty IRQ descriptor is the usual way of saying "nothing assigned".
		if (!p->interrupt_count)
			return AE_OK;
		*irq = p->interrupts[0];
		return AE_CTRL_TERMINATE;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		struct acpi_resource_extended_irq *p = &resource->data.extended_irq;

		if (!p->interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _CRS EXT IRQ resource\n");
			return AE_OK;
		}
		*irq = p->interrupts[0];
		return AE_CTRL_TERMINATE;
	}
	default:
		printk(KERN_ERR "ACPI: _CRS resource type 0x%x isn't an IRQ\n", resource->type);
		return AE_OK;
	}
}

static int acpi_pci_link_get_current(struct acpi_pci_link *link)
{
	acpi_status status;
	u32 irq = 0;

	// Cleared before anything can fail, so that an error or a disabled device leaves "none" rather
	// than a stale IRQ.
	link->irq.active = 0;
	// Only strict mode asks for the status first, and there a disabled link counts as having no
	// IRQ, which is not an error. Otherwise _CRS is believed whatever the status says.
	if (acpi_strict) {
		u64 sta;

		if (ACPI_FAILURE(acpi_bus_get_status_handle(link->device->handle, &sta))) {
			printk(KERN_ERR "ACPI: Unable to read status\n");
			return -ENODEV;
		}
		if (!(sta & ACPI_STA_DEVICE_ENABLED))
			return 0;
	}
	status = acpi_walk_resources(link->device->handle, "_CRS", acpi_pci_link_check_current,
				     &irq);
	if (ACPI_FAILURE(status)) {
		acpi_exception("pci_link", __LINE__, status, "Evaluating _CRS");
		return -ENODEV;
	}
	if (acpi_strict && !irq) {
		printk(KERN_ERR "ACPI: _CRS returned 0\n");
		return -ENODEV;
	}
	link->irq.active = irq;
	return 0;
}

// ---- programming a link ------------------------------------------------------------------------

// The resource template _SRS takes: one interrupt descriptor and the end tag.
static int acpi_pci_link_template(const struct acpi_pci_link *link, u32 irq, u8 *buf, u32 *len)
{
	// Anything but edge-triggered is declared shareable, since several PCI functions may sit on
	// one link.
	bool shared = link->irq.triggering != ACPI_EDGE_SENSITIVE;
	u32 n = 0;

	switch (link->irq.resource_type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		u16 mask;

		// The short form names its IRQ by a bit of a 16-bit mask.
		if (irq >= ACPI_MAX_ISA_IRQS)
			return -EINVAL;
		// For IRQ 11, level and active low, the mask is 0x0800 and the flags are 0x08 | 0x10 =
		// 0x18, so the whole template is 23 00 08 18 79 00.
		mask = (u16)(1u << irq);
		buf[n++] = 0x23; // IRQ descriptor with its flags byte
		buf[n++] = (u8)mask;
		buf[n++] = (u8)(mask >> 8);
		buf[n++] = (u8)((link->irq.triggering == ACPI_EDGE_SENSITIVE ? 0x01 : 0) |
				(link->irq.polarity == ACPI_ACTIVE_LOW ? 0x08 : 0) | (shared ? 0x10 : 0));
		break;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		buf[n++] = 0x89; // extended interrupt descriptor
		// The length that follows the tag, low byte first: one flags byte, one count byte and a
		// four-byte IRQ make 6.
		buf[n++] = 6;
		buf[n++] = 0;
		buf[n++] = (u8)(0x01 | (link->irq.triggering == ACPI_EDGE_SENSITIVE ? 0x02 : 0) |
				(link->irq.polarity == ACPI_ACTIVE_LOW ? 0x04 : 0) | (shared ? 0x08 : 0));
		buf[n++] = 1;
		// The IRQ goes out low byte first as 32 bits, so this form can name IRQs above 15. IRQ 20
		// becomes 14 00 00 00.
		buf[n++] = (u8)irq;
		buf[n++] = (u8)(irq >> 8);
		buf[n++] = (u8)(irq >> 16);
		buf[n++] = (u8)(irq >> 24);
		break;
	default:
		printk(KERN_ERR "ACPI: Invalid Resource_type %d\n", link->irq.resource_type);
		return -EINVAL;
	}
	buf[n++] = 0x79; // end tag
	// A zero checksum is accepted as valid, so none is computed.
	buf[n++] = 0;
	*len = n;
	return 0;
}

// Programs the link through _SRS and records the result in irq.active. Returns 0 or a negative
// error; IRQ 0 is refused because it stands for "none". Callers other than resume hold
// acpi_link_lock.
static int acpi_pci_link_set(struct acpi_pci_link *link, u32 irq)
{
	u8 *buf;
	u32 len;
	int result;
	acpi_status status;
	union acpi_object arg;
	struct acpi_object_list args = { 1, &arg };
	u64 sta;

	if (!irq)
		return -EINVAL;
	// The longest template takes 11 bytes, so 16 are enough. Resume gets here with interrupts off,
	// where the allocation must not sleep.
	buf = (u8 *)kzalloc(16, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	result = acpi_pci_link_template(link, irq, buf, &len);
	if (result)
		goto end;
	arg.buffer.type = ACPI_TYPE_BUFFER;
	arg.buffer.length = len;
	arg.buffer.pointer = buf;
	status = acpi_evaluate_object(link->device->handle, "_SRS", &args, NULL);
	if (ACPI_FAILURE(status)) {
		acpi_exception("pci_link", __LINE__, status, "Evaluating _SRS");
		result = -ENODEV;
		goto end;
	}
	// A status that cannot be read is treated as disabled. Either way this only warns, and the
	// read-back below decides whether the call succeeds.
	if (ACPI_FAILURE(acpi_bus_get_status_handle(link->device->handle, &sta))) {
		printk(KERN_ERR "ACPI: Unable to read status\n");
		sta = 0;
	}
	if (!(sta & ACPI_STA_DEVICE_ENABLED))
		printk(KERN_WARNING "ACPI: %s [%s] disabled and referenced, BIOS bug\n",
		       acpi_device_name(link->device), acpi_device_bid(link->device));
	// This overwrites irq.active, so the requested IRQ has to stay in the separate irq parameter
	// for the comparison that follows.
	result = acpi_pci_link_get_current(link);
	if (result)
		goto end;
	// Some firmware reads back what it had, not what it was told: trust the request.
	if (link->irq.active != irq) {
		printk(KERN_WARNING "ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n",
		       acpi_device_name(link->device), acpi_device_bid(link->device),
		       link->irq.active, irq);
		link->irq.active = irq;
	}
end:
	kfree(buf);
	return result;
}

// ---- choosing an IRQ ------------------------------------------------------------------------------

static int acpi_pci_link_allocate(struct acpi_pci_link *link)
{
	u32 irq;
	int i;

	// Later users take the IRQ already chosen. Choosing again could move the line away from the
	// functions that use it.
	if (link->irq.initialized) {
		if (link->refcnt == 0)
			acpi_pci_link_set(link, link->irq.active);
		return 0;
	}
	// The IRQ from _CRS is kept only if _PRS also offers it; otherwise the link is treated as
	// having none. Since possible[] never holds 0, an active of 0 always ends up in the not-found
	// branch.
	for (i = 0; i < link->irq.possible_count; i++)
		if (link->irq.active == link->irq.possible[i])
			break;
	if (i == link->irq.possible_count) {
		if (acpi_strict)
			printk(KERN_WARNING "ACPI: _CRS %d not found in _PRS\n", link->irq.active);
		link->irq.active = 0;
	}
	// The starting candidate: the firmware's IRQ, else the last one offered. With an empty _PRS it
	// is 0, which acpi_pci_link_set refuses, so the allocation fails.
	if (link->irq.active)
		irq = link->irq.active;
	else if (link->irq.possible_count)
		irq = link->irq.possible[link->irq.possible_count - 1];
	else
		irq = 0;
	// With balancing off, an IRQ the firmware already set is kept. The comparison is strict, so a
	// tie keeps the current candidate. Say two links both offer 10 and 11 at equal penalty and
	// have nothing assigned: the first takes 11, which adds 4096 to it, and the second then finds
	// 10 cheaper.
	if (acpi_irq_balance || !link->irq.active) {
		// Late entries win ties: firmware lists the PCI-friendly IRQs last.
		for (i = link->irq.possible_count - 1; i >= 0; i--)
			if (acpi_irq_get_penalty(irq) > acpi_irq_get_penalty(link->irq.possible[i]))
				irq = link->irq.possible[i];
	}
	if (acpi_irq_get_penalty(irq) == INT_MAX || acpi_pci_link_set(link, irq)) {
		printk(KERN_ERR "ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
		       acpi_device_name(link->device), acpi_device_bid(link->device));
		return -ENODEV;
	}
	// Added after programming and once per link, so that links allocated later see this IRQ as
	// busier.
	penalty_add(link->irq.active, PIRQ_PENALTY_PCI_USING);
	printk(KERN_WARNING "ACPI: %s [%s] enabled at IRQ %d\n", acpi_device_name(link->device),
	       acpi_device_bid(link->device), link->irq.active);
	link->irq.initialized = 1;
	return 0;
}

// Declared early because pci_link_handler names them, and acpi_pci_link_lookup needs that
// handler's address before their bodies appear.
static int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *);
static void acpi_pci_link_remove(struct acpi_device *device);

static const struct acpi_device_id link_device_ids[] = { { "PNP0C0F", 0 }, { "", 0 } };

static struct acpi_scan_handler pci_link_handler = {
	.ids = link_device_ids,
	.attach = acpi_pci_link_add,
	.detach = acpi_pci_link_remove,
};

// Turns a handle from a routing entry into its link record, or NULL. Firmware may name any object
// as a source, so driver data counts as a link record only when this file's handler owns the
// device.
static struct acpi_pci_link *acpi_pci_link_lookup(acpi_handle handle)
{
	struct acpi_device *device;
	struct acpi_pci_link *link;

	if (acpi_bus_get_device(handle, &device)) {
		printk(KERN_ERR "ACPI: Invalid link device\n");
		return NULL;
	}
	link = (struct acpi_pci_link *)acpi_driver_data(device);
	// Only the link handler's objects carry a link record.
	if (!link || device->handler != &pci_link_handler) {
		printk(KERN_ERR "ACPI: Invalid link context\n");
		return NULL;
	}
	return link;
}

// Gives the caller the link's IRQ, programming the link for its first user, or -1 on failure. The
// output pointers may be NULL and are written only on success. The name points into the device's
// own data, so the caller must not free it.
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
			       char **name)
{
	struct acpi_pci_link *link = acpi_pci_link_lookup(handle);

	if (!link)
		return -1;
	if (index) {
		printk(KERN_ERR "ACPI: Invalid index %d\n", index);
		return -1;
	}
	mutex_lock(&acpi_link_lock);
	if (acpi_pci_link_allocate(link)) {
		mutex_unlock(&acpi_link_lock);
		return -1;
	}
	if (!link->irq.active) {
		mutex_unlock(&acpi_link_lock);
		printk(KERN_ERR "ACPI: Link active IRQ is 0!\n");
		return -1;
	}
	link->refcnt++;
	mutex_unlock(&acpi_link_lock);
	if (triggering)
		*triggering = link->irq.triggering;
	if (polarity)
		*polarity = link->irq.polarity;
	if (name)
		*name = (char *)acpi_device_bid(link->device);
	return (int)link->irq.active;
}

// Returns the link's IRQ so that the caller can release its GSI, or -1 if the handle is no link or
// the link was never programmed.
int acpi_pci_link_free_irq(acpi_handle handle)
{
	struct acpi_pci_link *link = acpi_pci_link_lookup(handle);

	if (!link)
		return -1;
	mutex_lock(&acpi_link_lock);
	if (!link->irq.initialized) {
		mutex_unlock(&acpi_link_lock);
		printk(KERN_ERR "ACPI: Link isn't initialized\n");
		return -1;
	}
	// Users are not counted down: a shared line stays programmed for those that remain.
	if (link->refcnt == 0)
		acpi_evaluate_object(link->device->handle, "_DIS", NULL, NULL);
	mutex_unlock(&acpi_link_lock);
	return (int)link->irq.active;
}

// ---- the scan handler ---------------------------------------------------------------------------------

static int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *)
{
	struct acpi_pci_link *link;
	int result;
	bool found = false;
	u64 sta = ACPI_STA_DEFAULT;

	link = (struct acpi_pci_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	// The record and the device point at each other. The failure path below must clear driver_data
	// before freeing, or the device would keep a dangling pointer.
	link->device = device;
	strcpy(device->pnp.device_name, "PCI Interrupt Link");
	strcpy(device->pnp.device_class, "pci_irq_routing");
	device->driver_data = link;

	mutex_lock(&acpi_link_lock);
	result = acpi_pci_link_get_possible(link);
	if (result)
		goto end;
	// A failure here is tolerated: active stays 0, and the first allocation picks from possible[]
	// instead.
	acpi_pci_link_get_current(link);

	printk(KERN_INFO "ACPI: %s [%s] (IRQs", acpi_device_name(device), acpi_device_bid(device));
	// The current IRQ is starred, as in "(IRQs 3 *10 11)". One that _PRS does not offer is printed
	// after the bracket, and " *0" there means none is assigned.
	for (int i = 0; i < link->irq.possible_count; i++) {
		if (link->irq.active == link->irq.possible[i]) {
			pr_cont(" *%d", link->irq.possible[i]);
			found = true;
		} else {
			pr_cont(" %d", link->irq.possible[i]);
		}
	}
	pr_cont(")");
	if (!found)
		pr_cont(" *%d", link->irq.active);
	if (ACPI_SUCCESS(acpi_bus_get_status_handle(device->handle, &sta)) &&
	    !(sta & ACPI_STA_DEVICE_ENABLED))
		pr_cont(", disabled.");
	pr_cont("\n");
	list_add_tail(&link->list, &acpi_link_list);
end:
	// Links start switched off; the first user switches its link on.
	acpi_evaluate_object(device->handle, "_DIS", NULL, NULL);
	mutex_unlock(&acpi_link_lock);
	if (result) {
		device->driver_data = NULL;
		kfree(link);
	}
	// A positive result tells the scan code that this handler has claimed the device.
	return result < 0 ? result : 1;
}

static void acpi_pci_link_remove(struct acpi_device *device)
{
	struct acpi_pci_link *link = (struct acpi_pci_link *)acpi_driver_data(device);

	if (!link)
		return;
	// The record leaves the list before it is freed, because the penalty and resume walks follow
	// that list.
	mutex_lock(&acpi_link_lock);
	list_del(&link->list);
	mutex_unlock(&acpi_link_lock);
	device->driver_data = NULL;
	kfree(link);
}

// ---- penalties ---------------------------------------------------------------------------------------

int __init acpi_irq_penalty_init(void)
{
	// Adds what the scanned links may use to the table. It covers only links already on the list,
	// so it has to run after the scan.
	struct acpi_pci_link *link;

	mutex_lock(&acpi_link_lock);
	list_for_each_entry(link, &acpi_link_list, list) {
		if (link->irq.possible_count) {
			// One link's weight is spread over its choices: four possible IRQs get 256 / 4 = 64
			// each. Only those below 16 are charged.
			int penalty = PIRQ_PENALTY_PCI_POSSIBLE / link->irq.possible_count;

			for (int i = 0; i < link->irq.possible_count; i++)
				if (link->irq.possible[i] < ACPI_MAX_ISA_IRQS)
					acpi_irq_penalty[link->irq.possible[i]] += penalty;
		} else if (link->irq.active) {
			// With no choices to spread over, the whole 256 goes on the IRQ the link already has.
			penalty_add(link->irq.active, PIRQ_PENALTY_PCI_POSSIBLE);
		}
	}
	penalty_add(acpi_gbl_FADT.sci_interrupt, PIRQ_PENALTY_PCI_USING);
	mutex_unlock(&acpi_link_lock);
	return 0;
}

void acpi_penalize_isa_irq(int irq, int active)
{
	// A negative IRQ is ignored. An IRQ in active use by ISA gets 1048576, any other 4096, the
	// same as one PCI link using it.
	if (irq >= 0)
		penalty_add((u32)irq, active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING);
}

// A level-triggered, active-low SCI can share its line with PCI; any other SCI cannot.
void acpi_penalize_sci_irq(int irq, int trigger, int polarity)
{
	if (irq < 0)
		return;
	if (trigger == 12 && polarity == 3)
		penalty_add((u32)irq, PIRQ_PENALTY_PCI_USING);
	else
		penalty_add((u32)irq, PIRQ_PENALTY_ISA_ALWAYS);
}

// Programs every link in use again with the IRQ it had, as the routers may have lost their setting
// during sleep. Links without users stay as they are.
static void irqrouter_resume(void)
{
	struct acpi_pci_link *link;

	list_for_each_entry(link, &acpi_link_list, list) {
		if (link->refcnt && link->irq.active && link->irq.initialized)
			acpi_pci_link_set(link, link->irq.active);
	}
}

static struct syscore_ops irqrouter_syscore_ops = {
	.node = LIST_HEAD_INIT(irqrouter_syscore_ops.node),
	.suspend = NULL,
	.resume = irqrouter_resume,
	.shutdown = NULL,
};

// ---- boot options --------------------------------------------------------------------------------------

// Up to 16 numbers separated by commas; stops at the first not followed by one.
static void __init acpi_irq_parse(char *str, bool isa)
{
	for (int i = 0; i < 16; i++) {
		unsigned long irq;
		char *end;

		// Checking for a digit first rejects signs, blanks and an empty item, which simple_strtoul
		// would not report.
		if (!*str || *str < '0' || *str > '9')
			break;
		// Base 0 also takes hexadecimal and octal, so "0x0b" is 11 and "010" is 8.
		irq = simple_strtoul(str, &end, 0);
		if (end == str)
			break;
		// Numbers past the table are skipped without ending the list: "9,300,11" acts on 9 and 11.
		// The ISA option adds to a penalty, while the PCI option wipes what has built up so far;
		// later additions still count.
		if (irq < ACPI_MAX_IRQS) {
			if (isa)
				acpi_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
			else
				acpi_irq_penalty[irq] = 0;
		}
		if (*end != ',')
			break;
		str = end + 1;
	}
}

static int __init acpi_irq_isa(char *str)
{
	acpi_irq_parse(str, true);
	return 1;
}
__setup("acpi_irq_isa=", acpi_irq_isa);

static int __init acpi_irq_pci(char *str)
{
	acpi_irq_parse(str, false);
	return 1;
}
__setup("acpi_irq_pci=", acpi_irq_pci);

static int __init acpi_irq_balance_set(char *)
{
	acpi_irq_balance = 1;
	return 1;
}
__setup("acpi_irq_balance", acpi_irq_balance_set);

static int __init acpi_irq_nobalance_set(char *)
{
	acpi_irq_balance = 0;
	return 1;
}
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);

void __init acpi_pci_link_init(void)
{
	// With ACPI interrupt routing off, no handler is registered, so no link records are created.
	if (acpi_noirq)
		return;
	// A choice made by a boot option is kept. Without one, balancing is on only with an IOAPIC.
	if (acpi_irq_balance == -1)
		acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
	register_syscore_ops(&irqrouter_syscore_ops);
	acpi_scan_add_handler(&pci_link_handler);
}
