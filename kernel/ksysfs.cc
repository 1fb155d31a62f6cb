// /sys/kernel: the directory others hang their entries under, the small files of global kernel
// state that have an owner in this image, and the image's ELF notes.
#include <norvo/kexec.h>
#include <norvo/kstrtox.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/capability.h>
#include <norvo/rcupdate.h>
#include <norvo/profile.h>
#include <norvo/sysfs.h>
#include <asm/sections.h>

struct kobject *kernel_kobj;

#define KERNEL_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KERNEL_ATTR_RW(_name)                                                                    \
	static struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

static ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", uevent_helper);
}

static ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return (ssize_t)count;
}
KERNEL_ATTR_RW(uevent_helper);

static ssize_t profiling_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", prof_on);
}

// Profiling starts once, as the boot option would have started it; it cannot be changed or
// stopped, since the histogram's size and meaning follow from the first setting.
static ssize_t profiling_store(struct kobject *, struct kobj_attribute *, const char *buf,
			       size_t count)
{
	int ret;

	if (prof_on)
		return -EEXIST;
	// The sysfs layer hands a NUL-terminated copy; the parser only reads it.
	profile_setup((char *)buf);
	ret = profile_init();
	if (ret)
		return ret;
	ret = create_proc_profile();
	if (ret)
		return ret;
	return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

static ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", file_caps_enabled);
}
KERNEL_ATTR_RO(fscaps);

static ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}

static ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t count)
{
	char *end;
	long val = simple_strtol(buf, &end, 0);

	if (end == buf)
		return -EINVAL;
	WRITE_ONCE(rcu_expedited, (int)val);
	return (ssize_t)count;
}
KERNEL_ATTR_RW(rcu_expedited);

static ssize_t kexec_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", !!kexec_image);
}
KERNEL_ATTR_RO(kexec_loaded);

static ssize_t kexec_crash_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", !!kexec_crash_image);
}
KERNEL_ATTR_RO(kexec_crash_loaded);

static ssize_t kexec_crash_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%zu\n", crash_get_memory_size());
}

static ssize_t kexec_crash_size_store(struct kobject *, struct kobj_attribute *, const char *buf,
				      size_t count)
{
	unsigned long cnt;
	int ret;

	if (kstrtoul(buf, 0, &cnt))
		return -EINVAL;
	ret = crash_shrink_memory(cnt);
	return ret < 0 ? ret : (ssize_t)count;
}
KERNEL_ATTR_RW(kexec_crash_size);

static ssize_t vmcoreinfo_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lx %x\n", paddr_vmcoreinfo_note(),
		       (unsigned int)sizeof(vmcoreinfo_note));
}
KERNEL_ATTR_RO(vmcoreinfo);

static struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&kexec_crash_size_attr.attr,
	&vmcoreinfo_attr.attr,
	&rcu_expedited_attr.attr,
	NULL,
};

static const struct attribute_group kernel_attr_group = {
	.attrs = kernel_attrs,
};

// The image's ELF notes (its build ID) as the linker left them.
static ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf,
			  loff_t off, size_t count)
{
	memcpy(buf, &__start_notes[off], count);
	return (ssize_t)count;
}

static struct bin_attribute notes_attr = {
	.attr = { .name = "notes", .mode = 0444 },
	.read = notes_read,
};

static int __init ksysfs_init(void)
{
	int error;

	kernel_kobj = kobject_create_and_add("kernel", NULL);
	if (!kernel_kobj)
		return -ENOMEM;
	error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	if (__stop_notes - __start_notes) {
		notes_attr.size = (size_t)(__stop_notes - __start_notes);
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto group_exit;
	}
	return 0;

group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	kernel_kobj = NULL;
	return error;
}
core_initcall(ksysfs_init);
