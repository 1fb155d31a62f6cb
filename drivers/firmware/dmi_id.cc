// /sys/class/dmi/id: the machine's identity strings as files, and the module alias built from
// them. Built once at start-up from what the scan decoded, which never changes afterwards.
#include <norvo/device.h>
#include <norvo/dmi.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kobject.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>

struct dmi_device_attribute {
	struct device_attribute dev_attr;
	int field;
};

static ssize_t sys_dmi_field_show(struct device *, struct device_attribute *attr, char *page)
{
	int field = container_of(attr, struct dmi_device_attribute, dev_attr)->field;
	ssize_t len = scnprintf(page, PAGE_SIZE, "%s", dmi_get_system_info(field));

	// A string that fills the page gives up its last character to the newline.
	len = min_t(ssize_t, len, PAGE_SIZE - 2);
	page[len++] = '\n';
	page[len] = 0;
	return len;
}

#define DEFINE_DMI_ATTR_WITH_SHOW(_name, _mode, _field)                                           \
	static struct dmi_device_attribute sys_dmi_##_name##_attr = {                             \
		{ { #_name, _mode }, sys_dmi_field_show, NULL }, _field                          \
	}

DEFINE_DMI_ATTR_WITH_SHOW(bios_vendor, 0444, DMI_BIOS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(bios_version, 0444, DMI_BIOS_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(bios_date, 0444, DMI_BIOS_DATE);
DEFINE_DMI_ATTR_WITH_SHOW(sys_vendor, 0444, DMI_SYS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(product_name, 0444, DMI_PRODUCT_NAME);
DEFINE_DMI_ATTR_WITH_SHOW(product_version, 0444, DMI_PRODUCT_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(product_serial, 0400, DMI_PRODUCT_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(product_uuid, 0400, DMI_PRODUCT_UUID);
DEFINE_DMI_ATTR_WITH_SHOW(board_vendor, 0444, DMI_BOARD_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(board_name, 0444, DMI_BOARD_NAME);
DEFINE_DMI_ATTR_WITH_SHOW(board_version, 0444, DMI_BOARD_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(board_serial, 0400, DMI_BOARD_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(board_asset_tag, 0444, DMI_BOARD_ASSET_TAG);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_vendor, 0444, DMI_CHASSIS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_type, 0444, DMI_CHASSIS_TYPE);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_version, 0444, DMI_CHASSIS_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_serial, 0400, DMI_CHASSIS_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_asset_tag, 0444, DMI_CHASSIS_ASSET_TAG);

static struct dmi_device_attribute *const sys_dmi_field_attrs[] = {
	&sys_dmi_bios_vendor_attr,     &sys_dmi_bios_version_attr,    &sys_dmi_bios_date_attr,
	&sys_dmi_sys_vendor_attr,      &sys_dmi_product_name_attr,    &sys_dmi_product_version_attr,
	&sys_dmi_product_serial_attr,  &sys_dmi_product_uuid_attr,    &sys_dmi_board_vendor_attr,
	&sys_dmi_board_name_attr,      &sys_dmi_board_version_attr,   &sys_dmi_board_serial_attr,
	&sys_dmi_board_asset_tag_attr, &sys_dmi_chassis_vendor_attr,  &sys_dmi_chassis_type_attr,
	&sys_dmi_chassis_version_attr, &sys_dmi_chassis_serial_attr,  &sys_dmi_chassis_asset_tag_attr,
};

static const struct mafield {
	const char *prefix;
	int field;
} dmi_modalias_fields[] = {
	{ "bvn", DMI_BIOS_VENDOR },    { "bvr", DMI_BIOS_VERSION },   { "bd", DMI_BIOS_DATE },
	{ "svn", DMI_SYS_VENDOR },     { "pn", DMI_PRODUCT_NAME },    { "pvr", DMI_PRODUCT_VERSION },
	{ "rvn", DMI_BOARD_VENDOR },   { "rn", DMI_BOARD_NAME },      { "rvr", DMI_BOARD_VERSION },
	{ "cvn", DMI_CHASSIS_VENDOR }, { "ct", DMI_CHASSIS_TYPE },    { "cvr", DMI_CHASSIS_VERSION },
};

// The alias "dmi:<prefix><value>:...:" in at most len bytes (terminator included); fields that
// no longer fit are dropped, the closing ':' is always written. Returns the length.
static ssize_t get_modalias(char *buffer, size_t buffer_size)
{
	char *p = buffer;
	size_t left;

	if (buffer_size < 5)
		return 0;
	// Room for the closing ':' and the terminator is held back from the start.
	left = buffer_size - 2;
	strcpy(p, "dmi");
	p += 3;
	left -= 3;
	for (const struct mafield &f : dmi_modalias_fields) {
		const char *v = dmi_get_system_info(f.field);
		size_t need, plen;

		if (!v)
			continue;
		plen = strlen(f.prefix);
		need = 1 + plen;
		for (const char *c = v; *c; c++)
			if (*c > ' ' && *c <= '~' && *c != ':')
				need++;
		if (need > left)
			break;
		*p++ = ':';
		memcpy(p, f.prefix, plen);
		p += plen;
		for (const char *c = v; *c; c++)
			if (*c > ' ' && *c <= '~' && *c != ':')
				*p++ = *c;
		left -= need;
	}
	*p++ = ':';
	*p = 0;
	return p - buffer;
}

static ssize_t sys_dmi_modalias_show(struct device *, struct device_attribute *, char *page)
{
	ssize_t r = get_modalias(page, PAGE_SIZE - 1);

	page[r] = '\n';
	page[r + 1] = 0;
	return r + 1;
}

static struct device_attribute sys_dmi_modalias_attr = { { "modalias", 0444 },
							 sys_dmi_modalias_show, NULL };

// Filled at start-up with the fields that exist, then modalias, then the end.
static struct attribute *sys_dmi_attributes[DMI_STRING_MAX + 2];

static struct attribute_group sys_dmi_attribute_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = sys_dmi_attributes,
	.bin_attrs = NULL,
};

static const struct attribute_group *sys_dmi_attribute_groups[] = {
	&sys_dmi_attribute_group,
	NULL,
};

static int dmi_dev_uevent(struct device *, struct kobj_uevent_env *env)
{
	ssize_t len;

	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// Extend the variable just added over the rest of the buffer: its terminator goes.
	len = get_modalias(&env->buf[env->buflen - 1], sizeof(env->buf) - env->buflen);
	if (len >= (ssize_t)(sizeof(env->buf) - env->buflen))
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

static struct class_ dmi_class = {
	.name = "dmi",
	.owner = NULL,
	.class_attrs = NULL,
	.dev_groups = NULL,
	.dev_kobj = NULL,
	.dev_uevent = dmi_dev_uevent,
	.devnode = NULL,
	.class_release = NULL,
	.dev_release = NULL,
};

static void dmi_dev_release(struct device *dev)
{
	kfree(dev);
}

static struct device *dmi_dev;

static int __init dmi_id_init(void)
{
	int ret, i = 0;

	if (!dmi_available)
		return -ENODEV;
	for (struct dmi_device_attribute *a : sys_dmi_field_attrs)
		if (dmi_get_system_info(a->field))
			sys_dmi_attributes[i++] = &a->dev_attr.attr;
	sys_dmi_attributes[i++] = &sys_dmi_modalias_attr.attr;
	sys_dmi_attributes[i] = NULL;

	ret = class_register(&dmi_class);
	if (ret)
		return ret;
	dmi_dev = (struct device *)kzalloc(sizeof(*dmi_dev), GFP_KERNEL);
	if (!dmi_dev) {
		ret = -ENOMEM;
		goto fail_class_unregister;
	}
	dmi_dev->class_ = &dmi_class;
	dev_set_name(dmi_dev, "id");
	dmi_dev->groups = sys_dmi_attribute_groups;
	dmi_dev->release = dmi_dev_release;
	ret = device_register(dmi_dev);
	if (ret)
		goto fail_put_dmi_dev;
	return 0;

fail_put_dmi_dev:
	put_device(dmi_dev);
fail_class_unregister:
	class_unregister(&dmi_class);
	return ret;
}
arch_initcall(dmi_id_init);
