// System sleep: the states, the platform's hooks, the suspend statistics, the sleep lock and
// the notifier chain, and what the rest of the kernel tells the suspend core about wake-ups.
#pragma once

#include <norvo/types.h>
#include <norvo/pm.h>
#include <norvo/notifier.h>

typedef int suspend_state_t;

#define PM_SUSPEND_ON 0
#define PM_SUSPEND_FREEZE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
#define PM_SUSPEND_MIN PM_SUSPEND_FREEZE
#define PM_SUSPEND_MAX 4

// Events of the notifier chain.
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION 0x0002
#define PM_SUSPEND_PREPARE 0x0003
#define PM_POST_SUSPEND 0x0004
#define PM_RESTORE_PREPARE 0x0005
#define PM_POST_RESTORE 0x0006

enum suspend_stat_step {
	SUSPEND_FREEZE = 1,
	SUSPEND_PREPARE,
	SUSPEND_SUSPEND,
	SUSPEND_SUSPEND_LATE,
	SUSPEND_SUSPEND_NOIRQ,
	SUSPEND_RESUME_NOIRQ,
	SUSPEND_RESUME_EARLY,
	SUSPEND_RESUME,
};

#define REC_FAILED_NUM 2

struct suspend_stats {
	int success;
	int fail;
	int failed_freeze;
	int failed_prepare;
	int failed_suspend;
	int failed_suspend_late;
	int failed_suspend_noirq;
	int failed_resume;
	int failed_resume_early;
	int failed_resume_noirq;
	int last_failed_dev;
	char failed_devs[REC_FAILED_NUM][40];
	int last_failed_errno;
	int errno[REC_FAILED_NUM];
	int last_failed_step;
	enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

// The platform's hooks for standby and suspend to RAM.
struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*begin)(suspend_state_t state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(suspend_state_t state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

// The platform's hooks for suspend to idle.
struct platform_freeze_ops {
	int (*begin)(void);
	int (*prepare)(void);
	void (*restore)(void);
	void (*end)(void);
};

enum {
	TEST_NONE,
	TEST_CORE,
	TEST_CPUS,
	TEST_PLATFORM,
	TEST_DEVICES,
	TEST_FREEZER,
	__TEST_AFTER_LAST
};

extern "C" {
extern struct suspend_stats suspend_stats;
extern const char *pm_states[PM_SUSPEND_MAX];
extern int pm_test_level;
extern bool events_check_enabled;

void dpm_save_failed_dev(const char *name);
void dpm_save_failed_step(enum suspend_stat_step step);
void dpm_save_failed_errno(int err);

int pm_suspend(suspend_state_t state);
int suspend_devices_and_enter(suspend_state_t state);
void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
void freeze_wake(void);
bool suspend_test(int level);
void arch_suspend_disable_irqs(void);
void arch_suspend_enable_irqs(void);

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
int pm_notifier_call_chain(unsigned long val);
void pm_vt_switch_required(struct device *dev, bool required);
void pm_vt_switch_unregister(struct device *dev);
int pm_prepare_console(void);
void pm_restore_console(void);

void lock_system_sleep(void);
void unlock_system_sleep(void);

// Set by a wake-up interrupt while a system suspend runs: the suspend is abandoned.
extern bool pm_abort_suspend;
// Reports a wake-up event (from interrupt context too).
void pm_system_wakeup(void);
void pm_wakeup_clear(void);
// Whether a wake-up event arrived since the suspend began: it should then be abandoned.
bool pm_wakeup_pending(void);
bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
void pm_print_active_wakeup_sources(void);
}

// ---- Hibernation: the platform's hooks and the entry points for the rest of the kernel ----

// The firmware's hibernation state; every hook but recover is mandatory.
struct platform_hibernation_ops {
	int (*begin)(void);
	void (*end)(void);
	int (*pre_snapshot)(void);
	void (*finish)(void);
	int (*prepare)(void);
	int (*enter)(void);
	void (*leave)(void);
	int (*pre_restore)(void);
	void (*restore_cleanup)(void);
	void (*recover)(void);
};

extern "C" {
int hibernate(void);
bool system_entering_hibernation(void);
bool hibernation_available(void);
void hibernation_set_ops(const struct platform_hibernation_ops *ops);
}

// ---- Hibernation snapshot: what memory management and the architecture share with it ----
struct page;

// One page of the image that the last stage of a restore copies home: `address` holds what
// belongs at `orig_address` (both kernel addresses of low-memory pages).
struct pbe {
	void *address;
	void *orig_address;
	struct pbe *next;
};

extern "C" {
// Read by the architecture's restore code just before it jumps into the image.
extern struct pbe *restore_pblist;

// Start-up only: frames in [start_pfn, end_pfn) are never saved nor overwritten by a restore.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);
static inline void register_nosave_region(unsigned long start_pfn, unsigned long end_pfn)
{
	__register_nosave_region(start_pfn, end_pfn, 0);
}
static inline void register_nosave_region_late(unsigned long start_pfn, unsigned long end_pfn)
{
	__register_nosave_region(start_pfn, end_pfn, 1);
}

// Marks on the basic bitmaps; each is a no-op (or false) while its bitmap does not exist.
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);
bool swsusp_page_is_free(struct page *page);
void swsusp_set_page_forbidden(struct page *page);
void swsusp_unset_page_forbidden(struct page *page);
bool swsusp_page_is_forbidden(struct page *page);

// A zeroed low-memory page that the image being loaded does not occupy; 0 when none is left.
unsigned long get_safe_page(gfp_t gfp_mask);

int swsusp_save(void);
// Returns a second time, with 0, in a kernel restored from the image it took.
int swsusp_arch_suspend(void) __attribute__((returns_twice));
int swsusp_arch_resume(void);
void save_processor_state(void);
void restore_processor_state(void);
int pfn_is_nosave(unsigned long pfn);
}
