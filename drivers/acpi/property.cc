// Device properties from _DSD: the package is read and checked once, when the object is made,
// and kept whole; every query afterwards walks the kept copy. A driver never sees a property
// whose shape was not checked, so the readers below can trust element types and counts.
//
// The firmware's package is outside input: a single malformed property throws the whole _DSD
// away rather than leaving a half-trusted set behind.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/property.h>
#include <norvo/string.h>

// daffd814-6eba-4d8c-8a91-bc9bbf4aa301 as the firmware stores it.
static const u8 prp_uuid[16] = { 0x14, 0xd8, 0xff, 0xda, 0xba, 0x6e, 0x8c, 0x4d,
				 0x8a, 0x91, 0xbc, 0x9b, 0xbf, 0x4a, 0xa3, 0x01 };

static bool acpi_property_value_ok(const union acpi_object *value)
{
	switch (value->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_LOCAL_REFERENCE:
		return true;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < value->package.count; i++) {
			switch (value->package.elements[i].type) {
			case ACPI_TYPE_INTEGER:
			case ACPI_TYPE_STRING:
			case ACPI_TYPE_LOCAL_REFERENCE:
				continue;
			default:
				return false;
			}
		}
		return true;
	default:
		return false;
	}
}

static bool acpi_properties_format_valid(const union acpi_object *properties)
{
	for (u32 i = 0; i < properties->package.count; i++) {
		const union acpi_object *p = &properties->package.elements[i];

		if (p->type != ACPI_TYPE_PACKAGE || p->package.count != 2 ||
		    p->package.elements[0].type != ACPI_TYPE_STRING ||
		    !acpi_property_value_ok(&p->package.elements[1]))
			return false;
	}
	return true;
}

// The device-properties package of a _DSD result, NULL when there is none or the whole
// result has to be distrusted.
static const union acpi_object *acpi_dsd_properties(const union acpi_object *dsd)
{
	const union acpi_object *found = NULL;

	if (dsd->package.count % 2)
		return NULL;
	for (u32 i = 0; i < dsd->package.count; i += 2) {
		const union acpi_object *uuid = &dsd->package.elements[i];
		const union acpi_object *pkg = &dsd->package.elements[i + 1];

		if (uuid->type != ACPI_TYPE_BUFFER || uuid->buffer.length != 16 ||
		    pkg->type != ACPI_TYPE_PACKAGE)
			return NULL;
		// Other UUIDs describe data this system does not read.
		if (memcmp(uuid->buffer.pointer, prp_uuid, sizeof(prp_uuid)))
			continue;
		if (!acpi_properties_format_valid(pkg))
			return NULL;
		if (!found)
			found = pkg;
	}
	return found;
}

static bool acpi_has_prp0001(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;

	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, ACPI_DT_NAMESPACE_HID))
			return true;
	return false;
}

void acpi_init_properties(struct acpi_device *adev)
{
	struct acpi_buffer buf = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *dsd, *properties, *compatible;

	if (!adev->handle || adev->handle == INVALID_ACPI_HANDLE)
		return;
	if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, "_DSD", NULL, &buf)))
		return;
	dsd = (const union acpi_object *)buf.pointer;
	if (!dsd || dsd->type != ACPI_TYPE_PACKAGE) {
		kfree(buf.pointer);
		return;
	}
	properties = acpi_dsd_properties(dsd);
	if (!properties) {
		acpi_handle_warn(adev->handle, "Returned _DSD data is not valid, skipping\n");
		kfree(buf.pointer);
		return;
	}
	adev->data.pointer = dsd;
	adev->data.properties = properties;
	if (!acpi_has_prp0001(adev))
		return;
	if (!acpi_dev_get_property_array(adev, "compatible", ACPI_TYPE_STRING, &compatible) ||
	    !acpi_dev_get_property(adev, "compatible", ACPI_TYPE_STRING, &compatible))
		adev->data.of_compatible = compatible;
	else
		acpi_handle_warn(adev->handle, "PRP0001 requires compatible property\n");
}

void acpi_free_properties(struct acpi_device *adev)
{
	kfree((void *)adev->data.pointer);
	adev->data.pointer = NULL;
	adev->data.properties = NULL;
	adev->data.of_compatible = NULL;
}

int acpi_dev_get_property(struct acpi_device *adev, const char *name, acpi_object_type type,
			  const union acpi_object **obj)
{
	const union acpi_object *properties;

	if (!adev || !name)
		return -EINVAL;
	properties = adev->data.properties;
	if (!properties)
		return -ENODATA;
	for (u32 i = 0; i < properties->package.count; i++) {
		const union acpi_object *p = properties->package.elements[i].package.elements;

		if (strcmp(name, p[0].string.pointer))
			continue;
		if (type != ACPI_TYPE_ANY && type != p[1].type)
			return -EPROTO;
		if (obj)
			*obj = &p[1];
		return 0;
	}
	return -ENODATA;
}

int acpi_dev_prop_get(struct acpi_device *adev, const char *name, const union acpi_object **obj)
{
	return acpi_dev_get_property(adev, name, ACPI_TYPE_ANY, obj);
}

int acpi_dev_get_property_array(struct acpi_device *adev, const char *name,
				acpi_object_type type, const union acpi_object **obj)
{
	const union acpi_object *prop;
	int ret = acpi_dev_get_property(adev, name, ACPI_TYPE_PACKAGE, &prop);

	if (ret)
		return ret;
	if (type != ACPI_TYPE_ANY)
		for (u32 i = 0; i < prop->package.count; i++)
			if (prop->package.elements[i].type != type)
				return -EPROTO;
	if (obj)
		*obj = prop;
	return 0;
}

int acpi_dev_get_property_reference(struct acpi_device *adev, const char *name, size_t index,
				    struct acpi_reference_args *args)
{
	const union acpi_object *obj, *element, *end;
	size_t group = 0;
	int ret;

	if (!args)
		return -EINVAL;
	ret = acpi_dev_get_property(adev, name, ACPI_TYPE_ANY, &obj);
	if (ret)
		return ret;
	if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) {
		if (index)
			return -EINVAL;
		ret = acpi_bus_get_device(obj->reference.handle, &args->adev);
		if (ret)
			return ret;
		args->nargs = 0;
		return 0;
	}
	if (obj->type != ACPI_TYPE_PACKAGE || index >= obj->package.count)
		return -EPROTO;
	element = obj->package.elements;
	end = element + obj->package.count;
	while (element < end) {
		const union acpi_object *first;
		struct acpi_device *device;
		size_t nargs = 0;

		if (element->type != ACPI_TYPE_LOCAL_REFERENCE)
			return -EPROTO;
		ret = acpi_bus_get_device(element->reference.handle, &device);
		if (ret)
			return -ENODEV;
		first = ++element;
		while (element < end && element->type != ACPI_TYPE_LOCAL_REFERENCE) {
			if (element->type != ACPI_TYPE_INTEGER)
				return -EPROTO;
			nargs++;
			element++;
		}
		if (group++ != index)
			continue;
		// The caller's array holds this many; a longer group is not one it can be given.
		if (nargs > ARRAY_SIZE(args->args))
			return -EINVAL;
		args->adev = device;
		args->nargs = nargs;
		for (size_t i = 0; i < nargs; i++)
			args->args[i] = first[i].integer.value;
		return 0;
	}
	return -EPROTO;
}

// An integer element into the width the reader asked for; strings hand out the kept pointer.
static int acpi_copy_property_value(const union acpi_object *obj, enum dev_prop_type proptype,
				    void *val)
{
	u64 v;

	if (proptype == DEV_PROP_STRING) {
		if (obj->type != ACPI_TYPE_STRING)
			return -EPROTO;
		*(const char **)val = obj->string.pointer;
		return 0;
	}
	if (obj->type != ACPI_TYPE_INTEGER)
		return -EPROTO;
	v = obj->integer.value;
	switch (proptype) {
	case DEV_PROP_U8:
		if (v > U8_MAX)
			return -EOVERFLOW;
		*(u8 *)val = (u8)v;
		return 0;
	case DEV_PROP_U16:
		if (v > U16_MAX)
			return -EOVERFLOW;
		*(u16 *)val = (u16)v;
		return 0;
	case DEV_PROP_U32:
		if (v > U32_MAX)
			return -EOVERFLOW;
		*(u32 *)val = (u32)v;
		return 0;
	case DEV_PROP_U64:
		*(u64 *)val = v;
		return 0;
	default:
		return -EINVAL;
	}
}

static size_t acpi_prop_size(enum dev_prop_type proptype)
{
	switch (proptype) {
	case DEV_PROP_U8:
		return sizeof(u8);
	case DEV_PROP_U16:
		return sizeof(u16);
	case DEV_PROP_U32:
		return sizeof(u32);
	case DEV_PROP_U64:
		return sizeof(u64);
	case DEV_PROP_STRING:
		return sizeof(const char *);
	default:
		return 0;
	}
}

int acpi_dev_prop_read_single(struct acpi_device *adev, const char *name,
			      enum dev_prop_type proptype, void *val)
{
	const union acpi_object *obj;
	int ret;

	if (!val)
		return -EINVAL;
	if (!acpi_prop_size(proptype))
		return -EINVAL;
	ret = acpi_dev_get_property(adev, name, proptype == DEV_PROP_STRING ? ACPI_TYPE_STRING
									: ACPI_TYPE_INTEGER,
				    &obj);
	if (ret)
		return ret;
	return acpi_copy_property_value(obj, proptype, val);
}

int acpi_dev_prop_read(struct acpi_device *adev, const char *name, enum dev_prop_type proptype,
		       void *val, size_t nval)
{
	const union acpi_object *obj;
	size_t size = acpi_prop_size(proptype);
	int ret;

	if (!size)
		return -EINVAL;
	// A lone value of another type may still be a one-element array; a lone value of the right
	// type that does not fit is an answer in itself.
	if (val && nval == 1) {
		ret = acpi_dev_prop_read_single(adev, name, proptype, val);
		if (ret != -EPROTO)
			return ret;
	}
	ret = acpi_dev_get_property_array(adev, name, ACPI_TYPE_ANY, &obj);
	if (ret)
		return ret;
	if (!val)
		return (int)obj->package.count;
	if (!nval)
		return -EINVAL;
	if (obj->package.count < nval)
		return -EOVERFLOW;
	for (size_t i = 0; i < nval; i++) {
		ret = acpi_copy_property_value(&obj->package.elements[i], proptype,
					       (u8 *)val + i * size);
		if (ret)
			return ret;
	}
	return 0;
}
