// What the machine-check files share among themselves and with their suites.
#pragma once
#include <asm/mce.h>
#include <norvo/cper.h>
#include <norvo/device.h>
#include <norvo/percpu.h>

struct dentry;

// One entry of the Intel grading table.
struct severity {
	u64 mask;
	u64 result;
	u8 sev;
	u8 mcgmask;
	u8 mcgres;
	u8 ser;
	u8 context;
	u8 excp;
	u8 covered;
	const char *msg;
};
#define MCE_SEVERITIES 23

struct mce_bank {
	u64 ctl;
	bool init;
	struct device_attribute attr;
	char attrname[16];
};

// Register access of the machine-check files. The processor's registers by default; a suite
// installs a file of its own to stand for hardware the emulator lacks (the corrected-error
// interrupt, thermal sensors, AMD threshold blocks), with the local APIC's registers beside the
// MSRs. A read that faults answers non-zero.
struct mce_hw_ops {
	int (*read_msr)(u32 msr, u64 *v);
	int (*write_msr)(u32 msr, u64 v);
	u32 (*apic_read)(u32 reg);
	void (*apic_write)(u32 reg, u32 v);
	int (*maxlvt)(void);
	// Extended LVT entry offset programmed with vector and mode: 0 or an error.
	int (*setup_eilvt)(u8 offset, u8 vector, u8 msg_type, u8 mask);
};

extern "C" {
extern const struct mce_hw_ops *mce_hw;
int mce_hw_rdmsr(u32 msr, u64 *v);
void mce_hw_wrmsr(u32 msr, u64 v);
u32 mce_hw_apic_read(u32 reg);
void mce_hw_apic_write(u32 reg, u32 v);

extern struct mce_bank *mce_banks;
extern mce_banks_t mce_banks_ce_disabled;
extern unsigned long mce_need_notify;
extern int check_interval;
extern struct severity severities[MCE_SEVERITIES];
extern u64 fake_panic;
extern atomic_t mce_fake_panicked;
extern char mce_helper[128];

DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(mce_banks_t, mce_banks_owned);
DECLARE_PER_CPU(struct mce, injectm);
DECLARE_PER_CPU(struct device *, mce_device);
DECLARE_PER_CPU(unsigned long, mce_next_interval);
DECLARE_PER_CPU(unsigned, mce_exception_count);
DECLARE_PER_CPU(unsigned, mce_poll_count);

int mce_severity_intel(struct mce *m, int tolerant, char **msg, bool is_excp);
int mce_severity_amd(struct mce *m, int tolerant, char **msg, bool is_excp);
struct dentry *mce_get_debugfs_dir(void);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
int mce_ring_add(unsigned long pfn);
bool mce_ring_get(unsigned long *pfn);
void mce_schedule_work(void);
void mce_panic(const char *msg, struct mce *final, const char *exp);
void print_mce(struct mce *m);
int mce_chrdev_read_records(char *buf, size_t size);
int mce_memory_failure(unsigned long pfn, int vector, int flags);
extern unsigned long (*memory_failure_hook)(unsigned long pfn, int vector, int flags);
void mce_read_apei_reset(void);
bool mce_parse_option(char *str);
void mce_cpu_restart_all(void);

// The persistent store's operations, as the error-record table driver offers them.
struct mce_erst_ops {
	int (*get_record_id_begin)(int *pos);
	int (*get_record_id_next)(int *pos, u64 *record_id);
	void (*get_record_id_end)(void);
	ssize_t (*read)(u64 record_id, void *record, size_t buflen);
	int (*write)(const void *record, size_t len);
	int (*clear)(u64 record_id);
	ssize_t (*get_record_count)(void);
	u64 (*next_record_id)(void);
};
extern const struct mce_erst_ops *mce_erst;

// A firmware memory-error section becomes a machine-check record.
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

// Intel corrected-error interrupts and AMD thresholds: what the suites inspect.
DECLARE_PER_CPU(int, cmci_storm_state);
DECLARE_PER_CPU(unsigned, cmci_storm_cnt);
DECLARE_PER_CPU(unsigned long, cmci_time_stamp);
DECLARE_PER_CPU(unsigned, cmci_backoff_cnt);
extern atomic_t cmci_storm_on_cpus;
void intel_threshold_interrupt(void);
void amd_threshold_interrupt(void);
void default_threshold_interrupt(void);
int threshold_create_device(unsigned int cpu);
void threshold_remove_device(unsigned int cpu);
DECLARE_PER_CPU(unsigned char, bank_map);
u16 amd_threshold_limit(unsigned int cpu, unsigned int bank, unsigned int block);

// Thermal events.
struct _thermal_state {
	bool new_event;
	int event;
	u64 next_check;
	unsigned long count;
	unsigned long last_count;
};
struct thermal_state {
	struct _thermal_state core_throttle;
	struct _thermal_state core_power_limit;
	struct _thermal_state package_throttle;
	struct _thermal_state package_power_limit;
	struct _thermal_state core_thresh0;
	struct _thermal_state core_thresh1;
	struct _thermal_state pkg_thresh0;
	struct _thermal_state pkg_thresh1;
};
DECLARE_PER_CPU(struct thermal_state, thermal_state);
extern atomic_t therm_throt_en;
extern u32 lvtthmr_init;
extern int int_pln_enable;
extern void (*smp_thermal_vector)(void);
void intel_thermal_interrupt(void);
int therm_throt_process(bool new_event, int event, int level);
}
