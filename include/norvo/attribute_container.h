// Attribute containers: a class device with extra attribute files, made for every device that a
// container's match accepts; the device's own driver drives the class device's life.
#pragma once
#include <norvo/device.h>
#include <norvo/klist.h>
#include <norvo/list.h>

struct attribute_container {
	struct list_head node;	   // in the container list, under its mutex
	struct klist containers;   // internal_container records, one per class device
	struct class_ *class_;
	const struct attribute_group *grp;
	struct device_attribute **attrs; // NULL-terminated; never together with grp
	int (*match)(struct attribute_container *cont, struct device *dev);
	unsigned long flags;
};

// Triggers are called without a class device; none is ever made.
#define CONTAINER_NO_CLASSDEVS 0x01

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	return atc->flags & CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	atc->flags |= CONTAINER_NO_CLASSDEVS;
}

extern "C" {
int attribute_container_register(struct attribute_container *cont);
int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *,
					      struct device *));
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *,
						  struct device *));
void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *,
						  struct device *));
void attribute_container_trigger(struct device *dev,
				 int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont,
						 struct device *dev, struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *);
struct device *attribute_container_find_class_device(struct attribute_container *,
						     struct device *);
}
