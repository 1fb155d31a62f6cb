// The machine-check core: grading, the log and /dev/mcelog, the poll, the exception handler's
// decisions (on the suites' register file, with the panic only printed), the injected record,
// the deferred-recovery ring, the boot option and the sysfs files.
#include "mce_ktest.h"
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/panic.h>
#include <norvo/preempt.h>
#include <norvo/console.h>
#include <norvo/cpu.h>
#include <norvo/workqueue.h>

#define VAL MCI_STATUS_VAL
#define OVER MCI_STATUS_OVER
#define UC MCI_STATUS_UC
#define EN MCI_STATUS_EN
#define MISCV MCI_STATUS_MISCV
#define ADDRV MCI_STATUS_ADDRV
#define PCC MCI_STATUS_PCC
#define S MCI_STATUS_S
#define AR MCI_STATUS_AR
#define DEF MCI_STATUS_DEFERRED
#define RIPV MCG_STATUS_RIPV
#define EIPV MCG_STATUS_EIPV
#define MCIP MCG_STATUS_MCIP

static const char *const GRADE_MSGS[] = {
	"Invalid", "Not enabled", "Processor context corrupt", "MCIP not set in MCA handler",
	"Neither restart nor error IP", "In kernel and no restart IP", "Deferred error",
	"Corrected error", "Uncorrected no action required",
	"Illegal combination (UCNA with AR=1)", "Non signalled machine check",
	"Action required with lost events", "Action required but unaffected thread is continuable",
	"Action required: data load error in a user process",
	"Action required: instruction fetch error in a user process",
	"Action required: unknown MCACOD", "Action optional: memory scrubbing error",
	"Action optional: last level cache writeback error", "Action optional: unknown MCACOD",
	"Action optional with lost events", "Overflowed uncorrected", "Uncorrected", "No match",
};

static void mce_severity_table(struct ktest *t)
{
	static const struct {
		u64 status, mcg;
		bool ser, user, excp;
		int tolerant;
		int sev, row;
	} cases[] = {
		{ 0, RIPV | MCIP, false, false, false, 1, 0, 0 },
		{ VAL, RIPV | MCIP, false, false, true, 1, 0, 1 },
		// Outside the exception "Not enabled" does not apply: a corrected error.
		{ VAL, RIPV | MCIP, false, false, false, 1, 2, 7 },
		{ VAL | EN | PCC, RIPV | MCIP, false, true, false, 1, 7, 2 },
		{ VAL | EN, RIPV, false, false, true, 1, 7, 3 },
		{ VAL | EN, MCIP, false, true, true, 1, 7, 4 },
		{ VAL | EN, EIPV | MCIP, false, false, true, 1, 7, 5 },
		{ VAL | EN, EIPV | MCIP, false, true, true, 1, 2, 7 },
		{ VAL | EN | DEF, RIPV, false, false, false, 1, 1, 6 },
		{ VAL | EN, RIPV, true, false, false, 1, 2, 10 },
		{ VAL | EN | UC, RIPV, true, false, false, 1, 1, 8 },
		{ VAL | EN | UC | AR, RIPV, true, false, false, 1, 7, 9 },
		{ VAL | EN | OVER | UC | S | AR, RIPV, true, true, false, 1, 7, 11 },
		{ VAL | EN | UC | S | AR | ADDRV | MISCV, RIPV, true, true, false, 1, 2, 12 },
		{ VAL | EN | UC | S | AR | ADDRV | MISCV | 0x134, EIPV, true, true, false, 1, 6, 13 },
		{ VAL | EN | UC | S | AR | ADDRV | MISCV | 0x1150, EIPV, true, true, false, 1, 6, 14 },
		// Action required in the kernel is no user's data: unknown.
		{ VAL | EN | UC | S | AR | ADDRV | MISCV | 0x134, EIPV, true, false, false, 1, 7, 15 },
		{ VAL | EN | UC | S | 0xc3, RIPV, true, false, false, 1, 4, 16 },
		{ VAL | EN | UC | S | 0x17a, RIPV, true, false, false, 1, 4, 17 },
		{ VAL | EN | UC | S | 0x17b, RIPV, true, false, false, 1, 3, 18 },
		{ VAL | EN | OVER | UC | S, RIPV, true, false, false, 1, 3, 19 },
		{ VAL | EN | OVER | UC, RIPV, false, false, false, 1, 7, 20 },
		{ VAL | EN | UC, RIPV, false, true, false, 1, 5, 21 },
		// Uncorrected in the kernel: fatal when nothing may be tolerated, in user mode not.
		{ VAL | EN | UC, RIPV, false, false, false, 0, 7, 21 },
		{ VAL | EN | UC, RIPV, false, true, false, 0, 5, 21 },
		{ VAL | EN | UC, RIPV, false, false, false, 1, 5, 21 },
	};
	bool ser = mca_cfg.ser;

	for (const auto &c : cases) {
		struct mce m;
		char *msg = NULL;

		memset(&m, 0, sizeof(m));
		m.status = c.status;
		m.mcgstatus = c.mcg;
		m.cs = c.user ? __USER_CS : __KERNEL_CS;
		mca_cfg.ser = c.ser;
		for (auto &s : severities)
			s.covered = 0;
		int sev = mce_severity_intel(&m, c.tolerant, &msg, c.excp);
		KTEST_EXPECT_MSG(t, sev == c.sev, "status %llx mcg %llx: grade %d, not %d",
				 (unsigned long long)c.status, (unsigned long long)c.mcg, sev, c.sev);
		KTEST_EXPECT_STREQ(t, msg ? msg : "(none)", GRADE_MSGS[c.row]);
		int covered = 0;
		for (auto &s : severities)
			covered += s.covered;
		KTEST_EXPECT_EQ(t, covered, 1);
		KTEST_EXPECT_EQ(t, (int)severities[c.row].covered, 1);
	}
	mca_cfg.ser = ser;
	for (auto &s : severities)
		s.covered = 0;
}

static void mce_severity_amd_rule(struct ktest *t)
{
	static const struct {
		u64 status, mcg;
		bool recov, user;
		int sev;
	} cases[] = {
		{ VAL | PCC, RIPV, true, true, 7 },
		{ VAL | UC, 0, true, false, 7 },
		{ VAL | UC, 0, true, true, 6 },
		{ VAL | UC, RIPV, true, false, 6 },
		{ VAL | UC | OVER, RIPV, false, true, 7 },
		{ VAL | UC, RIPV, false, true, 5 },
		{ VAL | DEF, RIPV, false, false, 1 },
		{ VAL, RIPV, false, false, 2 },
	};
	struct mce_vendor_flags saved = mce_flags;

	for (const auto &c : cases) {
		struct mce m;
		char *msg = NULL;

		memset(&m, 0, sizeof(m));
		m.status = c.status;
		m.mcgstatus = c.mcg;
		m.cs = c.user ? __USER_CS : __KERNEL_CS;
		mce_flags.overflow_recov = c.recov;
		KTEST_EXPECT_EQ(t, mce_severity_amd(&m, 1, &msg, true), c.sev);
		KTEST_EXPECT(t, msg == NULL);
	}
	mce_flags = saved;
}

#define DBG "/ktest_mce_dbg"

// The coverage file lists the table, counts what grading chose, and is cleared by any write.
static void mce_severities_coverage_file(struct ktest *t)
{
	KTEST_BIG(char, buf, 2048);
	struct mce m;

	if (!ktest_fs_at(t, "debugfs", DBG, "mce"))
		return;
	KTEST_EXPECT_EQ(t, ktest_write_file(DBG "/mce/severities-coverage", "x", 1), 1L);
	memset(&m, 0, sizeof(m));
	m.status = VAL | EN;
	bool ser = mca_cfg.ser;
	mca_cfg.ser = false;
	mce_severity_intel(&m, 1, NULL, false);
	mca_cfg.ser = ser;
	KTEST_ASSERT(t, ktest_read_file(DBG "/mce/severities-coverage", buf, sizeof(buf)) > 0);
	int lines = 0, ones = 0;
	for (char *p = buf; *p; p++) {
		if (p == buf || p[-1] == '\n') {
			lines++;
			if (p[0] == '1' && p[1] == '\t')
				ones++;
		}
	}
	KTEST_EXPECT_EQ(t, lines, MCE_SEVERITIES);
	KTEST_EXPECT_EQ(t, ones, 1);
	KTEST_EXPECT(t, strstr(buf, "0\tInvalid\n") == buf);
	KTEST_EXPECT(t, strstr(buf, "\n1\tCorrected error\n") != NULL);
	KTEST_EXPECT(t, strstr(buf, "\n0\tNo match\n") != NULL);
	KTEST_EXPECT_EQ(t, ktest_write_file(DBG "/mce/severities-coverage", "0\n", 2), 2L);
	KTEST_ASSERT(t, ktest_read_file(DBG "/mce/severities-coverage", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strstr(buf, "\n1\t") == NULL);
}

#define DEV "/ktest_mce_dev"

static long mcelog_open(int flags)
{
	return sys_open(ktest_user_str(DEV "/mcelog"), flags, 0);
}

static int mcelog_ioctl(long fd, unsigned cmd, long *ret)
{
	static int v;

	v = -1;
	*ret = sys_ioctl((unsigned)fd, cmd, (unsigned long)ktest_user_ptr(&v));
	return v;
}

// Thirty-two records fill the log; the thirty-third is dropped and the overflow flag is read
// and cleared once. Reads are whole or refused; the records come out in order and empty the log.
static void mce_log_and_device(struct ktest *t)
{
	KTEST_BIG(char, buf, MCE_LOG_LEN * sizeof(struct mce) + 8);
	static bool mounted;
	long ret;

	if (!mounted) {
		KTEST_ASSERT(t, ktest_mount_devtmpfs(DEV) == 0);
		mounted = true;
	}
	mce_log_reset();
	mce_listen();
	for (int i = 0; i <= MCE_LOG_LEN; i++) {
		struct mce m;
		memset(&m, 0, sizeof(m));
		m.status = VAL | EN | (u64)i;
		m.bank = 1;
		m.addr = 0x1000u * (unsigned)i;
		mce_log(&m);
		KTEST_EXPECT_EQ(t, (int)m.finished, i < MCE_LOG_LEN ? 1 : 0);
	}
	mce_unlisten();
	KTEST_EXPECT_EQ(t, mce_seen.count, MCE_LOG_LEN + 1);
	KTEST_EXPECT_EQ(t, mcelog.next, (u32)MCE_LOG_LEN);
	KTEST_EXPECT_EQ(t, mcelog.flags, 1u);
	KTEST_EXPECT(t, !memcmp(mcelog.signature, "MACHINECHECK", 12));
	KTEST_EXPECT_EQ(t, mcelog.recordlen, 88u);

	long fd = mcelog_open(O_RDONLY);
	KTEST_ASSERT(t, fd >= 0);
	// One exclusive opener or several shared ones.
	KTEST_EXPECT_EQ(t, mcelog_open(O_RDONLY | O_EXCL), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, mcelog_ioctl(fd, MCE_GET_RECORD_LEN, &ret), 88);
	KTEST_EXPECT_EQ(t, ret, 0L);
	KTEST_EXPECT_EQ(t, mcelog_ioctl(fd, MCE_GET_LOG_LEN, &ret), 32);
	KTEST_EXPECT_EQ(t, mcelog_ioctl(fd, MCE_GETCLEAR_FLAGS, &ret), 1);
	KTEST_EXPECT_EQ(t, mcelog_ioctl(fd, MCE_GETCLEAR_FLAGS, &ret), 0);
	mcelog_ioctl(fd, 0x4d04, &ret);
	KTEST_EXPECT_EQ(t, ret, (long)-ENOTTY);

	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(buf), 87), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(buf), MCE_LOG_LEN * 88 - 1),
			(long)-EINVAL);
	KTEST_EXPECT_EQ(t, mcelog.next, (u32)MCE_LOG_LEN);
	ret = sys_read((unsigned)fd, ktest_user_ptr(buf), MCE_LOG_LEN * 88);
	KTEST_EXPECT_EQ(t, ret, (long)(MCE_LOG_LEN * 88));
	for (int i = 0; i < MCE_LOG_LEN; i += 31) {
		struct mce m;
		memcpy(&m, buf + i * 88, 88);
		KTEST_EXPECT_EQ(t, m.status, VAL | EN | (u64)i);
		KTEST_EXPECT_EQ(t, m.addr, 0x1000ull * (unsigned)i);
		KTEST_EXPECT_EQ(t, (int)m.finished, 1);
	}
	KTEST_EXPECT_EQ(t, mcelog.next, 0u);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(buf), MCE_LOG_LEN * 88), 0L);
	ktest_close_now(fd);

	fd = mcelog_open(O_RDONLY | O_EXCL);
	KTEST_EXPECT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, mcelog_open(O_RDONLY), (long)-EBUSY);
	if (fd >= 0)
		ktest_close_now(fd);
	fd = mcelog_open(O_RDONLY);
	KTEST_EXPECT(t, fd >= 0);
	if (fd >= 0)
		ktest_close_now(fd);
	mce_log_reset();
}

static void on_fake_cpu(void (*fn)(void *), void *arg)
{
	smp_call_function_single((int)mce_fake->cpu, fn, arg, 1);
}

static void run_poll(void *flags)
{
	mce_banks_t all = ~0u;

	machine_check_poll((enum mcp_flags)(unsigned long)flags, &all);
}

// The poll logs corrected errors and clears their banks; uncorrected ones are left to the
// exception unless asked for; with recovery support the address keeps MISC's granularity.
static void mce_poll_banks_case(struct ktest *t)
{
	static const struct {
		bool ser, dont_log;
		unsigned long flags;
		int logged;
		u64 addr;
	} cases[] = {
		{ false, false, 0, 1, 0x7000abc },
		{ true, false, MCP_TIMESTAMP, 1, 0x7000a80 },
		{ false, false, MCP_UC, 2, 0x7000abc },
		{ true, false, MCP_UC, 2, 0x7000a80 },
		{ false, true, 0, 0, 0 },
		{ false, false, MCP_DONTLOG, 0, 0 },
	};

	if (!mce_fake_start(t))
		return;
	for (const auto &c : cases) {
		mce_log_reset();
		mca_cfg.ser = c.ser;
		mca_cfg.dont_log_ce = c.dont_log;
		mce_fake_set(MSR_IA32_MCx_STATUS(1), VAL | EN | MISCV | ADDRV | 0x9f);
		mce_fake_set(MSR_IA32_MCx_MISC(1), 0x86);
		mce_fake_set(MSR_IA32_MCx_ADDR(1), 0x7000abc);
		// With recovery support the uncorrected error must also be signalled to be skipped.
		mce_fake_set(MSR_IA32_MCx_STATUS(2), VAL | EN | UC | (c.ser ? S : 0));
		mce_fake_set(MSR_IA32_MCx_STATUS(3), EN | UC);
		mce_listen();
		on_fake_cpu(run_poll, (void *)c.flags);
		mce_unlisten();
		KTEST_EXPECT_EQ(t, (int)mcelog.next, c.logged);
		if (c.logged) {
			struct mce *m = &mcelog.entry[0];
			KTEST_EXPECT_EQ(t, (int)m->bank, 1);
			KTEST_EXPECT_EQ(t, m->status, VAL | EN | MISCV | ADDRV | 0x9f);
			KTEST_EXPECT_EQ(t, m->addr, c.addr);
			KTEST_EXPECT_EQ(t, m->misc, 0x86ull);
			KTEST_EXPECT_EQ(t, m->extcpu, mce_fake->cpu);
			KTEST_EXPECT_EQ(t, m->tsc != 0, (c.flags & MCP_TIMESTAMP) != 0);
		}
		// Every looked-at bank is cleared; the skipped uncorrected one is not.
		KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(1)), 0ull);
		KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(2)) != 0,
				!(c.flags & MCP_UC));
		KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(3)), EN | UC);
	}
	mce_fake_stop();
}

struct mc_args {
	struct pt_regs regs;
};

static void run_machine_check(void *arg)
{
	do_machine_check(&((struct mc_args *)arg)->regs, 0);
}

static unsigned long mf_pfn;
static int mf_calls;

static unsigned long mf_hook(unsigned long pfn, int vector, int flags)
{
	(void)vector;
	(void)flags;
	mf_pfn = pfn;
	mf_calls++;
	return 0;
}

// The exception's decisions: a corrupt context panics (here only printed) with the graded
// text; tolerance 3 issues nothing; an action-optional error with a usable address goes to
// recovery and the machine goes on.
static void mce_exception_decisions(struct ktest *t)
{
	static const struct {
		u64 status, misc, mcg;
		int tolerant;
		bool intel;
		int panics;
		bool cleared;
		const char *exp;
		unsigned long pfn;
	} cases[] = {
		{ 0xb600000000000134ull, 0x5, RIPV | MCIP, 1, false, 1, false, NULL, 0 },
		{ 0xb600000000000134ull, 0x5, RIPV | MCIP, 1, true, 1, false,
		  "Processor context corrupt", 0 },
		// Nothing is issued, and the bank keeps its error for whoever looks next.
		{ 0xb600000000000134ull, 0x5, RIPV | MCIP, 3, true, 0, false, NULL, 0 },
		{ 0xbd000000000000c0ull, 0x8c, RIPV | MCIP, 1, true, 0, true, NULL, 0x7000 },
		// A granularity above a page, or a mode that is not physical: nothing to recover.
		{ 0xbd000000000000c0ull, 0x8d, RIPV | MCIP, 1, true, 0, true, NULL, 0 },
		{ 0xbd000000000000c0ull, 0x4c, RIPV | MCIP, 1, true, 0, true, NULL, 0 },
	};
	struct ktest_log log;
	static struct mc_args a;

	unsigned long taint = tainted_mask;

	if (!mce_fake_start(t))
		return;
	memory_failure_hook = mf_hook;
	for (const auto &c : cases) {
		mce_log_reset();
		atomic_set(&mce_fake_panicked, 0);
		mca_cfg.monarch_timeout = 0;
		mca_cfg.tolerant = c.tolerant;
		mca_cfg.ser = c.intel;
		mce_severity = c.intel ? mce_severity_intel : mce_severity_amd;
		mce_flags.overflow_recov = 0;
		mce_fake_set(MSR_IA32_MCG_STATUS, c.mcg);
		mce_fake_set(MSR_IA32_MCx_STATUS(1), c.status);
		mce_fake_set(MSR_IA32_MCx_ADDR(1), 0x7000000);
		mce_fake_set(MSR_IA32_MCx_MISC(1), c.misc);
		memset(&a, 0, sizeof(a));
		a.regs.cs = __KERNEL_CS;
		a.regs.ip = 0xc1000000;
		a.regs.flags = X86_EFLAGS_IF;
		mf_calls = 0;
		mf_pfn = 0;
		ktest_log_start(&log);
		on_fake_cpu(run_machine_check, &a);
		flush_scheduled_work();
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
				"mce: [Hardware Error]: Fake kernel panic: Fatal machine check on current CPU"),
				c.panics);
		// The final record is printed once, although the log holds it too.
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
				"Machine Check Exception: 5 Bank 1: b600000000000134"), c.panics);
		if (c.exp) {
			char want[80];
			snprintf(want, sizeof(want), "mce: [Hardware Error]: Machine check: %s", c.exp);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
		}
		// One record, with the registers' values; the bank is cleared unless the machine
		// would have stopped.
		KTEST_EXPECT_EQ(t, (int)mcelog.next, 1);
		KTEST_EXPECT_EQ(t, mcelog.entry[0].status, c.status);
		KTEST_EXPECT_EQ(t, mcelog.entry[0].addr, 0x7000000ull);
		KTEST_EXPECT_EQ(t, mcelog.entry[0].misc, (c.status & MISCV) ? c.misc : 0);
		KTEST_EXPECT_EQ(t, mcelog.entry[0].ip, 0xc1000000ull);
		KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(1)) == 0, c.cleared);
		KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCG_STATUS), 0ull);
		KTEST_EXPECT_EQ(t, mf_calls, c.pfn ? 1 : 0);
		KTEST_EXPECT_EQ(t, mf_pfn, c.pfn);
	}
	memory_failure_hook = NULL;
	KTEST_EXPECT(t, test_taint(TAINT_MACHINE_CHECK));
	// The rest of the boot's suites see the kernel as it was.
	tainted_mask = taint;
	mce_fake_stop();
}

// AMD's rule grades an uncorrected error with a restart point as action required even in the
// kernel: no task can be recovered there, so it is fatal rather than sent to recovery.
static void mce_action_required_in_kernel(struct ktest *t)
{
	static struct mc_args a;
	struct ktest_log log;
	unsigned long taint = tainted_mask;

	if (!mce_fake_start(t))
		return;
	memory_failure_hook = mf_hook;
	mf_calls = 0;
	mca_cfg.monarch_timeout = 0;
	mca_cfg.tolerant = 1;
	mce_severity = mce_severity_amd;
	mce_flags.overflow_recov = 1;
	mce_fake_set(MSR_IA32_MCG_STATUS, RIPV | MCIP);
	mce_fake_set(MSR_IA32_MCx_STATUS(2), VAL | EN | UC | S | ADDRV | 0x134);
	mce_fake_set(MSR_IA32_MCx_ADDR(2), 0x5000000);
	memset(&a, 0, sizeof(a));
	a.regs.cs = __KERNEL_CS;
	a.regs.ip = 0xc1000000;
	ktest_log_start(&log);
	on_fake_cpu(run_machine_check, &a);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"mce: [Hardware Error]: Fake kernel panic: Fatal machine check on current CPU"), 1);
	KTEST_EXPECT_EQ(t, mf_calls, 0);
	KTEST_EXPECT_EQ(t, (int)mcelog.next, 1);
	memory_failure_hook = NULL;
	tainted_mask = taint;
	mce_fake_stop();
}

static void read_two(void *arg)
{
	u64 *v = (u64 *)arg;

	v[0] = mce_rdmsrl(MSR_IA32_MCx_STATUS(2));
	v[1] = mce_rdmsrl(MSR_IA32_MCx_STATUS(3));
	v[2] = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	mce_wrmsrl(MSR_IA32_MCx_STATUS(2), 0x1234);
	mce_wrmsrl(MSR_IA32_MCx_CTL(2), 0x5678);
}

// While an injected record is pending it stands for its bank; nothing reaches the registers.
static void mce_injected_record(struct ktest *t)
{
	static u64 v[3];

	if (!mce_fake_start(t))
		return;
	mce_fake_set(MSR_IA32_MCx_STATUS(2), 0x1111);
	mce_fake_set(MSR_IA32_MCx_STATUS(3), 0x2222);
	struct mce *inj = &per_cpu(injectm, mce_fake->cpu);
	memset(inj, 0, sizeof(*inj));
	inj->bank = 2;
	inj->status = VAL | EN | 0x17;
	inj->mcgstatus = RIPV;
	WRITE_ONCE(inj->finished, 1);
	on_fake_cpu(read_two, v);
	KTEST_EXPECT_EQ(t, v[0], VAL | EN | 0x17);
	KTEST_EXPECT_EQ(t, v[1], 0ull);
	KTEST_EXPECT_EQ(t, v[2], RIPV);
	KTEST_EXPECT_EQ(t, inj->status, 0x1234ull);
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(2)), 0x1111ull);
	KTEST_EXPECT(t, mce_fake_find(MSR_IA32_MCx_CTL(2)) == NULL);
	WRITE_ONCE(inj->finished, 0);
	on_fake_cpu(read_two, v);
	KTEST_EXPECT_EQ(t, v[0], 0x1111ull);
	KTEST_EXPECT_EQ(t, v[1], 0x2222ull);
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_CTL(2)), 0x5678ull);
	mce_fake_stop();
}

// Sixteen slots, one kept free: the sixteenth frame is refused and the rest come out in order.
static void mce_recovery_ring(struct ktest *t)
{
	unsigned long pfn;
	int added = 0, got = 0;
	bool order = true;

	preempt_disable();
	for (int i = 0; i < 16; i++)
		added += mce_ring_add(0x100u + (unsigned)i) == 0;
	while (mce_ring_get(&pfn)) {
		order = order && pfn == 0x100u + (unsigned)got;
		got++;
	}
	preempt_enable();
	KTEST_EXPECT_EQ(t, added, 15);
	KTEST_EXPECT_EQ(t, got, 15);
	KTEST_EXPECT(t, order);
}

// The "mce" option's words, its numbers and what it ignores.
static void mce_boot_option(struct ktest *t)
{
	static const struct {
		const char *arg;
		bool handled;
		bool disabled, no_cmci, dont_log, ignore_ce, bios_thr;
		int bootlog, tolerant, monarch;
	} cases[] = {
		{ "", true, false, false, false, false, false, -1, 1, -1 },
		{ "=off", true, true, false, false, false, false, -1, 1, -1 },
		{ "no_cmci", true, false, true, false, false, false, -1, 1, -1 },
		{ "=dont_log_ce", true, false, false, true, false, false, -1, 1, -1 },
		{ "ignore_ce", true, false, false, false, true, false, -1, 1, -1 },
		{ "=bootlog", true, false, false, false, false, false, 1, 1, -1 },
		{ "nobootlog", true, false, false, false, false, false, 0, 1, -1 },
		{ "bios_cmci_threshold", true, false, false, false, false, true, -1, 1, -1 },
		{ "=2", true, false, false, false, false, false, -1, 2, -1 },
		{ "=1,0", true, false, false, false, false, false, -1, 1, 0 },
		{ "3,500", true, false, false, false, false, false, -1, 3, 500 },
		{ "=foo", false, false, false, false, false, false, -1, 1, -1 },
	};
	struct mca_config saved = mca_cfg;
	struct ktest_log log;
	char arg[32];

	for (const auto &c : cases) {
		mca_cfg = saved;
		mca_cfg.disabled = mca_cfg.cmci_disabled = mca_cfg.dont_log_ce = false;
		mca_cfg.ignore_ce = mca_cfg.bios_cmci_threshold = false;
		mca_cfg.bootlog = -1;
		mca_cfg.tolerant = 1;
		mca_cfg.monarch_timeout = -1;
		strcpy(arg, c.arg);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, mce_parse_option(arg), c.handled);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "mce: mce argument foo ignored. Please use /sys"),
				c.handled ? 0 : 1);
		KTEST_EXPECT_EQ(t, mca_cfg.disabled, c.disabled);
		KTEST_EXPECT_EQ(t, mca_cfg.cmci_disabled, c.no_cmci);
		KTEST_EXPECT_EQ(t, mca_cfg.dont_log_ce, c.dont_log);
		KTEST_EXPECT_EQ(t, mca_cfg.ignore_ce, c.ignore_ce);
		KTEST_EXPECT_EQ(t, mca_cfg.bios_cmci_threshold, c.bios_thr);
		KTEST_EXPECT_EQ(t, (int)mca_cfg.bootlog, c.bootlog);
		KTEST_EXPECT_EQ(t, mca_cfg.tolerant, c.tolerant);
		KTEST_EXPECT_EQ(t, mca_cfg.monarch_timeout, c.monarch);
	}
	mca_cfg = saved;
}

#define SYS "/ktest_mce_sys"
#define MC0 SYS "/devices/system/machinecheck/machinecheck0/"

// The controls behind every CPU's directory: their values, the trigger's newline, the interval
// refused below zero and kept within what a timer can wait.
static void mce_sysfs_controls(struct ktest *t)
{
	static const struct {
		const char *file, *write;
		long ret;
		const char *shows;
	} cases[] = {
		{ "tolerant", NULL, 0, "1\n" },
		{ "check_interval", NULL, 0, "300\n" },
		{ "trigger", NULL, 0, "\n" },
		{ "trigger", "/sbin/x\nrest", 8, "/sbin/x\n" },
		{ "trigger", "\n", 1, "\n" },
		{ "check_interval", "-1", -EINVAL, "300\n" },
		{ "check_interval", "x", -EINVAL, "300\n" },
		{ "check_interval", "2000000000", 10, "4294967\n" },
		{ "check_interval", "300", 3, "300\n" },
		{ "dont_log_ce", "1", 1, "1\n" },
		{ "dont_log_ce", "0", 1, "0\n" },
		{ "bank2", "0x5", 3, "5\n" },
		{ "bank2", "zz", -EINVAL, "5\n" },
		{ "bank2", "18446744073709551615", 20, "ffffffffffffffff\n" },
		{ "ignore_ce", "zz", -EINVAL, "0\n" },
		{ "cmci_disabled", "0", 1, "0\n" },
	};
	char buf[64];

	if (!ktest_sysfs_at(t, SYS))
		return;
	KTEST_ASSERT(t, mca_cfg.banks >= 3 && mca_cfg.tolerant == 1 && check_interval == 300);
	for (const auto &c : cases) {
		char path[96];
		snprintf(path, sizeof(path), MC0 "%s", c.file);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path) & 0777, 0644u);
		if (c.write)
			KTEST_EXPECT_EQ(t, ktest_write_file(path, c.write, strlen(c.write)), c.ret);
		KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), (long)strlen(c.shows));
		KTEST_EXPECT_STREQ(t, buf, c.shows);
	}
	KTEST_EXPECT_EQ(t, check_interval, 300);
	// Every online CPU has its directory.
	int cpu;
	for_each_online_cpu(cpu) {
		char path[96];
		snprintf(path, sizeof(path), SYS "/devices/system/machinecheck/machinecheck%d", cpu);
		KTEST_EXPECT(t, S_ISDIR(ktest_mode_of(path)));
	}
}

static int mce_directories(void)
{
	int n = 0, cpu;

	for (cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		char path[96];
		snprintf(path, sizeof(path), SYS "/devices/system/machinecheck/machinecheck%d", cpu);
		n += S_ISDIR(ktest_mode_of(path)) ? 1 : 0;
	}
	return n;
}

// One directory per online CPU: a CPU that goes down takes its own away, and brings it back
// with the same controls when it comes up.
static void mce_cpu_offline_directory(struct ktest *t)
{
	char path[96], before[32], after[32];
	int victim = -1, cpu;

	if (!ktest_sysfs_at(t, SYS))
		return;
	KTEST_EXPECT_EQ(t, mce_directories(), (int)num_online_cpus());
	for_each_online_cpu(cpu)
		if (cpu != 0)
			victim = cpu;
	if (victim < 0)
		return;
	snprintf(path, sizeof(path), SYS "/devices/system/machinecheck/machinecheck%d/bank1", victim);
	KTEST_ASSERT(t, ktest_read_file(path, before, sizeof(before)) > 0);
	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	KTEST_EXPECT(t, per_cpu(mce_device, victim) == NULL);
	KTEST_EXPECT_EQ(t, mce_directories(), (int)num_online_cpus());
	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT_EQ(t, ktest_read_file(path, after, sizeof(after)), (long)strlen(before));
	KTEST_EXPECT_STREQ(t, after, before);
	KTEST_EXPECT_EQ(t, mce_directories(), (int)num_online_cpus());
}

// Firmware taking over a bank's corrected errors: no CPU polls it any more; a bank that does
// not exist is refused with a warning.
static void mce_firmware_first_bank(struct ktest *t)
{
	struct ktest_log log;
	mce_banks_t saved[NR_CPUS];
	mce_banks_t disabled = mce_banks_ce_disabled;
	int cpu;

	for_each_online_cpu(cpu)
		saved[cpu] = per_cpu(mce_poll_banks, cpu);
	ktest_log_start(&log);
	mce_disable_bank(mca_cfg.banks);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "mce: [Firmware Bug]: Ignoring request to disable invalid MCA bank"), 1);
	KTEST_EXPECT_EQ(t, mce_banks_ce_disabled, disabled);
	mce_disable_bank(2);
	KTEST_EXPECT_EQ(t, mce_banks_ce_disabled, disabled | 0x4u);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu(mce_poll_banks, cpu), saved[cpu] & ~0x4u);
		per_cpu(mce_poll_banks, cpu) = saved[cpu];
	}
	mce_banks_ce_disabled = disabled;
}

// The panic's output must pass a console lock that the interrupted code holds.
static void mce_panic_console_lock(struct ktest *t)
{
	console_lock();
	KTEST_EXPECT_EQ(t, console_trylock(), 0);
	console_break_lock();
	KTEST_ASSERT(t, console_trylock() == 1);
	KTEST_EXPECT_EQ(t, console_trylock(), 0);
	console_unlock();
	// A free lock stays free.
	console_break_lock();
	KTEST_ASSERT(t, console_trylock() == 1);
	console_unlock();
}

KTEST_SUITE(mce_core, KTEST_CASE(mce_severity_table), KTEST_CASE(mce_severity_amd_rule),
	    KTEST_CASE(mce_severities_coverage_file), KTEST_CASE(mce_log_and_device),
	    KTEST_CASE(mce_poll_banks_case), KTEST_CASE(mce_exception_decisions),
	    KTEST_CASE(mce_action_required_in_kernel), KTEST_CASE(mce_injected_record),
	    KTEST_CASE(mce_recovery_ring),
	    KTEST_CASE(mce_boot_option), KTEST_CASE(mce_sysfs_controls),
	    KTEST_CASE(mce_cpu_offline_directory), KTEST_CASE(mce_firmware_first_bank),
	    KTEST_CASE(mce_panic_console_lock));
