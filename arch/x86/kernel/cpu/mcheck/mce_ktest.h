// The machine-check suites' fixture: a small MSR and local-APIC file standing for hardware the
// emulator lacks, answered on one CPU only (the others keep the processor's registers, so that
// their poll timers never see the suite's errors), and the global settings saved and restored.
#pragma once
#include "mce-internal.h"
#include <norvo/ktest.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/string.h>

struct mce_fake_reg {
	u32 msr;
	u64 val;
	u64 ro;       // bits that writes cannot change
};

#define MCE_FAKE_REGS 64

struct mce_fake {
	struct mce_fake_reg regs[MCE_FAKE_REGS];
	int n;
	bool missing_faults;   // an unknown MSR faults instead of reading 0
	unsigned int cpu;
	u32 apic[0x40];        // local-APIC registers 0x000-0x3f0, by register >> 4
	int maxlvt;
	int eilvt_calls;
	int eilvt_result;
	// What was saved.
	const struct mce_hw_ops *hw;
	struct mca_config cfg;
	int (*severity)(struct mce *m, int tolerant, char **msg, bool is_excp);
	struct mce_vendor_flags flags;
	void (*threshold_vector)(void);
	u64 fake_panic;
	u64 *bank_ctl;
	bool *bank_init;
	mce_banks_t poll_banks;
	mce_banks_t owned;
};

extern "C" {
extern struct mce_fake *mce_fake;
}

static inline struct mce_fake_reg *mce_fake_find(u32 msr)
{
	for (int i = 0; i < mce_fake->n; i++)
		if (mce_fake->regs[i].msr == msr)
			return &mce_fake->regs[i];
	return NULL;
}

static inline void mce_fake_set(u32 msr, u64 val, u64 ro = 0)
{
	struct mce_fake_reg *r = mce_fake_find(msr);

	if (!r && mce_fake->n < MCE_FAKE_REGS)
		r = &mce_fake->regs[mce_fake->n++];
	if (r) {
		r->msr = msr;
		r->val = val;
		r->ro = ro;
	}
}

static inline u64 mce_fake_get(u32 msr)
{
	struct mce_fake_reg *r = mce_fake_find(msr);
	return r ? r->val : 0;
}

extern "C" {
bool mce_fake_start(struct ktest *t);
void mce_fake_stop(void);

// Records passed to the decoder chain while a suite listens.
struct mce_seen {
	int count;
	struct mce last;
};
extern struct mce_seen mce_seen;
void mce_listen(void);
void mce_unlisten(void);
// Empties the log without anyone seeing its records.
void mce_log_reset(void);
}
