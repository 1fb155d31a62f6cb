// Transport classes: attribute containers driven through their class's set-up, configure and
// remove hooks. An anonymous class has a container without class devices; its set-up and remove
// hooks are the do-nothing function below, which is also how removal tells it apart.
#include <norvo/transport_class.h>
#include <norvo/sysfs.h>

// Carries a device through its transport attributes by handing a per-class-device callback to the
// attribute container code, which calls it for the containers that match. The expected order is
// setup, add, configure, remove, destroy. Each callback gets from the container's class pointer
// back to the enclosing transport class to find its hooks, so that pointer must refer to a class
// embedded in one. Removal takes a class device out of sight, while its last reference is dropped
// only by destroy.
int transport_class_register(struct transport_class *tclass)
{
	return class_register(&tclass->class_);
}

void transport_class_unregister(struct transport_class *tclass)
{
	class_unregister(&tclass->class_);
}

// Its address matters as much as its body: removal and destruction compare the class's remove hook
// with it to recognise an anonymous class.
static int anon_transport_dummy_function(struct transport_container *, struct device *,
					 struct device *)
{
	return 0;
}

int anon_transport_class_register(struct anon_transport_class *atc)
{
	int error;

	// Points the container at the class embedded in the same object, so that the callbacks can get
	// back to the hooks. That class itself is not registered here.
	atc->container.class_ = &atc->tclass.class_;
	attribute_container_set_no_classdevs(&atc->container);
	error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	// A container without class devices is never busy.
	if (attribute_container_unregister(&atc->container))
		BUG();
}

static int transport_setup_classdev(struct attribute_container *cont, struct device *dev,
				    struct device *classdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);

	// The hook is optional and its result is dropped, so a failing setup does not stop the device
	// from being added later.
	if (tclass->setup)
		tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

void transport_setup_device(struct device *dev)
{
	attribute_container_add_device(dev, transport_setup_classdev);
}

static int transport_add_class_device(struct attribute_container *cont, struct device *,
				      struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	int error = attribute_container_add_class_device(classdev);

	// The statistics group hangs off the class device's kobject, so it is tried only once that
	// device has been added.
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

void transport_add_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_add_class_device);
}

static int transport_configure(struct attribute_container *cont, struct device *dev,
			       struct device *classdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);

	if (tclass->configure)
		tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

void transport_configure_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}

static int transport_remove_classdev(struct attribute_container *cont, struct device *dev,
				     struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	struct transport_class *tclass = class_to_transport_class(cont->class_);

	// The hook runs first, while the class device and its attributes are still registered.
	if (tclass->remove)
		tclass->remove(tcont, dev, classdev);
	// An anonymous class has no class device to take down. A class whose remove hook is null
	// differs from the marker too, so it still gets the full teardown.
	if (tclass->remove != anon_transport_dummy_function) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_remove_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}

static void transport_destroy_classdev(struct attribute_container *cont, struct device *,
				       struct device *classdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);

	// Must mirror the test made on removal: only a real class device has a reference to drop, and
	// it has to last until here because removal still uses the device.
	if (tclass->remove != anon_transport_dummy_function)
		put_device(classdev);
}

void transport_destroy_device(struct device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
