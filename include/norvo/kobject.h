// Reference-counted, named, parent-linked kernel objects.
#pragma once

#include <norvo/kref.h>
#include <norvo/list.h>
#include <norvo/types.h>

struct kobject;
struct kset;

struct kobj_type {
	void (*release)(struct kobject *kobj);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	struct kobj_type *ktype;
	void *sd;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

extern "C" {
void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
}

static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}
