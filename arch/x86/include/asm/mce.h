// Machine-check architecture: the error record user space reads from /dev/mcelog, the log it
// lives in, the global configuration and the entry points the rest of the kernel calls.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>

struct pt_regs;
struct notifier_block;
struct cpuinfo_x86;
struct file;

// Global registers and their bits.
#define MSR_IA32_MCG_CAP 0x00000179
#define MSR_IA32_MCG_STATUS 0x0000017a
#define MSR_IA32_MCG_CTL 0x0000017b
#define MSR_IA32_MCG_EIP 0x00000189
#define MSR_IA32_MC0_CTL 0x00000400
#define MSR_IA32_MCx_CTL(x) (MSR_IA32_MC0_CTL + 4 * (x))
#define MSR_IA32_MCx_STATUS(x) (MSR_IA32_MC0_CTL + 4 * (x) + 1)
#define MSR_IA32_MCx_ADDR(x) (MSR_IA32_MC0_CTL + 4 * (x) + 2)
#define MSR_IA32_MCx_MISC(x) (MSR_IA32_MC0_CTL + 4 * (x) + 3)
#define MSR_IA32_MC0_CTL2 0x00000280
#define MSR_IA32_MCx_CTL2(x) (MSR_IA32_MC0_CTL2 + (x))

#define MCG_BANKCNT_MASK 0xffULL
#define MCG_CTL_P (1ULL << 8)
#define MCG_EXT_P (1ULL << 9)
#define MCG_CMCI_P (1ULL << 10)
#define MCG_EXT_CNT(c) (((c) >> 16) & 0xff)
#define MCG_SER_P (1ULL << 24)

#define MCG_STATUS_RIPV (1ULL << 0)
#define MCG_STATUS_EIPV (1ULL << 1)
#define MCG_STATUS_MCIP (1ULL << 2)

#define MCI_STATUS_VAL (1ULL << 63)
#define MCI_STATUS_OVER (1ULL << 62)
#define MCI_STATUS_UC (1ULL << 61)
#define MCI_STATUS_EN (1ULL << 60)
#define MCI_STATUS_MISCV (1ULL << 59)
#define MCI_STATUS_ADDRV (1ULL << 58)
#define MCI_STATUS_PCC (1ULL << 57)
#define MCI_STATUS_S (1ULL << 56)
#define MCI_STATUS_AR (1ULL << 55)
#define MCI_STATUS_DEFERRED (1ULL << 44)
#define MCI_STATUS_POISON (1ULL << 43)

#define MCI_MISC_ADDR_LSB(m) ((m) & 0x3f)
#define MCI_MISC_ADDR_MODE(m) (((m) >> 6) & 7)
#define MCI_MISC_ADDR_PHYS 2

#define MCI_CTL2_CMCI_EN (1ULL << 30)
#define MCI_CTL2_CMCI_THRESHOLD_MASK 0x7fffULL

#define MAX_NR_BANKS 32
#define MCE_EXTENDED_BANK 128   // the bank number of thermal records
#define MCE_THERMAL_BANK MCE_EXTENDED_BANK

// The record (88 bytes): the unit of /dev/mcelog, of the persistent store and of the decoders.
struct mce {
	u64 status;
	u64 misc;
	u64 addr;
	u64 mcgstatus;
	u64 ip;
	u64 tsc;
	u64 time;
	u8 cpuvendor;
	u8 inject_flags;
	u16 pad;
	u32 cpuid;
	u8 cs;
	u8 bank;
	u8 cpu;
	u8 finished;
	u32 extcpu;
	u32 socketid;
	u32 apicid;
	u64 mcgcap;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct mce) == 88, "the record's layout is user space's");

#define MCE_LOG_LEN 32
#define MCE_LOG_SIGNATURE "MACHINECHECK"
#define MCE_OVERFLOW 0   // bit of mce_log.flags

// Found in memory by its signature: the layout is fixed.
struct mce_log {
	char signature[12];
	u32 len;
	u32 next;
	u32 flags;
	u32 recordlen;
	struct mce entry[MCE_LOG_LEN];
};

#define MCE_GET_RECORD_LEN 0x80044d01u
#define MCE_GET_LOG_LEN 0x80044d02u
#define MCE_GETCLEAR_FLAGS 0x80044d03u

struct mca_config {
	bool dont_log_ce;
	bool cmci_disabled;
	bool ignore_ce;
	bool disabled;
	bool ser;
	bool bios_cmci_threshold;
	u8 banks;
	s8 bootlog;
	int tolerant;
	int monarch_timeout;
	int panic_timeout;
	u32 rip_msr;
};

struct mce_vendor_flags {
	u64 overflow_recov : 1;
};

// machine_check_poll's flags.
enum mcp_flags {
	MCP_TIMESTAMP = 1 << 0,
	MCP_UC = 1 << 1,
	MCP_DONTLOG = 1 << 2,
};

typedef u32 mce_banks_t;   // one bit per bank

// The severity levels of the grader, ordered.
enum mce_severity_level {
	MCE_NO_SEVERITY,
	MCE_DEFERRED_SEVERITY,
	MCE_UCNA_SEVERITY = MCE_DEFERRED_SEVERITY,
	MCE_KEEP_SEVERITY,
	MCE_SOME_SEVERITY,
	MCE_AO_SEVERITY,
	MCE_UC_SEVERITY,
	MCE_AR_SEVERITY,
	MCE_PANIC_SEVERITY,
};

extern "C" {
extern struct mca_config mca_cfg;
extern struct mce_vendor_flags mce_flags;
extern struct mce_log mcelog;
extern int (*mce_severity)(struct mce *m, int tolerant, char **msg, bool is_excp);
extern void (*machine_check_vector)(struct pt_regs *, long);
extern void (*mce_threshold_vector)(void);
extern unsigned long (*mce_adjust_timer)(unsigned long interval);

int mcheck_init(void);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void mcheck_vendor_init_severity(void);
bool mce_available(struct cpuinfo_x86 *c);
void mce_setup(struct mce *m);
void mce_log(struct mce *m);
bool machine_check_poll(enum mcp_flags flags, mce_banks_t *b);
void do_machine_check(struct pt_regs *regs, long error_code);
int mce_notify_irq(void);
void mce_timer_kick(unsigned long interval);
void mce_disable_bank(int bank);
void mce_log_therm_throt_event(u64 status);
void mce_register_decode_chain(struct notifier_block *nb);
void mce_unregister_decode_chain(struct notifier_block *nb);
void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char __user *ubuf,
					       size_t usize, loff_t *off));

// The vendors' per-CPU parts.
void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_amd_feature_init(struct cpuinfo_x86 *c);
void mcheck_intel_therm_init(void);
void intel_init_thermal(struct cpuinfo_x86 *c);
bool intel_thermal_supported(struct cpuinfo_x86 *c);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_rediscover(void);
void cmci_recheck(void);
void cmci_disable_bank(int bank);
bool mce_intel_cmci_poll(void);
void mce_intel_hcpu_update(unsigned long cpu);
unsigned long cmci_intel_adjust_timer(unsigned long interval);
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);

// The persistent error store's records.
int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
ssize_t apei_check_mce(void);
int apei_clear_mce(u64 record_id);

// The interrupt entries of the threshold and thermal vectors.
void threshold_interrupt(void);
void trace_threshold_interrupt(void);
void thermal_interrupt(void);
void trace_thermal_interrupt(void);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_trace_threshold_interrupt(struct pt_regs *regs);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_trace_thermal_interrupt(struct pt_regs *regs);

// The platform's thermal threshold hooks.
extern int (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
extern bool (*platform_thermal_package_rate_control)(void);
}
