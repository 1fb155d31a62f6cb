// ppi8255: the Intel 8255's 24 digital lines as a digital I/O subdevice of the measurement-
// device framework. Channels 0-7 are port A, 8-15 port B, 16-19 port C's lower half, 20-23 its
// upper half; a direction is set per group, and any change rewrites the control word, which
// resets the chip's outputs.
//
// Also a driver of its own ("ppi8255") for chips at I/O addresses the user gives. Nothing here
// is shared between subdevices; the framework serialises the calls on one.
#include <platform/ppi8255.h>
#include <norvo/ioport.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/modinfo.h>
#include <norvo/export.h>
#include <asm/io.h>

static int subdev_8255_io(struct mesdev_device *dev, int dir, int port, int data,
			  unsigned long regbase)
{
	u16 addr = (u16)(dev->iobase + regbase + (unsigned long)port);

	if (dir) {
		outb((u8)data, addr);
		return 0;
	}
	return inb(addr);
}

static int subdev_8255_mmio(struct mesdev_device *dev, int dir, int port, int data,
			    unsigned long regbase)
{
	volatile u8 *reg = dev->mmio + regbase + port;

	if (dir) {
		*reg = (u8)data;
		return 0;
	}
	return *reg;
}

static int subdev_8255_insn(struct mesdev_device *dev, struct mesdev_subdevice *s,
			    struct mesdev_insn *insn, unsigned int *data)
{
	struct subdev_8255_private *spriv = (struct subdev_8255_private *)s->private_;
	unsigned long regbase = spriv->regbase;
	unsigned int mask, v;

	mask = mesdev_dio_update_state(s, data);
	if (mask) {
		if (mask & 0xff)
			spriv->io(dev, 1, I8255_DATA_A_REG, (int)(s->state & 0xff), regbase);
		if (mask & 0xff00)
			spriv->io(dev, 1, I8255_DATA_B_REG, (int)((s->state >> 8) & 0xff), regbase);
		if (mask & 0xff0000)
			spriv->io(dev, 1, I8255_DATA_C_REG, (int)((s->state >> 16) & 0xff), regbase);
	}
	v = (unsigned int)spriv->io(dev, 0, I8255_DATA_A_REG, 0, regbase);
	v |= (unsigned int)spriv->io(dev, 0, I8255_DATA_B_REG, 0, regbase) << 8;
	v |= (unsigned int)spriv->io(dev, 0, I8255_DATA_C_REG, 0, regbase) << 16;
	data[1] = v;
	return (int)insn->n;
}

static void subdev_8255_do_config(struct mesdev_device *dev, struct mesdev_subdevice *s)
{
	struct subdev_8255_private *spriv = (struct subdev_8255_private *)s->private_;
	int config = I8255_CTRL_CW;

	// A group is input unless one of its channels is an output.
	if (!(s->io_bits & 0x0000ff))
		config |= I8255_CTRL_A_IO;
	if (!(s->io_bits & 0x00ff00))
		config |= I8255_CTRL_B_IO;
	if (!(s->io_bits & 0x0f0000))
		config |= I8255_CTRL_C_LO_IO;
	if (!(s->io_bits & 0xf00000))
		config |= I8255_CTRL_C_HI_IO;
	spriv->io(dev, 1, I8255_CTRL_REG, config, spriv->regbase);
}

static int subdev_8255_insn_config(struct mesdev_device *dev, struct mesdev_subdevice *s,
				   struct mesdev_insn *insn, unsigned int *data)
{
	unsigned int chan = CR_CHAN(insn->chanspec);
	unsigned int mask;
	int ret;

	if (chan < 8)
		mask = 0x0000ff;
	else if (chan < 16)
		mask = 0x00ff00;
	else if (chan < 20)
		mask = 0x0f0000;
	else
		mask = 0xf00000;

	ret = mesdev_dio_insn_config(dev, s, insn, data, mask);
	if (ret)
		return ret;
	subdev_8255_do_config(dev, s);
	return (int)insn->n;
}

static int __subdev_8255_init(struct mesdev_device *dev, struct mesdev_subdevice *s,
			      subdev_8255_io_fn io, unsigned long regbase, bool is_mmio)
{
	struct subdev_8255_private *spriv;

	spriv = (struct subdev_8255_private *)mesdev_alloc_spriv(s, sizeof(*spriv));
	if (!spriv)
		return -ENOMEM;
	spriv->regbase = regbase;
	if (io)
		spriv->io = io;
	else
		spriv->io = is_mmio ? subdev_8255_mmio : subdev_8255_io;

	s->type = MESDEV_SUBD_DIO;
	s->subdev_flags = SDF_READABLE | SDF_WRITABLE;
	s->n_chan = 24;
	s->range_table = &range_digital;
	s->maxdata = 1;
	s->insn_bits = subdev_8255_insn;
	s->insn_config = subdev_8255_insn_config;
	subdev_8255_do_config(dev, s);
	return 0;
}

int subdev_8255_init(struct mesdev_device *dev, struct mesdev_subdevice *s, subdev_8255_io_fn io,
		     unsigned long regbase)
{
	return __subdev_8255_init(dev, s, io, regbase, false);
}
EXPORT_SYMBOL_GPL(subdev_8255_init);

int subdev_8255_mm_init(struct mesdev_device *dev, struct mesdev_subdevice *s,
			subdev_8255_io_fn io, unsigned long regbase)
{
	return __subdev_8255_init(dev, s, io, regbase, true);
}
EXPORT_SYMBOL_GPL(subdev_8255_mm_init);

// The stand-alone driver: one chip per I/O address of the attach options, up to the first 0.
static int dev_8255_attach(struct mesdev_device *dev, struct mesdev_devconfig *it)
{
	struct mesdev_subdevice *s;
	unsigned long iobase;
	int ret, i;

	for (i = 0; i < MESDEV_NDEVCONFOPTS; i++) {
		iobase = (unsigned long)it->options[i];
		if (!iobase)
			break;
	}
	if (i == 0) {
		pr_warn("no devices specified\n");
		return -EINVAL;
	}
	ret = mesdev_alloc_subdevices(dev, i);
	if (ret)
		return ret;

	for (i = 0; i < dev->n_subdevices; i++) {
		s = &dev->subdevices[i];
		iobase = (unsigned long)it->options[i];
		// Somebody else's chip: the subdevice stays, unused.
		if (__mesdev_request_region(dev, iobase, I8255_SIZE)) {
			s->type = MESDEV_SUBD_UNUSED;
			continue;
		}
		ret = subdev_8255_init(dev, s, nullptr, iobase);
		if (ret) {
			// Detach releases only what an initialised subdevice holds: this one's
			// region goes now.
			release_region(iobase, I8255_SIZE);
			return ret;
		}
	}
	return 0;
}

static void dev_8255_detach(struct mesdev_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++) {
		struct mesdev_subdevice *s = &dev->subdevices[i];
		struct subdev_8255_private *spriv = (struct subdev_8255_private *)s->private_;

		if (s->type != MESDEV_SUBD_UNUSED && spriv)
			release_region(spriv->regbase, I8255_SIZE);
	}
}

static struct mesdev_driver dev_8255_driver = {
	.list = LIST_HEAD_INIT(dev_8255_driver.list),
	.driver_name = "ppi8255",
	.module = THIS_MODULE,
	.attach = dev_8255_attach,
	.detach = dev_8255_detach,
};

static int __init dev_8255_driver_init_module(void)
{
	return mesdev_driver_register(&dev_8255_driver);
}

static void __exit dev_8255_driver_cleanup_module(void)
{
	mesdev_driver_unregister(&dev_8255_driver);
}

module_init(dev_8255_driver_init_module);
module_exit(dev_8255_driver_cleanup_module);

MODULE_DESCRIPTION("8255 programmable peripheral interface for the measurement-device framework");
MODULE_LICENSE("GPL");
