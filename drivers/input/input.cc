// The input core: matches handlers with devices, filters every reported event against the
// device's capabilities and state, collects events into packets ending with a report and hands
// each packet to the device's open handles; runs the software autorepeat and keeps keymaps behind
// one interface.
//
// Locks: input_mutex (device and handler lists, connect/disconnect, minors, the proc iteration)
// is taken before a device's mutex (its handle list, open/close, grab), which is taken before its
// event_lock (interrupt-safe: state bitmaps, the packet buffer, delivery, the repeat timer). The
// grab pointer and the handle list are read under RCU during delivery.
#include <norvo/input.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bitops.h>
#include <norvo/bitmap.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/random.h>
#include <norvo/jiffies.h>
#include <norvo/idr.h>
#include <norvo/cdev.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/poll.h>
#include <norvo/wait.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/err.h>
#include <norvo/panic.h>
#include <norvo/printk.h>

static LIST_HEAD(input_dev_list);
static LIST_HEAD(input_handler_list);
static DEFINE_MUTEX(input_mutex);
static DEFINE_IDA(input_ida);
unsigned int input_devices_state;
static DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
// The first allocated device is "input0".
static atomic_t input_no = ATOMIC_INIT(-1);

#define INPUT_FIRST_DYNAMIC_DEV 256
#define INPUT_MAX_CHAR_DEVICES 1024

// Dispositions of one event.
enum : unsigned int {
	INPUT_IGNORE_EVENT = 0,
	INPUT_PASS_TO_HANDLERS = 1,
	INPUT_PASS_TO_DEVICE = 2,
	INPUT_SLOT = 4,
	INPUT_FLUSH = 8,
	INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE,
};

static inline bool is_event_supported(unsigned int code, const unsigned long *bm, unsigned int max)
{
	return code <= max && test_bit(code, bm);
}

static int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
	if (fuzz) {
		if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
			return old_val;
		if (value > old_val - fuzz && value < old_val + fuzz)
			return (old_val * 3 + value) / 4;
		if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
			return (old_val + value) / 2;
	}
	return value;
}

// ---- delivery --------------------------------------------------------------------------------

static void input_start_autorepeat(struct input_dev *dev, int code)
{
	if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] &&
	    dev->timer.data) {
		dev->repeat_key = code;
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_DELAY]));
	}
}

static void input_stop_autorepeat(struct input_dev *dev)
{
	del_timer(&dev->timer);
}

// Passes the packet through one handle; filters may consume records. Returns the records left.
static unsigned int input_to_handler(struct input_handle *handle, struct input_value *vals,
				     unsigned int count)
{
	struct input_handler *handler = handle->handler;
	struct input_value *end = vals;
	struct input_value *v;

	if (handler->filter) {
		for (v = vals; v != vals + count; v++) {
			if (handler->filter(handle, v->type, v->code, v->value))
				continue;
			if (end != v)
				*end = *v;
			end++;
		}
		count = end - vals;
	}
	if (!count)
		return 0;
	if (handler->events)
		handler->events(handle, vals, count);
	else if (handler->event)
		for (v = vals; v != vals + count; v++)
			handler->event(handle, v->type, v->code, v->value);
	return count;
}

// Called with event_lock held and interrupts off.
static void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count)
{
	struct input_handle *handle;
	struct input_value *v;
	struct input_value first;

	if (!count)
		return;
	// Filters compact the packet in place: the entropy pool gets the record that came first.
	first = vals[0];
	rcu_read_lock();
	handle = rcu_dereference(dev->grab);
	if (handle) {
		count = input_to_handler(handle, vals, count);
	} else {
		list_for_each_entry_rcu(handle, &dev->h_list, d_node)
			if (handle->open) {
				count = input_to_handler(handle, vals, count);
				if (!count)
					break;
			}
	}
	rcu_read_unlock();

	add_input_randomness(first.type, first.code, first.value);

	if (test_bit(EV_REP, dev->evbit) && test_bit(EV_KEY, dev->evbit)) {
		for (v = vals; v != vals + count; v++) {
			if (v->type == EV_KEY && v->value != 2) {
				if (v->value)
					input_start_autorepeat(dev, v->code);
				else
					input_stop_autorepeat(dev);
			}
		}
	}
}

static void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code,
			     int value)
{
	struct input_value vals[] = { { (u16)type, (u16)code, value } };

	input_pass_values(dev, vals, ARRAY_SIZE(vals));
}

static void input_repeat_key(unsigned long data)
{
	struct input_dev *dev = (struct input_dev *)data;
	unsigned long flags;

	spin_lock_irqsave(&dev->event_lock, flags);
	if (test_bit(dev->repeat_key, dev->key) &&
	    is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
		struct input_value vals[] = {
			{ EV_KEY, (u16)dev->repeat_key, 2 },
			{ EV_SYN, SYN_REPORT, 1 },
		};

		input_pass_values(dev, vals, ARRAY_SIZE(vals));
		if (dev->rep[REP_PERIOD])
			mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_PERIOD]));
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

static unsigned int input_get_disposition(struct input_dev *dev, unsigned int type,
					  unsigned int code, int *pval)
{
	unsigned int disposition = INPUT_IGNORE_EVENT;
	int value = *pval;

	switch (type) {
	case EV_SYN:
		switch (code) {
		case SYN_REPORT:
			disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
			break;
		case SYN_CONFIG:
			disposition = INPUT_PASS_TO_ALL;
			break;
		case SYN_MT_REPORT:
			disposition = INPUT_PASS_TO_HANDLERS;
			break;
		}
		break;
	case EV_KEY:
		if (is_event_supported(code, dev->keybit, KEY_MAX)) {
			if (value == 2) {
				disposition = INPUT_PASS_TO_HANDLERS;
				break;
			}
			if (!!test_bit(code, dev->key) != !!value) {
				__change_bit(code, dev->key);
				disposition = INPUT_PASS_TO_HANDLERS;
			}
		}
		break;
	case EV_SW:
		if (is_event_supported(code, dev->swbit, SW_MAX) &&
		    !!test_bit(code, dev->sw) != !!value) {
			__change_bit(code, dev->sw);
			disposition = INPUT_PASS_TO_HANDLERS;
		}
		break;
	case EV_ABS:
		if (is_event_supported(code, dev->absbit, ABS_MAX) && dev->absinfo) {
			struct input_absinfo *ai = &dev->absinfo[code];

			// Without slot state (multi-touch tracking lives elsewhere) axis 47
			// only stages a slot and the contact axes pass unfiltered.
			if (code == ABS_MT_SLOT)
				break;
			if (code >= ABS_MT_FIRST && code <= ABS_MT_LAST) {
				disposition = INPUT_PASS_TO_HANDLERS;
				break;
			}
			value = input_defuzz_abs_event(value, ai->value, ai->fuzz);
			if (value != ai->value) {
				ai->value = value;
				disposition = INPUT_PASS_TO_HANDLERS;
			}
		}
		break;
	case EV_REL:
		if (is_event_supported(code, dev->relbit, REL_MAX) && value)
			disposition = INPUT_PASS_TO_HANDLERS;
		break;
	case EV_MSC:
		if (is_event_supported(code, dev->mscbit, MSC_MAX))
			disposition = INPUT_PASS_TO_ALL;
		break;
	case EV_LED:
		if (is_event_supported(code, dev->ledbit, LED_MAX) &&
		    !!test_bit(code, dev->led) != !!value) {
			__change_bit(code, dev->led);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_SND:
		if (is_event_supported(code, dev->sndbit, SND_MAX)) {
			if (!!test_bit(code, dev->snd) != !!value)
				__change_bit(code, dev->snd);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_REP:
		if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_FF:
		if (value >= 0)
			disposition = INPUT_PASS_TO_ALL;
		break;
	case EV_PWR:
		disposition = INPUT_PASS_TO_ALL;
		break;
	}
	*pval = value;
	return disposition;
}

static void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code,
			       int value)
{
	unsigned int disposition = input_get_disposition(dev, type, code, &value);

	if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
		dev->event(dev, type, code, value);
	if (!dev->vals)
		return;
	if (disposition & INPUT_PASS_TO_HANDLERS) {
		struct input_value *v = &dev->vals[dev->num_vals++];

		v->type = type;
		v->code = code;
		v->value = value;
	}
	if (disposition & INPUT_FLUSH) {
		if (dev->num_vals >= 2)
			input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	} else if (dev->num_vals >= dev->max_vals - 2) {
		// A packet that outgrows the buffer is cut into pieces, each ending in a report.
		dev->vals[dev->num_vals++] = { EV_SYN, SYN_REPORT, 0 };
		input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	}
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	unsigned long flags;

	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;
	spin_lock_irqsave(&dev->event_lock, flags);
	input_handle_event(dev, type, code, value);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code,
			int value)
{
	struct input_dev *dev = handle->dev;
	struct input_handle *grab;
	unsigned long flags;

	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;
	spin_lock_irqsave(&dev->event_lock, flags);
	rcu_read_lock();
	grab = rcu_dereference(dev->grab);
	if (!grab || grab == handle)
		input_handle_event(dev, type, code, value);
	rcu_read_unlock();
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

// ---- capabilities ----------------------------------------------------------------------------

void input_alloc_absinfo(struct input_dev *dev)
{
	if (!dev->absinfo)
		dev->absinfo = (struct input_absinfo *)kcalloc(ABS_CNT, sizeof(*dev->absinfo),
							       GFP_KERNEL);
	WARN(!dev->absinfo, "%s(): kcalloc() failed?\n", __func__);
}

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz,
			  int flat)
{
	input_alloc_absinfo(dev);
	if (!dev->absinfo)
		return;
	dev->absinfo[axis].minimum = min;
	dev->absinfo[axis].maximum = max;
	dev->absinfo[axis].fuzz = fuzz;
	dev->absinfo[axis].flat = flat;
	__set_bit(EV_ABS, dev->evbit);
	__set_bit(axis, dev->absbit);
}

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
	switch (type) {
	case EV_KEY:
		__set_bit(code, dev->keybit);
		break;
	case EV_REL:
		__set_bit(code, dev->relbit);
		break;
	case EV_ABS:
		input_alloc_absinfo(dev);
		if (!dev->absinfo)
			return;
		__set_bit(code, dev->absbit);
		break;
	case EV_MSC:
		__set_bit(code, dev->mscbit);
		break;
	case EV_SW:
		__set_bit(code, dev->swbit);
		break;
	case EV_LED:
		__set_bit(code, dev->ledbit);
		break;
	case EV_SND:
		__set_bit(code, dev->sndbit);
		break;
	case EV_FF:
		__set_bit(code, dev->ffbit);
		break;
	case EV_PWR:
		break;
	default:
		pr_err("input: input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	__set_bit(type, dev->evbit);
}

// ---- keymaps ---------------------------------------------------------------------------------

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode)
{
	switch (ke->len) {
	case 1:
		*scancode = *(const u8 *)ke->scancode;
		break;
	case 2:
		*scancode = *(const u16 *)ke->scancode;
		break;
	case 4:
		*scancode = *(const u32 *)ke->scancode;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static unsigned int input_fetch_keycode(struct input_dev *dev, unsigned int index)
{
	switch (dev->keycodesize) {
	case 1:
		return ((u8 *)dev->keycode)[index];
	case 2:
		return ((u16 *)dev->keycode)[index];
	default:
		return ((u32 *)dev->keycode)[index];
	}
}

static int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	unsigned int index;
	int error;

	if (!dev->keycodesize)
		return -EINVAL;
	if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
		index = ke->index;
	} else {
		error = input_scancode_to_scalar(ke, &index);
		if (error)
			return error;
	}
	if (index >= dev->keycodemax)
		return -EINVAL;
	ke->keycode = input_fetch_keycode(dev, index);
	ke->index = index;
	ke->len = sizeof(index);
	memcpy(ke->scancode, &index, sizeof(index));
	return 0;
}

static int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke,
				    unsigned int *old_keycode)
{
	unsigned int index;
	int error;
	unsigned int i;

	if (!dev->keycodesize)
		return -EINVAL;
	if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
		index = ke->index;
	} else {
		error = input_scancode_to_scalar(ke, &index);
		if (error)
			return error;
	}
	if (index >= dev->keycodemax)
		return -EINVAL;
	if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
		return -EINVAL;

	switch (dev->keycodesize) {
	case 1: {
		u8 *k = (u8 *)dev->keycode;
		*old_keycode = k[index];
		k[index] = ke->keycode;
		break;
	}
	case 2: {
		u16 *k = (u16 *)dev->keycode;
		*old_keycode = k[index];
		k[index] = ke->keycode;
		break;
	}
	default: {
		u32 *k = (u32 *)dev->keycode;
		*old_keycode = k[index];
		k[index] = ke->keycode;
		break;
	}
	}
	if (*old_keycode <= KEY_MAX) {
		__clear_bit(*old_keycode, dev->keybit);
		for (i = 0; i < dev->keycodemax; i++) {
			if (input_fetch_keycode(dev, i) == *old_keycode) {
				__set_bit(*old_keycode, dev->keybit);
				break;
			}
		}
	}
	if (ke->keycode <= KEY_MAX)
		__set_bit(ke->keycode, dev->keybit);
	return 0;
}

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	unsigned long flags;
	int retval;

	spin_lock_irqsave(&dev->event_lock, flags);
	retval = dev->getkeycode(dev, ke);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	return retval;
}

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
	unsigned long flags;
	unsigned int old_keycode;
	int retval;

	if (ke->keycode > KEY_MAX)
		return -EINVAL;
	spin_lock_irqsave(&dev->event_lock, flags);
	retval = dev->setkeycode(dev, ke, &old_keycode);
	if (retval)
		goto out;
	__clear_bit(KEY_RESERVED, dev->keybit);
	// A key whose last occurrence left the map is released, so it does not stay down forever.
	if (test_bit(EV_KEY, dev->evbit) &&
	    (old_keycode > KEY_MAX || !test_bit(old_keycode, dev->keybit)) &&
	    old_keycode <= KEY_MAX && __test_and_clear_bit(old_keycode, dev->key)) {
		struct input_value vals[] = {
			{ EV_KEY, (u16)old_keycode, 0 },
			{ EV_SYN, SYN_REPORT, 1 },
		};

		input_pass_values(dev, vals, ARRAY_SIZE(vals));
	}
out:
	spin_unlock_irqrestore(&dev->event_lock, flags);
	return retval;
}

// ---- device state ----------------------------------------------------------------------------

// Called with event_lock held.
static void input_dev_release_keys(struct input_dev *dev)
{
	unsigned int code;

	if (!test_bit(EV_KEY, dev->evbit))
		return;
	for_each_set_bit(code, dev->key, KEY_CNT) {
		if (!test_bit(code, dev->keybit))
			continue;
		__clear_bit(code, dev->key);
		input_pass_event(dev, EV_KEY, code, 0);
	}
	input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
}

static void input_dev_toggle(struct input_dev *dev, bool activate)
{
	unsigned int code;

	if (!dev->event)
		return;
	if (test_bit(EV_LED, dev->evbit)) {
		for_each_set_bit(code, dev->ledbit, LED_MAX)
			if (activate || test_bit(code, dev->led))
				dev->event(dev, EV_LED, code, activate ? test_bit(code, dev->led) : 0);
	}
	if (test_bit(EV_SND, dev->evbit)) {
		for_each_set_bit(code, dev->sndbit, SND_MAX)
			if (activate || test_bit(code, dev->snd))
				dev->event(dev, EV_SND, code, activate ? test_bit(code, dev->snd) : 0);
	}
	if (activate && test_bit(EV_REP, dev->evbit)) {
		dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
		dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
	}
}

void input_reset_device(struct input_dev *dev)
{
	unsigned long flags;

	mutex_lock(&dev->mutex);
	spin_lock_irqsave(&dev->event_lock, flags);
	input_dev_toggle(dev, true);
	input_dev_release_keys(dev);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	mutex_unlock(&dev->mutex);
}

// ---- handles ---------------------------------------------------------------------------------

static void __input_release_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	struct input_handle *grabber;

	grabber = rcu_dereference_protected(dev->grab, lockdep_is_held(&dev->mutex));
	if (grabber == handle) {
		rcu_assign_pointer(dev->grab, NULL);
		// No delivery may still see the grab when the other handles restart.
		synchronize_rcu();
		list_for_each_entry(handle, &dev->h_list, d_node)
			if (handle->open && handle->handler->start)
				handle->handler->start(handle);
	}
}

int input_grab_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	int retval;

	retval = mutex_lock_interruptible(&dev->mutex);
	if (retval)
		return retval;
	if (dev->grab)
		retval = -EBUSY;
	else
		rcu_assign_pointer(dev->grab, handle);
	mutex_unlock(&dev->mutex);
	return retval;
}

void input_release_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	mutex_lock(&dev->mutex);
	__input_release_device(handle);
	mutex_unlock(&dev->mutex);
}

int input_open_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	int retval;

	retval = mutex_lock_interruptible(&dev->mutex);
	if (retval)
		return retval;
	if (dev->going_away) {
		retval = -ENODEV;
		goto out;
	}
	handle->open++;
	if (!dev->users++ && dev->open)
		retval = dev->open(dev);
	if (retval) {
		dev->users--;
		if (!--handle->open)
			synchronize_rcu();
	}
out:
	mutex_unlock(&dev->mutex);
	return retval;
}

int input_flush_device(struct input_handle *handle, struct file *file)
{
	struct input_dev *dev = handle->dev;
	int retval;

	retval = mutex_lock_interruptible(&dev->mutex);
	if (retval)
		return retval;
	if (dev->flush)
		retval = dev->flush(dev, file);
	mutex_unlock(&dev->mutex);
	return retval;
}

void input_close_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	mutex_lock(&dev->mutex);
	__input_release_device(handle);
	if (!--dev->users && dev->close)
		dev->close(dev);
	if (!--handle->open)
		// No event may still be on its way through this handle when the caller frees it.
		synchronize_rcu();
	mutex_unlock(&dev->mutex);
}

int input_register_handle(struct input_handle *handle)
{
	struct input_handler *handler = handle->handler;
	struct input_dev *dev = handle->dev;
	int error;

	error = mutex_lock_interruptible(&dev->mutex);
	if (error)
		return error;
	// Filters see every event before the plain handlers do.
	if (handler->filter)
		list_add_rcu(&handle->d_node, &dev->h_list);
	else
		list_add_tail_rcu(&handle->d_node, &dev->h_list);
	mutex_unlock(&dev->mutex);

	list_add_tail_rcu(&handle->h_node, &handler->h_list);
	if (handler->start)
		handler->start(handle);
	return 0;
}

void input_unregister_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;

	list_del_rcu(&handle->h_node);
	mutex_lock(&dev->mutex);
	list_del_rcu(&handle->d_node);
	mutex_unlock(&dev->mutex);
	synchronize_rcu();
}

int input_handler_for_each_handle(struct input_handler *handler, void *data,
				  int (*fn)(struct input_handle *, void *))
{
	struct input_handle *handle;
	int retval = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
		retval = fn(handle, data);
		if (retval)
			break;
	}
	rcu_read_unlock();
	return retval;
}

// ---- matching --------------------------------------------------------------------------------

static bool input_match_bits(const unsigned long *want, const unsigned long *have, unsigned int max)
{
	return bitmap_subset(want, have, max);
}

static const struct input_device_id *input_match_device(struct input_handler *handler,
							 struct input_dev *dev)
{
	const struct input_device_id *id;

	for (id = handler->id_table; id->flags || id->driver_info; id++) {
		if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
			continue;
		if (!input_match_bits(id->evbit, dev->evbit, EV_MAX) ||
		    !input_match_bits(id->keybit, dev->keybit, KEY_MAX) ||
		    !input_match_bits(id->relbit, dev->relbit, REL_MAX) ||
		    !input_match_bits(id->absbit, dev->absbit, ABS_MAX) ||
		    !input_match_bits(id->mscbit, dev->mscbit, MSC_MAX) ||
		    !input_match_bits(id->ledbit, dev->ledbit, LED_MAX) ||
		    !input_match_bits(id->sndbit, dev->sndbit, SND_MAX) ||
		    !input_match_bits(id->ffbit, dev->ffbit, FF_MAX) ||
		    !input_match_bits(id->swbit, dev->swbit, SW_MAX))
			continue;
		if (!handler->match || handler->match(handler, dev))
			return id;
	}
	return NULL;
}

static int input_attach_handler(struct input_dev *dev, struct input_handler *handler)
{
	const struct input_device_id *id;
	int error;

	id = input_match_device(handler, dev);
	if (!id)
		return -ENODEV;
	error = handler->connect(handler, dev, id);
	if (error && error != -ENODEV)
		pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
		       kobject_name(&dev->dev.kobj), error);
	return error;
}

static void input_wakeup_procfs_readers(void)
{
	input_devices_state++;
	wake_up(&input_devices_poll_wait);
}

// ---- sysfs -----------------------------------------------------------------------------------

// The bitmap text of sysfs and uevents: words from the highest needed down to word 0.
static int input_print_bitmap(char *buf, int buf_size, const unsigned long *bitmap, int max,
			      bool add_cr)
{
	int i;
	int len = 0;
	bool skip_empty = true;

	for (i = INPUT_WORDS(max) - 1; i >= 0; i--) {
		if (skip_empty && !bitmap[i])
			continue;
		skip_empty = false;
		len += scnprintf(buf + len, max_t(int, buf_size - len, 0), "%lx%s", bitmap[i],
				 i > 0 ? " " : "");
	}
	if (len == 0)
		len = scnprintf(buf, buf_size, "%d", 0);
	if (add_cr)
		len += scnprintf(buf + len, max_t(int, buf_size - len, 0), "\n");
	return len;
}

static int input_print_modalias_bits(char *buf, int size, char name, const unsigned long *bm,
				     unsigned int min_bit, unsigned int max_bit)
{
	int len = 0;
	unsigned int i;

	len += scnprintf(buf, max_t(int, size, 0), "%c", name);
	for (i = min_bit; i < max_bit; i++)
		if (bm[i / 32] & (1UL << (i % 32)))
			len += scnprintf(buf + len, max_t(int, size - len, 0), "%X,", i);
	return len;
}

static int input_print_modalias(char *buf, int size, struct input_dev *id, bool add_cr)
{
	int len;

	len = scnprintf(buf, max_t(int, size, 0), "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype,
			id->id.vendor, id->id.product, id->id.version);
	len += input_print_modalias_bits(buf + len, size - len, 'e', id->evbit, 0, EV_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'k', id->keybit, KEY_MIN_INTERESTING,
					 KEY_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'r', id->relbit, 0, REL_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'a', id->absbit, 0, ABS_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'm', id->mscbit, 0, MSC_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'l', id->ledbit, 0, LED_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 's', id->sndbit, 0, SND_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'f', id->ffbit, 0, FF_MAX);
	len += input_print_modalias_bits(buf + len, size - len, 'w', id->swbit, 0, SW_MAX);
	if (add_cr)
		len += scnprintf(buf + len, max_t(int, size - len, 0), "\n");
	return len;
}

static ssize_t input_dev_show_str(const char *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : "");
}

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return input_dev_show_str(to_input_dev(dev)->name, buf);
}
static ssize_t phys_show(struct device *dev, struct device_attribute *, char *buf)
{
	return input_dev_show_str(to_input_dev(dev)->phys, buf);
}
static ssize_t uniq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return input_dev_show_str(to_input_dev(dev)->uniq, buf);
}
static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	return min_t(int, input_print_modalias(buf, PAGE_SIZE, to_input_dev(dev), true), PAGE_SIZE);
}
static ssize_t properties_show(struct device *dev, struct device_attribute *, char *buf)
{
	return min_t(int, input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->propbit,
					     INPUT_PROP_MAX, true), PAGE_SIZE);
}
static DEVICE_ATTR_RO(name);
static DEVICE_ATTR_RO(phys);
static DEVICE_ATTR_RO(uniq);
static DEVICE_ATTR_RO(modalias);
static DEVICE_ATTR_RO(properties);

static struct attribute *input_dev_attrs[] = {
	&dev_attr_name.attr, &dev_attr_phys.attr,	&dev_attr_uniq.attr,
	&dev_attr_modalias.attr, &dev_attr_properties.attr, NULL,
};
static const struct attribute_group input_dev_attr_group = { .attrs = input_dev_attrs };

#define INPUT_DEV_ID_ATTR(name)                                                                  \
	static ssize_t input_dev_show_id_##name(struct device *dev, struct device_attribute *,   \
						char *buf)                                       \
	{                                                                                        \
		return scnprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(dev)->id.name);          \
	}                                                                                        \
	static struct device_attribute dev_attr_id_##name =                                     \
		__ATTR(name, 0444, input_dev_show_id_##name, NULL)

INPUT_DEV_ID_ATTR(bustype);
INPUT_DEV_ID_ATTR(vendor);
INPUT_DEV_ID_ATTR(product);
INPUT_DEV_ID_ATTR(version);

static struct attribute *input_dev_id_attrs[] = {
	&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr, &dev_attr_id_product.attr,
	&dev_attr_id_version.attr, NULL,
};
static const struct attribute_group input_dev_id_attr_group = { .name = "id",
								 .attrs = input_dev_id_attrs };

#define INPUT_DEV_CAP_ATTR(ev, bm)                                                               \
	static ssize_t input_dev_show_cap_##bm(struct device *dev, struct device_attribute *,    \
					       char *buf)                                        \
	{                                                                                        \
		int len = input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->bm##bit,         \
					     ev##_MAX, true);                                    \
		return min_t(int, len, PAGE_SIZE);                                               \
	}                                                                                        \
	static struct device_attribute dev_attr_cap_##bm =                                      \
		__ATTR(bm, 0444, input_dev_show_cap_##bm, NULL)

INPUT_DEV_CAP_ATTR(EV, ev);
INPUT_DEV_CAP_ATTR(KEY, key);
INPUT_DEV_CAP_ATTR(REL, rel);
INPUT_DEV_CAP_ATTR(ABS, abs);
INPUT_DEV_CAP_ATTR(MSC, msc);
INPUT_DEV_CAP_ATTR(LED, led);
INPUT_DEV_CAP_ATTR(SND, snd);
INPUT_DEV_CAP_ATTR(FF, ff);
INPUT_DEV_CAP_ATTR(SW, sw);

static struct attribute *input_dev_caps_attrs[] = {
	&dev_attr_cap_ev.attr,	&dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
	&dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
	&dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,	&dev_attr_cap_sw.attr,
	NULL,
};
static const struct attribute_group input_dev_caps_attr_group = { .name = "capabilities",
								   .attrs = input_dev_caps_attrs };

static const struct attribute_group *input_dev_attr_groups[] = {
	&input_dev_attr_group, &input_dev_id_attr_group, &input_dev_caps_attr_group, NULL,
};

static int input_add_uevent_bm_var(struct kobj_uevent_env *env, const char *name,
				   const unsigned long *bitmap, int max)
{
	int len;

	if (add_uevent_var(env, "%s", name))
		return -ENOMEM;
	len = input_print_bitmap(&env->buf[env->buflen - 1], sizeof(env->buf) - env->buflen,
				 bitmap, max, false);
	if (len >= (int)(sizeof(env->buf) - env->buflen))
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

static int input_add_uevent_modalias_var(struct kobj_uevent_env *env, struct input_dev *dev)
{
	int len;

	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	len = input_print_modalias(&env->buf[env->buflen - 1], sizeof(env->buf) - env->buflen, dev,
				   false);
	if (len >= (int)(sizeof(env->buf) - env->buflen))
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

static int input_dev_uevent(struct device *device, struct kobj_uevent_env *env)
{
	struct input_dev *dev = to_input_dev(device);

	if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor,
			   dev->id.product, dev->id.version))
		return -ENOMEM;
	if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
		return -ENOMEM;
	if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
		return -ENOMEM;
	if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
		return -ENOMEM;
	if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, INPUT_PROP_MAX) ||
	    input_add_uevent_bm_var(env, "EV=", dev->evbit, EV_MAX))
		return -ENOMEM;
	struct {
		unsigned int type;
		const char *name;
		const unsigned long *bm;
		int max;
	} const caps[] = {
		{ EV_KEY, "KEY=", dev->keybit, KEY_MAX }, { EV_REL, "REL=", dev->relbit, REL_MAX },
		{ EV_ABS, "ABS=", dev->absbit, ABS_MAX }, { EV_MSC, "MSC=", dev->mscbit, MSC_MAX },
		{ EV_LED, "LED=", dev->ledbit, LED_MAX }, { EV_SND, "SND=", dev->sndbit, SND_MAX },
		{ EV_FF, "FF=", dev->ffbit, FF_MAX },	  { EV_SW, "SW=", dev->swbit, SW_MAX },
	};
	for (const auto &c : caps)
		if (test_bit(c.type, dev->evbit) && input_add_uevent_bm_var(env, c.name, c.bm, c.max))
			return -ENOMEM;
	return input_add_uevent_modalias_var(env, dev);
}

static void input_dev_release(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);

	kfree(dev->absinfo);
	kfree(dev->vals);
	kfree(dev);
}

static const struct device_type input_dev_type = {
	.groups = input_dev_attr_groups,
	.uevent = input_dev_uevent,
	.release = input_dev_release,
};

static char *input_devnode(struct device *dev, umode_t *)
{
	return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

struct class_ input_class = {
	.name = "input",
	.devnode = input_devnode,
};

// ---- allocation and registration -------------------------------------------------------------

struct input_dev *input_allocate_device(void)
{
	struct input_dev *dev = (struct input_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return NULL;
	dev->dev.type = &input_dev_type;
	dev->dev.class_ = &input_class;
	device_initialize(&dev->dev);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->event_lock);
	init_timer(&dev->timer);
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);
	dev_set_name(&dev->dev, "input%lu", (unsigned long)atomic_inc_return(&input_no));
	return dev;
}

struct input_dev *devm_input_allocate_device(struct device *)
{
	// Managed resources are not kept per device here; the caller frees the device itself.
	return input_allocate_device();
}

void input_free_device(struct input_dev *dev)
{
	if (dev)
		input_put_device(dev);
}

static unsigned int input_estimate_events_per_packet(struct input_dev *dev)
{
	int mt_slots;
	unsigned int i;
	unsigned int events;

	if (test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
		struct input_absinfo *t = &dev->absinfo[ABS_MT_TRACKING_ID];

		mt_slots = clamp(t->maximum - t->minimum + 1, 2, 32);
	} else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
		mt_slots = 2;
	} else {
		mt_slots = 0;
	}
	events = mt_slots + 1;
	if (test_bit(EV_ABS, dev->evbit))
		for_each_set_bit(i, dev->absbit, ABS_CNT)
			events += (i >= ABS_MT_SLOT && i <= ABS_MT_LAST) ? mt_slots : 1;
	if (test_bit(EV_REL, dev->evbit))
		events += bitmap_weight(dev->relbit, REL_CNT);
	events += 7;
	return events;
}

static void input_cleanse_bitmasks(struct input_dev *dev)
{
	struct {
		unsigned int type;
		unsigned long *bm;
		unsigned int bits;
	} const maps[] = {
		{ EV_KEY, dev->keybit, KEY_CNT }, { EV_REL, dev->relbit, REL_CNT },
		{ EV_ABS, dev->absbit, ABS_CNT }, { EV_MSC, dev->mscbit, MSC_CNT },
		{ EV_LED, dev->ledbit, LED_CNT }, { EV_SND, dev->sndbit, SND_CNT },
		{ EV_FF, dev->ffbit, FF_CNT },	  { EV_SW, dev->swbit, SW_CNT },
	};
	for (const auto &m : maps)
		if (!test_bit(m.type, dev->evbit))
			bitmap_zero(m.bm, m.bits);
}

int input_register_device(struct input_dev *dev)
{
	struct input_handler *handler;
	unsigned int packet_size;
	const char *path;
	int error;

	__set_bit(EV_SYN, dev->evbit);
	__clear_bit(KEY_RESERVED, dev->keybit);
	input_cleanse_bitmasks(dev);

	packet_size = input_estimate_events_per_packet(dev);
	if (dev->hint_events_per_packet < packet_size)
		dev->hint_events_per_packet = packet_size;
	dev->max_vals = dev->hint_events_per_packet + 2;
	dev->vals = (struct input_value *)kcalloc(dev->max_vals, sizeof(*dev->vals), GFP_KERNEL);
	if (!dev->vals)
		return -ENOMEM;

	if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
		// The core repeats for this device; a driver that set either value repeats itself.
		dev->timer.function = input_repeat_key;
		dev->timer.data = (unsigned long)dev;
		dev->rep[REP_DELAY] = 250;
		dev->rep[REP_PERIOD] = 33;
	}
	if (!dev->getkeycode)
		dev->getkeycode = input_default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = input_default_setkeycode;

	error = device_add(&dev->dev);
	if (error)
		goto err_free_vals;

	path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device",
		path ? path : "N/A");
	kfree(path);

	error = mutex_lock_interruptible(&input_mutex);
	if (error)
		goto err_device_del;
	list_add_tail(&dev->node, &input_dev_list);
	list_for_each_entry(handler, &input_handler_list, node)
		input_attach_handler(dev, handler);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;

err_device_del:
	device_del(&dev->dev);
err_free_vals:
	kfree(dev->vals);
	dev->vals = NULL;
	return error;
}

void input_unregister_device(struct input_dev *dev)
{
	struct input_handle *handle, *next;

	mutex_lock(&dev->mutex);
	dev->going_away = true;
	spin_lock_irq(&dev->event_lock);
	input_dev_release_keys(dev);
	list_for_each_entry(handle, &dev->h_list, d_node)
		handle->open = 0;
	spin_unlock_irq(&dev->event_lock);
	mutex_unlock(&dev->mutex);

	mutex_lock(&input_mutex);
	list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
		handle->handler->disconnect(handle);
	WARN_ON(!list_empty(&dev->h_list));
	del_timer_sync(&dev->timer);
	list_del_init(&dev->node);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);

	device_del(&dev->dev);
	input_put_device(dev);
}

int input_register_handler(struct input_handler *handler)
{
	struct input_dev *dev;
	int error;

	error = mutex_lock_interruptible(&input_mutex);
	if (error)
		return error;
	INIT_LIST_HEAD(&handler->h_list);
	list_add_tail(&handler->node, &input_handler_list);
	list_for_each_entry(dev, &input_dev_list, node)
		input_attach_handler(dev, handler);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_handler(struct input_handler *handler)
{
	struct input_handle *handle, *next;

	mutex_lock(&input_mutex);
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
		handler->disconnect(handle);
	WARN_ON(!list_empty(&handler->h_list));
	list_del_init(&handler->node);
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
}

// ---- minors ----------------------------------------------------------------------------------

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
	if (legacy_base >= 0) {
		int minor = ida_simple_get(&input_ida, legacy_base, legacy_base + legacy_num,
					   GFP_KERNEL);
		if (minor >= 0 || !allow_dynamic)
			return minor;
	}
	return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES,
			      GFP_KERNEL);
}

void input_free_minor(unsigned int minor)
{
	ida_simple_remove(&input_ida, minor);
}

// ---- /proc/bus/input -------------------------------------------------------------------------

static struct proc_dir_entry *proc_bus_input_dir;

struct input_seq_state {
	unsigned short pos;
	bool mutex_acquired;
	int input_devices_state;
};

static unsigned int input_proc_devices_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;

	poll_wait(file, &input_devices_poll_wait, wait);
	if (state->input_devices_state != (int)input_devices_state) {
		state->input_devices_state = input_devices_state;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

static void *input_seq_start(struct seq_file *seq, loff_t *pos, struct list_head *list)
{
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;
	int error;

	error = mutex_lock_interruptible(&input_mutex);
	if (error) {
		state->mutex_acquired = false;
		return ERR_PTR(error);
	}
	state->mutex_acquired = true;
	return seq_list_start(list, *pos);
}

static void input_seq_stop(struct seq_file *seq, void *)
{
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;

	if (state->mutex_acquired)
		mutex_unlock(&input_mutex);
}

static void *input_devices_seq_start(struct seq_file *seq, loff_t *pos)
{
	return input_seq_start(seq, pos, &input_dev_list);
}

static void *input_devices_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &input_dev_list, pos);
}

static void input_seq_print_bitmap(struct seq_file *seq, const char *name,
				   const unsigned long *bitmap, int max)
{
	int i;
	bool skip_empty = true;

	seq_printf(seq, "B: %s=", name);
	for (i = INPUT_WORDS(max) - 1; i >= 0; i--) {
		if (skip_empty && !bitmap[i])
			continue;
		// The first non-empty word opens the list; every word after it is shown.
		seq_printf(seq, skip_empty ? "%lx" : " %lx", bitmap[i]);
		skip_empty = false;
	}
	if (skip_empty)
		seq_puts(seq, "0");
	seq_puts(seq, "\n");
}

static int input_devices_seq_show(struct seq_file *seq, void *v)
{
	struct input_dev *dev = container_of((struct list_head *)v, struct input_dev, node);
	const char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	struct input_handle *handle;

	seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype,
		   dev->id.vendor, dev->id.product, dev->id.version);
	seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
	seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
	seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
	seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
	seq_puts(seq, "H: Handlers=");
	list_for_each_entry(handle, &dev->h_list, d_node)
		seq_printf(seq, "%s ", handle->name);
	seq_puts(seq, "\n");

	input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
	input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
	if (test_bit(EV_KEY, dev->evbit))
		input_seq_print_bitmap(seq, "KEY", dev->keybit, KEY_MAX);
	if (test_bit(EV_REL, dev->evbit))
		input_seq_print_bitmap(seq, "REL", dev->relbit, REL_MAX);
	if (test_bit(EV_ABS, dev->evbit))
		input_seq_print_bitmap(seq, "ABS", dev->absbit, ABS_MAX);
	if (test_bit(EV_MSC, dev->evbit))
		input_seq_print_bitmap(seq, "MSC", dev->mscbit, MSC_MAX);
	if (test_bit(EV_LED, dev->evbit))
		input_seq_print_bitmap(seq, "LED", dev->ledbit, LED_MAX);
	if (test_bit(EV_SND, dev->evbit))
		input_seq_print_bitmap(seq, "SND", dev->sndbit, SND_MAX);
	if (test_bit(EV_FF, dev->evbit))
		input_seq_print_bitmap(seq, "FF", dev->ffbit, FF_MAX);
	if (test_bit(EV_SW, dev->evbit))
		input_seq_print_bitmap(seq, "SW", dev->swbit, SW_MAX);
	seq_puts(seq, "\n");
	kfree(path);
	return 0;
}

static const struct seq_operations input_devices_seq_ops = {
	.start = input_devices_seq_start,
	.stop = input_seq_stop,
	.next = input_devices_seq_next,
	.show = input_devices_seq_show,
};

static int input_proc_devices_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &input_devices_seq_ops, sizeof(struct input_seq_state));
}

static const struct file_operations input_devices_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = input_proc_devices_poll,
	.open = input_proc_devices_open,
	.release = seq_release_private,
};

static void *input_handlers_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;

	state->pos = *pos;
	return input_seq_start(seq, pos, &input_handler_list);
}

static void *input_handlers_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;

	state->pos = *pos + 1;
	return seq_list_next(v, &input_handler_list, pos);
}

static int input_handlers_seq_show(struct seq_file *seq, void *v)
{
	struct input_handler *handler = container_of((struct list_head *)v, struct input_handler,
						     node);
	struct input_seq_state *state = (struct input_seq_state *)seq->private_;

	seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
	if (handler->filter)
		seq_puts(seq, " (filter)");
	if (handler->legacy_minors)
		seq_printf(seq, " Minor=%d", handler->minor);
	seq_puts(seq, "\n");
	return 0;
}

static const struct seq_operations input_handlers_seq_ops = {
	.start = input_handlers_seq_start,
	.stop = input_seq_stop,
	.next = input_handlers_seq_next,
	.show = input_handlers_seq_show,
};

static int input_proc_handlers_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &input_handlers_seq_ops, sizeof(struct input_seq_state));
}

static const struct file_operations input_handlers_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = input_proc_handlers_open,
	.release = seq_release_private,
};

static int __init input_proc_init(void)
{
	struct proc_dir_entry *entry;

	proc_bus_input_dir = proc_mkdir("bus/input", NULL);
	if (!proc_bus_input_dir)
		return -ENOMEM;
	entry = proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops);
	if (!entry)
		goto fail1;
	entry = proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops);
	if (!entry)
		goto fail2;
	return 0;
fail2:
	remove_proc_entry("devices", proc_bus_input_dir);
fail1:
	remove_proc_entry("bus/input", NULL);
	return -ENOMEM;
}

static void input_proc_exit(void)
{
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("handlers", proc_bus_input_dir);
	remove_proc_entry("bus/input", NULL);
}

static int __init input_init(void)
{
	int err;

	err = class_register(&input_class);
	if (err) {
		pr_err("input: unable to register input_dev class\n");
		return err;
	}
	err = input_proc_init();
	if (err)
		goto fail1;
	err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MAX_CHAR_DEVICES, "input");
	if (err) {
		pr_err("input: unable to register char major %d", INPUT_MAJOR);
		goto fail2;
	}
	return 0;
fail2:
	input_proc_exit();
fail1:
	class_unregister(&input_class);
	return err;
}
subsys_initcall(input_init);
