// Power management of devices: the callback table every sleep and run-time transition calls,
// the messages of a system-sleep transition, and the power state each device carries.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/completion.h>
#include <norvo/timer_types.h>
#include <norvo/workqueue_types.h>

struct device;
struct wakeup_source;
struct pm_subsys_data;
struct dev_pm_qos;

typedef struct pm_message {
	int event;
} pm_message_t;

#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008
#define PM_EVENT_RESUME 0x0010
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_RECOVER 0x0080

#define PMSG_FREEZE ((struct pm_message){ .event = PM_EVENT_FREEZE })
#define PMSG_SUSPEND ((struct pm_message){ .event = PM_EVENT_SUSPEND })
#define PMSG_HIBERNATE ((struct pm_message){ .event = PM_EVENT_HIBERNATE })

#define PMSG_QUIESCE ((struct pm_message){ .event = PM_EVENT_QUIESCE })
#define PMSG_RESUME ((struct pm_message){ .event = PM_EVENT_RESUME })
#define PMSG_THAW ((struct pm_message){ .event = PM_EVENT_THAW })
#define PMSG_RESTORE ((struct pm_message){ .event = PM_EVENT_RESTORE })
#define PMSG_RECOVER ((struct pm_message){ .event = PM_EVENT_RECOVER })
#define PMSG_ON ((struct pm_message){ .event = PM_EVENT_ON })

// One table per driver, bus, class, type or power domain; a missing slot means "nothing to do".
struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

struct dev_pm_domain {
	struct dev_pm_ops ops;
	void (*detach)(struct device *dev, bool power_off);
	int (*activate)(struct device *dev);
	void (*sync)(struct device *dev);
	void (*dismiss)(struct device *dev);
};

enum rpm_status {
	RPM_ACTIVE = 0,
	RPM_RESUMING,
	RPM_SUSPENDED,
	RPM_SUSPENDING,
};

enum rpm_request {
	RPM_REQ_NONE = 0,
	RPM_REQ_IDLE,
	RPM_REQ_SUSPEND,
	RPM_REQ_AUTOSUSPEND,
	RPM_REQ_RESUME,
};

// The power member of every device. The sleep fields are the system-sleep code's, the run-time
// fields the run-time code's; `lock` guards the run-time fields and the bits written under it.
struct dev_pm_info {
	pm_message_t power_state;
	unsigned int can_wakeup : 1;
	unsigned int async_suspend : 1;
	unsigned int is_prepared : 1;
	unsigned int is_suspended : 1;
	unsigned int is_noirq_suspended : 1;
	unsigned int is_late_suspended : 1;
	unsigned int ignore_children : 1;
	unsigned int early_init : 1;
	unsigned int direct_complete : 1;
	spinlock_t lock;
	struct list_head entry;
	struct completion completion;
	struct wakeup_source *wakeup;
	unsigned int wakeup_path : 1;
	unsigned int syscore : 1;
	// Run-time state.
	struct timer_list suspend_timer;
	unsigned long timer_expires;
	struct work_struct work;
	wait_queue_head_t wait_queue;
	atomic_t usage_count;
	atomic_t child_count;
	unsigned int disable_depth;
	unsigned int idle_notification : 1;
	unsigned int request_pending : 1;
	unsigned int deferred_resume : 1;
	unsigned int run_wake : 1;
	unsigned int runtime_auto : 1;
	unsigned int no_callbacks : 1;
	unsigned int irq_safe : 1;
	unsigned int use_autosuspend : 1;
	unsigned int timer_autosuspends : 1;
	unsigned int memalloc_noio : 1;
	enum rpm_request request;
	enum rpm_status runtime_status;
	int runtime_error;
	int autosuspend_delay;
	unsigned long last_busy;
	unsigned long active_jiffies;
	unsigned long suspended_jiffies;
	unsigned long accounting_timestamp;
	struct pm_subsys_data *subsys_data;
	void (*set_latency_tolerance)(struct device *dev, s32 val);
	struct dev_pm_qos *qos;
};

// ---- system sleep of devices ----------------------------------------------------------------

extern "C" {
extern int pm_async_enabled;
extern bool pm_print_times_enabled;

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
int device_pm_wait_for_dev(struct device *sub, struct device *dev);
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_start(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void dpm_resume_end(pm_message_t state);
void __suspend_report_result(const char *function, void *fn, int ret);
}

#define suspend_report_result(fn, ret) __suspend_report_result(__func__, (void *)(fn), ret)
