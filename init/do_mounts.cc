// The root file system: "rootfs", the in-memory file system mounted first, which the initial RAM
// file system is unpacked into; and, when that holds no program to start, the root device named
// on the command line, mounted over it.
//
// The root-device state is written by the boot parameters (boot CPU, before other CPUs run) and
// read by process 1 alone: no lock.
//
// STAND-IN: the disk file systems mount a block device; none is built, so no file system type
// can mount the root device, which mount_block_root reports in its list of the types it tried.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/string.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/ramfs.h>
#include <norvo/shmem_fs.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/delay.h>
#include <norvo/kstrtox.h>
#include <norvo/async.h>
#include <norvo/syscalls.h>
#include <norvo/device.h>
#include <norvo/genhd.h>
#include <norvo/ctype.h>
#include <asm/setup.h>

#include "do_mounts.h"

int mount_initrd = 1;
int rd_doload;

char saved_root_name[64];
char *root_device_name;
unsigned long root_mountflags = MS_RDONLY | MS_SILENT;
static char *root_mount_data;
char *root_fs_names;
static int root_wait;
static int root_delay;
static bool is_tmpfs;

static int __init load_ramdisk(char *str)
{
	rd_doload = (int)simple_strtol(str, NULL, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = (int)simple_strtoul(str, NULL, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

// ---- device names -----------------------------------------------------------------------------

// "major:minor" or "major:minor:x" with nothing after; the pair must fit a device number.
static dev_t parse_major_minor(const char *name, bool *matched)
{
	unsigned int maj, min, third;
	char dummy;

	*matched = false;
	if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
	    sscanf(name, "%u:%u:%u:%c", &maj, &min, &third, &dummy) == 3) {
		*matched = true;
		if (maj >= (1U << (32 - MINORBITS)) || min > MINORMASK)
			return 0;
		return MKDEV(maj, min);
	}
	return 0;
}

// The old 16-bit-compatible encoding: major in bits 8-19, minor in bits 0-7 and 20-31.
static dev_t old_hex_dev(const char *name)
{
	unsigned long v;

	if (kstrtoul(name, 16, &v))
		return 0;
	return MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
}

// A partition whose UUID text starts with the one given, letter case aside.
static int match_dev_by_uuid(struct device *dev, const void *data)
{
	const char *uuid = (const char *)data;
	struct hd_struct *part = dev_to_part(dev);

	if (!part->info)
		return 0;
	return !strncasecmp(uuid, part->info->uuid, strlen(uuid));
}

// "PARTUUID=<uuid>[/PARTNROFF=<n>]": the partition, or the one n numbers from it on its disk.
static dev_t devt_from_partuuid(const char *uuid_str)
{
	char uuid[PARTITION_META_INFO_UUIDLTH];
	const char *slash = strchr(uuid_str, '/');
	size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
	struct device *dev;
	dev_t res = 0;
	int offset = 0;

	if (slash) {
		char dummy;

		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &dummy) != 1)
			goto bad;
	}
	if (!len)
		goto bad;
	// Longer than any partition's UUID text: nothing can match it.
	if (len >= sizeof(uuid))
		return 0;
	memcpy(uuid, uuid_str, len);
	uuid[len] = '\0';

	dev = class_find_device(&block_class, NULL, uuid, match_dev_by_uuid);
	if (!dev)
		return 0;
	res = dev->devt;
	if (offset) {
		struct gendisk *disk = part_to_disk(dev_to_part(dev));
		struct hd_struct *part = disk_get_part(disk, dev_to_part(dev)->partno + offset);

		res = part ? part_devt(part) : 0;
		disk_put_part(part);
	}
	put_device(dev);
	return res;
bad:
	pr_err("VFS: PARTUUID= is invalid.\n"
	       "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	if (root_wait)
		pr_err("Disabling rootwait; root= is invalid.\n");
	root_wait = 0;
	return 0;
}

// A disk by its name ('/' standing for '!'), or a partition by the disk's name and its number,
// with the "p" between them that a disk name ending in a digit takes.
static dev_t devt_from_disk_name(const char *name)
{
	char s[32];
	char *p;
	unsigned long part;
	dev_t res;

	if (strlen(name) >= sizeof(s))
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	part = simple_strtoul(p, NULL, 10);
	*p = '\0';
	res = blk_lookup_devt(s, (int)part);
	if (res)
		return res;
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, (int)part);
}

dev_t name_to_dev_t(const char *name)
{
	bool matched;
	dev_t res;

	if (!strncmp(name, "PARTUUID=", 9))
		return devt_from_partuuid(name + 9);
	if (strncmp(name, "/dev/", 5)) {
		res = parse_major_minor(name, &matched);
		if (matched)
			return res;
		return old_hex_dev(name);
	}
	name += 5;
	if (!strcmp(name, "nfs"))
		return MKDEV(0, 255);
	if (!strcmp(name, "ram"))
		return MKDEV(1, 0);
	return devt_from_disk_name(name);
}

// ---- rootfs -----------------------------------------------------------------------------------

static bool rootfs_mounted;

// The first mount only: a new instance of the backing file system, without a device.
static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags,
				   const char *dev_name, void *data)
{
	if (rootfs_mounted)
		return (struct dentry *)ERR_PTR(-ENODEV);
	rootfs_mounted = true;
	(void)dev_name;
	return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.mount = rootfs_mount,
	.kill_sb = kill_litter_super,
};

int __init init_rootfs(void)
{
	int err = register_filesystem(&rootfs_fs_type);

	if (err)
		return err;
	if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs")))
		is_tmpfs = true;
	// The root is tmpfs unless a real root device is named: the initial RAM file system then
	// gets tmpfs's limits and accounting.
	err = init_ramfs_fs();
	if (!err && is_tmpfs && shmem_init())
		is_tmpfs = false; // the RAM file system still serves
	if (err)
		unregister_filesystem(&rootfs_fs_type);
	return err;
}

// ---- the real root ----------------------------------------------------------------------------

static void __init bdevname_of(dev_t dev, char *buf, size_t size)
{
	char name[BDEVNAME_SIZE];

	strlcpy(buf, __bdevname(dev, name), size);
}

// The candidate types, NUL-separated in page, ending in an empty name: the "rootfstype=" list, or
// every registered type that needs a device, of which there are none without the block layer.
static void __init get_fs_names(char *page, size_t size)
{
	char *s = page;

	page[0] = '\0';
	if (root_fs_names) {
		strlcpy(page, root_fs_names, size - 1);
		page[size - 1] = '\0';
		for (; *s; s++)
			if (*s == ',')
				*s = '\0';
		s[1] = '\0';
	} else {
		page[1] = '\0';
	}
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	int err = (int)sys_mount((__force char __user *)name, (__force char __user *)"/root",
				 (__force char __user *)fs, (unsigned long)flags,
				 (__force void __user *)data);
	if (err)
		return err;
	init_chdir("/root");
	pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
		(flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	return 0;
}

static char fs_names_page[256] __initdata;

void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = fs_names_page;
	char b[32];
	char *p;

	get_fs_names(fs_names, sizeof(fs_names_page));
retry:
	for (p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_mount_data);
		switch (err) {
		case 0:
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		bdevname_of(ROOT_DEV, b, sizeof(b));
		printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b,
		       err);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & MS_RDONLY)) {
		flags |= MS_RDONLY;
		goto retry;
	}
	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (p = fs_names; *p; p += strlen(p) + 1)
		printk(KERN_CONT " %s", p);
	printk(KERN_CONT "\n");
	bdevname_of(ROOT_DEV, b, sizeof(b));
	panic("VFS: Unable to mount root fs on %s", b);
}

void __init mount_root(void)
{
	init_unlink("/dev/root");
	init_mknod("/dev/root", S_IFBLK | 0600, new_encode_dev(ROOT_DEV));
	mount_block_root("/dev/root", (int)root_mountflags);
}

// No initial RAM disk is run: only its device node is prepared, and a stale image removed.
int __init initrd_load(void)
{
	if (mount_initrd) {
		init_unlink("/dev/ram");
		init_mknod("/dev/ram", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 0)));
	}
	init_unlink("/initrd.image");
	return 0;
}

void __init prepare_namespace(void)
{
	if (root_delay) {
		printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
		msleep((unsigned int)root_delay * 1000);
	}
	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, (int)root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (!strncmp(root_device_name, "/dev/", 5))
			root_device_name += 5;
	}
	if (initrd_load())
		goto out;
	if (!ROOT_DEV && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
		while (!(ROOT_DEV = name_to_dev_t(saved_root_name)))
			msleep(100);
		async_synchronize_full();
	}
	mount_root();
out:
	devtmpfs_mount("dev");
	sys_mount((__force char __user *)".", (__force char __user *)"/", NULL, MS_MOVE, NULL);
	sys_chroot((__force const char __user *)".");
}
