// Transport classes: a class whose containers are driven through set-up, configure and remove
// hooks by the driver of the devices they describe; a transport container may add a statistics
// group. An anonymous transport class makes no class devices at all.
#pragma once
#include <norvo/attribute_container.h>
#include <norvo/bug.h>

struct transport_container;

struct transport_class {
	struct class_ class_;
	int (*setup)(struct transport_container *tc, struct device *dev, struct device *classdev);
	int (*configure)(struct transport_container *tc, struct device *dev,
			 struct device *classdev);
	int (*remove)(struct transport_container *tc, struct device *dev, struct device *classdev);
};

// The container here is a bare attribute_container, not one wrapped in a transport_container, so
// attribute_container_to_transport_container must not be used on it: the result would point at a
// structure that does not exist.
struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

struct transport_container {
	struct attribute_container ac;
	const struct attribute_group *statistics;
};

// Valid only for an ac embedded in a transport_container, since container_of just subtracts the
// member's offset and checks nothing at run time.
static inline struct transport_container *
attribute_container_to_transport_container(struct attribute_container *ac)
{
	return container_of(ac, struct transport_container, ac);
}

// The same offset arithmetic for class_, so a class_ that stands alone must not be passed.
static inline struct transport_class *class_to_transport_class(struct class_ *cls)
{
	return container_of(cls, struct transport_class, class_);
}

static inline int transport_container_register(struct transport_container *tc)
{
	return attribute_container_register(&tc->ac);
}

// A nonzero result from the unregistration ends in BUG(), so callers get no error to handle and
// must call this only when the container can really go.
static inline void transport_container_unregister(struct transport_container *tc)
{
	if (attribute_container_unregister(&tc->ac))
		BUG();
}

extern "C" {
int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
}

// Set-up comes first so that the add step finds the device prepared. Both steps return void, so a
// caller learns of no failure here.
static inline void transport_register_device(struct device *dev)
{
	transport_setup_device(dev);
	transport_add_device(dev);
}

// Undoes transport_register_device in reverse: the device is removed before what set-up made for
// it is destroyed.
static inline void transport_unregister_device(struct device *dev)
{
	transport_remove_device(dev);
	transport_destroy_device(dev);
}
