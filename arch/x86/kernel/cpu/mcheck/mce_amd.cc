// AMD error thresholds: per-bank blocks count corrected errors and interrupt on overflow; each
// block shows its limit, count and interrupt switch in sysfs under the CPU's machine-check
// device. Also the threshold vector's entry, which Intel's corrected-error interrupt shares.
#include "mce-internal.h"
#include <asm/amd_nb.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irq_cpustat.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/smp_ops.h>
#include <asm/processor.h>
#include <norvo/cpu.h>
#include <norvo/errno.h>
#include <norvo/hardirq.h>
#include <norvo/init.h>
#include <norvo/kobject.h>
#include <norvo/kstrtox.h>
#include <norvo/list.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/sysfs.h>

// Upper bound for every walk over a bank's blocks, including the recursion that builds the sysfs
// tree.
#define NR_BLOCKS 9
// Largest value of the 12-bit count field, and so also the highest limit a block can have.
#define THRESHOLD_MAX 0xfff
#define INT_TYPE_APIC 0x00020000
// The _HI masks apply to the upper 32 bits of a block's register, the _LO mask to the lower 32.
#define MASK_VALID_HI 0x80000000
#define MASK_CNTP_HI 0x40000000
#define MASK_LOCKED_HI 0x20000000
#define MASK_LVTOFF_HI 0x00f00000
#define MASK_COUNT_EN_HI 0x00080000
#define MASK_INT_TYPE_HI 0x00060000
#define MASK_OVERFLOW_HI 0x00010000
#define MASK_ERR_COUNT_HI 0x00000fff
#define MASK_BLKPTR_LO 0xff000000
#define MCG_XBLK_ADDR 0xc0000400
#define MSR_CU_DEF_ERR 0xc0000410

// Software copy of one counting block. It is allocated for sysfs and freed through kobj's release,
// while prepare_threshold_block uses a temporary one on the stack just to program the register.
struct threshold_block {
	unsigned int block;
	unsigned int bank;
	unsigned int cpu;
	// MSR number of the block's register, accessed on the CPU named in cpu.
	u32 address;
	u16 interrupt_enable;
	bool interrupt_capable;
	u16 threshold_limit;
	struct kobject kobj;
	// Links a bank's blocks in a ring with no separate head: threshold_bank.blocks points at one
	// member, so a walk from it skips that member, which must be handled separately.
	struct list_head miscj;
};

// One per CPU and bank, except that the CPUs of a node share bank 4's when a northbridge is found.
struct threshold_bank {
	struct kobject *kobj;
	struct threshold_block *blocks;
	// Number of CPUs using a shared bank 4; set only when the bank is published in its
	// northbridge.
	atomic_t cpus;
};

static const char *const th_names[] = {
	"load_store", "insn_fetch", "combined_unit", "", "northbridge", "execution_unit",
};

// Array indexed by bank, allocated by threshold_create_device; NULL while the CPU has no sysfs
// tree.
static DEFINE_PER_CPU(struct threshold_bank **, threshold_banks);
// Bit n is set once block 0 of bank n has been prepared. The interrupt handler and the sysfs code
// skip banks whose bit is clear.
DEFINE_PER_CPU(unsigned char, bank_map);

void default_threshold_interrupt(void)
{
	pr_err("Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

// Stays at the default, which just logs, until a handler is installed; prepare_threshold_block
// does that once an interrupt offset is agreed.
void (*mce_threshold_vector)(void) = default_threshold_interrupt;

void smp_threshold_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	inc_irq_stat(&irq_cpustat_t::irq_threshold_count);
	mce_threshold_vector();
	irq_exit();
	// Acknowledged after the handler has run, so the local APIC does not deliver this vector again
	// in the middle of it.
	ack_APIC_irq();
	set_irq_regs(old_regs);
}

void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
	smp_threshold_interrupt(regs);
}

static int rd_block(u32 msr, u32 *lo, u32 *hi)
{
	u64 v;
	int err = mce_hw_rdmsr(msr, &v);

	*lo = (u32)v;
	*hi = (u32)(v >> 32);
	return err;
}

static void wr_block(u32 msr, u32 lo, u32 hi)
{
	mce_hw_wrmsr(msr, ((u64)hi << 32) | lo);
}

// Block 0 is the bank's MISC; the rest follow the pointer in block 0.
static u32 block_address(unsigned bank, unsigned block, u32 prev_address, u32 low)
{
	if (block == 0)
		return MSR_IA32_MCx_MISC(bank);
	if (block == 1) {
		// The pointer is the top byte times 8. A low word of 0x01000000 gives 8, so block 1 is at
		// 0xc0000408 and block 2 at 0xc0000409.
		u32 ptr = (low & MASK_BLKPTR_LO) >> 21;
		if (!ptr)
			return 0;
		return MCG_XBLK_ADDR + ptr;
	}
	return prev_address + 1;
}

static bool lvt_interrupt_supported(unsigned int bank, u32 msr_high_bits)
{
	// Bank 4 interrupts whatever its capability bit says.
	if (bank == 4)
		return true;
	return msr_high_bits & (1u << 28);
}

// Request passed to threshold_restart_bank. A nonzero reset restarts the count, a nonzero
// old_limit keeps the errors counted so far across a change of limit, and set_lvt_off asks for
// lvt_off to be checked and written.
struct thresh_restart {
	struct threshold_block *b;
	int reset;
	int set_lvt_off;
	int lvt_off;
	u16 old_limit;
};

// Compares the offset reserved for this CPU with the one already in the block's register. A
// negative apic means that no reservation succeeded.
static bool lvt_off_valid(struct threshold_block *b, int apic, u32 lo, u32 hi)
{
	int msr = (int)((hi & MASK_LVTOFF_HI) >> 20);

	if (apic < 0) {
		pr_err("[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, block %d (MSR%08X=0x%x%08x)\n",
		       b->cpu, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	if (apic != msr) {
		pr_err("[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, block %d (MSR%08X=0x%x%08x)\n",
		       b->cpu, apic, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	return true;
}

// Reads, adjusts and rewrites the block's register. It must run on the CPU that owns the block, so
// the sysfs writers send it there with a cross-CPU call.
static void threshold_restart_bank(void *_tr)
{
	struct thresh_restart *tr = (struct thresh_restart *)_tr;
	u32 hi, lo;

	rd_block(tr->b->address, &lo, &hi);
	// The limit fell below the errors already counted: the counter starts again.
	if (tr->b->threshold_limit < (hi & THRESHOLD_MAX))
		tr->reset = 1;
	if (tr->reset) {
		// The counter is preloaded so that it tops out after threshold_limit errors: a limit of 10
		// starts it at 0xff5, and ten errors bring it to 0xfff. The old overflow flag is cleared
		// with it.
		hi = (hi & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) |
		     (THRESHOLD_MAX - tr->b->threshold_limit);
	} else if (tr->old_limit) {
		// Moves the preload and keeps the errors counted. Going from limit 4095 to 4000 with 5
		// errors turns a raw count of 5 into 100, which is the new preload of 95 plus the same 5.
		int new_count = (int)(hi & THRESHOLD_MAX) + (tr->old_limit - tr->b->threshold_limit);
		hi = (hi & ~MASK_ERR_COUNT_HI) | ((u32)new_count & THRESHOLD_MAX);
	}
	// The interrupt type is cleared first, so a block with its switch off, or one that cannot
	// interrupt, is written back with none.
	hi &= ~MASK_INT_TYPE_HI;
	if (!tr->b->interrupt_capable)
		goto done;
	if (tr->set_lvt_off) {
		if (lvt_off_valid(tr->b, tr->lvt_off, lo, hi)) {
			hi &= ~MASK_LVTOFF_HI;
			hi |= (u32)tr->lvt_off << 20;
		}
	}
	if (tr->b->interrupt_enable)
		hi |= INT_TYPE_APIC;
done:
	hi |= MASK_COUNT_EN_HI;
	wr_block(tr->b->address, lo, hi);
}

// Reserves an interrupt offset for this CPU once. After the first success the reserved offset is
// returned unchanged, and later blocks are checked against it.
static int setup_APIC_mce_threshold(int reserved, int new_off)
{
	if (reserved < 0 && !mce_hw->setup_eilvt((u8)new_off, THRESHOLD_APIC_VECTOR,
						 APIC_EILVT_MSG_FIX, 0))
		return new_off;
	return reserved;
}

// Programs a block on the current CPU with the highest limit and a fresh count. Returns the
// reserved offset, still negative if there is none, for the caller to pass to the next block.
static int prepare_threshold_block(unsigned bank, unsigned block, u32 addr, int offset,
				   u32 misc_high)
{
	struct threshold_block b;
	struct thresh_restart tr;
	int new_off;

	if (!block)
		__this_cpu_write(bank_map, (unsigned char)(__this_cpu_read(bank_map) | (1u << bank)));
	memset(&b, 0, sizeof(b));
	b.cpu = smp_processor_id();
	b.bank = bank;
	b.block = block;
	b.address = addr;
	b.interrupt_capable = lvt_interrupt_supported(bank, misc_high);
	if (!b.interrupt_capable)
		goto done;
	b.interrupt_enable = 1;
	new_off = (int)((misc_high & MASK_LVTOFF_HI) >> 20);
	offset = setup_APIC_mce_threshold(offset, new_off);
	if (offset == new_off)
		mce_threshold_vector = amd_threshold_interrupt;
done:
	b.threshold_limit = THRESHOLD_MAX;
	memset(&tr, 0, sizeof(tr));
	tr.b = &b;
	tr.reset = 1;
	tr.lvt_off = offset;
	tr.set_lvt_off = 1;
	threshold_restart_bank(&tr);
	return offset;
}

// Works on the CPU it runs on, since both the registers and bank_map are per CPU.
void mce_amd_feature_init(struct cpuinfo_x86 *)
{
	u32 low = 0, high = 0, address = 0;
	// Carried across all banks and blocks, so that they share one reserved offset.
	int offset = -1;

	for (unsigned bank = 0; bank < mca_cfg.banks; ++bank) {
		for (unsigned block = 0; block < NR_BLOCKS; ++block) {
			address = block_address(bank, block, address, low);
			if (!address)
				break;
			// A failed read ends the bank, because the next address is derived from this block.
			if (rd_block(address, &low, &high))
				break;
			if (!(high & MASK_VALID_HI))
				continue;
			// A block without a counter, or one that is locked, is left as it is; the walk goes on
			// to the next.
			if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
				continue;
			offset = prepare_threshold_block(bank, block, address, offset, high);
		}
	}
}

// Walks the current CPU's flagged banks in the same block order as the setup, looking for a
// counter with its overflow flag set.
void amd_threshold_interrupt(void)
{
	u32 low = 0, high = 0, address = 0;
	unsigned int bank, block, cpu = smp_processor_id();
	struct mce m;

	for (bank = 0; bank < mca_cfg.banks; ++bank) {
		if (!(per_cpu(bank_map, cpu) & (1u << bank)))
			continue;
		for (block = 0; block < NR_BLOCKS; ++block) {
			address = block_address(bank, block, address, low);
			if (!address)
				break;
			if (rd_block(address, &low, &high))
				break;
			if (!(high & MASK_VALID_HI)) {
				if (block)
					continue;
				// An invalid block 0 ends the bank, while an invalid later block is just skipped.
				break;
			}
			if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
				continue;
			if (high & MASK_OVERFLOW_HI) {
				// Only the first overflowing block is handled per interrupt.
				mce_setup(&m);
				m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(bank));
				// Without a valid status there is no error to log, so the handler ends here.
				if (!(m.status & MCI_STATUS_VAL))
					return;
				m.misc = ((u64)high << 32) | low;
				m.bank = (u8)bank;
				mce_log(&m);
				// Cleared only after the record is logged, since the write wipes the status that
				// was copied into it.
				mce_wrmsrl(MSR_IA32_MCx_STATUS(bank), 0);
				return;
			}
		}
	}
}

// ---- sysfs -------------------------------------------------------------------------------------

struct threshold_attr {
	struct attribute attr;
	ssize_t (*show)(struct threshold_block *, char *);
	ssize_t (*store)(struct threshold_block *, const char *, size_t count);
};

static ssize_t show_interrupt_enable(struct threshold_block *b, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)b->interrupt_enable);
}

static ssize_t show_threshold_limit(struct threshold_block *b, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)b->threshold_limit);
}

static ssize_t store_interrupt_enable(struct threshold_block *b, const char *buf, size_t size)
{
	struct thresh_restart tr;
	unsigned long new_v;

	if (!b->interrupt_capable)
		return -EINVAL;
	if (kstrtoul(buf, 0, &new_v) < 0)
		return -EINVAL;
	b->interrupt_enable = !!new_v;
	// With old_limit left at zero the request does not shift the count for a new limit.
	memset(&tr, 0, sizeof(tr));
	tr.b = b;
	// The last argument makes the call wait for the callback, which matters because tr is on this
	// stack.
	smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
	return (ssize_t)size;
}

static ssize_t store_threshold_limit(struct threshold_block *b, const char *buf, size_t size)
{
	struct thresh_restart tr;
	unsigned long new_v;

	if (kstrtoul(buf, 0, &new_v) < 0)
		return -EINVAL;
	// Out-of-range values are clamped, not refused: 0 becomes 1 and 5000 becomes 4095. A stored
	// limit is thus never 0.
	if (new_v > THRESHOLD_MAX)
		new_v = THRESHOLD_MAX;
	if (new_v < 1)
		new_v = 1;
	memset(&tr, 0, sizeof(tr));
	// Saved before the new limit replaces it, as threshold_restart_bank needs the difference
	// between the two.
	tr.old_limit = b->threshold_limit;
	b->threshold_limit = (u16)new_v;
	tr.b = b;
	smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
	return (ssize_t)size;
}

// Carries the address to the remote CPU and brings the register's halves and the read's result
// back.
struct read_block {
	u32 address;
	u32 lo, hi;
	int err;
};

static void read_block_on(void *p)
{
	struct read_block *r = (struct read_block *)p;

	r->err = rd_block(r->address, &r->lo, &r->hi);
}

// The block as the CPU that owns it reads it.
static int rd_block_on(unsigned int cpu, u32 address, u32 *lo, u32 *hi)
{
	struct read_block r = { address, 0, 0, 0 };
	int err = smp_call_function_single((int)cpu, read_block_on, &r, 1);

	*lo = r.lo;
	*hi = r.hi;
	// Failure to reach the CPU takes precedence over the result of the read; in that case both
	// halves are 0.
	return err ? err : r.err;
}

// Subtracts the preload from the raw count: with a limit of 10 and a raw count of 0xff8, 0xff8 -
// 0xff5 shows 3.
static ssize_t show_error_count(struct threshold_block *b, char *buf)
{
	u32 lo, hi;

	rd_block_on(b->cpu, b->address, &lo, &hi);
	return sprintf(buf, "%u\n",
		       ((hi & THRESHOLD_MAX) - (THRESHOLD_MAX - b->threshold_limit)) & THRESHOLD_MAX);
}

// Returns the limit held in software without touching the register. 0 means no such block, as real
// limits are at least 1.
u16 amd_threshold_limit(unsigned int cpu, unsigned int bank, unsigned int block)
{
	struct threshold_bank **banks = per_cpu(threshold_banks, cpu);
	struct threshold_block *b;

	if (!banks || !banks[bank] || !banks[bank]->blocks)
		return 0;
	b = banks[bank]->blocks;
	// The list walk below starts after this block, so it is tested on its own.
	if (b->block == block)
		return b->threshold_limit;
	list_for_each_entry(b, &banks[bank]->blocks->miscj, miscj)
		if (b->block == block)
			return b->threshold_limit;
	return 0;
}

static struct threshold_attr error_count = __ATTR(error_count, 0444, show_error_count, NULL);
static struct threshold_attr threshold_limit =
	__ATTR(threshold_limit, 0644, show_threshold_limit, store_threshold_limit);
static struct threshold_attr interrupt_enable =
	__ATTR(interrupt_enable, 0644, show_interrupt_enable, store_interrupt_enable);

// Shared by all blocks. The third slot is filled in for each block before its kobject is added,
// because the files are created from this array at that point; the last NULL ends the list.
static struct attribute *default_attrs[] = {
	&threshold_limit.attr, &error_count.attr, NULL, NULL,
};

static ssize_t th_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct threshold_block *b = container_of(kobj, struct threshold_block, kobj);
	struct threshold_attr *a = container_of(attr, struct threshold_attr, attr);

	return a->show ? a->show(b, buf) : -EIO;
}

static ssize_t th_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count)
{
	struct threshold_block *b = container_of(kobj, struct threshold_block, kobj);
	struct threshold_attr *a = container_of(attr, struct threshold_attr, attr);

	return a->store ? a->store(b, buf, count) : -EIO;
}

static const struct sysfs_ops threshold_ops = {
	.show = th_show,
	.store = th_store,
};

// Runs when the last reference to the kobject goes, so blocks are given up with kobject_put and
// not with kfree.
static void threshold_block_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct threshold_block, kobj));
}

static struct kobj_type threshold_ktype = {
	.release = threshold_block_release,
	.sysfs_ops = &threshold_ops,
	.default_attrs = default_attrs,
};

// With a NULL block it names the bank's directory. Blocks of bank 4 are named by register address,
// those of other banks by bank number.
static const char *get_name(unsigned int bank, struct threshold_block *b)
{
	if (bank != 4)
		return th_names[bank < 6 ? bank : 3];
	if (!b)
		return th_names[4];
	switch (b->address) {
	// Bank 4's own MISC register, that is, its block 0.
	case 0x413:
		return "dram";
	case 0xc0000408:
		return "ht_links";
	case 0xc0000409:
		return "l3_cache";
	default:
		WARN(1, "Funny MSR: 0x%08x\n", b->address);
		return "";
	}
}

// Adds this block to the bank, then recurses for the next one. The bank must already be in
// threshold_banks. Reads go through the owning CPU, as the caller may run on another.
static int allocate_threshold_blocks(unsigned int cpu, unsigned int bank, unsigned int block,
				     u32 address)
{
	struct threshold_block *b = NULL;
	struct threshold_bank *tb = per_cpu(threshold_banks, cpu)[bank];
	u32 low, high;
	int err;

	if (bank >= mca_cfg.banks || block >= NR_BLOCKS)
		return 0;
	if (rd_block_on(cpu, address, &low, &high))
		return 0;
	if (!(high & MASK_VALID_HI)) {
		if (block)
			goto recurse;
		return 0;
	}
	// An unusable block gets no entry, but the chain continues past it with b still NULL.
	if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
		goto recurse;

	b = (struct threshold_block *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->block = block;
	b->bank = bank;
	b->cpu = cpu;
	b->address = address;
	b->interrupt_enable = 0;
	b->interrupt_capable = lvt_interrupt_supported(bank, high);
	// Matches what prepare_threshold_block wrote to the register.
	b->threshold_limit = THRESHOLD_MAX;
	// The interrupt switch is shown only where the block can interrupt.
	default_attrs[2] = b->interrupt_capable ? &interrupt_enable.attr : NULL;
	INIT_LIST_HEAD(&b->miscj);
	if (tb->blocks)
		list_add(&b->miscj, &tb->blocks->miscj);
	else
		tb->blocks = b;
	err = kobject_init_and_add(&b->kobj, &threshold_ktype, tb->kobj, "%s", get_name(bank, b));
	if (err)
		goto out_free;
recurse:
	address = block_address(bank, block + 1, address, low);
	if (!address)
		return 0;
	err = allocate_threshold_blocks(cpu, bank, block + 1, address);
	if (err)
		goto out_free;
	// Announced only once all later blocks have been added, so a failure further down raises no
	// event for this one.
	if (b)
		kobject_uevent(&b->kobj, KOBJ_ADD);
	return 0;
out_free:
	// Each level of the recursion undoes its own block, the deepest first. The put also covers a
	// failed kobject_init_and_add, which still leaves a reference to drop.
	if (b) {
		if (tb->blocks == b)
			tb->blocks = NULL;
		list_del(&b->miscj);
		kobject_put(&b->kobj);
	}
	return err;
}

// NULL when the system has no northbridges listed; bank 4 is then created per CPU like the others.
static struct amd_northbridge *bank4_nb(unsigned int cpu)
{
	if (!amd_nb_num())
		return NULL;
	return node_to_amd_nb(amd_get_nb_id((int)cpu));
}

static int threshold_create_bank(unsigned int cpu, unsigned int bank)
{
	struct device *dev = per_cpu(mce_device, cpu);
	struct amd_northbridge *nb = NULL;
	struct threshold_bank *b;
	const char *name = get_name(bank, NULL);
	int err;

	if (!dev)
		return -ENODEV;
	if (bank == 4 && (nb = bank4_nb(cpu)) != NULL && nb->bank4) {
		// Another CPU of the node made the shared bank: it is linked here too.
		b = nb->bank4;
		// The link comes before the pointer and the count, so a failure here leaves nothing to
		// undo.
		err = sysfs_create_link(&dev->kobj, b->kobj, name);
		if (err)
			return err;
		per_cpu(threshold_banks, cpu)[bank] = b;
		atomic_inc(&b->cpus);
		return 0;
	}
	b = (struct threshold_bank *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->kobj = kobject_create_and_add(name, &dev->kobj);
	if (!b->kobj) {
		kfree(b);
		return -EINVAL;
	}
	// Must be set before the blocks are allocated, because allocate_threshold_blocks looks the
	// bank up here.
	per_cpu(threshold_banks, cpu)[bank] = b;
	if (nb) {
		atomic_set(&b->cpus, 1);
		// Publishes the bank, so that the node's next CPU links to it instead of creating its own.
		nb->bank4 = b;
	}
	err = allocate_threshold_blocks(cpu, bank, 0, MSR_IA32_MCx_MISC(bank));
	if (!err)
		return 0;
	kobject_put(b->kobj);
	per_cpu(threshold_banks, cpu)[bank] = NULL;
	if (nb)
		nb->bank4 = NULL;
	kfree(b);
	return err;
}

// Builds the tree for the banks flagged in bank_map, so mce_amd_feature_init must have run on that
// CPU first.
int threshold_create_device(unsigned int cpu)
{
	struct threshold_bank **bp;
	int err = 0;

	bp = (struct threshold_bank **)kcalloc(mca_cfg.banks, sizeof(*bp), GFP_KERNEL);
	if (!bp)
		return -ENOMEM;
	per_cpu(threshold_banks, cpu) = bp;
	for (unsigned bank = 0; bank < mca_cfg.banks; ++bank) {
		if (!(per_cpu(bank_map, cpu) & (1u << bank)))
			continue;
		err = threshold_create_bank(cpu, bank);
		if (err)
			return err;
	}
	return err;
}

static void deallocate_threshold_block(unsigned int cpu, unsigned int bank)
{
	struct threshold_block *pos, *tmp;
	struct threshold_bank *head = per_cpu(threshold_banks, cpu)[bank];

	if (!head || !head->blocks)
		return;
	// The put can free the block, hence the walk that fetches the next entry in advance.
	list_for_each_entry_safe(pos, tmp, &head->blocks->miscj, miscj) {
		list_del(&pos->miscj);
		kobject_put(&pos->kobj);
	}
	// The walk does not visit the block that blocks points to, so its reference is dropped last.
	kobject_put(&head->blocks->kobj);
	head->blocks = NULL;
}

static void threshold_remove_bank(unsigned int cpu, unsigned int bank)
{
	struct amd_northbridge *nb;
	struct threshold_bank *b = per_cpu(threshold_banks, cpu)[bank];
	struct device *dev = per_cpu(mce_device, cpu);

	if (!b)
		return;
	if (!b->blocks)
		goto free_out;
	if (bank == 4 && (nb = bank4_nb(cpu)) != NULL) {
		if (!atomic_dec_and_test(&b->cpus)) {
			// Others still use the shared bank: only this CPU's link goes.
			if (dev)
				sysfs_remove_link(&dev->kobj, get_name(bank, NULL));
			per_cpu(threshold_banks, cpu)[bank] = NULL;
			return;
		}
		// The last user withdraws the bank from the northbridge before its blocks are released.
		nb->bank4 = NULL;
	}
	deallocate_threshold_block(cpu, bank);
free_out:
	kobject_del(b->kobj);
	kobject_put(b->kobj);
	kfree(b);
	per_cpu(threshold_banks, cpu)[bank] = NULL;
}

void threshold_remove_device(unsigned int cpu)
{
	if (!per_cpu(threshold_banks, cpu))
		return;
	for (unsigned bank = 0; bank < mca_cfg.banks; ++bank) {
		if (!(per_cpu(bank_map, cpu) & (1u << bank)))
			continue;
		threshold_remove_bank(cpu, bank);
	}
	kfree(per_cpu(threshold_banks, cpu));
	per_cpu(threshold_banks, cpu) = NULL;
}

static void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu)
{
	// The mask makes CPU changes during suspend and resume count the same as ordinary ones.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		threshold_create_device(cpu);
		break;
	case CPU_DEAD:
		threshold_remove_device(cpu);
		break;
	}
}

static int __init threshold_init_device(void)
{
	int lcpu;

	if (!mce_banks || boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return 0;
	// CPUs already online get their devices here; those that come up later are handled by the
	// callback installed below.
	for_each_online_cpu(lcpu) {
		int err = threshold_create_device((unsigned)lcpu);
		if (err)
			return err;
	}
	threshold_cpu_callback = amd_64_threshold_cpu_callback;
	return 0;
}
// After the machine-check devices (an earlier call of the same level, by link order).
late_initcall(threshold_init_device);
