// What an acpi_device shows in sysfs and in its uevents: the modalias built from its ids, and
// the files of its directory, each created only when the node has what it shows.
#include "internal.h"
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/mm.h>

const char *const acpi_power_state_names[] = { "D0", "D1", "D2", "D3hot", "D3cold" };


// "acpi:" and each id but the one that only asks for a "compatible" match, each followed by
// ":". The length written, 0 when no id counts, -ENOMEM when it does not fit.
static int create_pnp_modalias(struct acpi_device *adev, char *modalias, int size)
{
	struct acpi_hardware_id *id;
	int len, count;

	if (list_empty(&adev->pnp.ids))
		return 0;
	len = snprintf(modalias, (size_t)size, "acpi:");
	if (len <= 0 || len >= size)
		return -ENOMEM;
	size -= len;
	count = 0;
	list_for_each_entry(id, &adev->pnp.ids, list) {
		if (!strcmp(id->id, ACPI_DT_NAMESPACE_HID))
			continue;
		count = snprintf(&modalias[len], (size_t)size, "%s:", id->id);
		if (count < 0)
			return -EINVAL;
		if (count >= size)
			return -ENOMEM;
		len += count;
		size -= count;
	}
	// Only the "compatible" id: no "acpi:" alias at all.
	if (len == 5)
		return 0;
	modalias[len] = '\0';
	return len;
}

// "of:N<name>T" with the node's own name in lower case, then "C<string>" for each compatible
// string; the same results as the alias above, 0 for an object without "compatible".
static int create_of_modalias(struct acpi_device *adev, char *modalias, int size)
{
	const union acpi_object *of_compatible = adev->data.of_compatible, *strings;
	char name[5] = {};
	struct acpi_buffer buf = { sizeof(name), name };
	u32 nstrings;
	int len, count;

	// A node already deleted has no name to give: the object's last uevents go without it.
	if (!of_compatible || adev->handle == INVALID_ACPI_HANDLE ||
	    ACPI_FAILURE(acpi_get_name(adev->handle, ACPI_SINGLE_NAME, &buf)))
		return 0;
	name[4] = '\0';
	for (int i = 0; name[i]; i++)
		name[i] = (char)tolower(name[i]);
	len = snprintf(modalias, (size_t)size, "of:N%sT", name);
	if (len < 0)
		return -EINVAL;
	if (len >= size)
		return -ENOMEM;
	size -= len;
	if (of_compatible->type == ACPI_TYPE_PACKAGE) {
		strings = of_compatible->package.elements;
		nstrings = of_compatible->package.count;
	} else {
		strings = of_compatible;
		nstrings = 1;
	}
	for (u32 i = 0; i < nstrings; i++) {
		count = snprintf(&modalias[len], (size_t)size, "C%s", strings[i].string.pointer);
		if (count < 0)
			return -EINVAL;
		if (count >= size)
			return -ENOMEM;
		len += count;
		size -= count;
	}
	return len;
}

int __acpi_device_uevent_modalias(struct acpi_device *adev, struct kobj_uevent_env *env)
{
	char *buf;
	int len, ret = 0;

	if (!adev)
		return -ENODEV;
	if (list_empty(&adev->pnp.ids))
		return 0;
	// An alias as long as the whole environment could hold, made before it is added.
	buf = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	len = create_pnp_modalias(adev, buf, UEVENT_BUFFER_SIZE);
	if (len < 0)
		ret = len;
	else if (len > 0 && add_uevent_var(env, "MODALIAS=%s", buf))
		ret = -ENOMEM;
	if (!ret) {
		len = create_of_modalias(adev, buf, UEVENT_BUFFER_SIZE);
		if (len < 0)
			ret = len;
		else if (len > 0 && add_uevent_var(env, "MODALIAS=%s", buf))
			ret = -ENOMEM;
	}
	kfree(buf);
	return ret;
}

int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
	return __acpi_device_uevent_modalias(ACPI_COMPANION(dev), env);
}

int __acpi_device_modalias(struct acpi_device *adev, char *buf, int size)
{
	int len, count;

	if (!adev)
		return -ENODEV;
	if (list_empty(&adev->pnp.ids))
		return 0;
	len = create_pnp_modalias(adev, buf, size - 1);
	if (len < 0)
		return len;
	if (len > 0)
		buf[len++] = '\n';
	// Each alias ends with its own newline; the second must leave room for it too.
	count = create_of_modalias(adev, &buf[len], size - len - 1);
	if (count < 0)
		return count;
	if (count > 0) {
		len += count;
		buf[len++] = '\n';
	}
	buf[len] = '\0';
	return len;
}

int acpi_device_modalias(struct device *dev, char *buf, int size)
{
	return __acpi_device_modalias(ACPI_COMPANION(dev), buf, size);
}

// ---- the files ---------------------------------------------------------------------------------

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	return __acpi_device_modalias(to_acpi_device(dev), buf, 1024);
}
static DEVICE_ATTR(modalias, 0444, modalias_show, NULL);

static ssize_t path_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	struct acpi_buffer path = { ACPI_ALLOCATE_BUFFER, NULL };
	ssize_t n;

	if (adev->handle == INVALID_ACPI_HANDLE)
		return -ENODEV;
	if (ACPI_FAILURE(acpi_get_name(adev->handle, ACPI_FULL_PATHNAME, &path)))
		return -ENODEV;
	n = snprintf(buf, PAGE_SIZE, "%s\n", (const char *)path.pointer);
	kfree(path.pointer);
	return n;
}
static DEVICE_ATTR(path, 0444, path_show, NULL);

static ssize_t hid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", acpi_device_hid(to_acpi_device(dev)));
}
static DEVICE_ATTR(hid, 0444, hid_show, NULL);

static ssize_t adr_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08x\n", (unsigned int)to_acpi_device(dev)->pnp.bus_address);
}
static DEVICE_ATTR(adr, 0444, adr_show, NULL);

static ssize_t uid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", to_acpi_device(dev)->pnp.unique_id);
}
static DEVICE_ATTR(uid, 0444, uid_show, NULL);

static ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	u64 sta;

	if (adev->handle == INVALID_ACPI_HANDLE ||
	    ACPI_FAILURE(acpi_scan_get_status(adev->handle, &sta)))
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)sta);
}
static DEVICE_ATTR(status, 0444, status_show, NULL);

static ssize_t sun_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	u64 sun;

	if (adev->handle == INVALID_ACPI_HANDLE ||
	    ACPI_FAILURE(acpi_scan_eval_integer(adev->handle, "_SUN", &sun)))
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)sun);
}
static DEVICE_ATTR(sun, 0444, sun_show, NULL);

// _STR is UTF-16 little-endian: its units are turned into bytes, anything beyond 0x7f into '?',
// within one page and the firmware buffer's own length.
static ssize_t description_show(struct device *dev, struct device_attribute *, char *buf)
{
	const union acpi_object *str = to_acpi_device(dev)->pnp.str_obj;
	size_t n = 0;

	if (!str || str->type != ACPI_TYPE_BUFFER)
		return 0;
	for (u32 i = 0; i + 1 < str->buffer.length && n < PAGE_SIZE - 1; i += 2) {
		u16 c = (u16)(str->buffer.pointer[i] | str->buffer.pointer[i + 1] << 8);

		if (!c)
			break;
		buf[n++] = c < 0x80 ? (char)c : '?';
	}
	if (n >= PAGE_SIZE - 1)
		n = PAGE_SIZE - 2;
	buf[n++] = '\n';
	buf[n] = '\0';
	return (ssize_t)n;
}
static DEVICE_ATTR(description, 0444, description_show, NULL);

static ssize_t power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n",
			acpi_power_state_string(to_acpi_device(dev)->power.state));
}
static DEVICE_ATTR(power_state, 0444, power_state_show, NULL);

static ssize_t real_power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	int state;
	int ret = acpi_device_get_power(to_acpi_device(dev), &state);

	if (ret)
		return ret;
	return snprintf(buf, PAGE_SIZE, "%s\n", acpi_power_state_string(state));
}
static DEVICE_ATTR(real_power_state, 0444, real_power_state_show, NULL);

static ssize_t eject_store(struct device *dev, struct device_attribute *, const char *buf,
			   size_t count)
{
	struct acpi_device *adev = to_acpi_device(dev);
	acpi_status status;
	int ret;

	if (!count || buf[0] != '1')
		return -EINVAL;
	if ((!acpi_scan_handler_enabled(adev) && !adev->driver) ||
	    adev->handle == INVALID_ACPI_HANDLE || !adev->flags.ejectable)
		return -ENODEV;
	get_device(&adev->dev);
	ret = acpi_scan_hotplug_schedule(adev, ACPI_OST_EC_OSPM_EJECT);
	if (!ret)
		return (ssize_t)count;
	put_device(&adev->dev);
	status = acpi_scan_eval_ost(adev->handle, ACPI_OST_EC_OSPM_EJECT,
				    ACPI_OST_SC_NON_SPECIFIC_FAILURE);
	return status == AE_NO_MEMORY ? -ENOMEM : -EAGAIN;
}
static DEVICE_ATTR(eject, 0200, NULL, eject_store);

static bool acpi_dev_has(struct acpi_device *adev, const char *name)
{
	return adev->handle && acpi_scan_has_method(adev->handle, name);
}

// The files in their order of creation, each with the test of whether the object gets it.
static const struct {
	const struct device_attribute *attr;
	bool (*applies)(struct acpi_device *adev);
} acpi_device_files[] = {
	{ &dev_attr_path, [](struct acpi_device *a) { return a->handle != NULL; } },
	{ &dev_attr_hid, [](struct acpi_device *a) { return !list_empty(&a->pnp.ids); } },
	{ &dev_attr_modalias, [](struct acpi_device *a) { return !list_empty(&a->pnp.ids); } },
	{ &dev_attr_description, [](struct acpi_device *a) { return a->pnp.str_obj != NULL; } },
	{ &dev_attr_adr, [](struct acpi_device *a) { return (bool)a->pnp.type.bus_address; } },
	{ &dev_attr_uid, [](struct acpi_device *a) { return a->pnp.unique_id != NULL; } },
	{ &dev_attr_sun, [](struct acpi_device *a) { return acpi_dev_has(a, "_SUN"); } },
	{ &dev_attr_status, [](struct acpi_device *a) { return acpi_dev_has(a, "_STA"); } },
	{ &dev_attr_eject, [](struct acpi_device *a) { return acpi_dev_has(a, "_EJ0"); } },
	{ &dev_attr_power_state, [](struct acpi_device *a) { return (bool)a->flags.power_manageable; } },
	{ &dev_attr_real_power_state,
	  [](struct acpi_device *a) { return (bool)a->power.flags.power_resources; } },
};

int acpi_device_setup_files(struct acpi_device *adev)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	int result = 0;

	if (acpi_dev_has(adev, "_STR") &&
	    ACPI_SUCCESS(acpi_evaluate_object(adev->handle, "_STR", NULL, &b)))
		adev->pnp.str_obj = (union acpi_object *)b.pointer;
	for (size_t i = 0; i < ARRAY_SIZE(acpi_device_files); i++) {
		if (!acpi_device_files[i].applies(adev))
			continue;
		int err = device_create_file(&adev->dev, acpi_device_files[i].attr);
		if (err && !result)
			result = err;
	}
	return result;
}

void acpi_device_remove_files(struct acpi_device *adev)
{
	// Removing a file the object never got is harmless; the node may be gone already, so
	// the tests are not asked again.
	for (size_t i = 0; i < ARRAY_SIZE(acpi_device_files); i++)
		device_remove_file(&adev->dev, acpi_device_files[i].attr);
}
