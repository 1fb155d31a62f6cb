// A device's clock list: clocks a power domain prepares when the device is added and gates
// around run-time suspend and resume. It lives in the device's reference-counted subsystem data.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/notifier.h>

struct device;
struct bus_type;
struct clk;
struct dev_pm_domain;

struct pm_subsys_data {
	spinlock_t lock;	// guards clock_list; suspend and resume may run in atomic context
	unsigned int refcount;	// under the device's power.lock
	struct list_head clock_list;
};

enum pce_status {
	PCE_STATUS_NONE = 0,
	PCE_STATUS_ACQUIRED,	// obtained and prepared
	PCE_STATUS_ENABLED,
	PCE_STATUS_ERROR,	// could not be obtained
};

struct pm_clock_entry {
	struct list_head node;
	char *con_id;
	struct clk *clk;
	enum pce_status status;
};

struct pm_clk_notifier_block {
	struct notifier_block nb;
	struct dev_pm_domain *pm_domain;
	const char *const *con_ids;	// ended by NULL; empty means one clock without a name
};

extern "C" {
int dev_pm_get_subsys_data(struct device *dev);
void dev_pm_put_subsys_data(struct device *dev);
int pm_clk_create(struct device *dev);
void pm_clk_init(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
int pm_clk_add_clk(struct device *dev, struct clk *clk);
void pm_clk_remove(struct device *dev, const char *con_id);
void pm_clk_destroy(struct device *dev);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);
}
