// /sys/kernel/boot_params: the boot block and its setup_data records, read-only: the files' read
// operations, then the directory tree that serves them.
//
// Every read walks the setup_data chain afresh from the boot block (the chain never changes after
// start-up), bounded like every other walk of it.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kobject.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <asm/setup.h>
#include <asm/page.h>

// "version"
ssize_t boot_params_version_show(char *buf)
{
	// The four-digit padding keeps the width fixed: a version of 0x20c reads as "0x020c".
	return scnprintf(buf, PAGE_SIZE, "0x%04x\n", boot_params.hdr.version);
}

// "data": the 4096 bytes of the block.
ssize_t boot_params_data_read(char *buf, loff_t off, size_t count)
{
	// An offset at or past the end reads as end of file. It has to be ruled out first, because the
	// subtraction below is unsigned and would wrap for an offset beyond the block.
	if (off < 0 || off >= (loff_t)sizeof(boot_params))
		return 0;
	// A read that crosses the end is shortened: at offset 4000 a request for 200 bytes returns the
	// last 96.
	if (count > sizeof(boot_params) - off)
		count = sizeof(boot_params) - off;
	memcpy(buf, (const char *)&boot_params + off, count);
	return count;
}

// The physical address of record nr (from 0) of the chain.
static int get_setup_data_paddr(int nr, u64 *paddr)
{
	u64 pa_data = boot_params.hdr.setup_data;

	// The index is compared before the record is mapped, so the address of record nr is returned
	// without touching that record; only the ones before it are mapped. An nr past the end of the
	// chain, or a negative one, matches nothing and ends in -EINVAL.
	for (int i = 0; pa_data; i++) {
		if (i == nr) {
			*paddr = pa_data;
			return 0;
		}
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));
		if (!data)
			return -ENOMEM;
		pa_data = setup_data_next(data, i);
	}
	return -EINVAL;
}

// "setup_data/<nr>/type"
ssize_t setup_data_type_show(int nr, char *buf)
{
	u64 paddr;
	int ret = get_setup_data_paddr(nr, &paddr);

	if (ret)
		return ret;
	struct setup_data *data = setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	return scnprintf(buf, PAGE_SIZE, "0x%x\n", data->type);
}

// "setup_data/<nr>/data": the record's len bytes.
ssize_t setup_data_data_read(int nr, char *buf, loff_t off, size_t count)
{
	u64 paddr;
	int ret = get_setup_data_paddr(nr, &paddr);

	if (ret)
		return ret;
	struct setup_data *data = setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	// An offset equal to len passes and returns 0 below, the normal end of file; only one beyond
	// it is an error. This check also keeps len - off from wrapping. With len 10, a read of 16
	// bytes at offset 8 returns 2.
	if (off < 0 || off > (loff_t)data->len)
		return -EINVAL;
	if (count > data->len - off)
		count = data->len - off;
	if (!count)
		return 0;
	// The first mapping covers just the header, which is where len comes from; the payload needs a
	// second one that spans header and data. The payload starts right behind the header, hence the
	// sizeof in the copy's source.
	const u8 *p = (const u8 *)setup_data_map(paddr, sizeof(*data) + data->len);
	if (!p)
		return -ENOMEM;
	memcpy(buf, p + sizeof(*data) + off, count);
	return count;
}

// ---- the directory tree -----------------------------------------------------------------------

static ssize_t version_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return boot_params_version_show(buf);
}

static struct kobj_attribute boot_params_version_attr = __ATTR(version, 0444, version_show, NULL);

static ssize_t boot_params_data_bin_read(struct file *, struct kobject *, struct bin_attribute *,
					 char *buf, loff_t off, size_t count)
{
	return boot_params_data_read(buf, off, count);
}

static struct bin_attribute boot_params_data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.size = sizeof(boot_params),
	.read = boot_params_data_bin_read,
};

static struct attribute *boot_params_version_attrs[] = { &boot_params_version_attr.attr, NULL };
static struct bin_attribute *boot_params_data_attrs[] = { &boot_params_data_attr, NULL };

static const struct attribute_group boot_params_attr_group = {
	.attrs = boot_params_version_attrs,
	.bin_attrs = boot_params_data_attrs,
};

// A record's directory is named by its index in the chain.
static int kobj_to_setup_data_nr(struct kobject *kobj, int *nr)
{
	// Reverses the "%d" name given in create_setup_data_node, so the two must keep the same base.
	// A nonzero return is the error to hand on, and nr is then not to be used.
	int ret = kstrtoint(kobject_name(kobj), 10, nr);

	return ret;
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	int nr;
	int ret = kobj_to_setup_data_nr(kobj, &nr);

	return ret ? ret : setup_data_type_show(nr, buf);
}

// One attribute serves all records: the kobject the file belongs to tells which record is read.
static ssize_t setup_data_bin_read(struct file *, struct kobject *kobj, struct bin_attribute *,
				   char *buf, loff_t off, size_t count)
{
	int nr;
	int ret = kobj_to_setup_data_nr(kobj, &nr);

	return ret ? ret : setup_data_data_read(nr, buf, off, count);
}

static struct kobj_attribute type_attr = __ATTR(type, 0444, type_show, NULL);

// The size is 0 ("no limit"): each record's data has its own length, checked by the read.
static struct bin_attribute data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.size = 0,
	.read = setup_data_bin_read,
};

static struct attribute *setup_data_type_attrs[] = { &type_attr.attr, NULL };
static struct bin_attribute *setup_data_data_attrs[] = { &data_attr, NULL };

static const struct attribute_group setup_data_attr_group = {
	.attrs = setup_data_type_attrs,
	.bin_attrs = setup_data_data_attrs,
};

static int get_setup_data_total_num(int *nr)
{
	u64 pa_data = boot_params.hdr.setup_data;

	*nr = 0;
	// On failure nr holds the count reached so far, so callers must look at the return value
	// first.
	while (pa_data) {
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));

		if (!data)
			return -ENOMEM;
		pa_data = setup_data_next(data, *nr);
		*nr += 1;
	}
	return 0;
}

static int __init create_setup_data_node(struct kobject *parent, struct kobject **kobjp, int nr)
{
	char name[16];
	struct kobject *kobj;
	int ret;

	snprintf(name, sizeof(name), "%d", nr);
	kobj = kobject_create_and_add(name, parent);
	if (!kobj)
		return -ENOMEM;
	// The new kobject is stored for the caller only after its group exists. On failure it is
	// released here, and the caller's unwinding must leave this index out.
	ret = sysfs_create_group(kobj, &setup_data_attr_group);
	if (ret) {
		kobject_put(kobj);
		return ret;
	}
	*kobjp = kobj;
	return 0;
}

static void __init cleanup_setup_data_node(struct kobject *kobj)
{
	sysfs_remove_group(kobj, &setup_data_attr_group);
	kobject_put(kobj);
}

static int __init create_setup_data_nodes(struct kobject *parent)
{
	struct kobject *setup_data_kobj, **kobjp;
	int i, j, nr, ret;

	ret = get_setup_data_total_num(&nr);
	// With an empty chain ret is 0 here: success, and no "setup_data" directory is made.
	if (ret || !nr)
		return ret;
	setup_data_kobj = kobject_create_and_add("setup_data", parent);
	if (!setup_data_kobj)
		return -ENOMEM;
	// The array serves only to undo a partial build. On success it is freed while the kobjects
	// keep their references and stay.
	kobjp = (struct kobject **)kmalloc(sizeof(*kobjp) * (size_t)nr, GFP_KERNEL);
	if (!kobjp) {
		ret = -ENOMEM;
		goto out_setup_data_kobj;
	}
	for (i = 0; i < nr; i++) {
		ret = create_setup_data_node(setup_data_kobj, kobjp + i, i);
		if (ret)
			goto out_clean_nodes;
	}
	kfree(kobjp);
	return 0;

out_clean_nodes:
	// Starts below the index that failed, since that node cleaned up after itself: a failure at i
	// = 2 removes nodes 1 and 0.
	for (j = i - 1; j >= 0; j--)
		cleanup_setup_data_node(*(kobjp + j));
	kfree(kobjp);
out_setup_data_kobj:
	kobject_put(setup_data_kobj);
	return ret;
}

static int __init boot_params_ksysfs_init(void)
{
	struct kobject *boot_params_kobj;
	int ret;

	boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
	if (!boot_params_kobj)
		return -ENOMEM;
	ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
	if (ret)
		goto out_boot_params_kobj;
	ret = create_setup_data_nodes(boot_params_kobj);
	if (ret)
		goto out_create_group;
	return 0;

// The labels fall through, undoing the steps in reverse order of creation.
out_create_group:
	sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_boot_params_kobj:
	kobject_put(boot_params_kobj);
	return ret;
}
arch_initcall(boot_params_ksysfs_init);
