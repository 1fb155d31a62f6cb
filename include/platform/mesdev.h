// A small stand-in for the measurement-device framework (a loadable framework this system does
// not have): the device, subdevice, instruction and attach-configuration records and the calls
// its drivers make, enough for the 8255 digital I/O driver and its suite. Devices are attached
// by naming a registered driver (mesdev_device_attach), as the framework's configuration call
// would.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

#define MESDEV_NDEVCONFOPTS 32

// Subdevice types and flags.
enum {
	MESDEV_SUBD_UNUSED = 0,
	MESDEV_SUBD_DIO = 5,
};
#define SDF_READABLE 0x00010000
#define SDF_WRITABLE 0x00020000

// Digital configuration requests (the first word of a configuration instruction's data).
enum {
	INSN_CONFIG_DIO_INPUT = 0,
	INSN_CONFIG_DIO_OUTPUT = 1,
	INSN_CONFIG_DIO_QUERY = 2,
};
#define MESDEV_INPUT 0
#define MESDEV_OUTPUT 1

#define CR_CHAN(chanspec) ((chanspec) & 0xffff)

struct mesdev_device;
struct mesdev_subdevice;

struct mesdev_krange {
	int min, max;
	unsigned int flags;
};
struct mesdev_lrange {
	int length;
	struct mesdev_krange range[1];
};

struct mesdev_insn {
	unsigned int insn;
	unsigned int n; // data words
	unsigned int chanspec;
};

struct mesdev_devconfig {
	char board_name[20];
	int options[MESDEV_NDEVCONFOPTS];
};

struct mesdev_subdevice {
	struct mesdev_device *device;
	int type;
	int n_chan;
	int subdev_flags;
	unsigned int maxdata;
	const struct mesdev_lrange *range_table;
	unsigned int io_bits; // bit n: channel n is an output
	unsigned int state;   // output values
	void *private_;       // the driver's, freed with the subdevice
	int (*insn_bits)(struct mesdev_device *dev, struct mesdev_subdevice *s,
			 struct mesdev_insn *insn, unsigned int *data);
	int (*insn_config)(struct mesdev_device *dev, struct mesdev_subdevice *s,
			   struct mesdev_insn *insn, unsigned int *data);
};

struct mesdev_driver {
	struct list_head list;
	const char *driver_name;
	struct module *module;
	int (*attach)(struct mesdev_device *dev, struct mesdev_devconfig *it);
	void (*detach)(struct mesdev_device *dev);
};

struct mesdev_device {
	const char *board_name;
	struct mesdev_driver *driver;
	unsigned long iobase;
	u8 *mmio;
	int n_subdevices;
	struct mesdev_subdevice *subdevices;
	void *private_;
};

extern const struct mesdev_lrange range_digital;

extern "C" {
void *mesdev_alloc_spriv(struct mesdev_subdevice *s, size_t size);
unsigned int mesdev_dio_update_state(struct mesdev_subdevice *s, unsigned int *data);
int mesdev_dio_insn_config(struct mesdev_device *dev, struct mesdev_subdevice *s,
			   struct mesdev_insn *insn, unsigned int *data, unsigned int mask);
int mesdev_alloc_subdevices(struct mesdev_device *dev, int num_subdevices);
int __mesdev_request_region(struct mesdev_device *dev, unsigned long start, unsigned long len);
int mesdev_driver_register(struct mesdev_driver *driver);
void mesdev_driver_unregister(struct mesdev_driver *driver);

// Attaching and detaching, as the framework's configuration call does it: a new device for
// the driver of that name, or an error pointer.
struct mesdev_device *mesdev_device_attach(const char *driver_name, struct mesdev_devconfig *it);
void mesdev_device_detach(struct mesdev_device *dev);
}
