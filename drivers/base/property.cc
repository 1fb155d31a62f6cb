// Device properties. A device's reads go to its primary firmware node: a property set that board
// code attached, or an ACPI node, whose _DSD the ACPI core keeps; every other kind of node reads
// as a set without entries. Property sets are board data and an ACPI node's properties are
// fixed when its object is made, both constant afterwards: no lock.
#include <norvo/property.h>
#include <acpi/acpi_bus.h>
#include <norvo/device.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// ---- primary and secondary nodes ----------------------------------------------------------

// The primary and secondary setters are the device core's (core.cc).

void device_add_property_set(struct device *dev, struct property_set *pset)
{
	if (!pset)
		return;
	pset->fwnode.type = FWNODE_PDATA;
	set_secondary_fwnode(dev, &pset->fwnode);
}

// ---- property sets -------------------------------------------------------------------------

static struct property_set *to_pset(struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->type == FWNODE_PDATA
		       ? container_of(fwnode, struct property_set, fwnode)
		       : NULL;
}

static struct property_entry *pset_prop_get(struct property_set *pset, const char *name)
{
	if (!pset || !pset->properties)
		return NULL;
	for (struct property_entry *prop = pset->properties; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return NULL;
}

// Without a buffer the answer is the element count, so that a caller can size one.
static int pset_prop_read_array(struct property_set *pset, const char *name,
				enum dev_prop_type type, void *val, size_t nval)
{
	struct property_entry *prop = pset_prop_get(pset, name);
	size_t item_size;

	if (!prop)
		return -ENODATA;
	if (prop->type != type)
		return -EPROTO;
	if (!val)
		return (int)prop->nval;
	if (prop->nval < nval)
		return -EOVERFLOW;

	switch (type) {
	case DEV_PROP_U8:
		item_size = sizeof(u8);
		break;
	case DEV_PROP_U16:
		item_size = sizeof(u16);
		break;
	case DEV_PROP_U32:
		item_size = sizeof(u32);
		break;
	case DEV_PROP_U64:
		item_size = sizeof(u64);
		break;
	case DEV_PROP_STRING:
		item_size = sizeof(const char *);
		break;
	default:
		return -EINVAL;
	}
	memcpy(val, prop->value, nval * item_size);
	return 0;
}

// ---- reads through a node ------------------------------------------------------------------

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname)
{
	if (is_acpi_node(fwnode))
		return !acpi_dev_prop_get(to_acpi_node(fwnode), propname, NULL);
	return pset_prop_get(to_pset(fwnode), propname) != NULL;
}

static int fwnode_read_array(struct fwnode_handle *fwnode, const char *propname,
			     enum dev_prop_type type, void *val, size_t nval)
{
	if (is_acpi_node(fwnode))
		return acpi_dev_prop_read(to_acpi_node(fwnode), propname, type, val, nval);
	return pset_prop_read_array(to_pset(fwnode), propname, type, val, nval);
}

int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val,
				  size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U8, val, nval);
}

int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U16, val, nval);
}

int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U32, val, nval);
}

int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U64, val, nval);
}

int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_STRING, val, nval);
}

int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname,
				const char **val)
{
	// Property sets are read with the array form.
	if (is_acpi_node(fwnode))
		return acpi_dev_prop_read(to_acpi_node(fwnode), propname, DEV_PROP_STRING, val, 1);
	return -ENXIO;
}

void fwnode_handle_put(struct fwnode_handle *)
{
	// Nodes of property sets and ACPI nodes are not reference counted.
}

// ---- reads through a device ----------------------------------------------------------------

bool device_property_present(struct device *dev, const char *propname)
{
	return fwnode_property_present(dev->fwnode, propname);
}

int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val,
				   size_t nval)
{
	return fwnode_property_read_u16_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val,
				   size_t nval)
{
	return fwnode_property_read_u32_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val,
				   size_t nval)
{
	return fwnode_property_read_u64_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string_array(struct device *dev, const char *propname,
				      const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev->fwnode, propname, val);
}

struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child)
{
	// Child nodes come from the ACPI namespace alone.
	struct acpi_device *next = acpi_get_next_child(dev, to_acpi_node(child));

	return next ? acpi_fwnode_handle(next) : NULL;
}

unsigned int device_get_child_node_count(struct device *dev)
{
	unsigned int count = 0;

	for (struct fwnode_handle *child = device_get_next_child_node(dev, NULL); child;
	     child = device_get_next_child_node(dev, child))
		count++;
	return count;
}
