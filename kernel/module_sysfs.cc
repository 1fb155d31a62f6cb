// /sys/module/<name> of a loaded module: its state files, the "holders" directory with a link
// from each module that uses it, its parameters and the addresses of its sections.
//
// The directory's kobject lives in the module record, which lives in the module's core area: the
// teardown waits for the kobject's release before the area may be freed. Holder links are made and
// removed under module_mutex, as the use links they mirror.
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/completion.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include "module_internal.h"

// Builds and removes directories under /sys/module for loaded modules and for built-in code. At
// boot module_sysfs_init creates module_kset, then fills in the built-in components. For a module,
// module_setup_modinfo must have stored the version strings before module_sysfs_setup runs,
// because setup decides from them which files to make, and they must stay until
// module_sysfs_teardown has decided the same way which files to remove. Reads and writes arrive
// through module_sysfs_ops, which goes from the bare attribute and kobject to the structures
// around them and calls the handler found there. Teardown ends by blocking until the last
// reference to the module's kobject is gone.
struct kset *module_kset;

// Valid only for an attribute embedded in a module_attribute. Parameter and section files meet
// this by wrapping a whole module_attribute, so their handlers can step outwards once more to
// their own record.
static struct module_attribute *to_module_attr(struct attribute *attr)
{
	return container_of(attr, struct module_attribute, attr);
}

static struct module_kobject *to_module_kobject(struct kobject *kobj)
{
	return container_of(kobj, struct module_kobject, kobj);
}

// A missing handler gives -EIO instead of a jump through a null pointer; "uevent", for one, has a
// store handler but no show.
static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct module_attribute *a = to_module_attr(attr);

	return a->show ? a->show(a, to_module_kobject(kobj), buf) : -EIO;
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				 size_t len)
{
	struct module_attribute *a = to_module_attr(attr);

	return a->store ? a->store(a, to_module_kobject(kobj), buf, len) : -EIO;
}

static const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

// A loaded module's object lives in its record, whose teardown waits here; a built-in
// component's was allocated on its own.
static void module_kobj_release(struct kobject *kobj)
{
	// mk->mod tells the two owners apart, so it must be set before a module's kobject can be
	// released: a null there would hand kfree a pointer into the module record. The completion
	// pointer must be set before the final put for the same reason.
	struct module_kobject *mk = to_module_kobject(kobj);

	if (mk->mod)
		complete(mk->kobj_completion);
	else
		kfree(mk);
}

static struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

// ---- the attribute table -----------------------------------------------------------------------

static const char *state_word(enum module_state s)
{
	// Any state other than live or coming reads as "going".
	return s == MODULE_STATE_LIVE ? "live" : s == MODULE_STATE_COMING ? "coming" : "going";
}

static ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%s\n", state_word(mk->mod->state));
}

static ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->core_size);
}

static ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->init_size);
}

// The table holds bit numbers, not masks, and its order fixes the order of the letters. With the
// out-of-tree and unsigned bits set the buffer gets "OE" and a newline, and 3 is returned; with
// none of the four set, just the newline and 1. No terminating null is written, so the length
// alone marks the end.
static ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	static const struct {
		unsigned int flag;
		char letter;
	} letters[] = { { TAINT_OOT_MODULE, 'O' }, { TAINT_FORCED_MODULE, 'F' }, { TAINT_CRAP, 'C' },
			{ TAINT_UNSIGNED_MODULE, 'E' } };
	int l = 0;

	for (const auto &x : letters)
		if (mk->mod->taints & (1U << x.flag))
			buf[l++] = x.letter;
	buf[l++] = '\n';
	return l;
}

static ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%i\n", (int)module_refcount(mk->mod));
}

// Uses only the embedded kobject and never mk->mod, which is why built-in components can carry
// this file too. An action word that is not recognised sends no event, yet the write still counts
// as fully consumed.
static ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk,
			    const char *buf, size_t count)
{
	enum kobject_action action;

	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&mk->kobj, action);
	return count;
}

// Makes the four handlers for one string field of the module record. The string is a private copy;
// if kstrdup fails the field stays null, the test handler answers 0 and the file is simply left
// out. Freeing resets the field, so a second free does nothing.
#define MODINFO_STRING_ATTR(field)                                                               \
	static void setup_##field(struct module *mod, const char *s)                             \
	{                                                                                        \
		mod->field = kstrdup(s, GFP_KERNEL);                                             \
	}                                                                                        \
	static ssize_t show_##field(struct module_attribute *, struct module_kobject *mk,       \
				    char *buf)                                                   \
	{                                                                                        \
		return sprintf(buf, "%s\n", mk->mod->field);                                    \
	}                                                                                        \
	static int test_##field(struct module *mod)                                              \
	{                                                                                        \
		return mod->field != nullptr;                                                    \
	}                                                                                        \
	static void free_##field(struct module *mod)                                             \
	{                                                                                        \
		kfree(mod->field);                                                               \
		mod->field = nullptr;                                                            \
	}
MODINFO_STRING_ATTR(version)
MODINFO_STRING_ATTR(srcversion)

static struct module_attribute modinfo_attrs[] = {
	{ { "uevent", 0200 }, nullptr, store_uevent, nullptr, nullptr, nullptr },
	{ { "version", 0444 }, show_version, nullptr, setup_version, test_version, free_version },
	{ { "srcversion", 0444 }, show_srcversion, nullptr, setup_srcversion, test_srcversion,
	  free_srcversion },
	{ { "initstate", 0444 }, show_initstate, nullptr, nullptr, nullptr, nullptr },
	{ { "coresize", 0444 }, show_coresize, nullptr, nullptr, nullptr, nullptr },
	{ { "initsize", 0444 }, show_initsize, nullptr, nullptr, nullptr, nullptr },
	{ { "taint", 0444 }, show_taint, nullptr, nullptr, nullptr, nullptr },
	{ { "refcnt", 0444 }, show_refcnt, nullptr, nullptr, nullptr, nullptr },
};

// The attribute's file name doubles as the tag looked up in the module's info. A tag that is
// absent leaves its field untouched.
void module_setup_modinfo(struct module *mod, const char *(*get)(const void *info, const char *tag),
			  const void *info)
{
	for (struct module_attribute &a : modinfo_attrs)
		if (a.setup) {
			const char *v = get(info, a.attr.name);
			if (v)
				a.setup(mod, v);
		}
}

// Must not run before the files are removed: remove_modinfo_files skips a file whose string is
// already null, which would leave it in sysfs.
void module_free_modinfo(struct module *mod)
{
	for (struct module_attribute &a : modinfo_attrs)
		if (a.free)
			a.free(mod);
}

// ---- parameters ----------------------------------------------------------------------------------

struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

// One allocation carries this header, the entries and, right behind them, the pointer list that
// grp.attrs refers to. A single kfree therefore releases it all, but growing it moves every entry.
struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

static ssize_t param_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	return param_attr_show(container_of(mattr, struct param_attribute, mattr)->param, buf);
}

static ssize_t param_store(struct module_attribute *mattr, struct module_kobject *,
			   const char *buf, size_t len)
{
	return param_attr_store(container_of(mattr, struct param_attribute, mattr)->param, buf, len);
}

// One more file in mk's "parameters" group, named name. The group must not be in sysfs while
// this runs: the table it points at is reallocated.
static int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp,
			   const char *name)
{
	// With n files present the new block has room for n + 1 entries and n + 2 pointers. For n = 2
	// that is 3 entries and 4 pointers, the last left zero by kzalloc as the end mark sysfs looks
	// for.
	unsigned int n = mk->mp ? mk->mp->num : 0;
	struct module_param_attrs *mp = (struct module_param_attrs *)kzalloc(
		sizeof(*mp) + (n + 1) * sizeof(mp->attrs[0]) + (n + 2) * sizeof(struct attribute *),
		GFP_KERNEL);

	if (!mp)
		return -ENOMEM;
	if (n)
		memcpy(mp->attrs, mk->mp->attrs, n * sizeof(mp->attrs[0]));
	struct param_attribute *pa = &mp->attrs[n];
	pa->param = kp;
	// The name is borrowed, not copied, so the string must outlive the file.
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	pa->mattr.show = param_show;
	// A parameter with no write bit in its mode gets no store handler at all.
	pa->mattr.store = (kp->perm & 0222) ? param_store : nullptr;
	mp->num = n + 1;
	struct attribute **list = (struct attribute **)&mp->attrs[n + 1];
	// The pointers are built afresh, not copied, since the old ones refer to entries in the block
	// about to be freed.
	for (unsigned int i = 0; i <= n; i++)
		list[i] = &mp->attrs[i].mattr.attr;
	mp->grp.name = "parameters";
	mp->grp.attrs = list;
	// The old table goes only once the new one is complete, so the -ENOMEM return above leaves
	// mk->mp usable as it was.
	kfree(mk->mp);
	mk->mp = mp;
	return 0;
}

static void free_module_param_attrs(struct module_kobject *mk)
{
	kfree(mk->mp);
	mk->mp = nullptr;
}

// Files under "parameters" for every parameter with a mode (a module's own parameters carry no
// component prefix).
static int module_param_sysfs_setup(struct module *mod)
{
	int err = 0;

	// The loop stops at the first failure. If no parameter has a mode, mkobj.mp stays null and no
	// "parameters" directory is made.
	for (unsigned int i = 0; i < mod->num_kp && !err; i++)
		if (mod->kp[i].perm)
			err = add_sysfs_param(&mod->mkobj, &mod->kp[i], mod->kp[i].name);
	if (!err && mod->mkobj.mp)
		err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	// The group is not in sysfs on this path, so the table can be freed directly. It also leaves
	// mp null, which module_param_sysfs_remove takes as nothing to do.
	if (err)
		free_module_param_attrs(&mod->mkobj);
	return err;
}

static void module_param_sysfs_remove(struct module *mod)
{
	if (mod->mkobj.mp) {
		// The group leaves sysfs before its table is freed, as sysfs still refers to the
		// attributes until then.
		sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
		free_module_param_attrs(&mod->mkobj);
	}
}

// ---- sections --------------------------------------------------------------------------------

struct module_sect_attr {
	struct module_attribute mattr;
	char *name;
	unsigned long address;
};

struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	struct module_sect_attr attrs[];
};

static ssize_t show_section(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	return sprintf(buf, "0x%pK\n",
		       (void *)container_of(mattr, struct module_sect_attr, mattr)->address);
}

static void free_sect_attrs(struct module_sect_attrs *sa)
{
	// Frees exactly the first nsections names, which lets add_sect_attrs use it on a half-filled
	// table.
	for (unsigned int i = 0; i < sa->nsections; i++)
		kfree(sa->attrs[i].name);
	kfree(sa);
}

// Returns nothing: on any failure mod->sect_attrs is not set and the module loads without a
// "sections" directory. add_notes_attrs then makes no notes either.
static void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int n = 0;

	// This test must stay the same as the one in the filling loop below. If that loop accepted
	// more sections than were counted here, entries would run into the pointer list behind them.
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size)
			n++;
	struct module_sect_attrs *sa = (struct module_sect_attrs *)kzalloc(
		sizeof(*sa) + n * sizeof(sa->attrs[0]) + (n + 1) * sizeof(struct attribute *),
		GFP_KERNEL);
	if (!sa)
		return;
	struct attribute **list = (struct attribute **)&sa->attrs[n];
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		const Elf32_Shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC) || !s->sh_size)
			continue;
		// nsections serves as both the next free slot and the number of names owned. It is raised
		// only after the name was copied, so a failed kstrdup leaves the count right for the
		// cleanup.
		struct module_sect_attr *a = &sa->attrs[sa->nsections];
		a->name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
		if (!a->name)
			goto fail;
		sa->nsections++;
		a->address = s->sh_addr;
		a->mattr.attr.name = a->name;
		a->mattr.attr.mode = 0444;
		a->mattr.show = show_section;
		// The count has already gone up, so the slot just filled is nsections - 1; the first
		// section, for example, lands in list[0].
		list[sa->nsections - 1] = &a->mattr.attr;
	}
	sa->grp.name = "sections";
	sa->grp.attrs = list;
	if (sysfs_create_group(&mod->mkobj.kobj, &sa->grp))
		goto fail;
	mod->sect_attrs = sa;
	return;
fail:
	free_sect_attrs(sa);
}

static void remove_sect_attrs(struct module *mod)
{
	if (mod->sect_attrs) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
		free_sect_attrs(mod->sect_attrs);
		mod->sect_attrs = nullptr;
	}
}

// ---- notes -----------------------------------------------------------------------------------

struct module_notes_attrs {
	struct kobject *dir;
	unsigned int notes;
	struct bin_attribute attrs[];
};

// The section's bytes from where the loader put it; the file's size bounds what is asked.
static ssize_t module_notes_read(struct file *, struct kobject *, struct bin_attribute *bin_attr,
				 char *buf, loff_t pos, size_t count)
{
	memcpy(buf, (const char *)bin_attr->private_ + pos, count);
	return (ssize_t)count;
}

static void free_notes_attrs(struct module_notes_attrs *na, unsigned int created)
{
	// Removes the files from the last to the first: with created = 2, index 1 and then 0; with 0
	// the loop body never runs.
	while (created-- > 0)
		sysfs_remove_bin_file(na->dir, &na->attrs[created]);
	kobject_put(na->dir);
	kfree(na);
}

// Any failure drops the directory silently: notes are for tools, never a reason to fail a load.
static void add_notes_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int n = 0, created = 0;

	// Note files borrow their names from the section table, so without that table there is nothing
	// to name them with.
	if (!mod->sect_attrs)
		return;
	// Counts an upper bound for the allocation; the j < n condition in the next loop keeps the
	// filling within it.
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if (info->sechdrs[i].sh_type == SHT_NOTE && (info->sechdrs[i].sh_flags & SHF_ALLOC) &&
		    info->sechdrs[i].sh_size)
			n++;
	if (!n)
		return;
	struct module_notes_attrs *na = (struct module_notes_attrs *)kzalloc(
		sizeof(*na) + n * sizeof(na->attrs[0]), GFP_KERNEL);
	if (!na)
		return;
	na->notes = n;
	// The names live as long as the section names of the "sections" group, which goes after.
	unsigned int j = 0;
	for (unsigned int i = 0; i < mod->sect_attrs->nsections && j < n; i++) {
		const struct module_sect_attr *sa = &mod->sect_attrs->attrs[i];
		const Elf32_Shdr *sh = nullptr;
		// A section entry keeps only name and address, so its header has to be found again.
		// Address and name are compared together, and the type, size and flag tests repeat those
		// of the count above.
		for (unsigned int k = 1; k < info->hdr->e_shnum; k++)
			if (info->sechdrs[k].sh_addr == sa->address &&
			    info->sechdrs[k].sh_type == SHT_NOTE && info->sechdrs[k].sh_size &&
			    (info->sechdrs[k].sh_flags & SHF_ALLOC) &&
			    !strcmp(info->secstrings + info->sechdrs[k].sh_name, sa->name))
				sh = &info->sechdrs[k];
		if (!sh)
			continue;
		struct bin_attribute *b = &na->attrs[j++];
		b->attr.name = sa->name;
		b->attr.mode = 0444;
		b->size = sh->sh_size;
		b->private_ = (void *)sh->sh_addr;
		b->read = module_notes_read;
	}
	na->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
	if (!na->dir)
		goto fail;
	// created counts only the files really made, so a failure halfway removes those and no others.
	for (; created < j; created++)
		if (sysfs_create_bin_file(na->dir, &na->attrs[created]))
			goto fail;
	// Teardown passes this to free_notes_attrs as the number of files to remove, so it must be the
	// number made, j, not the number counted, n.
	na->notes = j;
	mod->notes_attrs = na;
	return;
fail:
	// Without a directory there are no files to remove and no reference to drop, so only the table
	// is freed.
	if (na->dir)
		free_notes_attrs(na, created);
	else
		kfree(na);
}

static void remove_notes_attrs(struct module *mod)
{
	if (mod->notes_attrs) {
		free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
		mod->notes_attrs = nullptr;
	}
}

// ---- setup and teardown --------------------------------------------------------------------------

static void add_usage_links(struct module *mod)
{
	struct module_use *use;

	mutex_lock(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list)
		(void)sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
	mutex_unlock(&module_mutex);
}

static void del_usage_links(struct module *mod)
{
	struct module_use *use;

	mutex_lock(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list)
		sysfs_remove_link(use->target->holders_dir, mod->name);
	mutex_unlock(&module_mutex);
}

// Applies the same test as setup, so an optional file that was skipped there is skipped here too.
static void remove_modinfo_files(struct module *mod)
{
	for (struct module_attribute &a : modinfo_attrs)
		if (!a.test || a.test(mod))
			sysfs_remove_file(&mod->mkobj.kobj, &a.attr);
}

static void mod_kobject_put(struct module *mod)
{
	struct completion c;

	// The completion lives on this stack frame. That works because the function does not return
	// before module_kobj_release has signalled it, and it must be in place before the put, which
	// may run the release at once. An extra reference held elsewhere only makes the wait longer.
	init_completion(&c);
	mod->mkobj.kobj_completion = &c;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&c);
}

int module_sysfs_setup(struct module *mod, const struct load_info *info)
{
	int err;

	if (!module_kset) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	// A successful lookup takes a reference, so the found object is put again before the load is
	// refused.
	struct kobject *kobj = kset_find_obj(module_kset, mod->name);
	if (kobj) {
		pr_err("%s: module is already loaded\n", mod->name);
		kobject_put(kobj);
		return -EINVAL;
	}
	// kobject_init expects a zeroed object and would take leftover bytes for one already
	// initialised.
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	// Set before the directory becomes visible: the show handlers read the module through it, and
	// a failed add below already goes through the release function.
	mod->mkobj.mod = mod;
	mod->mkobj.kobj.kset = module_kset;
	err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, NULL, "%s", mod->name);
	// A failed kobject_init_and_add still leaves a reference behind, so this path too must put the
	// kobject and wait for its release.
	if (err)
		goto put;
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto put;
	}
	err = module_param_sysfs_setup(mod);
	if (err)
		goto holders;
	for (struct module_attribute &a : modinfo_attrs) {
		if (a.test && !a.test(mod))
			continue;
		err = sysfs_create_file(&mod->mkobj.kobj, &a.attr);
		if (err)
			goto files;
	}
	// Nothing from here on can fail the setup, which is why the error labels below undo neither
	// links, sections nor notes. Sections come before notes, which need their names, and the event
	// comes last so that user space is told when the directory is filled.
	add_usage_links(mod);
	add_sect_attrs(mod, info);
	add_notes_attrs(mod, info);
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;

files:
	remove_modinfo_files(mod);
	module_param_sysfs_remove(mod);
holders:
	kobject_put(mod->holders_dir);
	// Null also marks the setup as undone: module_sysfs_teardown returns early on it and so does
	// not put the kobject a second time.
	mod->holders_dir = nullptr;
put:
	mod_kobject_put(mod);
	return err;
}

void module_sysfs_teardown(struct module *mod)
{
	if (!mod->holders_dir)
		return; // never made, or undone by a failed setup
	del_usage_links(mod);
	remove_modinfo_files(mod);
	module_param_sysfs_remove(mod);
	kobject_put(mod->mkobj.drivers_dir);
	mod->mkobj.drivers_dir = nullptr;
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	// Notes go before sections because their file names belong to the section table.
	remove_notes_attrs(mod);
	remove_sect_attrs(mod);
	mod_kobject_put(mod);
}

// ---- built-in components -------------------------------------------------------------------------
// Code built into the kernel has a directory under /sys/module too, named by the component its
// parameters are prefixed with ("kernel" for those without a prefix). Such a directory carries no
// module record and is never removed.

static struct module_kobject *__init locate_module_kobject(const char *name)
{
	// Both successful paths hand the caller one reference to drop: here the lookup took it, below
	// it is taken explicitly.
	struct kobject *kobj = kset_find_obj(module_kset, name);

	if (kobj)
		return to_module_kobject(kobj);
	// Zeroed memory leaves mk->mod null, so the kobject_put on the error path frees the structure
	// through module_kobj_release.
	struct module_kobject *mk = (struct module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
	if (!mk)
		return nullptr;
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, NULL, "%s", name);
	// Of the module files only "uevent", the table's first, has a meaning without a module.
	if (!err)
		err = sysfs_create_file(&mk->kobj, &modinfo_attrs[0].attr);
	if (err) {
		kobject_put(&mk->kobj);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n",
			name, err);
		return nullptr;
	}
	// The reference the caller drops; the first one keeps the directory for good.
	kobject_get(&mk->kobj);
	return mk;
}

static void __init kernel_add_sysfs_param(const char *name, const struct kernel_param *kp,
					  unsigned int name_skip)
{
	struct module_kobject *mk = locate_module_kobject(name);

	if (!mk)
		return;
	// The group is made again with one file more: its table moves. Without memory for the
	// larger table the old one comes back.
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	// The file name points into kp->name, past the prefix. For "foo.debug" name_skip is 4 and the
	// file is called "debug".
	int err = add_sysfs_param(mk, kp, kp->name + name_skip);
	if (mk->mp) {
		// An error from adding the parameter takes precedence over one from restoring the group,
		// so the message gives the first cause.
		int gerr = sysfs_create_group(&mk->kobj, &mk->mp->grp);
		err = err ? err : gerr;
	}
	if (err)
		pr_err("%s: cannot add parameter %s to sysfs (%d)\n", name, kp->name, err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

// The component a prefixed name belongs to, into modname: the length of the prefix with its dot
// (0 for "kernel"), or -1 when the component's name is too long.
static int __init component_of(const char *name, char (&modname)[MODULE_NAME_LEN])
{
	const char *dot = strchr(name, '.');

	if (!dot) {
		strcpy(modname, "kernel");
		return 0;
	}
	// Counts the dot, whose place the terminating null takes in modname. For "foo.debug" this is 3
	// + 1 = 4: strlcpy writes "foo" and a null, 4 bytes in all. A value equal to the buffer size
	// therefore still fits.
	unsigned int name_len = (unsigned int)(dot - name) + 1;
	if (name_len > sizeof(modname)) {
		pr_err("%s: component name too long\n", name);
		return -1;
	}
	strlcpy(modname, name, name_len);
	return (int)name_len;
}

static void __init param_sysfs_builtin(void)
{
	char modname[MODULE_NAME_LEN];

	// Walks the built-in parameter table between its two bounds. Parameters of one component share
	// a directory: the first creates it, and each later one rebuilds its group with one more file.
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (!kp->perm)
			continue;
		int name_len = component_of(kp->name, modname);
		if (name_len >= 0)
			kernel_add_sysfs_param(modname, kp, (unsigned int)name_len);
	}
}

ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	return sprintf(buf, "%s\n",
		       container_of(mattr, struct module_version_attribute, mattr)->version);
}

static void __init version_sysfs_builtin(void)
{
	char modname[MODULE_NAME_LEN];

	for (const struct module_version_attribute *const *p = __start___modver;
	     p < __stop___modver; p++) {
		// The table holds pointers to const records, while sysfs takes a non-const attribute,
		// hence the cast.
		struct module_version_attribute *vattr = (struct module_version_attribute *)*p;
		if (component_of(vattr->module_name, modname) < 0)
			continue;
		struct module_kobject *mk = locate_module_kobject(modname);
		if (!mk)
			continue;
		// A failed version file is only logged; the directory stays and the reference from the
		// lookup is still dropped below.
		if (sysfs_create_file(&mk->kobj, &vattr->mattr.attr))
			pr_err("%s: cannot add its version to sysfs\n", modname);
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		kobject_put(&mk->kobj);
	}
}

static int __init module_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", NULL, NULL);
	if (!module_kset)
		return -ENOMEM;
	// Both walks look up and add objects in module_kset, so they can only follow its creation.
	// Their own failures are logged and do not fail the initcall.
	version_sysfs_builtin();
	param_sysfs_builtin();
	return 0;
}
subsys_initcall(module_sysfs_init);
