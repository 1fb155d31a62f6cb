// Kernel objects and sets: naming, adding to the tree and to sysfs, renaming and moving, paths,
// and the clean-up when the last reference goes.
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/panic.h>

// Gives counted kernel objects a name, a place in a parent tree, a sysfs directory and optional
// membership of a set. An object is initialised, named and then added; adding takes references on
// the parent and the set, and kobject_del gives them back. When the last kobject_put brings the
// count to zero, kobject_cleanup sends a removal event if one is still owed, takes the object out
// of sysfs, calls the type's release and frees the name. The table at the end maps namespace types
// to callbacks, and a parent's type decides through child_ns_type whether its children are tagged.
const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);

	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return NULL;
	return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : NULL;
}

static int populate_dir(struct kobject *kobj)
{
	struct kobj_type *t = get_ktype(kobj);
	int error = 0;

	if (t && t->default_attrs) {
		for (int i = 0; t->default_attrs[i]; i++) {
			error = sysfs_create_file(kobj, t->default_attrs[i]);
			if (error)
				break;
		}
	}
	return error;
}

static int create_dir(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops;
	int error;

	error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	error = populate_dir(kobj);
	if (error) {
		sysfs_remove_dir(kobj);
		return error;
	}
	// The directory node outlives the removal of its directory for as long as the object does.
	kernfs_get(kobj->sd);

	// The type's operations must already be in the table: an unregistered or out-of-range type
	// stops the kernel here, before the directory is switched to tagged children.
	ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
		BUG_ON(ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->sd);
	}
	return 0;
}

// Counts one byte for the NUL and, for each object up to the root, its name plus a slash. An
// object "bc" under a root "a" gives 1 + 3 + 2 = 6, the size of "/a/bc" with its NUL. Zero means
// that an object on the way has no name.
static int get_kobj_path_length(struct kobject *kobj)
{
	int length = 1;
	struct kobject *parent = kobj;

	do {
		if (!kobject_name(parent))
			return 0;
		length += (int)strlen(kobject_name(parent)) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

// Writes backwards, because the walk goes from the object up to the root. With length 6 for
// "/a/bc", "bc" lands at 3, its slash at 2, "a" at 1 and the first slash at 0. The last byte is
// not written, so the buffer must come zeroed.
static void fill_kobj_path(struct kobject *kobj, char *path, int length)
{
	--length;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		int cur = (int)strlen(kobject_name(parent));

		length -= cur;
		memcpy(path + length, kobject_name(parent), (size_t)cur);
		*(path + --length) = '/';
	}
	pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
}

// The caller frees the result with kfree. Null stands for both a nameless object in the chain and
// a failed allocation. Names and parents must not change between measuring and filling.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	int len = get_kobj_path_length(kobj);
	char *path;

	if (len == 0)
		return NULL;
	path = (char *)kzalloc((size_t)len, gfp_mask);
	if (!path)
		return NULL;
	fill_kobj_path(kobj, path, len);
	return path;
}

static void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	// Dropped after the unlock, since the lock lives in the set that this reference keeps alive.
	// kobj->kset itself stays set, so each join must be matched by just one leave.
	kset_put(kobj->kset);
}

// Leaves name, parent, kset and ktype alone, so kset_create can fill them in before kset_register
// gets here. The count starts at one, which belongs to the caller.
static void kobject_init_internal(struct kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

// Takes a parent reference that lasts until kobject_del. An object with a set but no parent goes
// under the set's own kobject, which then carries two references for it: one as parent, one for
// membership.
static int kobject_add_internal(struct kobject *kobj)
{
	struct kobject *parent;
	int error;

	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}
	pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, parent);

	error = create_dir(kobj);
	if (error) {
		// state_in_sysfs stays 0 on this path, so a later kobject_put cleans up without
		// kobject_del and neither reference is dropped twice.
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = NULL;
		if (error == -EEXIST)
			WARN(1, "%s failed for %s with -EEXIST, don't try to register things with "
				"the same name in the same directory.\n",
			     __func__, kobject_name(kobj));
		else
			WARN(1, "%s failed for %s (error: %d parent: %s)\n", __func__,
			     kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
	} else {
		kobj->state_in_sysfs = 1;
	}
	return error;
}

// Formats the new name before touching the old one, so a failed allocation leaves the object as it
// was. A null fmt keeps an existing name. Only the string changes here; for an object already in
// sysfs, kobject_rename changes the directory too.
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	const char *old_name = kobj->name;
	char *s;

	if (kobj->name && !fmt)
		return 0;
	s = kvasprintf(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	// A slash would make the name a path in sysfs.
	for (char *p = s; (p = strchr(p, '/')); p++)
		*p = '!';
	kobj->name = s;
	kfree(old_name);
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	int retval;

	va_start(vargs, fmt);
	retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

// The memory must be zeroed or hold valid name, parent and kset fields: these are not reset here,
// and a later naming frees whatever name points to.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is "
				"seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt,
			    va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);

	if (retval) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	int retval;

	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something "
				"is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// After a failed add the caller still holds its reference and gives it up with kobject_put, not a
// plain kfree, since the name is a separate allocation.
int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	va_list args;
	int retval;

	kobject_init(kobj, ktype);
	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// Renames the directory first and the object second, so an error from sysfs leaves kobj->name as
// it was. An object without a parent is refused.
int kobject_rename(struct kobject *kobj, const char *new_name)
{
	const char *devpath = NULL;
	const char *dup_name = NULL, *name;
	char *devpath_string = NULL;
	char *envp[2];
	int error;

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	error = -ENOMEM;
	// Read before the rename, because the path is built from the live names and the event has to
	// carry the old one.
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;
	// The prefix takes 12 bytes and the NUL one more, so the 15 extra suffice: for "/a/b", 17 of
	// the 19 bytes are used.
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = NULL;

	// dup_name holds whatever the exit path must free: the copy if the rename fails, the old name
	// once it has succeeded.
	name = dup_name = kstrdup(new_name, GFP_KERNEL);
	if (!name)
		goto out;
	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	// Install the new name and free the old one.
	dup_name = kobj->name;
	kobj->name = name;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kfree(dup_name);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	struct kobject *old_parent;
	const char *devpath = NULL;
	char *devpath_string = NULL;
	char *envp[2];
	int error;

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	error = -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = NULL;
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	// Swapped so that the exit path drops the right parent: the old one after a move, the new one
	// after a failure. After a move, the reference on the new parent belongs to kobj->parent.
	new_parent = old_parent;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	kfree(devpath);
	return error;
}

// Does not drop the caller's own reference. It must run once per successful add, because the set
// and parent references are given back here; clearing state_in_sysfs keeps kobject_cleanup from
// calling it again.
void kobject_del(struct kobject *kobj)
{
	struct kernfs_node *sd;

	if (!kobj)
		return;
	// Fetched first, so that the kernfs_put below pays back the kernfs_get in create_dir whatever
	// the removal leaves in kobj->sd.
	sd = kobj->sd;
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = NULL;
}

// Null passes through. The caller must already know that the object is alive; kset_find_obj, which
// does not, uses atomic_add_unless instead.
struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet "
					     "kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		// The increment is the condition of the warning, so taking the warning out would take the
		// reference with it. A result of 1 means the count had already reached zero.
		WARN_ONCE(atomic_inc_return(&kobj->kref.refcount) == 1,
			  "kobject_get on a released object\n");
	}
	return kobj;
}

static void kobject_cleanup(struct kobject *kobj)
{
	struct kobj_type *t = get_ktype(kobj);
	// Kept aside because release may free the object, while the name must last until release is
	// done: kset_release still prints it.
	const char *name = kobj->name;

	pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__,
		 kobj->parent);
	if (t && !t->release)
		pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken "
			 "and must be fixed.\n",
			 kobject_name(kobj), kobj);

	// Has to come before kobject_del, which clears the parent link that the event needs for its
	// path and for finding its set.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj),
			 kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}
	if (kobj->state_in_sysfs) {
		pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
		kobject_del(kobj);
	}
	if (t && t->release) {
		pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
		t->release(kobj);
	}
	if (name) {
		pr_debug("kobject: '%s': free name\n", name);
		kfree(name);
	}
}

static void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet "
					     "kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

static void dynamic_kobj_release(struct kobject *kobj)
{
	pr_debug("kobject: (%p): %s\n", kobj, __func__);
	kfree(kobj);
}

static struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);

	if (!kobj)
		return NULL;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_create();
	int retval;

	if (!kobj)
		return NULL;
	retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		kobj = NULL;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

// The container_of holds only when attr is the member of a struct kobj_attribute, so a ktype that
// uses kobj_sysfs_ops must not list bare attributes.
ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (kattr->show)
		return kattr->show(kobj, kattr, buf);
	return -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (kattr->store)
		return kattr->store(kobj, kattr, buf, count);
	return -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

int kset_register(struct kset *k)
{
	int err;

	if (!k)
		return -EINVAL;
	kset_init(k);
	err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	// A set with neither a set of its own nor an ancestor in one gets -EINVAL from this call; that
	// does not affect the registration.
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

// kobject_del clears state_in_sysfs, so the put after it does no second removal. Members that
// remain hold references, which keep the set alive until they leave.
void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

// The caller must put the returned object. Holding the list lock keeps a dying member's memory in
// place during the test, since its clean-up needs the same lock to leave the list before release
// runs.
struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *k;
	struct kobject *ret = NULL;

	spin_lock(&kset->list_lock);
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			// Only a member still alive may be handed out; the search stops here.
			if (atomic_add_unless(&k->kref.refcount, 1, 0))
				ret = k;
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return ret;
}

static void kset_release(struct kobject *kobj)
{
	struct kset *kset = container_of(kobj, struct kset, kobj);

	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
	kfree(kset);
}

static struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

// The count has not started yet, so a failure here uses plain kfree. kset_register starts it, and
// from then on the set goes through kobject_put.
static struct kset *kset_create(const char *name, const struct kset_uevent_ops *uevent_ops,
				struct kobject *parent_kobj)
{
	struct kset *kset = (struct kset *)kzalloc(sizeof(*kset), GFP_KERNEL);
	int retval;

	if (!kset)
		return NULL;
	retval = kobject_set_name(&kset->kobj, "%s", name);
	if (retval) {
		kfree(kset);
		return NULL;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = NULL;
	return kset;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	struct kset *kset = kset_create(name, uevent_ops, parent_kobj);
	int error;

	if (!kset)
		return NULL;
	error = kset_register(kset);
	if (error) {
		kobject_put(&kset->kobj);
		return NULL;
	}
	return kset;
}

// ---- namespace types ------------------------------------------------------------------------

static DEFINE_SPINLOCK(kobj_ns_type_lock);
// Indexed by type. The pointers are stored as given and no function here clears a slot, so
// registered operations must stay valid for good.
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;
	int error;

	spin_lock(&kobj_ns_type_lock);
	error = -EINVAL;
	if (type >= KOBJ_NS_TYPES || type <= KOBJ_NS_TYPE_NONE)
		goto out;
	error = -EBUSY;
	if (kobj_ns_ops_tbl[type])
		goto out;
	error = 0;
	kobj_ns_ops_tbl[type] = ops;
out:
	spin_unlock(&kobj_ns_type_lock);
	return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	int registered = 0;

	spin_lock(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
		registered = kobj_ns_ops_tbl[type] != NULL;
	spin_unlock(&kobj_ns_type_lock);
	return registered;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return NULL;
}

// Tagging comes from the parent, so kobj->parent must be set before this is asked;
// kobject_add_internal does so ahead of create_dir. A root object is untagged.
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

// Callers hold kobj_ns_type_lock. A type out of range gives null instead of a read outside the
// table.
static const struct kobj_ns_type_operations *kobj_ns_ops_of(enum kobj_ns_type type)
{
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
		return kobj_ns_ops_tbl[type];
	return NULL;
}

// A type with no registered operations may be mounted. The callback runs under a spinlock, so it
// must not sleep; the same goes for the callbacks in the functions below.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	const struct kobj_ns_type_operations *ops;
	bool may_mount = true;

	spin_lock(&kobj_ns_type_lock);
	ops = kobj_ns_ops_of(type);
	if (ops)
		may_mount = ops->current_may_mount();
	spin_unlock(&kobj_ns_type_lock);
	return may_mount;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	const struct kobj_ns_type_operations *ops;
	void *ns = NULL;

	spin_lock(&kobj_ns_type_lock);
	ops = kobj_ns_ops_of(type);
	if (ops)
		ns = ops->grab_current_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	const struct kobj_ns_type_operations *ops;
	const void *ns = NULL;

	spin_lock(&kobj_ns_type_lock);
	ops = kobj_ns_ops_of(type);
	if (ops && ops->netlink_ns)
		ns = ops->netlink_ns(sk);
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	const struct kobj_ns_type_operations *ops;
	const void *ns = NULL;

	spin_lock(&kobj_ns_type_lock);
	ops = kobj_ns_ops_of(type);
	if (ops && ops->initial_ns)
		ns = ops->initial_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	const struct kobj_ns_type_operations *ops;

	spin_lock(&kobj_ns_type_lock);
	ops = kobj_ns_ops_of(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
	spin_unlock(&kobj_ns_type_lock);
}
