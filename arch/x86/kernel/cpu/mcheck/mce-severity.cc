// Grading of machine-check records: a first-match table for Intel-style processors, a short
// rule for AMD's, and the debugfs view of which table entries were ever chosen.
#include "mce-internal.h"
#include <asm/processor.h>
#include <norvo/debugfs.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/seq_file.h>
#include <norvo/errno.h>

enum context { IN_KERNEL = 1, IN_USER = 2 };
enum ser { SER_REQUIRED = 1, NO_SER = 2 };
enum exception { EXCP_CONTEXT = 1, NO_EXCP = 2 };

#define SEV(s) .sev = MCE_##s##_SEVERITY
#define MASK(x, y) .mask = (x), .result = (y)
#define MCGMASK(x, y) .mcgmask = (x), .mcgres = (y)
#define BITCLR(x) MASK(x, 0)
#define BITSET(x) MASK(x, x)
#define MCI_UC_S (MCI_STATUS_UC | MCI_STATUS_S)
#define MCI_UC_SAR (MCI_STATUS_UC | MCI_STATUS_S | MCI_STATUS_AR)
#define MCI_ADDR (MCI_STATUS_ADDRV | MCI_STATUS_MISCV)
#define MCACOD 0xefff
#define MCACOD_SCRUB 0x00c0
#define MCACOD_SCRUBMSK 0xeff0
#define MCACOD_L3WB 0x017a
#define MCACOD_DATA 0x0134
#define MCACOD_INSTR 0x0150

#define E(m, r, mm, mr, s, se, ctx, ex, text)                                                  \
	{ .mask = (m), .result = (r), .sev = (u8)(s), .mcgmask = (u8)(mm), .mcgres = (u8)(mr),  \
	  .ser = (u8)(se), .context = (u8)(ctx), .excp = (u8)(ex), .covered = 0, .msg = text }

#define OUSA (MCI_STATUS_OVER | MCI_UC_SAR)

struct severity severities[MCE_SEVERITIES] = {
	E(MCI_STATUS_VAL, 0, 0, 0, MCE_NO_SEVERITY, 0, 0, 0, "Invalid"),
	E(MCI_STATUS_EN, 0, 0, 0, MCE_NO_SEVERITY, 0, 0, EXCP_CONTEXT, "Not enabled"),
	E(MCI_STATUS_PCC, MCI_STATUS_PCC, 0, 0, MCE_PANIC_SEVERITY, 0, 0, 0,
	  "Processor context corrupt"),
	E(0, 0, MCG_STATUS_MCIP, 0, MCE_PANIC_SEVERITY, 0, 0, EXCP_CONTEXT,
	  "MCIP not set in MCA handler"),
	E(0, 0, MCG_STATUS_RIPV | MCG_STATUS_EIPV, 0, MCE_PANIC_SEVERITY, 0, 0, EXCP_CONTEXT,
	  "Neither restart nor error IP"),
	E(0, 0, MCG_STATUS_RIPV, 0, MCE_PANIC_SEVERITY, 0, IN_KERNEL, EXCP_CONTEXT,
	  "In kernel and no restart IP"),
	E(MCI_STATUS_UC | MCI_STATUS_DEFERRED | MCI_STATUS_POISON, MCI_STATUS_DEFERRED, 0, 0,
	  MCE_DEFERRED_SEVERITY, NO_SER, 0, 0, "Deferred error"),
	E(MCI_STATUS_UC, 0, 0, 0, MCE_KEEP_SEVERITY, NO_SER, 0, 0, "Corrected error"),
	E(MCI_UC_SAR, MCI_STATUS_UC, 0, 0, MCE_UCNA_SEVERITY, SER_REQUIRED, 0, 0,
	  "Uncorrected no action required"),
	E(OUSA, MCI_STATUS_UC | MCI_STATUS_AR, 0, 0, MCE_PANIC_SEVERITY, SER_REQUIRED, 0, 0,
	  "Illegal combination (UCNA with AR=1)"),
	E(MCI_STATUS_S, 0, 0, 0, MCE_KEEP_SEVERITY, SER_REQUIRED, 0, 0,
	  "Non signalled machine check"),
	E(OUSA, OUSA, 0, 0, MCE_PANIC_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action required with lost events"),
	E(OUSA | MCI_ADDR, MCI_UC_SAR | MCI_ADDR, MCG_STATUS_RIPV | MCG_STATUS_EIPV,
	  MCG_STATUS_RIPV, MCE_KEEP_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action required but unaffected thread is continuable"),
	E(OUSA | MCI_ADDR | MCACOD, MCI_UC_SAR | MCI_ADDR | MCACOD_DATA, 0, 0, MCE_AR_SEVERITY,
	  SER_REQUIRED, IN_USER, 0, "Action required: data load error in a user process"),
	E(OUSA | MCI_ADDR | MCACOD, MCI_UC_SAR | MCI_ADDR | MCACOD_INSTR, 0, 0, MCE_AR_SEVERITY,
	  SER_REQUIRED, IN_USER, 0, "Action required: instruction fetch error in a user process"),
	E(OUSA, MCI_UC_SAR, 0, 0, MCE_PANIC_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action required: unknown MCACOD"),
	E(OUSA | MCACOD_SCRUBMSK, MCI_UC_S | MCACOD_SCRUB, 0, 0, MCE_AO_SEVERITY, SER_REQUIRED, 0,
	  0, "Action optional: memory scrubbing error"),
	E(OUSA | MCACOD, MCI_UC_S | MCACOD_L3WB, 0, 0, MCE_AO_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action optional: last level cache writeback error"),
	E(OUSA, MCI_UC_S, 0, 0, MCE_SOME_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action optional: unknown MCACOD"),
	E(OUSA, MCI_STATUS_OVER | MCI_UC_S, 0, 0, MCE_SOME_SEVERITY, SER_REQUIRED, 0, 0,
	  "Action optional with lost events"),
	E(MCI_STATUS_OVER | MCI_STATUS_UC, MCI_STATUS_OVER | MCI_STATUS_UC, 0, 0,
	  MCE_PANIC_SEVERITY, 0, 0, 0, "Overflowed uncorrected"),
	E(MCI_STATUS_UC, MCI_STATUS_UC, 0, 0, MCE_UC_SEVERITY, 0, 0, 0, "Uncorrected"),
	E(0, 0, 0, 0, MCE_SOME_SEVERITY, 0, 0, 0, "No match"),
};

static int error_context(struct mce *m)
{
	return ((m->cs & 3) == 3) ? IN_USER : IN_KERNEL;
}

int mce_severity_amd(struct mce *m, int tolerant, char **msg, bool is_excp)
{
	int ctx = error_context(m);

	(void)tolerant;
	(void)msg;
	(void)is_excp;
	if (m->status & MCI_STATUS_PCC)
		return MCE_PANIC_SEVERITY;
	if (m->status & MCI_STATUS_UC) {
		if (mce_flags.overflow_recov) {
			// The processor contains overflowed errors: only a kernel without a restart
			// point is lost.
			if (!(m->mcgstatus & MCG_STATUS_RIPV) && ctx == IN_KERNEL)
				return MCE_PANIC_SEVERITY;
			return MCE_AR_SEVERITY;
		}
		if (m->status & MCI_STATUS_OVER)
			return MCE_PANIC_SEVERITY;
		return MCE_UC_SEVERITY;
	}
	if (m->status & MCI_STATUS_DEFERRED)
		return MCE_DEFERRED_SEVERITY;
	return MCE_KEEP_SEVERITY;
}

int mce_severity_intel(struct mce *m, int tolerant, char **msg, bool is_excp)
{
	enum exception excp = is_excp ? EXCP_CONTEXT : NO_EXCP;
	int ctx = error_context(m);
	struct severity *s;

	for (s = severities;; s++) {
		if ((m->status & s->mask) != s->result)
			continue;
		if ((m->mcgstatus & s->mcgmask) != s->mcgres)
			continue;
		if (s->ser == SER_REQUIRED && !mca_cfg.ser)
			continue;
		if (s->ser == NO_SER && mca_cfg.ser)
			continue;
		if (s->context && ctx != s->context)
			continue;
		if (s->excp && excp != s->excp)
			continue;
		if (msg)
			*msg = (char *)s->msg;
		s->covered = 1;
		if (s->sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL) {
			if (panic_on_oops || tolerant < 1)
				return MCE_PANIC_SEVERITY;
		}
		return s->sev;
	}
}

int (*mce_severity)(struct mce *m, int tolerant, char **msg, bool is_excp) = mce_severity_intel;

void mcheck_vendor_init_severity(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		mce_severity = mce_severity_amd;
}

static void *s_start(struct seq_file *, loff_t *pos)
{
	if (*pos >= MCE_SEVERITIES)
		return NULL;
	return &severities[*pos];
}

static void *s_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < MCE_SEVERITIES ? &severities[*pos] : NULL;
}

static void s_stop(struct seq_file *, void *) {}

static int s_show(struct seq_file *f, void *data)
{
	struct severity *ser = (struct severity *)data;

	seq_printf(f, "%d\t%s\n", ser->covered, ser->msg);
	return 0;
}

static const struct seq_operations severities_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int severities_coverage_open(struct inode *, struct file *file)
{
	return seq_open(file, &severities_seq_ops);
}

static ssize_t severities_coverage_write(struct file *, const char __user *, size_t count,
					 loff_t *)
{
	for (auto &s : severities)
		s.covered = 0;
	return (ssize_t)count;
}

static const struct file_operations severities_coverage_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = severities_coverage_write,
	.open = severities_coverage_open,
	.release = seq_release,
};

static int __init severities_debugfs_init(void)
{
	struct dentry *dmce = mce_get_debugfs_dir();

	if (!dmce)
		return -ENOMEM;
	if (!debugfs_create_file("severities-coverage", 0444, dmce, NULL,
				 &severities_coverage_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(severities_debugfs_init);
