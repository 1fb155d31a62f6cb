// The virtual-terminal switch around system sleep: unless every display driver said it can do
// without, the foreground console moves to a console of its own for the transition and back
// after it. The list is under vt_switch_mutex.
#include <norvo/suspend.h>
#include <norvo/console.h>
#include <norvo/vt_kern.h>
#include <norvo/console_struct.h>
#include <norvo/slab.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/export.h>

// Decides whether a console switch is needed for sleep, performs it and undoes it. Drivers record
// their needs per device in a list; pm_prepare_console and pm_restore_console both consult it
// through pm_vt_switch, and the saved console and message target pass from the first to the second
// in static variables, so the calls must be paired.
#define SUSPEND_CONSOLE (MAX_NR_CONSOLES - 1)

static int orig_fgconsole, orig_kmsg;

static DEFINE_MUTEX(vt_switch_mutex);

struct pm_vt_switch {
	struct list_head head;
	struct device *dev;
	bool required;
};

static LIST_HEAD(pm_vt_switch_list);

// A repeated call for the same device updates its entry instead of adding another.
void pm_vt_switch_required(struct device *dev, bool required)
{
	struct pm_vt_switch *entry, *tmp;

	mutex_lock(&vt_switch_mutex);
	list_for_each_entry(tmp, &pm_vt_switch_list, head) {
		if (tmp->dev == dev) {
			tmp->required = required;
			goto out;
		}
	}
	entry = (struct pm_vt_switch *)kmalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		goto out;
	entry->required = required;
	entry->dev = dev;
	list_add(&entry->head, &pm_vt_switch_list);
out:
	mutex_unlock(&vt_switch_mutex);
}
EXPORT_SYMBOL(pm_vt_switch_required);

void pm_vt_switch_unregister(struct device *dev)
{
	struct pm_vt_switch *tmp;

	mutex_lock(&vt_switch_mutex);
	list_for_each_entry(tmp, &pm_vt_switch_list, head) {
		if (tmp->dev == dev) {
			list_del(&tmp->head);
			kfree(tmp);
			break;
		}
	}
	mutex_unlock(&vt_switch_mutex);
}
EXPORT_SYMBOL(pm_vt_switch_unregister);

static bool pm_vt_switch(void)
{
	struct pm_vt_switch *entry;
	bool ret = true;

	mutex_lock(&vt_switch_mutex);
	// With no entries nobody has vouched for doing without the switch, so the answer is yes; the
	// same holds when consoles are not suspended.
	if (list_empty(&pm_vt_switch_list) || !console_suspend_enabled)
		goto out;
	list_for_each_entry(entry, &pm_vt_switch_list, head)
		if (entry->required)
			goto out;
	ret = false;
out:
	mutex_unlock(&vt_switch_mutex);
	return ret;
}

int pm_prepare_console(void)
{
	if (!pm_vt_switch())
		return 0;
	// A negative result is kept as well: it tells pm_restore_console that there is nothing to
	// undo.
	orig_fgconsole = vt_move_to_console(SUSPEND_CONSOLE, 1);
	if (orig_fgconsole < 0)
		return 1;
	orig_kmsg = vt_kmsg_redirect(SUSPEND_CONSOLE);
	return 0;
}

void pm_restore_console(void)
{
	if (!pm_vt_switch())
		return;
	if (orig_fgconsole >= 0) {
		vt_move_to_console(orig_fgconsole, 0);
		vt_kmsg_redirect(orig_kmsg);
	}
}
