// Platform devices: devices the firmware or the board names rather than a bus finds, with the
// port, memory and interrupt resources they were given, and the drivers that bind them by name,
// by id table or by a name the administrator forces (`driver_override`).
#pragma once
#include <norvo/export.h>
#include <norvo/device.h>
#include <norvo/ioport.h>
#include <norvo/pm.h>

#define PLATFORM_NAME_SIZE 20

// The only device of its name: no number in the name.
#define PLATFORM_ID_NONE (-1)
// A number is taken from the bus's allocator when the device is added.
#define PLATFORM_ID_AUTO (-2)

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct mfd_cell;

struct pdev_archdata {
};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	char *driver_override; // under the device lock; read and replaced by its sysfs file
	struct mfd_cell *mfd_cell;
	struct pdev_archdata archdata;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, pm_message_t state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
};

static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}

// What platform_device_register_full needs to make a device in one call.
struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
};

#define EARLY_PLATFORM_ID_UNSET (-2)
#define EARLY_PLATFORM_ID_ERROR (-3)

// A driver that start-up probes before the device model runs, chosen by its class and the
// command-line option of the same name.
struct early_platform_driver {
	const char *class_str;
	struct platform_driver *pdrv;
	struct list_head list;
	int requested_id;
	char *buffer;
	int bufsize;
};

extern "C" {
extern struct ida platform_devid_ida;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size, struct module *module);

// The num-th resource of the type, or NULL.
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
				       unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type,
					      const char *name);
// The num-th interrupt, or -ENXIO.
int platform_get_irq(struct platform_device *pdev, unsigned int num);
int platform_get_irq_byname(struct platform_device *pdev, const char *name);
u64 dma_get_required_mask(void);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
// Registers the driver for the devices present now only: a driver whose probe code is discarded
// after start-up must not be offered a device that appears later.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module);

int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
}

// A macro, so that a module's driver names the module as its owner.
#define platform_driver_register(drv) __platform_driver_register(drv, THIS_MODULE)

#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, THIS_MODULE)

static inline struct platform_device *
platform_device_register_resndata(struct device *parent, const char *name, int id,
				  const struct resource *res, unsigned int num, const void *data,
				  size_t size)
{
	struct platform_device_info pdevinfo = {
		.parent = parent,
		.fwnode = NULL,
		.name = name,
		.id = id,
		.res = res,
		.num_res = num,
		.data = data,
		.size_data = size,
		.dma_mask = 0,
	};

	return platform_device_register_full(&pdevinfo);
}

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								       const struct resource *res,
								       unsigned int num)
{
	return platform_device_register_resndata(NULL, name, id, res, num, NULL, 0);
}

static inline struct platform_device *platform_device_register_data(struct device *parent,
								     const char *name, int id,
								     const void *data, size_t size)
{
	return platform_device_register_resndata(parent, name, id, NULL, 0, data, size);
}

static inline struct platform_device *platform_create_bundle(
	struct platform_driver *driver, int (*probe)(struct platform_device *),
	struct resource *res, unsigned int n_res, const void *data, size_t size)
{
	return __platform_create_bundle(driver, probe, res, n_res, data, size, NULL);
}
