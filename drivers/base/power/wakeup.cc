// Wake-up events: sources that may end a system sleep, and the abort of a suspend in progress.
#include <norvo/suspend.h>
#include <norvo/pm_wakeup.h>
#include <norvo/slab.h>
#include <norvo/string.h>

bool pm_abort_suspend;

// STAND-IN: the wake-up code also wakes a suspend-to-idle sleeper; until system sleep exists only the abort flag is set
void pm_system_wakeup(void)
{
	pm_abort_suspend = true;
}

// STAND-IN: the wake-up code keeps registered sources on a list with statistics and a name copy, and a source that becomes active aborts a suspend in progress; until system sleep exists a source only records whether it is active
struct wakeup_source *wakeup_source_register(const char *name)
{
	struct wakeup_source *ws = (struct wakeup_source *)kzalloc(sizeof(*ws), GFP_KERNEL);

	if (!ws)
		return NULL;
	ws->name = kstrdup(name, GFP_KERNEL);
	spin_lock_init(&ws->lock);
	return ws;
}

// STAND-IN: the wake-up code relaxes the source, takes it off the list and frees it after a grace period
void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	kfree(ws->name);
	kfree(ws);
}

// STAND-IN: the wake-up code counts the event, marks the source active and notes a wake-up event for the suspend check
void __pm_stay_awake(struct wakeup_source *ws)
{
	unsigned long flags;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	ws->event_count++;
	ws->active = true;
	spin_unlock_irqrestore(&ws->lock, flags);
}

// STAND-IN: the wake-up code ends the source's activity and updates its statistics
void __pm_relax(struct wakeup_source *ws)
{
	unsigned long flags;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	if (ws->active) {
		ws->active = false;
		ws->relax_count++;
	}
	spin_unlock_irqrestore(&ws->lock, flags);
}
