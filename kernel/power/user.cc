// /dev/snapshot: hibernation driven by a user program, which freezes the system, has the kernel
// take the snapshot and reads the image out to store it as it likes; at the next start a
// program feeds the image back in and has the kernel jump into it.
//
// snapshot_device_available admits one opener, and never while the kernel hibernates or
// resumes by itself, so a single snapshot_state serves. Its flags stay exact after every
// command so that release can undo whatever the program left: the image, the swap slots, the
// frozen tasks, the bitmaps and the notifier state.
#include "power.h"

#include <norvo/atomic.h>
#include <norvo/capability.h>
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/freezer.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/init.h>
#include <norvo/miscdevice.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/swap.h>
#include <norvo/suspend.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>

#define SNAPSHOT_IOC_MAGIC '3'
#define SNAPSHOT_IOC_MAXNR 20

#define SNAP_CMD_FREEZE 0x3301u
#define SNAP_CMD_UNFREEZE 0x3302u
#define SNAP_CMD_ATOMIC_RESTORE 0x3304u
#define SNAP_CMD_FREE 0x3305u
#define SNAP_CMD_FREE_SWAP 0x3309u
#define SNAP_CMD_SUSPEND_TO_RAM 0x330Bu
#define SNAP_CMD_SET_SWAP_AREA 0x400C330Du
#define SNAP_CMD_GET_IMAGE_SIZE 0x8008330Eu
#define SNAP_CMD_PLATFORM_SUPPORT 0x330Fu
#define SNAP_CMD_POWER_OFF 0x3310u
#define SNAP_CMD_CREATE_IMAGE 0x40043311u
#define SNAP_CMD_PREF_IMAGE_SIZE 0x3312u
#define SNAP_CMD_AVAIL_SWAP_SIZE 0x80083313u
#define SNAP_CMD_ALLOC_SWAP_PAGE 0x80083314u

struct resume_swap_area {
	s64 offset;
	u32 dev;
} __attribute__((packed));
static_assert(sizeof(struct resume_swap_area) == 12);

static struct snapshot_data {
	struct snapshot_handle handle;
	int swap;
	int mode;
	bool frozen;
	bool ready;
	bool platform_support;
	bool free_bitmaps;
} snapshot_state;

static int snapshot_open(struct inode *inode, struct file *filp)
{
	struct snapshot_data *data;
	int error;

	if (!hibernation_available())
		return -EPERM;
	lock_system_sleep();
	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		goto Unlock;
	}
	if ((filp->f_flags & O_ACCMODE) == O_RDWR) {
		atomic_inc(&snapshot_device_available);
		error = -ENOSYS;
		goto Unlock;
	}
	nonseekable_open(inode, filp);
	data = &snapshot_state;
	filp->private_data = data;
	memset(&data->handle, 0, sizeof(data->handle));
	if ((filp->f_flags & O_ACCMODE) == O_RDONLY) {
		// Hibernating: the image may go to the swap area on the resume device.
		data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, NULL) : -1;
		data->mode = O_RDONLY;
		data->free_bitmaps = false;
		error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
		if (error)
			pm_notifier_call_chain(PM_POST_HIBERNATION);
	} else {
		// Resuming: the image must not be loaded over devices still being set up.
		wait_for_device_probe();
		data->swap = -1;
		data->mode = O_WRONLY;
		error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
		if (!error) {
			error = create_basic_memory_bitmaps();
			data->free_bitmaps = !error;
		}
		if (error)
			pm_notifier_call_chain(PM_POST_RESTORE);
	}
	if (error)
		atomic_inc(&snapshot_device_available);
	data->frozen = false;
	data->ready = false;
	data->platform_support = false;
Unlock:
	unlock_system_sleep();
	return error;
}

static int snapshot_release(struct inode *, struct file *filp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;

	lock_system_sleep();
	swsusp_free();
	free_all_swap_pages(data->swap);
	if (data->frozen) {
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		thaw_processes();
	} else if (data->free_bitmaps) {
		free_basic_memory_bitmaps();
	}
	pm_notifier_call_chain(data->mode == O_RDONLY ? PM_POST_HIBERNATION : PM_POST_RESTORE);
	atomic_inc(&snapshot_device_available);
	unlock_system_sleep();
	return 0;
}

// The file offset within a page is the position in the current stream page; the next page is
// fetched only at a page boundary, so reads and writes of any size see the same stream.
static ssize_t snapshot_read(struct file *filp, char __user *buf, size_t count, loff_t *offp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	size_t pos = (size_t)(*offp & (PAGE_SIZE - 1));
	ssize_t res;
	size_t n;

	lock_system_sleep();
	if (!data->ready) {
		res = -ENODATA;
		goto Unlock;
	}
	if (!pos) {
		res = snapshot_read_next(&data->handle);
		if (res <= 0)
			goto Unlock;
	}
	n = count < PAGE_SIZE - pos ? count : PAGE_SIZE - pos;
	n -= copy_to_user(buf, (char *)data_of(data->handle) + pos, n);
	if (!n) {
		res = -EFAULT;
		goto Unlock;
	}
	*offp += n;
	res = (ssize_t)n;
Unlock:
	unlock_system_sleep();
	return res;
}

static ssize_t snapshot_write(struct file *filp, const char __user *buf, size_t count,
			      loff_t *offp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	size_t pos = (size_t)(*offp & (PAGE_SIZE - 1));
	ssize_t res;
	size_t n;

	lock_system_sleep();
	if (!pos) {
		res = snapshot_write_next(&data->handle);
		if (res <= 0)
			goto Unlock;
	}
	n = count < PAGE_SIZE - pos ? count : PAGE_SIZE - pos;
	n -= copy_from_user((char *)data_of(data->handle) + pos, buf, n);
	if (!n) {
		res = -EFAULT;
		goto Unlock;
	}
	*offp += n;
	res = (ssize_t)n;
Unlock:
	unlock_system_sleep();
	return res;
}

static int put_s64(unsigned long arg, s64 value)
{
	return copy_to_user((void __user *)arg, &value, sizeof(value)) ? -EFAULT : 0;
}

static int snapshot_freeze(struct snapshot_data *data)
{
	int error;

	if (data->frozen)
		return 0;
	printk("Syncing filesystems ... ");
	sys_sync();
	printk("done.\n");
	error = freeze_processes();
	if (error)
		return error;
	error = create_basic_memory_bitmaps();
	if (error) {
		thaw_processes();
		return error;
	}
	data->frozen = true;
	return 0;
}

static int snapshot_create_image(struct snapshot_data *data, unsigned long arg)
{
	int error;

	if (data->mode != O_RDONLY || !data->frozen || data->ready)
		return -EPERM;
	pm_restore_gfp_mask();
	error = hibernation_snapshot(data->platform_support);
	if (error)
		return error;
	error = put_user(in_suspend, (int __user *)arg);
	// Only the kernel that has just taken the snapshot holds an image to read; a restored one
	// has freed it.
	data->ready = in_suspend && !freezer_test_done && !error;
	freezer_test_done = false;
	// The image is taken: a restore later in this boot must see the restoring kernel's 0.
	in_suspend = 0;
	return error;
}

static long snapshot_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	struct resume_swap_area swap_area;
	u64 offset;
	int error = 0;

	if (((cmd >> 8) & 0xff) != SNAPSHOT_IOC_MAGIC || (cmd & 0xff) > SNAPSHOT_IOC_MAXNR)
		return -ENOTTY;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!mutex_trylock(&pm_mutex))
		return -EBUSY;
	lock_device_hotplug();

	switch (cmd) {
	case SNAP_CMD_FREEZE:
		error = snapshot_freeze(data);
		break;
	case SNAP_CMD_UNFREEZE:
		if (!data->frozen || data->ready)
			break;
		// An image whose creation could not be reported is not ready, yet holds memory
		// that only the bitmaps about to go can find.
		swsusp_free();
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		data->free_bitmaps = false;
		thaw_processes();
		data->frozen = false;
		break;
	case SNAP_CMD_CREATE_IMAGE:
		error = snapshot_create_image(data, arg);
		break;
	case SNAP_CMD_ATOMIC_RESTORE:
		snapshot_write_finalize(&data->handle);
		if (data->mode != O_WRONLY || !data->frozen ||
		    !snapshot_image_loaded(&data->handle)) {
			error = -EPERM;
			break;
		}
		error = hibernation_restore(data->platform_support);
		break;
	case SNAP_CMD_FREE:
		swsusp_free();
		memset(&data->handle, 0, sizeof(data->handle));
		data->ready = false;
		// A create-image may follow at once, and its preallocation needs the kernel
		// threads that the last one froze.
		if (data->frozen)
			thaw_kernel_threads();
		break;
	case SNAP_CMD_PREF_IMAGE_SIZE:
		image_size = arg;
		break;
	case SNAP_CMD_GET_IMAGE_SIZE:
		if (!data->ready) {
			error = -ENODATA;
			break;
		}
		error = put_s64(arg, (s64)snapshot_get_image_size() << PAGE_SHIFT);
		break;
	case SNAP_CMD_AVAIL_SWAP_SIZE:
		error = put_s64(arg, (s64)count_swap_pages(data->swap, 1) << PAGE_SHIFT);
		break;
	case SNAP_CMD_ALLOC_SWAP_PAGE:
		if (data->swap < 0 || data->swap >= MAX_SWAPFILES) {
			error = -ENODEV;
			break;
		}
		offset = alloc_swapdev_block(data->swap);
		if (offset)
			error = put_s64(arg, (s64)(offset << PAGE_SHIFT));
		else
			error = -ENOSPC;
		break;
	case SNAP_CMD_FREE_SWAP:
		if (data->swap < 0 || data->swap >= MAX_SWAPFILES) {
			error = -ENODEV;
			break;
		}
		free_all_swap_pages(data->swap);
		break;
	case SNAP_CMD_SET_SWAP_AREA: {
		dev_t swdev;

		if (swsusp_swap_in_use()) {
			error = -EPERM;
			break;
		}
		if (copy_from_user(&swap_area, (void __user *)arg, sizeof(swap_area))) {
			error = -EFAULT;
			break;
		}
		swdev = new_decode_dev(swap_area.dev);
		if (!swdev) {
			data->swap = -1;
			error = -EINVAL;
			break;
		}
		data->swap = swap_type_of(swdev, (u64)swap_area.offset, NULL);
		if (data->swap < 0)
			error = -ENODEV;
		break;
	}
	case SNAP_CMD_PLATFORM_SUPPORT:
		data->platform_support = !!arg;
		break;
	case SNAP_CMD_SUSPEND_TO_RAM:
		if (!data->frozen) {
			error = -EPERM;
			break;
		}
		// Tasks are frozen and the notifiers told already: only the device part.
		error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		data->ready = false;
		break;
	case SNAP_CMD_POWER_OFF:
		if (data->platform_support)
			error = hibernation_platform_enter();
		break;
	default:
		error = -ENOTTY;
	}

	unlock_device_hotplug();
	mutex_unlock(&pm_mutex);
	return error;
}

static const struct file_operations snapshot_fops = {
	.llseek = no_llseek,
	.read = snapshot_read,
	.write = snapshot_write,
	.unlocked_ioctl = snapshot_ioctl,
	.open = snapshot_open,
	.release = snapshot_release,
};

static struct miscdevice snapshot_device = {
	.minor = SNAPSHOT_MINOR,
	.name = "snapshot",
	.fops = &snapshot_fops,
	.list = {},
	.parent = NULL,
	.this_device = NULL,
	.groups = NULL,
	.nodename = NULL,
	.mode = 0,
};

static int __init snapshot_device_init(void)
{
	return misc_register(&snapshot_device);
}
device_initcall(snapshot_device_init);
