// Device properties: named integer and string values of a device, read the same way whichever
// firmware node holds them.
#pragma once
#include <norvo/types.h>
#include <norvo/fwnode.h>

struct device;

enum dev_prop_type {
	DEV_PROP_U8 = 0,
	DEV_PROP_U16 = 1,
	DEV_PROP_U32 = 2,
	DEV_PROP_U64 = 3,
	DEV_PROP_STRING = 4,
	DEV_PROP_MAX,
};

// A driver's table of firmware "compatible" strings; it ends with an entry whose strings are
// all empty.
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

// One named value: `nval` elements of the type at `value` (strings: an array of pointers).
struct property_entry {
	const char *name;
	enum dev_prop_type type;
	size_t nval;
	const void *value;
};

// Board code's properties of a device; the entry array ends with an entry without a name.
struct property_set {
	struct fwnode_handle fwnode;
	struct property_entry *properties;
};

extern "C" {
void device_add_property_set(struct device *dev, struct property_set *pset);

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val,
				  size_t nval);
int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val,
				   size_t nval);
int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval);
int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val,
				   size_t nval);
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval);
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname,
				const char **val);
void fwnode_handle_put(struct fwnode_handle *fwnode);

bool device_property_present(struct device *dev, const char *propname);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val,
				   size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val,
				   size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val,
				   size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname,
				      const char **val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
struct fwnode_handle *device_get_next_child_node(struct device *dev,
						 struct fwnode_handle *child);
unsigned int device_get_child_node_count(struct device *dev);
}

static inline int device_property_read_u8(struct device *dev, const char *propname, u8 *val)
{
	return device_property_read_u8_array(dev, propname, val, 1);
}

static inline int device_property_read_u16(struct device *dev, const char *propname, u16 *val)
{
	return device_property_read_u16_array(dev, propname, val, 1);
}

static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}

static inline int device_property_read_u64(struct device *dev, const char *propname, u64 *val)
{
	return device_property_read_u64_array(dev, propname, val, 1);
}
