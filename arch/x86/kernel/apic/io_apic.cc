// The IO-APICs: registration from the firmware tables, register and redirection-entry access,
// the mapping from an interrupt pin (global system interrupt) to a line through one domain per
// IO-APIC, the "IO-APIC" chip with its edge and level acknowledgement, the boot sequence that
// routes the legacy timer (with its fallbacks), suspend and resume, shutdown into virtual-wire
// mode and the boot-time dump.
//
// ioapic_lock (a raw lock, interrupts saved) covers every select/data register pair and every
// entry read-modify-write; ioapic_mutex (sleeping) covers pin information, pin counts and domain
// mappings and is never taken in interrupt context. Lock order: ioapic_mutex, vector_lock /
// descriptor locks, ioapic_lock.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/panic.h>
#include <norvo/ioport.h>
#include <norvo/cmdline.h>
#include <norvo/semaphore.h>
#include <norvo/irqdesc.h>
#include <norvo/irqdomain.h>
#include <norvo/clockchips.h>
#include <norvo/syscore_ops.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/fixmap.h>
#include <asm/x86_init.h>
#include "../cpu/cpu.h"

// Size of the memory resource claimed for each IO-APIC: a chip at 0xfec00000 claims up to
// 0xfec003ff.
#define IO_APIC_SLOT_SIZE 1024
// Bits of a redirection entry's low word.
#define IO_APIC_REDIR_VECTOR_MASK 0x000ffu
// Set by the chip while a level interrupt has been accepted by a local APIC and its EOI has not
// come back yet. An affinity change has to wait for it to clear.
#define IO_APIC_REDIR_REMOTE_IRR (1u << 14)
#define IO_APIC_REDIR_LEVEL_TRIGGER (1u << 15)
#define IO_APIC_REDIR_MASKED (1u << 16)
// The legacy line the 8259 cascade uses: never routed through the IO-APIC.
#define PIC_IRQS (1UL << PIC_CASCADE_IR)

// One slot for each IO-APIC, found by index. A nonzero nr_registers marks the slot as in use:
// registration sets it last and removal clears it first. Removal can leave a hole in the middle,
// so code that walks the slots has to tolerate an empty one.
static struct ioapic {
	int nr_registers;
	// One entry for each pin, filled by save_ioapic_entries. It is NULL when the allocation
	// failed, and the mask and restore loops then pass over this IO-APIC.
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	// Both ends are inclusive: a base of 24 with 24 pins is stored as 24 to 47.
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	// NULL until mp_irqdomain_create has run, and it stays NULL for a domain of the invalid type;
	// mp_map_pin_to_irq then answers -1.
	struct irq_domain *irqdomain;
	// An array with one element for each pin, holding its trigger, polarity and node, the number
	// of its users, and whether those attributes are settled. Changed under ioapic_mutex.
	struct mp_pin_info *pin_info;
	// Points into the static ioapic_resources array, so removal releases the resource but must not
	// free it.
	struct resource *iomem_res;
} ioapics[MAX_IO_APICS];

// One more than the highest slot used so far, not the number of chips present: removing an IO-APIC
// does not lower it. enable_IO_APIC sets it to 0 to turn every walk over the IO-APICs into a
// no-op.
int nr_ioapics;
// One past the highest GSI registered. It grows with registrations and is not lowered by a
// removal.
u32 gsi_top;
int mp_irq_entries;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
// One bit for each bus of the MP table. A set bit makes the "conforming" polarity and trigger
// those of ISA, and makes the source's bus interrupt number the line number itself.
unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
int skip_ioapic_setup;
int noioapicquirk;
int noioapicreroute;
// -1: not decided yet; a PCI quirk sets it, else it is 0 late in boot.
int sis_apic_bug = -1;
int no_timer_check;
// Set by check_timer when the timer turned out to tick only by way of the 8259's output pin.
int timer_through_8259;
// Indexed by pin number minus 16; -1 means that there is no override for the pin.
int pirq_entries[MAX_PIRQS] = { -1, -1, -1, -1, -1, -1, -1, -1 };
// One bit for each legacy line, set when the IO-APIC serves it. setup_ioapic_irq refuses a line
// whose bit is clear, so this has to be filled before pins are set up.
unsigned long io_apic_irqs;
bool acpi_ioapic;

// Becomes 1 at the end of setup_IO_APIC. From then on mp_register_ioapic treats a new chip as
// hot-added, and dynamic line numbers start at ioapic_dynirq_base instead of gsi_top.
static int ioapic_initialized;
// One past the highest GSI of the legacy and strict domains, whose line numbers equal their GSIs.
// Dynamic numbers start here so that they cannot take one of those.
static unsigned int ioapic_dynirq_base;
static int disable_timer_pin_1;
static DEFINE_RAW_SPINLOCK(ioapic_lock);
static DEFINE_SEMAPHORE(ioapic_mutex);

// Where the 8259's output is wired (-1: not found).
static struct {
	int pin, apic;
} ioapic_i8259 = { -1, -1 };

// One pin that feeds a line. A line can have several, for instance when firmware wires PCI pins
// onto an ISA interrupt, so masking, EOI and retargeting walk the whole list.
struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

// Also visits slots emptied by a removal. The pin loop does nothing for those, but a body that
// touches chip registers must check nr_registers itself.
#define for_each_ioapic(idx) for ((idx) = 0; (idx) < nr_ioapics; (idx)++)
#define for_each_ioapic_reverse(idx) for ((idx) = nr_ioapics - 1; (idx) >= 0; (idx)--)
#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)
// Two nested loops: a break in the body leaves just the pin loop, and the walk goes on with the
// next IO-APIC. Leaving both takes a return or a goto, as in enable_IO_APIC.
#define for_each_ioapic_pin(idx, pin) \
	for_each_ioapic((idx))        \
		for_each_pin((idx), (pin))
#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), list)

// Whether a line is served by an IO-APIC (legacy lines only when io_apic_irqs says so).
static bool IO_APIC_IRQ(unsigned int irq)
{
	// The first test also keeps the shift within the legacy lines, where the bitmap has a meaning.
	return irq >= NR_IRQS_LEGACY || ((1UL << irq) & io_apic_irqs);
}

int mpc_ioapic_id(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicid;
}

unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicaddr;
}

static int mpc_ioapic_ver(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicver;
}

struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
	return &ioapics[ioapic_idx].gsi_config;
}

static int mp_ioapic_pin_count(int ioapic)
{
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);

	return (int)(gsi_cfg->gsi_end - gsi_cfg->gsi_base + 1);
}

// Pin 3 of an IO-APIC whose GSIs start at 24 is GSI 27. The pin is not checked against the pin
// count.
u32 mp_pin_to_gsi(int ioapic, int pin)
{
	return mp_ioapic_gsi_routing(ioapic)->gsi_base + (u32)pin;
}

static bool mp_is_legacy_irq(int irq)
{
	return irq >= 0 && irq < nr_legacy_irqs();
}

static struct irq_domain *mp_ioapic_irqdomain(int ioapic)
{
	return ioapics[ioapic].irqdomain;
}

// Valid once mp_irqdomain_create has allocated the array, and for pins below the IO-APIC's pin
// count; neither is checked here.
static struct mp_pin_info *mp_pin_info(int ioapic_idx, int pin)
{
	return ioapics[ioapic_idx].pin_info + pin;
}

// ---- boot options ----

void disable_ioapic_support(void)
{
	// skip_ioapic_setup does the main work: enable_IO_APIC then drops all IO-APICs, and
	// setup_IO_APIC returns at once.
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

static int __init notimercheck(char *)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

static int __init disable_timer_pin_setup(char *)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

// "pirq=": the i-th number overrides PCI pin 23 - i (pins 16-23, PIRQ0-7).
static int __init ioapic_pirq_setup(char *str)
{
	int i, max;
	int ints[MAX_PIRQS + 1];

	// get_options leaves the count of parsed numbers in ints[0] and the numbers themselves from
	// ints[1] on, hence the extra element.
	get_options(str, ARRAY_SIZE(ints), ints);
	apic_printk(APIC_VERBOSE, KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
	max = MAX_PIRQS;
	if (ints[0] < MAX_PIRQS)
		max = ints[0];
	// With "pirq=5,11" the count is 2: 5 goes to pirq_entries[7], which is pin 23, and 11 to
	// pirq_entries[6], which is pin 22. The remaining entries keep -1.
	for (i = 0; i < max; i++) {
		apic_printk(APIC_VERBOSE, KERN_DEBUG "... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
		pirq_entries[MAX_PIRQS - i - 1] = ints[i + 1];
	}
	return 1;
}
__setup("pirq=", ioapic_pirq_setup);

// ---- register access ----

struct io_apic {
	// The chip shows two windows: the register number is written to index, then the register is
	// read or written through data. Because the selection is shared, the pair of accesses must not
	// be interleaved with another CPU's; callers hold ioapic_lock.
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
	unsigned int unused2[11];
	unsigned int eoi;
};
// The padding must put the windows where the hardware has them: 4 + 3 * 4 = 0x10 for data, and
// 0x14 + 11 * 4 = 0x40 for the EOI register.
static_assert(__builtin_offsetof(struct io_apic, data) == 0x10);
static_assert(__builtin_offsetof(struct io_apic, eoi) == 0x40);

static struct io_apic __iomem *io_apic_base(int idx)
{
	// The fixmap slot maps a whole page, while a chip may start inside one: for address 0xfec01400
	// and 4 KiB pages, 0x400 is added to the slot's virtual address. Both the mapping and
	// mp_config.apicaddr must therefore be set before the first access.
	return (struct io_apic __iomem *)(__fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
					  (mpc_ioapic_addr(idx) & ~PAGE_MASK));
}

static void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	// The chip compares the vector with its entries and clears remote IRR in those that carry it,
	// so no pin number is needed. The register exists from version 0x20 on; native_eoi_ioapic_pin
	// makes that choice.
	writel(vector, &io_apic_base((int)apic)->eoi);
}

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	struct io_apic __iomem *io_apic = io_apic_base((int)apic);

	writel(reg, &io_apic->index);
	return readl(&io_apic->data);
}

void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	struct io_apic __iomem *io_apic = io_apic_base((int)apic);

	writel(reg, &io_apic->index);
	writel(value, &io_apic->data);
}

// Rewrites the data of the register just read; chips with the SiS bug lose the selection.
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
	struct io_apic __iomem *io_apic = io_apic_base((int)apic);

	// The initial value of -1 also counts as true, so the register is selected again until the
	// question is settled late in boot. Without the bug the selection made by the preceding read
	// still stands, which saves one uncached write.
	if (sis_apic_bug)
		writel(reg, &io_apic->index);
	writel(value, &io_apic->data);
}

// A read of the data window flushes the writes posted to the chip.
static void io_apic_sync(struct irq_pin_list *entry)
{
	// No register is selected here: the window still shows the one that io_apic_modify_irq has
	// just written, because both run under the same hold of ioapic_lock.
	readl(&io_apic_base(entry->apic)->data);
}

// Views a 64-bit redirection entry as the two 32-bit registers it is accessed through: w1 holds
// vector, mode, trigger and mask bits, w2 the destination.
union entry_union {
	struct {
		u32 w1, w2;
	};
	struct IO_APIC_route_entry entry;
};

static struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	union entry_union eu;

	// Each pin has two registers starting at 0x10: pin 5 uses 0x1a for the low word and 0x1b for
	// the high one. The two reads match each other only while the caller holds ioapic_lock.
	eu.w1 = io_apic_read((unsigned int)apic, 0x10 + 2 * (unsigned int)pin);
	eu.w2 = io_apic_read((unsigned int)apic, 0x11 + 2 * (unsigned int)pin);
	return eu.entry;
}

// For callers that do not hold ioapic_lock; code already inside the lock must use
// __ioapic_read_entry, as the lock does not nest.
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	struct IO_APIC_route_entry entry;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	entry = __ioapic_read_entry(apic, pin);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return entry;
}

// The high word first: the low word holds the mask bit, and the entry must be whole when it
// is unmasked.
static void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	union entry_union eu = {};

	eu.entry = e;
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, eu.w2);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, eu.w1);
}

void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__ioapic_write_entry(apic, pin, e);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

// The low word first, so that the pin is masked before the rest of the entry goes.
void ioapic_mask_entry(int apic, int pin)
{
	unsigned long flags;
	union entry_union eu = {};

	// All other fields are zero, so this also wipes vector, trigger and destination. To mask a pin
	// and keep its route, mask_ioapic changes just the one bit.
	eu.entry.mask = 1;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, eu.w1);
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, eu.w2);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

// ---- the pins of a line ----

static int __add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin)
{
	struct irq_pin_list *entry;

	// Adding a pin twice succeeds without a second node. mp_irqdomain_map relies on this when it
	// programs a legacy pin again for its first real user.
	for_each_irq_pin(entry, cfg->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return 0;
	// GFP_ATOMIC keeps the allocation from sleeping, so this can be called where interrupts are
	// off, as check_timer does.
	entry = (struct irq_pin_list *)kzalloc_node(sizeof(*entry), GFP_ATOMIC, node);
	if (!entry) {
		pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &cfg->irq_2_pin);
	return 0;
}

static void __remove_pin_from_irq(struct irq_cfg *cfg, int apic, int pin)
{
	struct irq_pin_list *entry, *tmp;

	// The walk uses the safe variant because the node is freed inside it. A pin that is not on the
	// list is ignored.
	list_for_each_entry_safe(entry, tmp, &cfg->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

static void add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin)
{
	// The boot code that calls this has no way to continue without the pin, so a failed allocation
	// stops the machine here.
	if (__add_pin_to_irq_node(cfg, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

// Moves a line from one pin to another in place, keeping its other pins. If the old pin is not on
// the list, the new one is added instead.
static void __init replace_pin_at_irq_node(struct irq_cfg *cfg, int node, int oldapic,
					   int oldpin, int newapic, int newpin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, cfg->irq_2_pin) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	add_pin_to_irq_node(cfg, node, newapic, newpin);
}

// Changes the low word of every pin of a line: the bits outside mask_and are cleared, then those
// in mask_or are set. The caller holds ioapic_lock across the whole walk, since io_apic_modify
// depends on the register selected by the read just before it.
static void io_apic_modify_irq(struct irq_cfg *cfg, unsigned int mask_and, unsigned int mask_or,
			       void (*final)(struct irq_pin_list *entry))
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, cfg->irq_2_pin) {
		unsigned int reg = 0x10 + (unsigned int)entry->pin * 2;
		unsigned int value = io_apic_read((unsigned int)entry->apic, reg);

		value &= mask_and;
		value |= mask_or;
		io_apic_modify((unsigned int)entry->apic, reg, value);
		// Called while the pin's low word is still the selected register.
		if (final)
			final(entry);
	}
}

static void mask_ioapic(struct irq_cfg *cfg)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	// The and-mask of all ones keeps every other bit. The read-back through io_apic_sync makes
	// sure the mask has reached the chip before the function returns; a posted write alone could
	// still be on its way.
	io_apic_modify_irq(cfg, ~0u, IO_APIC_REDIR_MASKED, io_apic_sync);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

// For callers that already hold ioapic_lock, such as startup_ioapic_irq. No read-back follows, as
// a short delay in unmasking loses nothing.
static void __unmask_ioapic(struct irq_cfg *cfg)
{
	io_apic_modify_irq(cfg, ~IO_APIC_REDIR_MASKED, 0, NULL);
}

static void unmask_ioapic(struct irq_cfg *cfg)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__unmask_ioapic(cfg);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void mask_ioapic_irq(struct irq_data *data)
{
	mask_ioapic(irqd_cfg(data));
}

static void unmask_ioapic_irq(struct irq_data *data)
{
	unmask_ioapic(irqd_cfg(data));
}

// ---- the chips ----

void native_eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (mpc_ioapic_ver(apic) >= 0x20) {
		io_apic_eoi((unsigned int)apic, (unsigned int)vector);
	} else {
		// Older chips have no EOI register: an edge-triggered rewrite clears remote IRR.
		struct IO_APIC_route_entry entry, entry1;

		// Both copies start from the current entry: one is written masked and edge-triggered to
		// drop remote IRR, then the untouched one restores the former trigger and mask. The caller
		// holds ioapic_lock, so nobody sees the state between.
		entry = entry1 = __ioapic_read_entry(apic, pin);
		entry1.mask = 1;
		entry1.trigger = IOAPIC_EDGE;
		__ioapic_write_entry(apic, pin, entry1);
		__ioapic_write_entry(apic, pin, entry);
	}
}

// Sends the EOI to each pin of the line with the line's current vector, through the platform hook
// rather than the native function directly.
static void eoi_ioapic_irq(struct irq_cfg *cfg)
{
	struct irq_pin_list *entry;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	for_each_irq_pin(entry, cfg->irq_2_pin)
		x86_io_apic_ops.eoi_ioapic_pin(entry->apic, entry->pin, cfg->vector);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static unsigned int startup_ioapic_irq(struct irq_data *data)
{
	unsigned int was_pending = 0, irq = data->irq;
	unsigned long flags;

	// The 8259 is masked, asked for a pending interrupt, and the IO-APIC pin opened under one hold
	// of the lock. The return value 1 tells the caller that an interrupt was waiting and has to be
	// replayed.
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	// A legacy line moves from the 8259: an interrupt it holds is replayed.
	if (irq < (unsigned int)nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	__unmask_ioapic(irqd_cfg(data));
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return was_pending;
}

// Points every pin of the line at a new destination and at cfg->vector. dest must already be
// shifted into the top byte. The low word is read and modified so that mask, trigger and polarity
// stay as they are. The caller holds ioapic_lock.
static void __target_IO_APIC_irq(struct irq_cfg *cfg, unsigned int dest)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, cfg->irq_2_pin) {
		unsigned int apic = (unsigned int)entry->apic, pin = (unsigned int)entry->pin, reg;

		io_apic_write(apic, 0x11 + pin * 2, dest);
		reg = io_apic_read(apic, 0x10 + pin * 2);
		reg &= ~IO_APIC_REDIR_VECTOR_MASK;
		reg |= cfg->vector;
		io_apic_modify(apic, 0x10 + pin * 2, reg);
	}
}

int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	unsigned long flags;
	unsigned int dest;
	int ret;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	// Picks the vector and the CPU first. When it fails, the pins are left alone and its error is
	// returned, so the line keeps its old route.
	ret = apic_set_affinity(data, mask, &dest);
	if (!ret) {
		// The destination is the high byte of the entry's upper word.
		__target_IO_APIC_irq(irqd_cfg(data), SET_APIC_LOGICAL_ID(dest));
		// Tells the core that the affinity mask has already been recorded in the line's data, so
		// the core need not copy it.
		ret = IRQ_SET_MASK_OK_NOCOPY;
	}
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return ret;
}

// True when at least one pin of the line still waits for its EOI. The lock is dropped on both ways
// out.
static bool io_apic_level_ack_pending(struct irq_cfg *cfg)
{
	struct irq_pin_list *entry;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	for_each_irq_pin(entry, cfg->irq_2_pin) {
		unsigned int reg = io_apic_read((unsigned int)entry->apic,
						0x10 + (unsigned int)entry->pin * 2);
		if (reg & IO_APIC_REDIR_REMOTE_IRR) {
			raw_spin_unlock_irqrestore(&ioapic_lock, flags);
			return true;
		}
	}
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return false;
}

// The level EOI: a pending affinity change happens with the line masked and no interrupt still
// in flight (remote IRR clear), or the new entry could lose one.
static void ack_ioapic_level(struct irq_data *data)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	bool masked = false;
	unsigned int i, v;

	// Finishes an earlier vector move, if one is under way, before the current vector is used
	// below.
	irq_complete_move(cfg);
	if (unlikely(irqd_is_setaffinity_pending(data))) {
		mask_ioapic(cfg);
		masked = true;
	}
	// The trigger mode register must be read before the EOI, which ends the in-service state it
	// describes. It has 256 bits in 32-bit registers 0x10 apart: vector 0x61 gives offset (0x60 >>
	// 1) = 0x30 and bit 1.
	i = cfg->vector;
	v = apic_read(APIC_TMR + ((i & ~0x1fu) >> 1));
	ack_APIC_irq();
	// The level interrupt was delivered as an edge (a chip erratum): the IO-APIC still waits
	// for its EOI.
	if (!(v & (1u << (i & 0x1f)))) {
		__atomic_fetch_add(&irq_mis_count, 1, __ATOMIC_RELAXED);
		eoi_ioapic_irq(cfg);
	}
	if (unlikely(masked)) {
		// If a pin still shows remote IRR, the move is not made now; it stays pending and is tried
		// again at the next interrupt. The line is unmasked either way, or it would stay silent.
		if (!io_apic_level_ack_pending(cfg))
			irq_move_masked_irq(data);
		unmask_ioapic(cfg);
	}
}

// handle_edge_irq acknowledges through irq_ack and handle_fasteoi_irq through irq_eoi, so the
// handler chosen in ioapic_register_intr decides which of the two acknowledgement paths a line
// takes.
struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = apic_ack_edge,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ack_ioapic_level,
	.irq_set_affinity = native_ioapic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	// The pins need no setting of their own to wake the system: a line armed for wake-up is
	// simply left unmasked through the sleep.
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

// Works on the LVT0 register of the CPU it runs on and ignores the line it is given, as just the
// timer line is put on this chip.
static void mask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *)
{
	ack_APIC_irq();
}

struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

// Used when the timer arrives straight at the local APIC's LVT0 pin: the line leaves ioapic_chip,
// so that masking it no longer touches IO-APIC pins.
static void lapic_register_intr(unsigned int irq)
{
	irq_clear_status_flags(irq, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &lapic_chip, handle_edge_irq, "edge");
}

// ---- the MP table's interrupt sources ----

void mp_save_irq(struct mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq,
		    m->dstapic, m->dstirq);
	// Firmware may list a source twice; a record equal in every byte is dropped. Two records that
	// differ in any field are both kept.
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	// The check fires when the last slot has just been filled, so the index used above is below
	// MAX_IRQ_SOURCES each time.
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

// The MP entry of a pin: its IO-APIC's ID or "all", and the pin.
static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	// The first match wins. The result is an index into mp_irqs, with -1 for a pin the tables do
	// not mention; 0 is a valid index.
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) ||
		     mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

// Returns the pin a non-PCI interrupt is wired to, which need not equal its number: many boards
// wire the timer, interrupt 0, to pin 2.
static int find_isa_irq_pin(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;

		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	}
	return -1;
}

static int find_isa_irq_apic(int irq, int type)
{
	int i, ioapic_idx;

	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;

		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			break;
	}
	// The entry names an APIC ID, while callers need the slot index in ioapics, so the ID is
	// looked up. -1 means either no such entry or no IO-APIC with that ID.
	if (i < mp_irq_entries) {
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic)
				return ioapic_idx;
	}
	return -1;
}

// Polarity of an entry (1 = active low): "conforming" means by bus, ISA high and PCI low.
static int mp_irq_polarity(int idx)
{
	int bus = mp_irqs[idx].srcbus;

	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	// Polarity and trigger share irqflag: polarity is masked out directly, trigger sits two bits
	// higher. The reserved encoding is reported and treated as active low.
	case MP_IRQPOL_DEFAULT:
		return test_bit(bus, mp_bus_not_pci) ? IOAPIC_POL_HIGH : IOAPIC_POL_LOW;
	case MP_IRQPOL_ACTIVE_HIGH:
		return IOAPIC_POL_HIGH;
	case MP_IRQPOL_RESERVED:
		pr_warn("broken BIOS!!\n");
		return IOAPIC_POL_LOW;
	default:
		return IOAPIC_POL_LOW;
	}
}

// Trigger of an entry (1 = level): "conforming" means by bus, ISA edge and PCI level.
static int mp_irq_trigger(int idx)
{
	int bus = mp_irqs[idx].srcbus;

	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return test_bit(bus, mp_bus_not_pci) ? IOAPIC_EDGE : IOAPIC_LEVEL;
	case MP_IRQTRIG_EDGE:
		return IOAPIC_EDGE;
	case MP_IRQTRIG_RESERVED:
		pr_warn("broken BIOS!!\n");
		return IOAPIC_LEVEL;
	default:
		return IOAPIC_LEVEL;
	}
}

// Translates a GSI to the slot whose inclusive range contains it. Empty slots are skipped, because
// their range of 0 to 0 would otherwise claim GSI 0. A miss is logged unless there are no IO-APICs
// at all.
int mp_find_ioapic(u32 gsi)
{
	int i;

	if (nr_ioapics == 0)
		return -1;
	for_each_ioapic(i) {
		struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);

		if (ioapics[i].nr_registers && gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	struct mp_ioapic_gsi *gsi_cfg;

	if (WARN_ON(ioapic < 0 || ioapic >= MAX_IO_APICS))
		return -1;
	gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	// The unsigned subtraction below is meaningful only inside the range, so a GSI that belongs to
	// another IO-APIC is refused with a warning.
	if (WARN_ON(gsi > gsi_cfg->gsi_end || gsi < gsi_cfg->gsi_base))
		return -1;
	return (int)(gsi - gsi_cfg->gsi_base);
}

bool mp_ioapic_registered(u32 gsi_base)
{
	int ioapic;

	for_each_ioapic(ioapic)
		if (ioapics[ioapic].nr_registers &&
		    ioapics[ioapic].gsi_config.gsi_base == gsi_base)
			return true;
	return false;
}

// Fills in trigger and polarity from the firmware's entry for the GSI and returns 0. On -1 both
// outputs are left untouched, and the caller has to supply defaults, as mp_irqdomain_map does.
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
	int ioapic, pin, idx;

	if (skip_ioapic_setup)
		return -1;
	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*trigger = mp_irq_trigger(idx);
	*polarity = mp_irq_polarity(idx);
	return 0;
}

// ---- setting a pin up ----

int native_setup_ioapic_entry(int, struct IO_APIC_route_entry *entry, unsigned int destination,
			      int vector, void *attr_ptr)
{
	struct io_apic_irq_attr *attr = (struct io_apic_irq_attr *)attr_ptr;

	// Zeroes the status and reserved fields too, since the caller passes an uninitialised entry
	// from its stack.
	memset(entry, 0, sizeof(*entry));
	entry->delivery_mode = apic->irq_delivery_mode;
	entry->dest_mode = apic->irq_dest_mode;
	entry->dest = destination;
	entry->vector = (u32)vector;
	entry->trigger = (u32)attr->trigger;
	entry->polarity = (u32)attr->polarity;
	// A level line is unmasked when it is started; an edge line can lose no interrupt.
	entry->mask = attr->trigger ? 1 : 0;
	return 0;
}

static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags);

static int IO_APIC_irq_trigger(unsigned int irq)
{
	int ioapic, pin;

	// Searches all pins for one whose table entry leads to this line. The flags of 0 make
	// pin_2_irq look a number up without allocating one.
	for_each_ioapic_pin(ioapic, pin) {
		int idx = find_irq_entry(ioapic, pin, mp_INT);

		if (idx != -1 && (int)irq == pin_2_irq(idx, ioapic, pin, 0))
			return mp_irq_trigger(idx);
	}
	// Nothing says: edge.
	return 0;
}

static void ioapic_register_intr(unsigned int irq, int trigger)
{
	bool fasteoi;

	// Level lines take the fasteoi flow, which signals the EOI after the handlers have run; edge
	// lines are acknowledged first. IRQ_LEVEL is kept in step with that choice, and IOAPIC_AUTO
	// leaves the decision to the tables.
	if ((trigger == IOAPIC_AUTO && IO_APIC_irq_trigger(irq)) || trigger == IOAPIC_LEVEL) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		fasteoi = true;
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		fasteoi = false;
	}
	irq_set_chip_and_handler_name(irq, &ioapic_chip,
				      fasteoi ? handle_fasteoi_irq : handle_edge_irq,
				      fasteoi ? "fasteoi" : "edge");
}

// Prepares vector, destination and entry in memory, installs the flow handler, silences the 8259,
// and writes the entry to the chip last. An edge entry goes in unmasked, so an interrupt can
// arrive right after that write and must find everything ready.
static void setup_ioapic_irq(unsigned int irq, struct irq_cfg *cfg,
			     struct io_apic_irq_attr *attr)
{
	struct IO_APIC_route_entry entry;
	unsigned int dest;

	if (!IO_APIC_IRQ(irq))
		return;
	if (assign_irq_vector((int)irq, cfg, apic->target_cpus()))
		return;
	if (apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest)) {
		pr_warn("Failed to obtain apicid for ioapic %d, pin %d\n",
			mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
		// The vector was assigned just above and has no entry that uses it, so it is given back;
		// otherwise each failed attempt would use one up.
		clear_irq_vector((int)irq, cfg);
		return;
	}
	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
		    attr->ioapic, mpc_ioapic_id(attr->ioapic), attr->ioapic_pin, cfg->vector, irq,
		    attr->trigger, attr->polarity, dest);
	if (x86_io_apic_ops.setup_entry((int)irq, &entry, dest, cfg->vector, attr)) {
		pr_warn("Failed to setup ioapic entry for ioapic  %d, pin %d\n",
			mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
		clear_irq_vector((int)irq, cfg);
		return;
	}
	ioapic_register_intr(irq, attr->trigger);
	// The line must not be delivered by both controllers, so the 8259 lets go before the IO-APIC
	// entry is written.
	if (irq < (unsigned int)nr_legacy_irqs())
		legacy_pic->mask(irq);
	ioapic_write_entry(attr->ioapic, attr->ioapic_pin, entry);
}

// Creates the line's data if needed, records the pin and programs it. The return value covers the
// allocation and the pin list; setup_ioapic_irq has no result and leaves the entry unwritten when
// it gives up.
int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
	struct irq_cfg *cfg = alloc_irq_and_cfg_at(irq, node);
	int ret;

	if (!cfg)
		return -EINVAL;
	ret = __add_pin_to_irq_node(cfg, node, attr->ioapic, attr->ioapic_pin);
	if (!ret)
		setup_ioapic_irq(irq, cfg, attr);
	return ret;
}

int mp_irqdomain_map(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	int ioapic = (int)(long)domain->host_data;
	struct mp_pin_info *info = mp_pin_info(ioapic, (int)hwirq);
	struct io_apic_irq_attr attr;

	// Attributes that were settled by mp_set_gsi_attr or by an earlier mapping are used as they
	// stand; the firmware tables are asked just for a pin still open.
	if (!info->set) {
		u32 gsi = mp_pin_to_gsi(ioapic, (int)hwirq);

		// Pins the tables do not describe are PCI pins: level, active low.
		if (acpi_get_override_irq(gsi, &info->trigger, &info->polarity) < 0) {
			info->trigger = IOAPIC_LEVEL;
			info->polarity = IOAPIC_POL_LOW;
		}
		info->node = NUMA_NO_NODE;
		// Legacy lines are set up at boot with default attributes: their first user may
		// still program the real ones.
		if (virq >= (unsigned int)nr_legacy_irqs() || info->count)
			info->set = 1;
	}
	attr.ioapic = ioapic;
	attr.ioapic_pin = (int)hwirq;
	attr.trigger = info->trigger;
	attr.polarity = info->polarity;
	return io_apic_setup_irq_pin(virq, info->node, &attr);
}

// Undoes mp_irqdomain_map: the pin is silenced before its bookkeeping and vector go, so that no
// interrupt can arrive for a vector already released. The warning reports a line still fed by
// another pin.
void mp_irqdomain_unmap(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *data = irq_get_irq_data(virq);
	struct irq_cfg *cfg = irq_cfg(virq);
	int ioapic = (int)(long)domain->host_data;
	int pin = (int)data->hwirq;

	ioapic_mask_entry(ioapic, pin);
	__remove_pin_from_irq(cfg, ioapic, pin);
	WARN_ON(!list_empty(&cfg->irq_2_pin));
	arch_teardown_hwirq(virq);
}

const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.map = mp_irqdomain_map,
	.unmap = mp_irqdomain_unmap,
};

static int alloc_irq_from_domain(struct irq_domain *domain, u32 gsi, int pin)
{
	int ioapic = (int)(long)domain->host_data;
	int type = ioapics[ioapic].irqdomain_cfg.type;
	int irq = -1;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		// Non-ISA interrupts among the first GSIs get a number of their own.
		if (gsi < (u32)nr_legacy_irqs())
			irq = (int)irq_create_mapping(domain, (unsigned long)pin);
		else if (irq_create_strict_mappings(domain, gsi, (unsigned long)pin, 1) == 0)
			irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_STRICT:
		if (irq_create_strict_mappings(domain, gsi, (unsigned long)pin, 1) == 0)
			irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		irq = (int)irq_create_mapping(domain, (unsigned long)pin);
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		break;
	}
	return irq > 0 ? irq : -1;
}

// ISA interrupts do not go through the domain: several pins may carry the same ISA number
// (firmware that reroutes PCI pins onto ISA lines), and a domain maps one to one.
static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags)
{
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	struct mp_pin_info *info = mp_pin_info(ioapic, pin);
	int irq = -1;

	if (!domain)
		return -1;
	// Held over lookup, mapping and counting, so that two users of the same pin cannot both take
	// themselves for the first.
	down(&ioapic_mutex);
	if (idx >= 0 && test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
		irq = mp_irqs[idx].srcbusirq;
		if (flags & IOAPIC_MAP_ALLOC) {
			// Without a domain to create the mapping, the map function is called directly. Here
			// that happens for the first user only; the second is handled further down.
			if (info->count == 0 && mp_irqdomain_map(domain, (unsigned int)irq,
								  (unsigned long)pin) != 0)
				irq = -1;
			// The timer keeps its pin for good.
			if (irq == 0)
				info->count++;
		}
	} else {
		// A pin that is already mapped keeps its line, so several devices sharing the pin get the
		// same number.
		irq = (int)irq_find_mapping(domain, (unsigned long)pin);
		if (irq <= 0 && (flags & IOAPIC_MAP_ALLOC))
			irq = alloc_irq_from_domain(domain, gsi, pin);
	}
	if (flags & IOAPIC_MAP_ALLOC) {
		// Boot maps a legacy pin first, leaving its attributes open and the count at 1. The next
		// caller finds that 1 and programs the pin again, now with the attributes a driver may
		// have set meanwhile; mp_irqdomain_map then marks them settled. With the count at 2 or
		// more nothing is rewritten.
		if (mp_is_legacy_irq(irq) && info->count == 1 &&
		    mp_irqdomain_map(domain, (unsigned int)irq, (unsigned long)pin) != 0)
			irq = -1;
		// Each successful allocation adds one user, to be dropped by mp_unmap_irq. If a failed
		// attempt leaves the pin without users, its attributes are opened again so that a later
		// caller can choose others.
		if (irq > 0)
			info->count++;
		else if (info->count == 0)
			info->set = 0;
	}
	up(&ioapic_mutex);
	return irq > 0 ? irq : -1;
}

static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = mp_pin_to_gsi(ioapic, pin);

	// A mismatch between table entry and pin is reported, and the mapping goes on with the pin
	// that was passed in.
	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	// "pirq=" overrides of PCI pins 16-23.
	if (pin >= 16 && pin <= 23 && pirq_entries[pin - 16] != -1) {
		if (!pirq_entries[pin - 16]) {
			apic_printk(APIC_VERBOSE, KERN_DEBUG "disabling PIRQ%d\n", pin - 16);
		} else {
			int irq = pirq_entries[pin - 16];

			apic_printk(APIC_VERBOSE, KERN_DEBUG "using PIRQ%d -> IRQ %d\n", pin - 16,
				    irq);
			// An override returns before the mapping code, so the number comes back without a user
			// being counted on the pin.
			return irq;
		}
	}
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags);
}

// With IOAPIC_MAP_CHECK a pin must appear in the tables to be mapped; without it, idx may be -1
// and the pin is treated as a PCI pin. IOAPIC_MAP_ALLOC lets a missing mapping be created.
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags)
{
	int ioapic, pin, idx;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -1;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags);
}

// Counterpart of a mapping made with IOAPIC_MAP_ALLOC; one call is due for each such mapping. A
// line without a domain is ignored.
void mp_unmap_irq(int irq)
{
	struct irq_data *data = irq_get_irq_data((unsigned int)irq);
	struct mp_pin_info *info;
	int ioapic, pin;

	if (!data || !data->domain)
		return;
	ioapic = (int)(long)data->domain->host_data;
	pin = (int)data->hwirq;
	info = mp_pin_info(ioapic, pin);
	down(&ioapic_mutex);
	// The last user clears the settled mark, so the next one may pick other attributes.
	if (--info->count == 0) {
		info->set = 0;
		// The legacy lines of a legacy domain may have been mapped by a direct call of
		// mp_irqdomain_map, so they are unmapped directly as well; the others are released through
		// the domain core.
		if (irq < nr_legacy_irqs() &&
		    ioapics[ioapic].irqdomain_cfg.type == IOAPIC_DOMAIN_LEGACY)
			mp_irqdomain_unmap(data->domain, (unsigned int)irq);
		else
			irq_dispose_mapping((unsigned int)irq);
	}
	up(&ioapic_mutex);
}

// Records attributes for a pin before it is mapped; the hardware is not touched. The first caller
// decides, and later ones get 0 if they ask for the same trigger and polarity, or -EBUSY. A
// different node alone is no conflict.
int mp_set_gsi_attr(u32 gsi, int trigger, int polarity, int node)
{
	int ret = 0, ioapic, pin;
	struct mp_pin_info *info;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	info = mp_pin_info(ioapic, pin);
	// Reduced to 0 or 1 so that the comparison below works for any nonzero argument.
	trigger = trigger ? 1 : 0;
	polarity = polarity ? 1 : 0;
	down(&ioapic_mutex);
	if (!info->set) {
		info->trigger = trigger;
		info->polarity = polarity;
		info->node = node;
		info->set = 1;
	} else if (info->trigger != trigger || info->polarity != polarity) {
		ret = -EBUSY;
	}
	up(&ioapic_mutex);
	return ret;
}

// Finds the line of a PCI slot's interrupt pin in the MP table. PCI entries pack both into
// srcbusirq: 0x1d means slot 0x1d >> 2 = 7 and pin 0x1d & 3 = 1. An exact match ends the search at
// once.
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	int irq, i, best_ioapic = -1, best_idx = -1;

	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus,
		    slot, pin);
	if (test_bit(bus, mp_bus_not_pci)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx, found = 0;

		if (bus != lbus || mp_irqs[i].irqtype != mp_INT ||
		    slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;
		// The break leaves ioapic_idx at the matching IO-APIC, which is used below; with "all" as
		// target that is the first one.
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic ||
			    mp_irqs[i].dstapic == MP_APIC_ALL) {
				found = 1;
				break;
			}
		if (!found)
			continue;
		// A legacy number the IO-APIC does not serve belongs to the 8259.
		irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
		if (irq > 0 && !IO_APIC_IRQ((unsigned int)irq))
			continue;
		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			goto out;
		}
		// The first entry of the slot serves when no pin matches exactly.
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;
out:
	// The candidates above were looked up without allocating. Just the chosen entry gets a mapping
	// and a user count here.
	return pin_2_irq(best_idx, best_ioapic, mp_irqs[best_idx].dstirq, IOAPIC_MAP_ALLOC);
}

unsigned int arch_dynirq_lower_bound(unsigned int)
{
	// Below lie the numbers the firmware routes statically (one per GSI).
	return ioapic_initialized ? ioapic_dynirq_base : gsi_top;
}

// ---- registration ----

static void alloc_ioapic_saved_registers(int idx)
{
	size_t size;

	// A buffer that exists already is kept, so calling this again is harmless. A failed allocation
	// is logged and does not stop the boot.
	if (ioapics[idx].saved_registers)
		return;
	size = sizeof(struct IO_APIC_route_entry) * (size_t)ioapics[idx].nr_registers;
	ioapics[idx].saved_registers = (struct IO_APIC_route_entry *)kzalloc(size, GFP_KERNEL);
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

static void free_ioapic_saved_registers(int idx)
{
	kfree(ioapics[idx].saved_registers);
	ioapics[idx].saved_registers = NULL;
}

// Allocates the pin information and, if the type is valid, the domain over it. The size comes from
// the GSI range and not from nr_registers, because a hot-added IO-APIC gets nr_registers only
// after this has succeeded.
static int mp_irqdomain_create(int ioapic)
{
	struct ioapic *ip = &ioapics[ioapic];
	struct ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	int hwirqs = mp_ioapic_pin_count(ioapic);

	ip->pin_info =
		(struct mp_pin_info *)kzalloc(sizeof(struct mp_pin_info) * (size_t)hwirqs, GFP_KERNEL);
	if (!ip->pin_info)
		return -ENOMEM;
	// No domain is wanted, but the pin information stays allocated and the call counts as a
	// success.
	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;
	ip->irqdomain = irq_domain_add_linear(cfg->dev, (unsigned int)hwirqs, cfg->ops,
					      (void *)(long)ioapic);
	if (!ip->irqdomain) {
		kfree(ip->pin_info);
		ip->pin_info = NULL;
		return -ENOMEM;
	}
	// Statically routed numbers end where this IO-APIC's GSIs end.
	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = max(ioapic_dynirq_base, gsi_cfg->gsi_end + 1);
	// The IO-APIC that owns GSI 0 carries the legacy lines; its domain answers lookups that name
	// no domain.
	if (gsi_cfg->gsi_base == 0)
		irq_set_default_host(ip->irqdomain);
	return 0;
}

// Also works on a slot that has no domain or no pin information. Both pointers are cleared, so
// that nothing keeps referring to the freed memory.
static void ioapic_destroy_irqdomain(int idx)
{
	if (ioapics[idx].irqdomain) {
		irq_domain_remove(ioapics[idx].irqdomain);
		ioapics[idx].irqdomain = NULL;
	}
	kfree(ioapics[idx].pin_info);
	ioapics[idx].pin_info = NULL;
}

static int bad_ioapic_register(int idx)
{
	union IO_APIC_reg_00 reg_00;
	union IO_APIC_reg_01 reg_01;
	union IO_APIC_reg_02 reg_02;

	reg_00.raw = io_apic_read((unsigned int)idx, 0);
	reg_01.raw = io_apic_read((unsigned int)idx, 1);
	reg_02.raw = io_apic_read((unsigned int)idx, 2);
	// Reads from an address where no device answers give all ones. Three registers are tested
	// together, as one alone might hold that value by chance.
	if (reg_00.raw == ~0u && reg_01.raw == ~0u && reg_02.raw == ~0u) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n",
			mpc_ioapic_addr(idx));
		return 1;
	}
	return 0;
}

// Older Intel systems arbitrate IO-APICs and CPUs by APIC ID: IDs must be unique among both.
static int io_apic_get_unique_id(int ioapic, int apic_id)
{
	static physid_mask_t apic_id_map = PHYSID_MASK_NONE;
	union IO_APIC_reg_00 reg_00;
	physid_mask_t tmp;
	unsigned long flags;
	int i = 0;

	// Built on the first call from the CPUs' IDs and kept afterwards, so that the IDs handed to
	// earlier IO-APICs also count as taken.
	if (physids_empty(apic_id_map))
		apic->ioapic_phys_id_map(&phys_cpu_present_map, &apic_id_map);
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_00.raw = io_apic_read((unsigned int)ioapic, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);

	// The broadcast ID and anything above it cannot name one APIC, so the ID the chip currently
	// holds is tried instead.
	if (apic_id >= get_physical_broadcast()) {
		pr_warn("IOAPIC[%d]: Invalid apic_id %d, trying %d\n", ioapic, apic_id,
			reg_00.bits.ID);
		apic_id = (int)reg_00.bits.ID;
	}
	if (apic->check_apicid_used(&apic_id_map, apic_id)) {
		// Takes the lowest free ID: with 0, 1 and 2 in use, it settles on 3. Running out below the
		// broadcast ID is fatal.
		for (i = 0; i < get_physical_broadcast(); i++)
			if (!apic->check_apicid_used(&apic_id_map, i))
				break;
		if (i == get_physical_broadcast())
			panic("Max apic_id exceeded!\n");
		pr_warn("IOAPIC[%d]: apic_id %d already used, trying %d\n", ioapic, apic_id, i);
		apic_id = i;
	}
	apic->apicid_to_cpu_present(apic_id, &tmp);
	// Claims the ID before the chip is written, so the next IO-APIC cannot be given the same one.
	physids_or(apic_id_map, apic_id_map, tmp);

	if ((int)reg_00.bits.ID != apic_id) {
		reg_00.bits.ID = (u32)apic_id;
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		io_apic_write((unsigned int)ioapic, 0, reg_00.raw);
		// Read back because the chip may not accept the new ID; 0xff then tells the caller that
		// the change failed.
		reg_00.raw = io_apic_read((unsigned int)ioapic, 0);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
		if ((int)reg_00.bits.ID != apic_id) {
			pr_err("IOAPIC[%d]: Unable to change apic_id!\n", ioapic);
			return 0xff;
		}
	}
	apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", ioapic, apic_id);
	return apic_id;
}

// Just Intel machines whose local APIC is older than the xAPIC need the check; elsewhere the
// firmware's ID is taken as given.
static int io_apic_unique_id(int idx, int id)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL &&
	    !APIC_XAPIC(apic_version[boot_cpu_physical_apicid & 0xff]))
		return io_apic_get_unique_id(idx, id);
	return id;
}

static int io_apic_get_version(int ioapic)
{
	union IO_APIC_reg_01 reg_01;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_01.raw = io_apic_read((unsigned int)ioapic, 1);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return (int)reg_01.bits.version;
}

static int io_apic_get_redir_entries(int ioapic)
{
	union IO_APIC_reg_01 reg_01;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_01.raw = io_apic_read((unsigned int)ioapic, 1);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	// The register holds the highest entry's index.
	return (int)reg_01.bits.entries + 1;
}

// Returns the lowest empty slot, so a slot freed by a removal is used again. MAX_IO_APICS means
// that all are taken.
static int find_free_ioapic_entry(void)
{
	int idx;

	for (idx = 0; idx < MAX_IO_APICS; idx++)
		if (ioapics[idx].nr_registers == 0)
			return idx;
	return MAX_IO_APICS;
}

// Trust boundary: address, ID and GSI base come from firmware tables; a chip that does not answer
// or overlaps another's GSIs is refused and unmapped.
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	// Once the boot sequence is over, nothing will come by later to create the domain, so it has
	// to be done in this call.
	bool hotplug = !!ioapic_initialized;
	struct mp_ioapic_gsi *gsi_cfg;
	int idx, ioapic, entries;
	u32 gsi_end;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].nr_registers && ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}
	}
	idx = find_free_ioapic_entry();
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS,
			idx);
		return -ENOSPC;
	}
	// The slot is filled in while nr_registers is still 0. A return on one of the error paths
	// below therefore leaves it free, without the contents having to be undone.
	ioapics[idx].mp_config.type = MP_IOAPIC;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;
	// The address has to be stored and mapped before the probe, since each register access goes
	// through this fixmap slot.
	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);
	if (bad_ioapic_register(idx)) {
		clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
		return -ENODEV;
	}
	ioapics[idx].mp_config.apicid = (unsigned char)io_apic_unique_id(idx, id);
	ioapics[idx].mp_config.apicver = (unsigned char)io_apic_get_version(idx);

	entries = io_apic_get_redir_entries(idx);
	// The end is inclusive: base 24 with 24 entries ends at 47.
	gsi_end = gsi_base + (u32)entries - 1;
	for_each_ioapic(ioapic) {
		gsi_cfg = mp_ioapic_gsi_routing(ioapic);
		if (!ioapics[ioapic].nr_registers)
			continue;
		if ((gsi_base >= gsi_cfg->gsi_base && gsi_base <= gsi_cfg->gsi_end) ||
		    (gsi_end >= gsi_cfg->gsi_base && gsi_end <= gsi_cfg->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n",
				gsi_base, gsi_end, gsi_cfg->gsi_base, gsi_cfg->gsi_end);
			clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
			return -ENOSPC;
		}
	}
	gsi_cfg = mp_ioapic_gsi_routing(idx);
	gsi_cfg->gsi_base = gsi_base;
	gsi_cfg->gsi_end = gsi_end;
	ioapics[idx].irqdomain = NULL;
	ioapics[idx].irqdomain_cfg = *cfg;

	// After boot the domain is made now; at boot, by setup_IO_APIC.
	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
			return -ENOMEM;
		}
		alloc_ioapic_saved_registers(idx);
	}
	if (gsi_cfg->gsi_end >= gsi_top)
		gsi_top = gsi_cfg->gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	// Done last: from here on the loops and lookups treat the slot as a working IO-APIC, so its
	// range and address must already be in place.
	ioapics[idx].nr_registers = entries;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
		mpc_ioapic_id(idx), mpc_ioapic_ver(idx), mpc_ioapic_addr(idx), gsi_cfg->gsi_base,
		gsi_cfg->gsi_end);
	return 0;
}

// Removes the IO-APIC whose GSIs start at gsi_base. It is refused with -EBUSY while any pin has a
// user, before anything has been changed.
int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic, pin;
	bool found = false;

	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].nr_registers && ioapics[ioapic].gsi_config.gsi_base == gsi_base) {
			found = true;
			break;
		}
	}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	for_each_pin(ioapic, pin) {
		if (ioapics[ioapic].pin_info && mp_pin_info(ioapic, pin)->count) {
			pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
			return -EBUSY;
		}
	}
	// Marks the slot as empty first, so that lookups by GSI stop finding it before its domain and
	// mapping are taken away.
	ioapics[ioapic].nr_registers = 0;
	ioapic_destroy_irqdomain(ioapic);
	free_ioapic_saved_registers(ioapic);
	if (ioapics[ioapic].iomem_res)
		release_resource(ioapics[ioapic].iomem_res);
	clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + ioapic));
	// Wipes the old address and GSI range, leaving the slot ready for find_free_ioapic_entry to
	// hand out again.
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

// ---- boot ----

int __init arch_early_ioapic_init(void)
{
	int i;

	// Without an 8259 there is no line to leave to it, so each legacy number counts as served by
	// the IO-APIC.
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	for_each_ioapic(i)
		alloc_ioapic_saved_registers(i);
	// The legacy lines keep the vectors the 8259 uses, on every CPU.
	for (i = 0; i < nr_legacy_irqs(); i++) {
		struct irq_cfg *cfg = alloc_irq_and_cfg_at((unsigned int)i, 0);

		BUG_ON(!cfg);
		// A nonzero vector also keeps init_IO_APIC_traps from treating the line as one that got
		// none.
		cfg->vector = (u8)ISA_IRQ_VECTOR(i);
		cpumask_setall(&cfg->domain);
	}
	return 0;
}

static struct resource ioapic_resources[MAX_IO_APICS];
static char ioapic_resource_names[MAX_IO_APICS][12];

// Maps each registered IO-APIC and prepares its memory resource. The resource is not entered in
// the tree yet; ioapic_insert_resources does that late in boot.
void __init native_io_apic_init_mappings(void)
{
	unsigned long ioapic_phys;
	int i;

	for_each_ioapic(i) {
		struct resource *res = &ioapic_resources[i];

		if (smp_found_config) {
			ioapic_phys = mpc_ioapic_addr(i);
			// A zero address gives up on the IO-APICs altogether. Because smp_found_config is
			// cleared as well, the remaining rounds of this loop do nothing.
			if (!ioapic_phys) {
				printk(KERN_ERR "WARNING: bogus zero IO-APIC address found in MPTABLE, disabling IO/APIC support!\n");
				smp_found_config = 0;
				skip_ioapic_setup = 1;
				continue;
			}
		} else {
			continue;
		}
		set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    __fix_to_virt(FIX_IO_APIC_BASE_0 + i) + (ioapic_phys & ~PAGE_MASK),
			    ioapic_phys);
		snprintf(ioapic_resource_names[i], sizeof(ioapic_resource_names[i]), "IOAPIC %u",
			 i);
		res->name = ioapic_resource_names[i];
		res->flags = RES_FLAG_MEM | RES_FLAG_BUSY;
		res->start = ioapic_phys;
		res->end = ioapic_phys + IO_APIC_SLOT_SIZE - 1;
		ioapics[i].iomem_res = res;
	}
}

static int __init ioapic_insert_resources(void)
{
	int i;

	for_each_ioapic(i) {
		// Stops at the first IO-APIC without a resource. The message is left out when the IO-APICs
		// were switched off on purpose, where a missing resource is expected.
		if (!ioapics[i].iomem_res) {
			if (nr_ioapics > 0 && !skip_ioapic_setup)
				printk(KERN_ERR "IO APIC resources couldn't be allocated.\n");
			return -1;
		}
		insert_resource(&iomem_resource, ioapics[i].iomem_res);
	}
	return 0;
}
late_initcall(ioapic_insert_resources);

static int __init io_apic_bug_finalize(void)
{
	// The PCI quirks have had their chance by now. Turning -1 into 0 lets native_io_apic_modify
	// stop selecting the register a second time.
	if (sis_apic_bug == -1)
		sis_apic_bug = 0;
	return 0;
}
late_initcall(io_apic_bug_finalize);

// Brings one pin to a masked, empty state in three steps: mask it, clear a remote IRR left behind,
// then overwrite the entry with zeros. The order matters, because the EOI needs the entry's vector
// and trigger mode, which the last step destroys.
void clear_IO_APIC_pin(unsigned int apic_idx, unsigned int pin)
{
	int a = (int)apic_idx, p = (int)pin;
	struct IO_APIC_route_entry entry = ioapic_read_entry(a, p);

	// An SMI pin belongs to the firmware.
	if (entry.delivery_mode == dest_SMI)
		return;
	// Masked, and re-read: a level pin with remote IRR set needs an explicit EOI.
	if (!entry.mask) {
		entry.mask = 1;
		ioapic_write_entry(a, p, entry);
		entry = ioapic_read_entry(a, p);
	}
	if (entry.irr) {
		unsigned long flags;

		// An explicit EOI clears remote IRR only on a level-triggered entry.
		if (!entry.trigger) {
			entry.trigger = IOAPIC_LEVEL;
			ioapic_write_entry(a, p, entry);
		}
		// The EOI hook may read and rewrite the entry register by register, so it needs the lock
		// that the single-entry helpers take for themselves.
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		x86_io_apic_ops.eoi_ioapic_pin(a, p, (int)entry.vector);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}
	ioapic_mask_entry(a, p);
	entry = ioapic_read_entry(a, p);
	// Checked once more, since a remote IRR that survives could block later level interrupts on
	// the pin. It is only reported.
	if (entry.irr)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(a), p);
}

void clear_IO_APIC(void)
{
	int apic_idx, pin;

	for_each_ioapic_pin(apic_idx, pin)
		clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);
}

void enable_IO_APIC(void)
{
	int i8259_apic, i8259_pin, apic_idx, pin;

	// With a count of zero, the walks over the IO-APICs that follow in boot find nothing to do.
	if (skip_ioapic_setup)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;
	// The pin the 8259 is wired to is the one left unmasked in ExtINT mode.
	for_each_ioapic_pin(apic_idx, pin) {
		struct IO_APIC_route_entry entry = ioapic_read_entry(apic_idx, pin);

		if (entry.mask == 0 && entry.delivery_mode == dest_ExtINT) {
			ioapic_i8259.apic = apic_idx;
			ioapic_i8259.pin = pin;
			goto found_i8259;
		}
	}
found_i8259:
	// The table's view is fetched even if the hardware showed a pin. It fills in when the scan
	// found none; when both exist and differ, a warning is logged and the hardware's answer is
	// kept.
	i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if ((ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) && i8259_pin >= 0 &&
	    ioapic_i8259.pin >= 0)
		printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");
	// Whatever firmware or a previous kernel left in the entries goes.
	clear_IO_APIC();
}

static void __init setup_IO_APIC_irqs(void)
{
	int ioapic, pin;

	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for_each_ioapic_pin(ioapic, pin) {
		// Pins of the first IO-APIC are mapped and programmed now. For the others the flags are 0,
		// which finds existing mappings but creates none; they are mapped when a driver asks for
		// them.
		int idx = find_irq_entry(ioapic, pin, mp_INT);

		if (idx < 0)
			apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
				    mpc_ioapic_id(ioapic), pin);
		else
			pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
	}
}

// Lines that got no vector: the legacy ones go back to the 8259.
static void __init init_IO_APIC_traps(void)
{
	unsigned int irq;

	for_each_active_irq(irq) {
		struct irq_cfg *cfg = irq_cfg(irq);

		// A vector of 0 means that none was assigned. Such a line would be dead on the IO-APIC, so
		// it changes chip here.
		if (IO_APIC_IRQ(irq) && cfg && !cfg->vector) {
			if (irq < (unsigned int)nr_legacy_irqs())
				legacy_pic->make_irq(irq);
			else
				irq_set_chip(irq, &no_irq_chip);
		}
	}
}

// Writes a route for the timer by hand, without asking the tables: edge-triggered, active high and
// unmasked at once. The handler is installed before the entry is written, since ticks may arrive
// immediately.
static void __init setup_timer_IRQ0_pin(int apic_id, int pin, int vector)
{
	struct IO_APIC_route_entry entry;
	unsigned int dest;

	memset(&entry, 0, sizeof(entry));
	// If no destination can be computed, the entry is still written with an ID that names no CPU;
	// the tick check that follows then decides.
	if (unlikely(apic->cpu_mask_to_apicid_and(apic->target_cpus(), apic->target_cpus(), &dest)))
		dest = BAD_APICID;
	entry.dest_mode = apic->irq_dest_mode;
	entry.mask = 0;
	entry.dest = dest;
	entry.delivery_mode = apic->irq_delivery_mode;
	entry.polarity = 0;
	entry.trigger = 0;
	entry.vector = (u32)vector;
	irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
	ioapic_write_entry(apic_id, pin, entry);
}

// A route that works must show five ticks; some glue logic stalls after the first tick, and one
// tick may be lost or cached in the local APIC. On a loaded host the ticks of a working route
// come late and merged into one, so the route gets up to a second of the PIT's own count (40 ms
// of the delay loop with another tick device) to show them, and passes as soon as it has. The verification needs the timer start-up installed;
// before it, nothing drives the tick, and the route stands as the tables give it.
#define TIMER_CHECK_MAX_PERIODS HZ

static int __init timer_irq_works(void)
{
	unsigned long t1 = jiffies;
	unsigned long flags;

	// Only a periodic tick on the timer moves jiffies; with none, trust the routing.
	if (no_timer_check || !irq_has_action(0) || !global_clock_event ||
	    !clockevent_state_periodic(global_clock_event))
		return 1;
	flags = arch_local_save_flags();
	// The ticks can be counted only with interrupts on, while check_timer calls this with them
	// off; the saved state is put back afterwards.
	local_irq_enable();
	// Periods by the PIT's own count: a delay loop calibrated on a host that delivered its ticks
	// in bursts may be far too short or far too long.
	if (global_clock_event == &i8253_clockevent) {
		for (unsigned int i = 0; i < TIMER_CHECK_MAX_PERIODS && !time_after(jiffies, t1 + 4); i++)
			if (pit_wait_periods(1))
				break;
	} else {
		for (int i = 0; i < 40 && !time_after(jiffies, t1 + 4); i++)
			mdelay(1);
	}
	arch_local_irq_restore(flags);
	// Starting at jiffies 100, the route passes once the count reaches 105. time_after keeps the
	// comparison right when jiffies wraps around.
	return time_after(jiffies, t1 + 4);
}

// CMOS clock registers used to make the 8259's ExtINT logic start delivering.
#define RTC_PORT_INDEX 0x70
#define RTC_PORT_DATA 0x71
#define RTC_FREQ_SELECT 0x0a
#define RTC_CONTROL 0x0b
#define RTC_INTR_FLAGS 0x0c
#define RTC_RATE_SELECT 0x0f
#define RTC_PIE 0x40
#define RTC_PF 0x40

// The clock is reached through an index port and a data port, so the two accesses belong together
// and must not be mixed with another user's.
static u8 cmos_read(u8 reg)
{
	outb(reg, RTC_PORT_INDEX);
	return inb(RTC_PORT_DATA);
}

static void cmos_write(u8 val, u8 reg)
{
	outb(reg, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
}

// Some chipsets deliver ExtINT only after the first ExtINT cycle: run the clock's periodic
// interrupt through the RTC pin in ExtINT mode for a while.
static void __init unlock_ExtINT_logic(void)
{
	struct IO_APIC_route_entry entry0, entry1;
	unsigned char save_control, save_freq_select;
	int apic_idx, pin, i;

	pin = find_isa_irq_pin(8, mp_INT);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	apic_idx = find_isa_irq_apic(8, mp_INT);
	if (apic_idx == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	// Keeps the clock pin's present entry, which is written back at the end, and borrows its
	// polarity for the temporary one.
	entry0 = ioapic_read_entry(apic_idx, pin);
	clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);

	memset(&entry1, 0, sizeof(entry1));
	entry1.dest_mode = 0;
	entry1.mask = 0;
	// ExtINT delivery goes to this CPU alone, named by its physical ID.
	entry1.dest = (u32)hard_smp_processor_id();
	entry1.delivery_mode = dest_ExtINT;
	entry1.polarity = entry0.polarity;
	entry1.trigger = 0;
	entry1.vector = 0;
	ioapic_write_entry(apic_idx, pin, entry1);

	// Both clock registers are saved before the periodic interrupt is switched on, so that its
	// rate and its control bits can be put back.
	save_control = cmos_read(RTC_CONTROL);
	save_freq_select = cmos_read(RTC_FREQ_SELECT);
	cmos_write((save_freq_select & ~RTC_RATE_SELECT) | 0x6, RTC_FREQ_SELECT);
	cmos_write(save_control | RTC_PIE, RTC_CONTROL);
	// Each round waits about 10 ms and costs 1, and one that sees the periodic flag costs 10 more.
	// If the flag is seen every time, the loop ends after 10 rounds, about 100 ms; if never, after
	// 100 rounds, about a second.
	i = 100;
	while (i-- > 0) {
		// Measured on the PIT where it ticks: the delay loop may have been calibrated against
		// late ticks and run a hundred times too long, which would stall the boot here.
		if (global_clock_event != &i8253_clockevent ||
		    !clockevent_state_periodic(global_clock_event) || pit_wait_periods(3))
			mdelay(10);
		if ((cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}
	// The clock is quietened before its pin is cleared and given back its old entry.
	cmos_write(save_control, RTC_CONTROL);
	cmos_write(save_freq_select, RTC_FREQ_SELECT);
	clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);
	ioapic_write_entry(apic_idx, pin, entry0);
}

// The legacy timer: through the IO-APIC pin the MP table names, else through the 8259's pin,
// else as virtual wire, else as ExtINT.
static void __init check_timer(void)
{
	struct irq_cfg *cfg = irq_cfg(0);
	int apic1, pin1, apic2, pin2;
	unsigned long flags;
	int no_pin1 = 0;

	// Interrupts stay off while routes are changed; timer_irq_works turns them on for the length
	// of each trial.
	flags = arch_local_irq_save();
	// The 8259 must not deliver the timer while the direct route is tried, or its ticks would make
	// a dead pin look alive.
	legacy_pic->mask(0);
	assign_irq_vector(0, cfg, apic->target_cpus());
	// The 8259 may deliver the timer below: the virtual wire through LVT0 must not also.
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	pin1 = find_isa_irq_pin(0, mp_INT);
	apic1 = find_isa_irq_apic(0, mp_INT);
	pin2 = ioapic_i8259.pin;
	apic2 = ioapic_i8259.apic;
	apic_printk(APIC_QUIET, KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n",
		    cfg->vector, apic1, pin1, apic2, pin2);

	// Firmware that lists only one of the two: try it both directly and through the 8259.
	if (pin1 == -1) {
		// The table names no timer pin, so the 8259's pin is tried as a direct one. no_pin1
		// records that no earlier step has set this pin up, and the code below has to do it.
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			add_pin_to_irq_node(cfg, 0, apic1, pin1);
			setup_timer_IRQ0_pin(apic1, pin1, cfg->vector);
		} else {
			// An edge pin was left unmasked by its set-up; a level one is not.
			int idx = find_irq_entry(apic1, pin1, mp_INT);

			if (idx != -1 && mp_irq_trigger(idx))
				unmask_ioapic(cfg);
		}
		// Each route is judged by whether ticks arrive. On success the function ends with that
		// route in place; on failure it is torn down before the next one, so that two routes
		// cannot both deliver the timer.
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, (unsigned int)pin1);
			goto out;
		}
		local_irq_disable();
		clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
		if (!no_pin1)
			apic_printk(APIC_QUIET, KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");
		apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
		apic_printk(APIC_QUIET, KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
		// The line's pin list must follow, or masking and retargeting the timer would still act on
		// the pin just abandoned.
		replace_pin_at_irq_node(cfg, 0, apic1, pin1, apic2, pin2);
		setup_timer_IRQ0_pin(apic2, pin2, cfg->vector);
		// On this route the tick passes through the 8259 into the IO-APIC pin, so the 8259 has to
		// let it out.
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			apic_printk(APIC_QUIET, KERN_INFO "....... works.\n");
			timer_through_8259 = 1;
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
		apic_printk(APIC_QUIET, KERN_INFO "....... failed.\n");
	}

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
	// From here on the IO-APIC is no longer involved: the 8259's output reaches LVT0, which raises
	// the timer's own vector in fixed mode.
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
	apic_printk(APIC_QUIET, KERN_INFO "..... failed.\n");

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	// The last attempt hands the line back to the 8259 completely. In ExtINT mode the vector comes
	// from the 8259 and not from LVT0.
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	apic_printk(APIC_QUIET, KERN_INFO "..... failed :(.\n");
	{
		u64 base;

		if (!rdmsrl_safe(MSR_IA32_APICBASE, &base) && (base & MSR_IA32_APICBASE_EXTD))
			pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
				"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	}
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	arch_local_irq_restore(flags);
}

// Boot-time order matters: which lines the IO-APIC serves, then the domains, then the chips' IDs,
// then the pins, and at the end the timer, which needs its pin already mapped. Nothing happens
// when IO-APIC use is switched off or none was registered.
void __init setup_IO_APIC(void)
{
	int ioapic;

	if (skip_ioapic_setup || !nr_ioapics)
		return;
	// Every legacy line except the cascade is served by the IO-APIC. setup_ioapic_irq checks this
	// bitmap, so it comes first.
	io_apic_irqs = nr_legacy_irqs() ? ~PIC_IRQS : ~0UL;
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	// The pins cannot be mapped without their information, so a failed allocation is fatal at this
	// point.
	for_each_ioapic(ioapic)
		BUG_ON(mp_irqdomain_create(ioapic));
	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	init_IO_APIC_traps();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

// A platform whose timer must tick before the ordinary sequence.
void __init pre_init_apic_IRQ0(void)
{
	// All zero stands for pin 0 of the first IO-APIC, edge-triggered and active high.
	struct io_apic_irq_attr attr = { 0, 0, 0, 0 };

	printk(KERN_INFO "Early APIC setup for system timer0\n");
	setup_local_APIC();
	io_apic_setup_irq_pin(0, 0, &attr);
	irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
}

// Boot CPUs' IDs taken, lines set: the IO-APIC IDs of older systems may need fixing so that
// they are unique against the CPUs.
void __init setup_ioapic_ids_from_mpc(void)
{
	union IO_APIC_reg_00 reg_00;
	physid_mask_t phys_id_present_map;
	int ioapic_idx, i;
	unsigned char old_id;
	unsigned long flags;

	if (acpi_ioapic)
		return;
	// Other vendors, and Intel machines with an xAPIC, do not need IO-APIC IDs to differ from CPU
	// IDs.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL ||
	    APIC_XAPIC(apic_version[boot_cpu_physical_apicid & 0xff]))
		return;
	// Starts with the IDs of the CPUs; each IO-APIC's ID is added as the loop goes on, so a later
	// one that repeats it is caught.
	apic->ioapic_phys_id_map(&phys_cpu_present_map, &phys_id_present_map);

	for_each_ioapic(ioapic_idx) {
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg_00.raw = io_apic_read((unsigned int)ioapic_idx, 0);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
		// Remembered before any change, because the table's interrupt sources still refer to the
		// IO-APIC by this ID.
		old_id = (unsigned char)mpc_ioapic_id(ioapic_idx);

		if (mpc_ioapic_id(ioapic_idx) >= get_physical_broadcast()) {
			printk(KERN_ERR "BIOS bug, IO-APIC#%d ID is %d in the MPC table!...\n",
			       ioapic_idx, mpc_ioapic_id(ioapic_idx));
			printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n",
			       reg_00.bits.ID);
			ioapics[ioapic_idx].mp_config.apicid = (unsigned char)reg_00.bits.ID;
		}
		if (apic->check_apicid_used(&phys_id_present_map, mpc_ioapic_id(ioapic_idx))) {
			printk(KERN_ERR "BIOS bug, IO-APIC#%d ID %d is already used!...\n",
			       ioapic_idx, mpc_ioapic_id(ioapic_idx));
			// Takes the lowest ID that neither a CPU nor an earlier IO-APIC holds.
			for (i = 0; i < get_physical_broadcast(); i++)
				if (!physid_isset(i, phys_id_present_map))
					break;
			if (i >= get_physical_broadcast())
				panic("Max APIC ID exceeded!\n");
			printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n", i);
			physid_set(i, phys_id_present_map);
			ioapics[ioapic_idx].mp_config.apicid = (unsigned char)i;
		} else {
			physid_mask_t tmp;

			apic->apicid_to_cpu_present(mpc_ioapic_id(ioapic_idx), &tmp);
			apic_printk(APIC_VERBOSE, "Setting %d in the phys_id_present_map\n",
				    mpc_ioapic_id(ioapic_idx));
			physids_or(phys_id_present_map, phys_id_present_map, tmp);
		}

		// The sources that named the old ID follow the new one.
		if (old_id != mpc_ioapic_id(ioapic_idx))
			for (i = 0; i < mp_irq_entries; i++)
				if (mp_irqs[i].dstapic == old_id)
					mp_irqs[i].dstapic = (unsigned char)mpc_ioapic_id(ioapic_idx);

		// The chip is written only if it does not already hold the chosen ID.
		if (mpc_ioapic_id(ioapic_idx) == (int)reg_00.bits.ID)
			continue;
		apic_printk(APIC_VERBOSE, KERN_INFO "...changing IO-APIC physical APIC ID to %d ...",
			    mpc_ioapic_id(ioapic_idx));
		reg_00.bits.ID = (u32)mpc_ioapic_id(ioapic_idx);
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		io_apic_write((unsigned int)ioapic_idx, 0, reg_00.raw);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);

		// Reads the register again to see whether the chip took the ID. A refusal is logged, and
		// the boot goes on with the new ID in the table.
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg_00.raw = io_apic_read((unsigned int)ioapic_idx, 0);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
		if ((int)reg_00.bits.ID != mpc_ioapic_id(ioapic_idx))
			pr_cont("could not set ID!\n");
		else
			apic_printk(APIC_VERBOSE, " ok.\n");
	}
}

// ---- suspend, resume, shutdown ----

int save_ioapic_entries(void)
{
	int apic_idx, pin, err = 0;

	for_each_ioapic(apic_idx) {
		// An entry a hot-removed IO-APIC left has nothing to save.
		if (!ioapics[apic_idx].nr_registers)
			continue;
		if (!ioapics[apic_idx].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic_idx, pin)
			ioapics[apic_idx].saved_registers[pin] = ioapic_read_entry(apic_idx, pin);
	}
	return err;
}

// Masks the pins that were open when save_ioapic_entries ran, so that must come first. Just a
// local copy is changed: the saved entries keep their mask bits and restore_ioapic_entries can
// bring the old state back.
int mask_ioapic_entries(void)
{
	int apic_idx, pin;

	for_each_ioapic(apic_idx) {
		if (!ioapics[apic_idx].saved_registers)
			continue;
		for_each_pin(apic_idx, pin) {
			struct IO_APIC_route_entry entry = ioapics[apic_idx].saved_registers[pin];

			if (!entry.mask) {
				entry.mask = 1;
				ioapic_write_entry(apic_idx, pin, entry);
			}
		}
	}
	return 0;
}

// Writes the saved entries back as they were, mask bits included. An IO-APIC without a buffer is
// passed over.
int restore_ioapic_entries(void)
{
	int apic_idx, pin;

	for_each_ioapic(apic_idx) {
		if (!ioapics[apic_idx].saved_registers)
			continue;
		for_each_pin(apic_idx, pin)
			ioapic_write_entry(apic_idx, pin, ioapics[apic_idx].saved_registers[pin]);
	}
	return 0;
}

void ioapic_resume(void)
{
	union IO_APIC_reg_00 reg_00;
	unsigned long flags;
	int ioapic_idx;

	for_each_ioapic_reverse(ioapic_idx) {
		// A hot-removed IO-APIC's entry maps nothing any more.
		if (!ioapics[ioapic_idx].nr_registers)
			continue;
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg_00.raw = io_apic_read((unsigned int)ioapic_idx, 0);
		// The ID the chip should have is kept in mp_config, so it need not be saved separately. It
		// is written only if the chip lost it.
		if ((int)reg_00.bits.ID != mpc_ioapic_id(ioapic_idx)) {
			reg_00.bits.ID = (u32)mpc_ioapic_id(ioapic_idx);
			io_apic_write((unsigned int)ioapic_idx, 0, reg_00.raw);
		}
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}
	restore_ioapic_entries();
}

// A system sleep loses the IO-APICs' routes: the entries are read before the CPUs stop and
// written back, ID first, before interrupts come back.
static struct syscore_ops ioapic_syscore_ops = {
	.suspend = save_ioapic_entries,
	.resume = ioapic_resume,
};

static int __init ioapic_init_ops(void)
{
	register_syscore_ops(&ioapic_syscore_ops);
	return 0;
}
device_initcall(ioapic_init_ops);

void native_disable_io_apic(void)
{
	// The 8259 goes back to its pin as ExtINT, delivered to this CPU.
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry;

		// Clears the reserved bits too; the assignments below spell out the fields that make up an
		// unmasked, edge-triggered ExtINT entry with physical destination.
		memset(&entry, 0, sizeof(entry));
		entry.mask = 0;
		entry.trigger = 0;
		entry.irr = 0;
		entry.polarity = 0;
		entry.delivery_status = 0;
		entry.dest_mode = 0;
		entry.delivery_mode = dest_ExtINT;
		entry.vector = 0;
		entry.dest = read_apic_id();
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	// The argument tells the local APIC code whether the 8259 now arrives through an IO-APIC pin,
	// in which case LVT0 need not carry it.
	if (boot_cpu_has(X86_FEATURE_APIC) || apic_from_smp_config())
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

// First silences all pins, then lets the platform hook restore the wiring for the 8259. The order
// counts, since clearing afterwards would wipe that route. Without legacy lines there is nothing
// to restore.
void disable_IO_APIC(void)
{
	clear_IO_APIC();
	if (!nr_legacy_irqs())
		return;
	x86_io_apic_ops.disable();
}

// Resets the lock whatever its state, so it may be called only when no other CPU can be inside a
// locked section any more.
void ioapic_zap_locks(void)
{
	raw_spin_lock_init(&ioapic_lock);
}

// ---- the boot-time dump ----

void native_io_apic_print_entries(unsigned int apic_idx, unsigned int nr_entries)
{
	printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:\n");
	// The bound is included because nr_entries is the highest index as the chip reports it: 23
	// prints 24 rows.
	for (unsigned int i = 0; i <= nr_entries; i++) {
		struct IO_APIC_route_entry entry = ioapic_read_entry((int)apic_idx, (int)i);

		printk(KERN_DEBUG " %02x %02X  ", i, entry.dest);
		pr_cont("%1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", entry.mask,
			entry.trigger, entry.irr, entry.polarity, entry.delivery_status,
			entry.dest_mode, entry.delivery_mode, entry.vector);
	}
}

void intel_ir_io_apic_print_entries(unsigned int apic_idx, unsigned int nr_entries)
{
	printk(KERN_DEBUG " NR Indx Fmt Mask Trig IRR Pol Stat Indx2 Zero Vect:\n");
	for (unsigned int i = 0; i <= nr_entries; i++) {
		struct IO_APIC_route_entry entry = ioapic_read_entry((int)apic_idx, (int)i);
		struct IR_IO_APIC_route_entry ir;

		// With interrupt remapping the same bits have another layout, with an index in place of
		// the destination, so the entry is copied into that view before printing.
		memcpy(&ir, &entry, sizeof(ir));
		printk(KERN_DEBUG " %02x %04X ", i, (unsigned int)ir.index);
		pr_cont("%1d   %1d    %1d    %1d   %1d   %1d    %1d     %X    %02X\n",
			(int)ir.format, (int)ir.mask, (int)ir.trigger, (int)ir.irr,
			(int)ir.polarity, (int)ir.delivery_status, (int)ir.index2,
			(unsigned int)ir.zero, (unsigned int)ir.vector);
	}
}

static void __init print_IO_APIC(int ioapic_idx)
{
	union IO_APIC_reg_00 reg_00;
	union IO_APIC_reg_01 reg_01;
	union IO_APIC_reg_02 reg_02;
	union IO_APIC_reg_03 reg_03;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_00.raw = io_apic_read((unsigned int)ioapic_idx, 0);
	reg_01.raw = io_apic_read((unsigned int)ioapic_idx, 1);
	// Registers 2 and 3 are read only from versions that have them; on older chips 0 stands in and
	// the checks below skip them.
	reg_02.raw = reg_01.bits.version >= 0x10 ? io_apic_read((unsigned int)ioapic_idx, 2) : 0;
	reg_03.raw = reg_01.bits.version >= 0x20 ? io_apic_read((unsigned int)ioapic_idx, 3) : 0;
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);

	printk(KERN_DEBUG "IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
	printk(KERN_DEBUG ".... register #00: %08X\n", reg_00.raw);
	printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg_00.bits.ID);
	printk(KERN_DEBUG ".......    : Delivery Type: %X\n", reg_00.bits.delivery_type);
	printk(KERN_DEBUG ".......    : LTS          : %X\n", reg_00.bits.LTS);
	printk(KERN_DEBUG ".... register #01: %08X\n", reg_01.raw);
	printk(KERN_DEBUG ".......     : max redirection entries: %02X\n", reg_01.bits.entries);
	printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", reg_01.bits.PRQ);
	printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", reg_01.bits.version);
	// Some chips alias registers 2 and 3 to register 1.
	if (reg_01.bits.version >= 0x10 && reg_02.raw != reg_01.raw) {
		printk(KERN_DEBUG ".... register #02: %08X\n", reg_02.raw);
		printk(KERN_DEBUG ".......     : arbitration: %02X\n", reg_02.bits.arbitration);
	}
	if (reg_01.bits.version >= 0x20 && reg_03.raw != reg_02.raw && reg_03.raw != reg_01.raw) {
		printk(KERN_DEBUG ".... register #03: %08X\n", reg_03.raw);
		printk(KERN_DEBUG ".......     : Boot DT    : %X\n", reg_03.bits.boot_DT);
	}
	printk(KERN_DEBUG ".... IRQ redirection table:\n");
	x86_io_apic_ops.print_entries((unsigned int)ioapic_idx, reg_01.bits.entries);
}

// Prints the registers and entries of each IO-APIC, then the pins behind each line. Nothing is
// changed, though every entry is read through the chip.
void __init print_IO_APICs(void)
{
	unsigned int irq;
	int ioapic_idx;

	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for_each_ioapic(ioapic_idx)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(ioapic_idx),
		       ioapics[ioapic_idx].nr_registers);
	printk(KERN_INFO "testing the IO APIC.......................\n");
	for_each_ioapic(ioapic_idx)
		print_IO_APIC(ioapic_idx);

	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for_each_active_irq(irq) {
		struct irq_pin_list *entry;
		struct irq_chip *chip = irq_get_chip(irq);
		struct irq_cfg *cfg;

		// Lines on another chip, such as those given back to the 8259, are not routed by these
		// pins and are left out.
		if (chip != &ioapic_chip)
			continue;
		cfg = irq_cfg(irq);
		if (!cfg || list_empty(&cfg->irq_2_pin))
			continue;
		printk(KERN_DEBUG "IRQ%d ", irq);
		for_each_irq_pin(entry, cfg->irq_2_pin)
			pr_cont("-> %d:%d", entry->apic, entry->pin);
		pr_cont("\n");
	}
	printk(KERN_INFO ".................................... done.\n");
}
