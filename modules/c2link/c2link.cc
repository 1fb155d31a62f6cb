// c2link: the C2 two-wire debug and programming interface, bit-banged through a board's line
// accessors, and the "c2port" class whose attributes let user space enable a port, read the
// target's IDs, reset it and erase, read and program its flash.
//
// Every transaction with a target holds the port's mutex from first to last frame. Each clock
// pulse runs with local interrupts off so that its low phase stays 1 us (a long low phase is a
// reset to the target). c2port_idr (under c2port_idr_lock, interrupts off) hands out port IDs.
#include <norvo/c2port.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/idr.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/irqflags.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/modinfo.h>
#include <norvo/export.h>
#include <norvo/printk.h>

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "1.0"

static DEFINE_SPINLOCK(c2port_idr_lock);
static DEFINE_IDR(c2port_idr);

static struct class_ *c2port_class;

// Target registers and flash commands.
enum {
	C2PORT_DEVICEID = 0x00,
	C2PORT_REVID = 0x01,
	C2PORT_FPCTL = 0x02,
	C2PORT_FPDAT = 0xB4,
};
enum {
	C2PORT_DEVICE_ERASE = 0x03,
	C2PORT_BLOCK_READ = 0x06,
	C2PORT_BLOCK_WRITE = 0x07,
	C2PORT_COMMAND_OK = 0x0D,
};
// Status bits of an address read.
enum {
	C2PORT_OUTREADY = 0x01,
	C2PORT_INBUSY = 0x02,
};
// The target moves at most this many bytes per block command.
#define C2PORT_BLOCK_MAX 128

// The name field need not be terminated: never read past it.
#define C2NAME(c2dev) C2PORT_NAME_LEN, (c2dev)->name

static inline unsigned int c2port_flash_size(const struct c2port_ops *ops)
{
	return (unsigned int)ops->blocks_num * ops->block_size;
}

// ---- frames -----------------------------------------------------------------------------------

static void c2port_reset(struct c2port_device *dev)
{
	struct c2port_ops *ops = dev->ops;
	unsigned long flags;

	// A clock held low for 20 us or more resets the target; the interrupts must not stretch
	// the pulses after it into another reset, nor this one into nothing.
	local_irq_save(flags);
	ops->c2ck_set(dev, 0);
	udelay(25);
	ops->c2ck_set(dev, 1);
	local_irq_restore(flags);
	udelay(1);
}

static void c2port_strobe_ck(struct c2port_device *dev)
{
	struct c2port_ops *ops = dev->ops;
	unsigned long flags;

	// An interrupt in the low phase would make the pulse long enough to reset the target.
	local_irq_save(flags);
	ops->c2ck_set(dev, 0);
	udelay(1);
	ops->c2ck_set(dev, 1);
	local_irq_restore(flags);
	udelay(1);
}

static void c2port_send_bit(struct c2port_device *dev, int bit)
{
	dev->ops->c2d_set(dev, bit);
	c2port_strobe_ck(dev);
}

static int c2port_recv_bit(struct c2port_device *dev)
{
	c2port_strobe_ck(dev);
	return dev->ops->c2d_get(dev) ? 1 : 0;
}

static void c2port_send_byte(struct c2port_device *dev, u8 byte)
{
	for (int i = 0; i < 8; i++)
		c2port_send_bit(dev, (byte >> i) & 1);
}

static u8 c2port_recv_byte(struct c2port_device *dev)
{
	u8 byte = 0;

	for (int i = 0; i < 8; i++)
		byte |= (u8)(c2port_recv_bit(dev) << i);
	return byte;
}

// The WAIT field: the target holds the data line low until it is ready.
static int c2port_wait(struct c2port_device *dev)
{
	for (int i = 0; i < 20; i++) {
		if (c2port_recv_bit(dev))
			return 0;
		udelay(1);
	}
	return -EIO;
}

static void c2port_write_ar(struct c2port_device *dev, u8 addr)
{
	struct c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev); // START
	ops->c2d_dir(dev, 0);
	c2port_send_bit(dev, 1); // INS, least significant bit first
	c2port_send_bit(dev, 1);
	c2port_send_byte(dev, addr);
	ops->c2d_dir(dev, 1);
	c2port_strobe_ck(dev); // STOP
}

static int c2port_read_ar(struct c2port_device *dev, u8 *addr)
{
	struct c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev);
	ops->c2d_dir(dev, 0);
	c2port_send_bit(dev, 0);
	c2port_send_bit(dev, 1);
	ops->c2d_dir(dev, 1);
	*addr = c2port_recv_byte(dev);
	c2port_strobe_ck(dev);
	return 0;
}

static int c2port_write_dr(struct c2port_device *dev, u8 data)
{
	struct c2port_ops *ops = dev->ops;
	int ret;

	c2port_strobe_ck(dev);
	ops->c2d_dir(dev, 0);
	c2port_send_bit(dev, 1); // INS
	c2port_send_bit(dev, 0);
	c2port_send_bit(dev, 0); // LENGTH: one byte
	c2port_send_bit(dev, 0);
	c2port_send_byte(dev, data);
	ops->c2d_dir(dev, 1);
	ret = c2port_wait(dev);
	if (ret < 0)
		return ret;
	c2port_strobe_ck(dev);
	return 0;
}

static int c2port_read_dr(struct c2port_device *dev, u8 *data)
{
	struct c2port_ops *ops = dev->ops;
	int ret;

	c2port_strobe_ck(dev);
	ops->c2d_dir(dev, 0);
	c2port_send_bit(dev, 0); // INS
	c2port_send_bit(dev, 0);
	c2port_send_bit(dev, 0); // LENGTH
	c2port_send_bit(dev, 0);
	ops->c2d_dir(dev, 1);
	ret = c2port_wait(dev);
	if (ret < 0)
		return ret;
	*data = c2port_recv_byte(dev);
	c2port_strobe_ck(dev);
	return 0;
}

static int c2port_poll_in_busy(struct c2port_device *dev)
{
	u8 addr;

	for (int i = 0; i < 20; i++) {
		c2port_read_ar(dev, &addr);
		if (!(addr & C2PORT_INBUSY))
			return 0;
		udelay(1);
	}
	return -EIO;
}

static int c2port_poll_out_ready(struct c2port_device *dev)
{
	u8 addr;

	for (int i = 0; i < 10000; i++) {
		c2port_read_ar(dev, &addr);
		if (addr & C2PORT_OUTREADY)
			return 0;
		udelay(1);
	}
	return -EIO;
}

// A data byte followed by the wait for the target to take it. A byte the target never took
// fails the operation: what follows would be read as something else.
static int c2port_write_dr_wait(struct c2port_device *dev, u8 data)
{
	int ret = c2port_write_dr(dev, data);

	if (ret < 0)
		return ret;
	return c2port_poll_in_busy(dev);
}

// Selects the flash data register, sends the command and reads its verdict.
static int c2port_flash_command(struct c2port_device *dev, u8 command)
{
	u8 status;
	int ret;

	c2port_write_ar(dev, C2PORT_FPDAT);
	ret = c2port_write_dr_wait(dev, command);
	if (ret < 0)
		return ret;
	ret = c2port_poll_out_ready(dev);
	if (ret < 0)
		return ret;
	ret = c2port_read_dr(dev, &status);
	if (ret < 0)
		return ret;
	return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// Address high and low byte and length of a block command, then the target's verdict on them.
static int c2port_block_params(struct c2port_device *dev, loff_t offset, unsigned int len)
{
	u8 status;
	int ret;

	ret = c2port_write_dr_wait(dev, (u8)(offset >> 8));
	if (ret < 0)
		return ret;
	ret = c2port_write_dr_wait(dev, (u8)offset);
	if (ret < 0)
		return ret;
	ret = c2port_write_dr_wait(dev, (u8)len);
	if (ret < 0)
		return ret;
	ret = c2port_poll_out_ready(dev);
	if (ret < 0)
		return ret;
	ret = c2port_read_dr(dev, &status);
	if (ret < 0)
		return ret;
	return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

static struct c2port_device *to_c2port(struct device *dev)
{
	return (struct c2port_device *)dev_get_drvdata(dev);
}

// ---- attributes -------------------------------------------------------------------------------

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%.*s\n", C2NAME(to_c2port(dev)));
}
static DEVICE_ATTR_RO(name);

static ssize_t flash_blocks_num_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2port(dev)->ops->blocks_num);
}
static DEVICE_ATTR_RO(flash_blocks_num);

static ssize_t flash_block_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2port(dev)->ops->block_size);
}
static DEVICE_ATTR_RO(flash_block_size);

static ssize_t flash_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (int)c2port_flash_size(to_c2port(dev)->ops));
}
static DEVICE_ATTR_RO(flash_size);

static ssize_t access_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2port(dev)->access);
}

static ssize_t access_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	struct c2port_device *c2dev = to_c2port(dev);
	struct c2port_ops *ops = c2dev->ops;
	int status;

	if (sscanf(buf, "%d", &status) != 1)
		return -EINVAL;

	mutex_lock(&c2dev->mutex);
	c2dev->access = !!status;
	// The clock idles high: it must be before the pins reach the target, or the target
	// would see the edge as a pulse.
	if (c2dev->access)
		ops->c2ck_set(c2dev, 1);
	ops->access(c2dev, c2dev->access);
	if (c2dev->access)
		ops->c2d_dir(c2dev, 1);
	mutex_unlock(&c2dev->mutex);
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(access);

static ssize_t reset_store(struct device *dev, struct device_attribute *, const char *,
			   size_t count)
{
	struct c2port_device *c2dev = to_c2port(dev);

	if (!c2dev->access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	c2port_reset(c2dev);
	c2dev->flash_access = 0;
	mutex_unlock(&c2dev->mutex);
	return (ssize_t)count;
}
static DEVICE_ATTR_WO(reset);

static ssize_t c2port_show_id(struct device *dev, char *buf, u8 reg)
{
	struct c2port_device *c2dev = to_c2port(dev);
	u8 data = 0;
	int ret;

	if (!c2dev->access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	c2port_write_ar(c2dev, reg);
	ret = c2port_read_dr(c2dev, &data);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot read from %.*s\n", C2NAME(c2dev));
		return ret;
	}
	return sprintf(buf, "%d\n", data);
}

static ssize_t dev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return c2port_show_id(dev, buf, C2PORT_DEVICEID);
}
static DEVICE_ATTR_RO(dev_id);

static ssize_t rev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return c2port_show_id(dev, buf, C2PORT_REVID);
}
static DEVICE_ATTR_RO(rev_id);

static ssize_t flash_access_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2port(dev)->flash_access);
}

static ssize_t __c2port_store_flash_access(struct c2port_device *dev, u32 status)
{
	int ret;

	if (!dev->access)
		return -EBUSY;
	dev->flash_access = !!status;
	if (!dev->flash_access)
		return 0;

	// The unlock sequence of the programming control register, then the time the target
	// needs before it takes flash commands.
	c2port_write_ar(dev, C2PORT_FPCTL);
	ret = c2port_write_dr(dev, 0x02);
	if (ret < 0)
		return ret;
	ret = c2port_write_dr(dev, 0x01);
	if (ret < 0)
		return ret;
	mdelay(25);
	return 0;
}

static ssize_t flash_access_store(struct device *dev, struct device_attribute *,
				  const char *buf, size_t count)
{
	struct c2port_device *c2dev = to_c2port(dev);
	int status;
	ssize_t ret;

	if (sscanf(buf, "%d", &status) != 1)
		return -EINVAL;
	mutex_lock(&c2dev->mutex);
	ret = __c2port_store_flash_access(c2dev, (u32)status);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot enable %.*s flash programming\n", C2NAME(c2dev));
		return ret;
	}
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(flash_access);

static ssize_t __c2port_write_flash_erase(struct c2port_device *dev)
{
	static const u8 arming[] = { 0xDE, 0xAD, 0xA5 };
	int ret;

	if (!dev->access || !dev->flash_access)
		return -EBUSY;
	ret = c2port_flash_command(dev, C2PORT_DEVICE_ERASE);
	if (ret < 0)
		return ret;
	// A target that misses a byte of the sequence ignores the erase.
	for (u8 b : arming) {
		ret = c2port_write_dr_wait(dev, b);
		if (ret < 0)
			return ret;
	}
	return c2port_poll_out_ready(dev);
}

static ssize_t flash_erase_store(struct device *dev, struct device_attribute *, const char *,
				 size_t count)
{
	struct c2port_device *c2dev = to_c2port(dev);
	ssize_t ret;

	mutex_lock(&c2dev->mutex);
	ret = __c2port_write_flash_erase(c2dev);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot erase %.*s flash\n", C2NAME(c2dev));
		return ret;
	}
	return (ssize_t)count;
}
static DEVICE_ATTR_WO(flash_erase);

static ssize_t __c2port_read_flash_data(struct c2port_device *dev, char *buffer, loff_t offset,
					size_t count)
{
	unsigned int size = c2port_flash_size(dev->ops);
	size_t nread = C2PORT_BLOCK_MAX;
	int ret;

	if (!dev->access || !dev->flash_access)
		return -EBUSY;
	if (offset < 0)
		return -EINVAL;
	if (offset >= size)
		return 0;
	nread = min_t(size_t, nread, size - (size_t)offset);
	nread = min_t(size_t, nread, count);
	if (nread == 0)
		return 0;

	ret = c2port_flash_command(dev, C2PORT_BLOCK_READ);
	if (ret < 0)
		return ret;
	ret = c2port_block_params(dev, offset, (unsigned int)nread);
	if (ret < 0)
		return ret;
	for (size_t i = 0; i < nread; i++) {
		ret = c2port_poll_out_ready(dev);
		if (ret < 0)
			return ret;
		ret = c2port_read_dr(dev, (u8 *)buffer + i);
		if (ret < 0)
			return ret;
	}
	return (ssize_t)nread;
}

static ssize_t c2port_read_flash_data(struct file *, struct kobject *kobj,
				      struct bin_attribute *, char *buffer, loff_t offset,
				      size_t count)
{
	struct c2port_device *c2dev = to_c2port(kobj_to_dev(kobj));
	ssize_t ret;

	mutex_lock(&c2dev->mutex);
	ret = __c2port_read_flash_data(c2dev, buffer, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0)
		dev_err(c2dev->dev, "cannot read %.*s flash\n", C2NAME(c2dev));
	return ret;
}

static ssize_t __c2port_write_flash_data(struct c2port_device *dev, const char *buffer,
					 loff_t offset, size_t count)
{
	unsigned int size = c2port_flash_size(dev->ops);
	size_t nwrite = C2PORT_BLOCK_MAX;
	int ret;

	if (!dev->access || !dev->flash_access)
		return -EBUSY;
	if (offset < 0 || offset >= size)
		return -EINVAL;
	nwrite = min_t(size_t, nwrite, count);
	nwrite = min_t(size_t, nwrite, size - (size_t)offset);
	if (nwrite == 0)
		return 0;

	ret = c2port_flash_command(dev, C2PORT_BLOCK_WRITE);
	if (ret < 0)
		return ret;
	ret = c2port_block_params(dev, offset, (unsigned int)nwrite);
	if (ret < 0)
		return ret;
	for (size_t i = 0; i < nwrite; i++) {
		ret = c2port_write_dr_wait(dev, (u8)buffer[i]);
		if (ret < 0)
			return ret;
	}
	ret = c2port_poll_out_ready(dev);
	if (ret < 0)
		return ret;
	return (ssize_t)nwrite;
}

static ssize_t c2port_write_flash_data(struct file *, struct kobject *kobj,
				       struct bin_attribute *, char *buffer, loff_t offset,
				       size_t count)
{
	struct c2port_device *c2dev = to_c2port(kobj_to_dev(kobj));
	ssize_t ret;

	mutex_lock(&c2dev->mutex);
	ret = __c2port_write_flash_data(c2dev, buffer, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0)
		dev_err(c2dev->dev, "cannot write %.*s flash\n", C2NAME(c2dev));
	return ret;
}

// One size for every port's file: the last registration sets it.
static struct bin_attribute bin_attr_flash_data = {
	.attr = { .name = "flash_data", .mode = 0644 },
	.size = 0,
	.private_ = nullptr,
	.read = c2port_read_flash_data,
	.write = c2port_write_flash_data,
};

static struct attribute *c2port_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_flash_blocks_num.attr,
	&dev_attr_flash_block_size.attr,
	&dev_attr_flash_size.attr,
	&dev_attr_access.attr,
	&dev_attr_reset.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_rev_id.attr,
	&dev_attr_flash_access.attr,
	&dev_attr_flash_erase.attr,
	nullptr,
};

static struct bin_attribute *c2port_bin_attrs[] = {
	&bin_attr_flash_data,
	nullptr,
};

static const struct attribute_group c2port_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = c2port_attrs,
	.bin_attrs = c2port_bin_attrs,
};

static const struct attribute_group *c2port_groups[] = {
	&c2port_group,
	nullptr,
};

// ---- ports ------------------------------------------------------------------------------------

struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata)
{
	struct c2port_device *c2dev;
	int ret;

	(void)devdata;
	if (unlikely(!ops) || unlikely(!ops->access || !ops->c2d_dir || !ops->c2ck_set ||
				       !ops->c2d_get || !ops->c2d_set))
		return (struct c2port_device *)ERR_PTR(-EINVAL);

	c2dev = (struct c2port_device *)kzalloc(sizeof(*c2dev), GFP_KERNEL);
	if (unlikely(!c2dev))
		return (struct c2port_device *)ERR_PTR(-ENOMEM);

	idr_preload(GFP_KERNEL);
	spin_lock_irq(&c2port_idr_lock);
	ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
	spin_unlock_irq(&c2port_idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto error_idr_alloc;
	c2dev->id = ret;

	// The attributes are live as soon as the device is: the port must be whole before.
	strncpy(c2dev->name, name, C2PORT_NAME_LEN);
	c2dev->ops = ops;
	mutex_init(&c2dev->mutex);
	c2dev->access = c2dev->flash_access = 0;
	ops->access(c2dev, 0);

	bin_attr_flash_data.size = c2port_flash_size(ops);
	c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
	if (IS_ERR(c2dev->dev)) {
		ret = (int)PTR_ERR(c2dev->dev);
		goto error_device_create;
	}

	dev_info(c2dev->dev, "C2 port %.*s added\n", C2NAME(c2dev));
	dev_info(c2dev->dev, "%.*s flash has %d blocks x %d bytes (%d bytes total)\n",
		 C2NAME(c2dev), ops->blocks_num, ops->block_size, (int)c2port_flash_size(ops));
	return c2dev;

error_device_create:
	spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	spin_unlock_irq(&c2port_idr_lock);
error_idr_alloc:
	kfree(c2dev);
	return (struct c2port_device *)ERR_PTR(ret);
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(struct c2port_device *c2dev)
{
	if (!c2dev)
		return;
	dev_info(c2dev->dev, "C2 port %.*s removed\n", C2NAME(c2dev));

	spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	spin_unlock_irq(&c2port_idr_lock);

	// This port's own device: every port's device number is 0, so a lookup by number would
	// find whichever port came first.
	device_unregister(c2dev->dev);
	kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

static int __init c2port_init(void)
{
	pr_info("c2link: C2 port programming core, version " DRIVER_VERSION "\n");

	c2port_class = class_create(THIS_MODULE, "c2port");
	if (IS_ERR(c2port_class)) {
		pr_err("c2port: failed to allocate class\n");
		return (int)PTR_ERR(c2port_class);
	}
	c2port_class->dev_groups = c2port_groups;
	return 0;
}

static void __exit c2port_exit(void)
{
	class_destroy(c2port_class);
}

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_DESCRIPTION("C2 port flash programming core");
MODULE_VERSION(DRIVER_VERSION);
MODULE_LICENSE("GPL");
