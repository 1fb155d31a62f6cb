// Attribute containers. The registered containers are on one list; attribute_container_mutex
// protects it and is held across every walk, so that a container cannot go while a device is
// added to or removed from it. Each container keeps its class devices on a klist whose nodes
// hold a reference on the class device, so an iterator survives a concurrent removal.
#include <norvo/attribute_container.h>
#include <norvo/sysfs.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

static struct internal_container *to_ic(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev);
}

static void internal_container_klist_get(struct klist_node *n)
{
	get_device(&container_of(n, struct internal_container, node)->classdev);
}

static void internal_container_klist_put(struct klist_node *n)
{
	put_device(&container_of(n, struct internal_container, node)->classdev);
}

static LIST_HEAD(attribute_container_list);
static DEFINE_MUTEX(attribute_container_mutex);

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return to_ic(classdev)->cont;
}

// The container's class devices in klist order; the iterator is ended when the walk is.
static struct internal_container *ic_next(struct klist_iter *iter)
{
	struct klist_node *n = klist_next(iter);

	if (!n) {
		klist_iter_exit(iter);
		return NULL;
	}
	return container_of(n, struct internal_container, node);
}

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
	int retval = -EBUSY;

	mutex_lock(&attribute_container_mutex);
	spin_lock(&cont->containers.k_lock);
	if (list_empty(&cont->containers.k_list)) {
		list_del(&cont->node);
		retval = 0;
	}
	spin_unlock(&cont->containers.k_lock);
	mutex_unlock(&attribute_container_mutex);
	return retval;
}

// The class device's last reference: the record goes and lets its device go.
static void attribute_container_release(struct device *classdev)
{
	struct device *dev = classdev->parent;

	kfree(to_ic(classdev));
	put_device(dev);
}

void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *,
					      struct device *))
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;

		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		ic = (struct internal_container *)kzalloc(sizeof(*ic), GFP_KERNEL);
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *,
						  struct device *))
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;
		struct klist_iter iter;

		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		klist_iter_init(&cont->containers, &iter);
		while ((ic = ic_next(&iter))) {
			if (dev != ic->classdev.parent)
				continue;
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		}
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *,
						  struct device *))
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;
		struct klist_iter iter;

		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, NULL);
			continue;
		}
		klist_iter_init(&cont->containers, &iter);
		while ((ic = ic_next(&iter)))
			if (dev == ic->classdev.parent)
				fn(cont, dev, &ic->classdev);
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev,
				 int (*fn)(struct attribute_container *, struct device *))
{
	struct attribute_container *cont;

	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			fn(cont, dev);
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;

	BUG_ON(attrs && cont->grp);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; attrs && attrs[i]; i++) {
		int error = device_create_file(classdev, attrs[i]);

		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
	int error = device_add(classdev);

	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
						 struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;

	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; attrs && attrs[i]; i++)
		device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont,
						     struct device *dev)
{
	struct internal_container *ic;
	struct klist_iter iter;

	klist_iter_init(&cont->containers, &iter);
	while ((ic = ic_next(&iter))) {
		if (ic->classdev.parent == dev) {
			klist_iter_exit(&iter);
			return &ic->classdev;
		}
	}
	return NULL;
}
