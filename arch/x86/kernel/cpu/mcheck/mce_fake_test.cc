// The machine-check suites' register file and their saved settings (mce_ktest.h).
#include "mce_ktest.h"
#include <asm/apic.h>
#include <norvo/errno.h>
#include <norvo/preempt.h>

// Swaps mce_hw for a table that answers MSR and local-APIC accesses from memory on one chosen CPU
// and passes those of the other CPUs to the saved operations. mce_fake_start saves the
// machine-check settings and then installs the table; mce_fake_stop undoes both, working from the
// copies held in mce_fake. mce_listen and mce_unlisten keep a count and the last record of what
// reaches the decoder chain, apart from the register file.
KTEST_BIG_STATIC(struct mce_fake, mce_fake_area, 1);
struct mce_fake *mce_fake;
struct mce_seen mce_seen;

static bool on_fake_cpu(void)
{
	return mce_fake && smp_processor_id() == mce_fake->cpu;
}

static int fake_rdmsr(u32 msr, u64 *v)
{
	struct mce_fake_reg *r;

	if (!on_fake_cpu())
		return mce_fake->hw->read_msr(msr, v);
	r = mce_fake_find(msr);
	if (!r) {
		*v = 0;
		return mce_fake->missing_faults ? -EIO : 0;
	}
	*v = r->val;
	return 0;
}

static int fake_wrmsr(u32 msr, u64 v)
{
	struct mce_fake_reg *r;

	if (!on_fake_cpu())
		return mce_fake->hw->write_msr(msr, v);
	r = mce_fake_find(msr);
	if (!r) {
		// A first write creates the register with no read-only bits, even when missing_faults
		// makes a read of it fail.
		mce_fake_set(msr, v);
		return 0;
	}
	// Read-only bits keep their old value: with ro 0xf0, a register holding 0xa5 and written with
	// 0x3c becomes 0xac.
	r->val = (r->val & r->ro) | (v & ~r->ro);
	return 0;
}

static u32 fake_apic_read(u32 reg)
{
	if (!on_fake_cpu())
		return mce_fake->hw->apic_read(reg);
	// Registers lie 16 bytes apart, so 0x2f0 lands in slot 0x2f; the mask keeps the index within
	// the 0x40 slots.
	return mce_fake->apic[(reg >> 4) & 0x3f];
}

static void fake_apic_write(u32 reg, u32 v)
{
	if (!on_fake_cpu()) {
		mce_fake->hw->apic_write(reg, v);
		return;
	}
	mce_fake->apic[(reg >> 4) & 0x3f] = v;
}

static int fake_maxlvt(void)
{
	return on_fake_cpu() ? mce_fake->maxlvt : mce_fake->hw->maxlvt();
}

static int fake_setup_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	if (!on_fake_cpu())
		return mce_fake->hw->setup_eilvt(offset, vector, msg_type, mask);
	mce_fake->eilvt_calls++;
	return mce_fake->eilvt_result;
}

static const struct mce_hw_ops fake_ops = {
	.read_msr = fake_rdmsr,
	.write_msr = fake_wrmsr,
	.apic_read = fake_apic_read,
	.apic_write = fake_apic_write,
	.maxlvt = fake_maxlvt,
	.setup_eilvt = fake_setup_eilvt,
};

static int mce_seen_call(struct notifier_block *, unsigned long, void *data)
{
	mce_seen.count++;
	// Copied whole, so that a case can examine the record after the chain has returned.
	mce_seen.last = *(struct mce *)data;
	return NOTIFY_DONE;
}

static struct notifier_block mce_seen_nb = {
	.notifier_call = mce_seen_call,
};

void mce_listen(void)
{
	memset(&mce_seen, 0, sizeof(mce_seen));
	mce_register_decode_chain(&mce_seen_nb);
	// Cleared again so that a record delivered during registration is not counted.
	memset(&mce_seen, 0, sizeof(mce_seen));
}

void mce_unlisten(void)
{
	mce_unregister_decode_chain(&mce_seen_nb);
}

void mce_log_reset(void)
{
	memset(mcelog.entry, 0, sizeof(mcelog.entry));
	mcelog.next = 0;
	mcelog.flags = 0;
	mce_need_notify = 0;
}

bool mce_fake_start(struct ktest *t)
{
	// A case that stopped half-way leaves its file in place: it goes first.
	if (mce_fake)
		mce_fake_stop();
	KTEST_EXPECT(t, mce_banks != NULL && mca_cfg.banks >= 4);
	if (!mce_banks || mca_cfg.banks < 4)
		return false;
	mce_fake = mce_fake_area;
	memset(mce_fake, 0, sizeof(*mce_fake));
	mce_fake->cpu = raw_smp_processor_id();
	// The lowest value that cmci_supported accepts.
	mce_fake->maxlvt = 6;
	mce_fake->hw = mce_hw;
	mce_fake->cfg = mca_cfg;
	mce_fake->severity = mce_severity;
	mce_fake->flags = mce_flags;
	mce_fake->threshold_vector = mce_threshold_vector;
	mce_fake->fake_panic = fake_panic;
	mce_fake->poll_banks = per_cpu(mce_poll_banks, mce_fake->cpu);
	mce_fake->owned = per_cpu(mce_banks_owned, mce_fake->cpu);
	mce_fake->bank_ctl = (u64 *)kcalloc(mca_cfg.banks, sizeof(u64), GFP_KERNEL);
	mce_fake->bank_init = (bool *)kcalloc(mca_cfg.banks, sizeof(bool), GFP_KERNEL);
	for (int i = 0; i < mca_cfg.banks; i++) {
		mce_fake->bank_ctl[i] = mce_banks[i].ctl;
		mce_fake->bank_init[i] = mce_banks[i].init;
	}
	// The suites' banks report whatever they are told: every bank on.
	for (int i = 0; i < mca_cfg.banks; i++)
		mce_banks[i].ctl = ~0ull;
	fake_panic = 1;
	atomic_set(&mce_fake_panicked, 0);
	mce_log_reset();
	barrier();
	// Installed last: the table's functions read mce_fake, which must be filled in by then.
	mce_hw = &fake_ops;
	return true;
}

void mce_fake_stop(void)
{
	unsigned int cpu = mce_fake->cpu;

	// The real operations return first and mce_fake is cleared last, since the fake ones
	// dereference it. mca_cfg comes back before the loop below, which takes its bank count from
	// there.
	mce_hw = mce_fake->hw;
	barrier();
	mca_cfg = mce_fake->cfg;
	mce_severity = mce_fake->severity;
	mce_flags = mce_fake->flags;
	mce_threshold_vector = mce_fake->threshold_vector;
	fake_panic = mce_fake->fake_panic;
	atomic_set(&mce_fake_panicked, 0);
	per_cpu(mce_poll_banks, cpu) = mce_fake->poll_banks;
	per_cpu(mce_banks_owned, cpu) = mce_fake->owned;
	for (int i = 0; i < mca_cfg.banks; i++) {
		mce_banks[i].ctl = mce_fake->bank_ctl[i];
		mce_banks[i].init = mce_fake->bank_init[i];
	}
	kfree(mce_fake->bank_ctl);
	kfree(mce_fake->bank_init);
	mce_log_reset();
	mce_fake = NULL;
}
