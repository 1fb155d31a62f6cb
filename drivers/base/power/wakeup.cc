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

// STAND-IN: the wake-up code also compares the wake-up event counts saved when the suspend began; until system sleep exists only the abort flag is consulted
bool pm_wakeup_pending(void)
{
	return READ_ONCE(pm_abort_suspend);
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

// STAND-IN: the wake-up code counts the event and keeps the source active for msec milliseconds (a timer relaxes it); until system sleep exists it counts the event only
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int)
{
	unsigned long flags;

	if (!ws)
		return;
	spin_lock_irqsave(&ws->lock, flags);
	ws->event_count++;
	spin_unlock_irqrestore(&ws->lock, flags);
}

// STAND-IN: the wake-up code activates the device's own wake-up source, made when the device became wake-up capable; until system sleep exists devices have none and there is nothing to keep awake
void pm_stay_awake(struct device *)
{
}

// STAND-IN: the wake-up code relaxes the device's own wake-up source
void pm_relax(struct device *)
{
}

// STAND-IN: the wake-up code reports an event on the device's own wake-up source, active for msec milliseconds
void pm_wakeup_event(struct device *, unsigned int)
{
}
