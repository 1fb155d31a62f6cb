// Kernel objects: life cycle of the reference-counted objects behind device numbers and /sys.
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// STAND-IN: the kobject code also keeps uevent_suppress, warns on a second initialisation and dumps the stack for a NULL object
void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
	kobj->ktype = ktype;
}

// STAND-IN: the kobject code names the object from the format (kvasprintf), turning every "/" into "!" and freeing the old name
int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	char *name;

	if (kobj->name && !fmt)
		return 0;
	va_start(args, fmt);
	name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	for (char *s = name; (s = strchr(s, '/')); s++)
		*s = '!';
	kfree(kobj->name);
	kobj->name = name;
	return 0;
}

// STAND-IN: the kobject code takes a reference, tolerating NULL
struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}

static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	const char *name = kobj->name;

	// The release may free the object that holds the name, so the name goes last.
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree(name);
}

// STAND-IN: the kobject code drops a reference, tolerating NULL; the last one sends the remove event, leaves sysfs and calls the type's release, then frees the name
void kobject_put(struct kobject *kobj)
{
	if (kobj)
		kref_put(&kobj->kref, kobject_release);
}
