// The vendor parts on the suites' register file (the emulator has no corrected-error
// interrupt, no thermal sensor and no threshold blocks): CMCI ownership and storms, AMD
// threshold blocks and their sysfs files, thermal events, and the persistent store's records
// on a store of the suite's own.
#include "mce_ktest.h"
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/jiffies.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>

static void on_fake_cpu(void (*fn)(void *), void *arg)
{
	smp_call_function_single((int)mce_fake->cpu, fn, arg, 1);
}

#define CTL2(i) MSR_IA32_MCx_CTL2(i)
#define EN30 MCI_CTL2_CMCI_EN

static void run_cmci_reenable(void *)
{
	cmci_reenable();
}

static void run_cmci_clear(void *)
{
	cmci_clear();
}

static void run_cmci_interrupt(void *)
{
	intel_threshold_interrupt();
}

static void run_adjust(void *arg)
{
	*(unsigned long *)arg = cmci_intel_adjust_timer(*(unsigned long *)arg);
}

// CMCI is Intel's: the suite's CPU is made one for the duration.
static u8 saved_vendor;

static bool cmci_start(struct ktest *t)
{
	if (!mce_fake_start(t))
		return false;
	saved_vendor = boot_cpu_data.x86_vendor;
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	mce_fake_set(MSR_IA32_MCG_CAP, MCG_CMCI_P | 4);
	per_cpu(mce_banks_owned, mce_fake->cpu) = 0;
	per_cpu(mce_poll_banks, mce_fake->cpu) = ~0u;
	return true;
}

static void cmci_stop(void)
{
	on_fake_cpu(run_cmci_clear, NULL);
	boot_cpu_data.x86_vendor = saved_vendor;
	mce_banks_ce_disabled = 0;
	mce_fake_stop();
}

// A bank another CPU owns is neither claimed nor polled; a bank whose enable bit does not stick
// stays polled; a firmware-first bank is left alone; the rest are claimed with threshold 1.
static void cmci_discovery(struct ktest *t)
{
	static const struct {
		bool disabled, ignore, bios;
		mce_banks_t owned, polled;
		u64 ctl2_1, ctl2_3;
		int told;
	} cases[] = {
		{ false, false, false, 0x2, ~0x3u, EN30 | 1, 0, 0 },
		// Firmware's thresholds: a zero one becomes 1 (and is reported), a set one stays.
		{ false, false, true, 0x2, ~0x3u, EN30 | 1, 0, 1 },
		{ true, false, false, 0, ~0u, 0, 0, 0 },
		{ false, true, false, 0, ~0u, 0, 0, 0 },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		if (!cmci_start(t))
			return;
		mca_cfg.cmci_disabled = c.disabled;
		mca_cfg.ignore_ce = c.ignore;
		mca_cfg.bios_cmci_threshold = c.bios;
		mce_fake_set(CTL2(0), EN30 | 7);
		mce_fake_set(CTL2(1), 0);
		mce_fake_set(CTL2(2), 0, EN30);
		mce_fake_set(CTL2(3), 0);
		mce_banks_ce_disabled = 1u << 3;
		ktest_log_start(&log);
		on_fake_cpu(run_cmci_reenable, NULL);
		KTEST_EXPECT_EQ(t, per_cpu(mce_banks_owned, mce_fake->cpu), c.owned);
		KTEST_EXPECT_EQ(t, per_cpu(mce_poll_banks, mce_fake->cpu), c.polled);
		KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)), c.ctl2_1);
		KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(3)), c.ctl2_3);
		KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(0)), EN30 | 7);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
				"bios_cmci_threshold: Some banks do not have valid thresholds set"), c.told);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
				"bios_cmci_threshold: Make sure your BIOS supports this boot option"), c.told);
		// A second look claims nothing new.
		on_fake_cpu(run_cmci_reenable, NULL);
		KTEST_EXPECT_EQ(t, per_cpu(mce_banks_owned, mce_fake->cpu), c.owned);
		if (c.bios) {
			// The message is given once per boot, and a firmware threshold is kept.
			mce_fake_set(CTL2(1), 5);
			per_cpu(mce_banks_owned, mce_fake->cpu) = 0;
			on_fake_cpu(run_cmci_reenable, NULL);
			KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)), EN30 | 5);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "bios_cmci_threshold: Some banks"),
					c.told);
		}
		cmci_stop();
	}
}

// Sixteen interrupts within a second start a storm, fifteen do not; the storm ends only after
// the backoff ran out, and the banks interrupt again only when no CPU is left in a storm.
static void cmci_storm(struct ktest *t)
{
	unsigned int cpu;
	struct ktest_log log;
	unsigned long iv;

	if (!cmci_start(t))
		return;
	cpu = mce_fake->cpu;
	mce_fake_set(CTL2(0), 0, EN30);
	mce_fake_set(CTL2(1), 0);
	mce_fake_set(CTL2(2), 0, EN30);
	mce_fake_set(CTL2(3), 0, EN30);
	on_fake_cpu(run_cmci_reenable, NULL);
	KTEST_EXPECT_EQ(t, per_cpu(mce_banks_owned, cpu), 0x2u);
	per_cpu(cmci_storm_cnt, cpu) = 0;
	per_cpu(cmci_time_stamp, cpu) = jiffies;
	per_cpu(cmci_storm_state, cpu) = 0;
	int before = atomic_read(&cmci_storm_on_cpus);
	ktest_log_start(&log);
	for (int i = 0; i < 15; i++) {
		// Each interrupt polls the owned bank and logs its error.
		mce_fake_set(MSR_IA32_MCx_STATUS(1), MCI_STATUS_VAL | MCI_STATUS_EN | 0x9f);
		on_fake_cpu(run_cmci_interrupt, NULL);
	}
	KTEST_EXPECT_EQ(t, per_cpu(cmci_storm_state, cpu), 0);
	KTEST_EXPECT_EQ(t, (int)mcelog.next, 15);
	KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)) & EN30, EN30);
	on_fake_cpu(run_cmci_interrupt, NULL);
	KTEST_EXPECT_EQ(t, per_cpu(cmci_storm_state, cpu), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&cmci_storm_on_cpus), before + 1);
	KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)) & EN30, 0ull);
	KTEST_EXPECT_EQ(t, per_cpu(mce_banks_owned, cpu), 0x2u);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "CMCI storm detected: switching to poll mode"),
			before == 0 ? 1 : 0);

	// While the backoff lasts the storm's poll interval holds.
	iv = 12345;
	on_fake_cpu(run_adjust, &iv);
	KTEST_EXPECT_EQ(t, iv, (unsigned long)HZ);
	// Another CPU still in a storm: this one subsides but keeps polling.
	atomic_inc(&cmci_storm_on_cpus);
	per_cpu(cmci_backoff_cnt, cpu) = 0;
	iv = 12345;
	on_fake_cpu(run_adjust, &iv);
	KTEST_EXPECT_EQ(t, iv, 30ul * HZ);
	KTEST_EXPECT_EQ(t, per_cpu(cmci_storm_state, cpu), 2);
	KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)) & EN30, 0ull);
	atomic_dec(&cmci_storm_on_cpus);
	iv = 12345;
	on_fake_cpu(run_adjust, &iv);
	KTEST_EXPECT_EQ(t, iv, 30ul * HZ);
	KTEST_EXPECT_EQ(t, per_cpu(cmci_storm_state, cpu), 0);
	KTEST_EXPECT_EQ(t, mce_fake_get(CTL2(1)) & EN30, EN30);
	KTEST_EXPECT_EQ(t, atomic_read(&cmci_storm_on_cpus), before);
	// Without a storm the interval passes unchanged.
	iv = 12345;
	on_fake_cpu(run_adjust, &iv);
	KTEST_EXPECT_EQ(t, iv, 12345ul);
	cmci_stop();
}

// ---- AMD thresholds ----------------------------------------------------------------------------

#define HI(x) ((u64)(x) << 32)
#define VALID_HI 0x80000000u
#define CNTP_HI 0x40000000u
#define INTP_HI 0x10000000u
#define OVERFLOW_HI 0x00010000u
#define SYS "/ktest_mce_sys"

static void run_amd_init(void *)
{
	mce_amd_feature_init(&cpu_data(smp_processor_id()));
}

static void run_amd_interrupt(void *)
{
	amd_threshold_interrupt();
}

static long block_file(unsigned cpu, const char *rel, char *buf, size_t size, const char *write)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/devices/system/machinecheck/machinecheck%u/%s", cpu, rel);
	if (write)
		return ktest_write_file(path, write, strlen(write));
	return ktest_read_file(path, buf, size);
}

// Blocks are found through bank 4's pointer, programmed with the interrupt offset, shown in
// sysfs, and their limit keeps the errors counted; an overflow is logged once per interrupt.
static void amd_threshold_blocks(struct ktest *t)
{
	static const struct {
		const char *file, *write;
		long ret;
		const char *shows;
	} steps[] = {
		{ "insn_fetch/insn_fetch/threshold_limit", NULL, 0, "4095\n" },
		{ "insn_fetch/insn_fetch/interrupt_enable", NULL, 0, "0\n" },
		{ "insn_fetch/insn_fetch/error_count", NULL, 0, "0\n" },
		{ "insn_fetch/insn_fetch/threshold_limit", "0", 1, "1\n" },
		{ "insn_fetch/insn_fetch/threshold_limit", "5000", 4, "4095\n" },
		{ "insn_fetch/insn_fetch/threshold_limit", "zz", -EINVAL, "4095\n" },
		{ "insn_fetch/insn_fetch/threshold_limit", "10", 2, "10\n" },
		{ "northbridge/dram/threshold_limit", NULL, 0, "4095\n" },
		{ "northbridge/ht_links/threshold_limit", NULL, 0, "4095\n" },
		{ "combined_unit/combined_unit/threshold_limit", NULL, 0, "4095\n" },
		{ "combined_unit/combined_unit/interrupt_enable", "1", -ENOENT, NULL },
		{ "insn_fetch/insn_fetch/interrupt_enable", "x", -EINVAL, "0\n" },
		{ "insn_fetch/insn_fetch/interrupt_enable", "1", 1, "1\n" },
		{ "insn_fetch/insn_fetch/interrupt_enable", "0", 1, "0\n" },
	};
	char buf[32];
	unsigned int cpu;
	unsigned char map;

	if (!ktest_sysfs_at(t, SYS) || !mce_fake_start(t))
		return;
	cpu = mce_fake->cpu;
	map = per_cpu(bank_map, cpu);
	threshold_remove_device(cpu);
	per_cpu(bank_map, cpu) = 0;
	mce_fake->missing_faults = false;
	mce_fake_set(MSR_IA32_MCx_MISC(1), HI(VALID_HI | CNTP_HI | INTP_HI | (1u << 20)));
	mce_fake_set(MSR_IA32_MCx_MISC(2), HI(VALID_HI | CNTP_HI));
	mce_fake_set(MSR_IA32_MCx_MISC(3), HI(VALID_HI | CNTP_HI | 0x20000000u));   // locked
	mce_fake_set(MSR_IA32_MCx_MISC(4), HI(VALID_HI | CNTP_HI | (1u << 20)) | (1u << 24));
	mce_fake_set(0xc0000408, HI(VALID_HI | CNTP_HI | (1u << 20)));
	mce_fake->eilvt_result = 0;
	on_fake_cpu(run_amd_init, NULL);
	KTEST_EXPECT_EQ(t, (unsigned)per_cpu(bank_map, cpu), 0x16u);
	KTEST_EXPECT_EQ(t, mce_fake->eilvt_calls, 1);
	KTEST_EXPECT(t, mce_threshold_vector == amd_threshold_interrupt);
	// Counter preset for 4095, counting on, the APIC interrupt type and the offset kept.
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_MISC(1)) >> 32,
			(u64)(VALID_HI | CNTP_HI | INTP_HI | (1u << 20) | 0x80000u | 0x20000u));
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_MISC(2)) >> 32,
			(u64)(VALID_HI | CNTP_HI | 0x80000u));
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_MISC(3)) >> 32,
			(u64)(VALID_HI | CNTP_HI | 0x20000000u));

	KTEST_EXPECT_EQ(t, threshold_create_device(cpu), 0);
	for (const auto &s : steps) {
		long r = block_file(cpu, s.file, buf, sizeof(buf), s.write);
		if (s.write)
			KTEST_EXPECT_MSG(t, r == s.ret, "%s <- %s: %ld", s.file, s.write, r);
		if (s.shows) {
			KTEST_EXPECT_EQ(t, block_file(cpu, s.file, buf, sizeof(buf), NULL),
					(long)strlen(s.shows));
			KTEST_EXPECT_STREQ(t, buf, s.shows);
		}
	}
	// Three errors under limit 10; a limit of 20 lies below the raw counter and resets it.
	mce_fake_set(MSR_IA32_MCx_MISC(1), mce_fake_get(MSR_IA32_MCx_MISC(1)) + HI(3));
	block_file(cpu, "insn_fetch/insn_fetch/error_count", buf, sizeof(buf), NULL);
	KTEST_EXPECT_STREQ(t, buf, "3\n");
	block_file(cpu, "insn_fetch/insn_fetch/threshold_limit", NULL, 0, "20");
	block_file(cpu, "insn_fetch/insn_fetch/error_count", buf, sizeof(buf), NULL);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	// A limit at or above the raw counter keeps the errors counted.
	mce_fake_set(MSR_IA32_MCx_MISC(1), mce_fake_get(MSR_IA32_MCx_MISC(1)) + HI(2));
	block_file(cpu, "insn_fetch/insn_fetch/threshold_limit", NULL, 0, "4095");
	block_file(cpu, "insn_fetch/insn_fetch/error_count", buf, sizeof(buf), NULL);
	KTEST_EXPECT_STREQ(t, buf, "2\n");

	// Overflow in two banks: only the first is logged, with the block as MISC.
	mce_fake_set(MSR_IA32_MCx_MISC(2), mce_fake_get(MSR_IA32_MCx_MISC(2)) | HI(OVERFLOW_HI));
	mce_fake_set(MSR_IA32_MCx_MISC(4), mce_fake_get(MSR_IA32_MCx_MISC(4)) | HI(OVERFLOW_HI));
	mce_fake_set(MSR_IA32_MCx_STATUS(2), MCI_STATUS_VAL | MCI_STATUS_EN | 0x1b);
	mce_fake_set(MSR_IA32_MCx_STATUS(4), MCI_STATUS_VAL | MCI_STATUS_EN | 0x1c);
	mce_log_reset();
	on_fake_cpu(run_amd_interrupt, NULL);
	KTEST_EXPECT_EQ(t, (int)mcelog.next, 1);
	KTEST_EXPECT_EQ(t, (int)mcelog.entry[0].bank, 2);
	KTEST_EXPECT_EQ(t, mcelog.entry[0].misc, mce_fake_get(MSR_IA32_MCx_MISC(2)));
	KTEST_EXPECT_EQ(t, mce_fake_get(MSR_IA32_MCx_STATUS(2)), 0ull);
	KTEST_EXPECT(t, mce_fake_get(MSR_IA32_MCx_STATUS(4)) != 0);

	threshold_remove_device(cpu);
	KTEST_EXPECT_EQ(t, block_file(cpu, "insn_fetch/insn_fetch/threshold_limit", buf, sizeof(buf),
				      NULL), (long)-ENOENT);
	per_cpu(bank_map, cpu) = map;
	threshold_create_device(cpu);
	mce_fake_stop();
}

// ---- thermal events ----------------------------------------------------------------------------

static void run_throttle(void *arg)
{
	int *v = (int *)arg;

	v[1] = therm_throt_process(v[0] != 0, 0, 0);
}

static void run_thermal_interrupt(void *)
{
	intel_thermal_interrupt();
}

static struct cpuinfo_x86 therm_cpu;

static void run_init_thermal(void *)
{
	intel_init_thermal(&therm_cpu);
}

// Throttling that starts, stops and starts again within five minutes is reported once each
// way; the second start is counted only. Each report logs a thermal record.
static void thermal_throttle_reports(struct ktest *t)
{
	static int v[2];
	struct ktest_log log;
	char above[96];

	if (!mce_fake_start(t))
		return;
	unsigned int cpu = mce_fake->cpu;
	struct thermal_state saved = per_cpu(thermal_state, cpu);
	memset(&per_cpu(thermal_state, cpu), 0, sizeof(struct thermal_state));
	snprintf(above, sizeof(above),
		 "CPU%u: Core temperature above threshold, cpu clock throttled (total events = 1)", cpu);
	ktest_log_start(&log);
	static const struct {
		int present, reported;
	} steps[] = { { 1, 1 }, { 0, 1 }, { 1, 0 } };
	for (const auto &s : steps) {
		v[0] = s.present;
		on_fake_cpu(run_throttle, v);
		KTEST_EXPECT_EQ(t, v[1], s.reported);
	}
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, above), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Core temperature/speed normal"), 1);
	KTEST_EXPECT_EQ(t, per_cpu(thermal_state, cpu).core_throttle.count, 2ul);

	// Through the interrupt: the status register's throttling bit, logged as bank 128.
	memset(&per_cpu(thermal_state, cpu), 0, sizeof(struct thermal_state));
	mce_log_reset();
	mce_fake_set(0x19c, 0x1);
	on_fake_cpu(run_thermal_interrupt, NULL);
	mce_fake_set(0x19c, 0x0);
	on_fake_cpu(run_thermal_interrupt, NULL);
	mce_fake_set(0x19c, 0x1);
	on_fake_cpu(run_thermal_interrupt, NULL);
	KTEST_EXPECT_EQ(t, (int)mcelog.next, 2);
	KTEST_EXPECT_EQ(t, (int)mcelog.entry[0].bank, MCE_THERMAL_BANK);
	KTEST_EXPECT_EQ(t, mcelog.entry[0].status, 1ull);
	KTEST_EXPECT_EQ(t, mcelog.entry[1].status, 0ull);
	per_cpu(thermal_state, cpu) = saved;
	mce_fake_stop();
}

// Set-up: an LVT the firmware routes to SMI (with TM1 on) is left alone; otherwise the vector
// is installed and the interrupt enables are written, power limits off without the option.
static void thermal_setup(struct ktest *t)
{
	static const struct {
		u32 lvt;
		bool pln;
		bool installed;
	} cases[] = {
		{ APIC_DM_SMI, true, false },
		{ 0x10033, true, false },
		{ 0x10000, true, true },
		{ 0x10000, false, true },
	};
	void (*saved_vector)(void) = smp_thermal_vector;
	int saved_en = atomic_read(&therm_throt_en);
	u32 saved_lvt = lvtthmr_init;

	if (!mce_fake_start(t))
		return;
	for (const auto &c : cases) {
		therm_cpu = cpu_data(mce_fake->cpu);
		set_cpu_cap(&therm_cpu, X86_FEATURE_ACPI);
		set_cpu_cap(&therm_cpu, X86_FEATURE_TM);
		if (c.pln)
			set_cpu_cap(&therm_cpu, X86_FEATURE_PLN);
		else
			clear_cpu_cap(&therm_cpu, X86_FEATURE_PLN);
		clear_cpu_cap(&therm_cpu, X86_FEATURE_PTS);
		lvtthmr_init = c.lvt;
		smp_thermal_vector = saved_vector;
		atomic_set(&therm_throt_en, 0);
		mce_fake_set(MSR_IA32_MISC_ENABLE, 1u << 3);
		mce_fake_set(0x19b, 1u << 24);
		mce_fake->apic[APIC_LVTTHMR >> 4] = c.lvt;
		on_fake_cpu(run_init_thermal, NULL);
		KTEST_EXPECT_EQ(t, atomic_read(&therm_throt_en), c.installed ? 1 : 0);
		KTEST_EXPECT_EQ(t, smp_thermal_vector == intel_thermal_interrupt, c.installed);
		if (c.installed) {
			KTEST_EXPECT_EQ(t, mce_fake->apic[APIC_LVTTHMR >> 4], (u32)THERMAL_APIC_VECTOR);
			// Power-limit notifications are switched off only where the CPU has them.
			KTEST_EXPECT_EQ(t, mce_fake_get(0x19b), c.pln ? 0x3ull : 0x1000003ull);
		} else {
			KTEST_EXPECT_EQ(t, mce_fake_get(0x19b), 1ull << 24);
		}
	}
	smp_thermal_vector = saved_vector;
	atomic_set(&therm_throt_en, saved_en);
	lvtthmr_init = saved_lvt;
	mce_fake_stop();
}

// ---- the persistent store ----------------------------------------------------------------------

#define ST_RECORDS 3
#define INVALID_ID 0xffffffffffffffffull

struct fake_store {
	u8 rec[ST_RECORDS][288];
	size_t len[ST_RECORDS];
	u64 id[ST_RECORDS];
	int n;
	int read_err_at;      // read of this index answers the error below
	int read_err;
	int clear_err;
	u64 next_id;
	int begins, ends;
};
static struct fake_store *store;

static int st_begin(int *pos)
{
	store->begins++;
	*pos = 0;
	return 0;
}

static int st_next(int *pos, u64 *id)
{
	*id = *pos < store->n ? store->id[*pos] : INVALID_ID;
	(*pos)++;
	return 0;
}

static void st_end(void)
{
	store->ends++;
}

static ssize_t st_read(u64 id, void *buf, size_t len)
{
	for (int i = 0; i < store->n; i++) {
		if (store->id[i] != id)
			continue;
		if (i == store->read_err_at)
			return store->read_err;
		size_t n = store->len[i] < len ? store->len[i] : len;
		memcpy(buf, store->rec[i], n);
		return (ssize_t)store->len[i];
	}
	return -ENOENT;
}

static int st_write(const void *rec, size_t len)
{
	if (store->n >= ST_RECORDS || len > 288)
		return -ENOSPC;
	memcpy(store->rec[store->n], rec, len);
	store->len[store->n] = len;
	memcpy(&store->id[store->n], (const u8 *)rec + 96, 8);
	store->n++;
	return 0;
}

static int st_clear(u64 id)
{
	if (store->clear_err)
		return store->clear_err;
	for (int i = 0; i < store->n; i++) {
		if (store->id[i] != id)
			continue;
		for (int j = i; j + 1 < store->n; j++) {
			memcpy(store->rec[j], store->rec[j + 1], 288);
			store->len[j] = store->len[j + 1];
			store->id[j] = store->id[j + 1];
		}
		store->n--;
		return 0;
	}
	return -ENOENT;
}

static ssize_t st_count(void)
{
	return store->n;
}

static u64 st_next_id(void)
{
	return store->next_id++;
}

static const struct mce_erst_ops store_ops = {
	.get_record_id_begin = st_begin,
	.get_record_id_next = st_next,
	.get_record_id_end = st_end,
	.read = st_read,
	.write = st_write,
	.clear = st_clear,
	.get_record_count = st_count,
	.next_record_id = st_next_id,
};

static u32 rd32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

// A record is wrapped with the published identifiers and read back past a foreign record; the
// device hands stored records out first and stops asking the store when it cannot clear one.
static void apei_store_records(struct ktest *t)
{
	static const u8 creator[16] = { 0xe3, 0x74, 0xa5, 0x75, 0x52, 0x50, 0x29, 0x4b,
					0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d };
	static const u8 notify[16] = { 0xfe, 0x6f, 0xf5, 0xe8, 0x9c, 0x91, 0xc5, 0x4c,
				       0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb };
	static const u8 section[16] = { 0xbe, 0xff, 0x08, 0xfe, 0xe4, 0x95, 0xe7, 0x4b,
					0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc };
	struct mce m, got;
	u64 id = 0;

	// Absent: no device, and nothing waits.
	KTEST_ASSERT(t, mce_erst == NULL);
	KTEST_EXPECT_EQ(t, apei_read_mce(&got, &id), (ssize_t)-ENODEV);
	KTEST_EXPECT_EQ(t, apei_write_mce(&got), -ENODEV);
	KTEST_EXPECT_EQ(t, apei_check_mce(), (ssize_t)0);

	store = (struct fake_store *)kzalloc(sizeof(*store), GFP_KERNEL);
	KTEST_ASSERT(t, store);
	store->read_err_at = -1;
	store->next_id = 0x100;
	mce_erst = &store_ops;

	memset(&m, 0, sizeof(m));
	m.status = 0xb600000000000134ull;
	m.addr = 0x7000000;
	m.bank = 1;
	KTEST_EXPECT_EQ(t, apei_write_mce(&m), 0);
	KTEST_ASSERT(t, store->n == 1 && store->len[0] == 288);
	const u8 *r = store->rec[0];
	KTEST_EXPECT(t, !memcmp(r, "CPER", 4));
	KTEST_EXPECT_EQ(t, rd32(r + 4) & 0xffff, 0x100u);
	KTEST_EXPECT_EQ(t, rd32(r + 6), 0xffffffffu);
	KTEST_EXPECT_EQ(t, rd32(r + 10) & 0xffff, 1u);
	KTEST_EXPECT_EQ(t, rd32(r + 12), 1u);
	KTEST_EXPECT_EQ(t, rd32(r + 20), 288u);
	KTEST_EXPECT(t, !memcmp(r + 64, creator, 16));
	KTEST_EXPECT(t, !memcmp(r + 80, notify, 16));
	KTEST_EXPECT_EQ(t, rd32(r + 96), 0x100u);
	KTEST_EXPECT_EQ(t, rd32(r + 104), 2u);
	KTEST_EXPECT_EQ(t, rd32(r + 128), 200u);
	KTEST_EXPECT_EQ(t, rd32(r + 132), 88u);
	KTEST_EXPECT_EQ(t, rd32(r + 136) & 0xffff, 0x100u);
	KTEST_EXPECT_EQ(t, rd32(r + 140), 1u);
	KTEST_EXPECT(t, !memcmp(r + 144, section, 16));
	KTEST_EXPECT_EQ(t, rd32(r + 176), 1u);
	KTEST_EXPECT(t, !memcmp(r + 200, &m, 88));

	// A foreign record ahead of it, and one of the wrong length: both passed over.
	memcpy(store->rec[1], store->rec[0], 288);
	memcpy(store->rec[2], store->rec[0], 288);
	store->rec[0][64] ^= 1;
	store->len[1] = 200;
	store->len[2] = 288;
	store->id[1] = 0x101;
	store->id[2] = 0x102;
	store->n = 3;
	KTEST_EXPECT_EQ(t, apei_read_mce(&got, &id), (ssize_t)88);
	KTEST_EXPECT_EQ(t, id, 0x102ull);
	KTEST_EXPECT(t, !memcmp(&got, &m, 88));
	KTEST_EXPECT_EQ(t, store->begins, store->ends);
	KTEST_EXPECT_EQ(t, apei_check_mce(), (ssize_t)3);
	// A read error ends the walk with it.
	store->read_err_at = 1;
	store->read_err = -EIO;
	KTEST_EXPECT_EQ(t, apei_read_mce(&got, &id), (ssize_t)-EIO);
	store->read_err_at = -1;
	// Only foreign records: none, at the all-ones end of the listing.
	store->n = 1;
	KTEST_EXPECT_EQ(t, apei_read_mce(&got, &id), (ssize_t)0);
	KTEST_EXPECT_EQ(t, store->begins, store->ends);

	mce_erst = NULL;
	kfree(store);
	store = NULL;
}

#define DEV "/ktest_mce_dev"

// Through the device: the stored record comes first, 88 bytes, and is cleared; then the log.
// A record the store cannot clear ends store reading instead of coming back on every read.
static void apei_device_reads(struct ktest *t)
{
	KTEST_BIG(char, buf, 2816);
	static const struct {
		int clear_err;
		long first;
		int left;
	} cases[] = {
		{ 0, 88, 0 },
		{ -EIO, -EIO, 1 },
	};
	struct mce m;

	for (const auto &c : cases) {
		store = (struct fake_store *)kzalloc(sizeof(*store), GFP_KERNEL);
		KTEST_ASSERT(t, store);
		store->read_err_at = -1;
		store->next_id = 0x200;
		store->clear_err = c.clear_err;
		mce_erst = &store_ops;
		memset(&m, 0, sizeof(m));
		m.status = 0x9c00000000000134ull;
		m.bank = 3;
		KTEST_EXPECT_EQ(t, apei_write_mce(&m), 0);
		mce_log_reset();
		m.bank = 5;
		mce_log(&m);
		mce_read_apei_reset();
		if (ktest_mount_devtmpfs(DEV) != 0 && !S_ISCHR(ktest_mode_of(DEV "/mcelog")))
			KTEST_EXPECT(t, false);
		long fd = sys_open(ktest_user_str(DEV "/mcelog"), O_RDONLY, 0);
		KTEST_ASSERT(t, fd >= 0);
		long n = sys_read((unsigned)fd, ktest_user_ptr(buf), 2816);
		KTEST_EXPECT_EQ(t, n, c.first);
		if (n == 88)
			KTEST_EXPECT_EQ(t, (int)((struct mce *)buf)->bank, 3);
		KTEST_EXPECT_EQ(t, store->n, c.left);
		// Then the log, whatever the store still holds.
		n = sys_read((unsigned)fd, ktest_user_ptr(buf), 2816);
		KTEST_EXPECT_EQ(t, n, 88L);
		KTEST_EXPECT_EQ(t, (int)((struct mce *)buf)->bank, 5);
		ktest_close_now(fd);
		mce_erst = NULL;
		kfree(store);
		store = NULL;
		mce_log_reset();
	}
	mce_read_apei_reset();
}

// Firmware memory errors: one without a physical address logs nothing; the rest are graded
// by the severity given.
static void apei_memory_errors(struct ktest *t)
{
	static const struct {
		u64 valid;
		int severity;
		int logged;
		u64 status;
	} cases[] = {
		{ 0x1, 3, 0, 0 },
		{ 0x2, 0, 1, 0x940000000000009full },
		{ 0x2, 2, 1, 0xb40000000000009full },
		{ 0x6, 3, 1, 0xb60000000000009full },
	};

	for (const auto &c : cases) {
		struct cper_sec_mem_err e;

		memset(&e, 0, sizeof(e));
		e.validation_bits = c.valid;
		e.physical_addr = 0x1234000;
		mce_log_reset();
		apei_mce_report_mem_error(c.severity, &e);
		KTEST_EXPECT_EQ(t, (int)mcelog.next, c.logged);
		if (c.logged) {
			KTEST_EXPECT_EQ(t, mcelog.entry[0].status, c.status);
			KTEST_EXPECT_EQ(t, mcelog.entry[0].addr, 0x1234000ull);
			KTEST_EXPECT_EQ(t, (int)mcelog.entry[0].bank, 1);
		}
	}
	mce_log_reset();
}

KTEST_SUITE(mce_vendor, KTEST_CASE(cmci_discovery), KTEST_CASE(cmci_storm),
	    KTEST_CASE(amd_threshold_blocks), KTEST_CASE(thermal_throttle_reports),
	    KTEST_CASE(thermal_setup), KTEST_CASE(apei_store_records),
	    KTEST_CASE(apei_device_reads), KTEST_CASE(apei_memory_errors));
