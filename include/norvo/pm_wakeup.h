// Wake-up sources: named objects whose activity keeps the system from suspending.
#pragma once

#include <norvo/types.h>
#include <norvo/spinlock.h>

struct wakeup_source {
	const char *name;
	spinlock_t lock;
	bool active;
	unsigned long event_count;
	unsigned long relax_count;
};

extern "C" {
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
}
