// The C2 port core's interface to board drivers: a board that wires a microcontroller's C2
// clock and data lines to pins it controls registers the five line accessors and the flash
// geometry, and gets a port device "c2portN" of the class "c2port".
#pragma once
#include <norvo/types.h>
#include <norvo/mutex.h>

#define C2PORT_NAME_LEN 32

struct device;
struct c2port_device;

struct c2port_ops {
	u16 block_size; // bytes per flash block
	u16 blocks_num;
	// 1: the pins serve the port; 0: their normal function.
	void (*access)(struct c2port_device *dev, int status);
	// 0: drive the data line; 1: release it to input.
	void (*c2d_dir)(struct c2port_device *dev, int dir);
	// Non-zero when the data line is high.
	int (*c2d_get)(struct c2port_device *dev);
	void (*c2d_set)(struct c2port_device *dev, int status);
	void (*c2ck_set)(struct c2port_device *dev, int status);
};

struct c2port_device {
	unsigned int access : 1;
	unsigned int flash_access : 1;
	int id;
	// Copied from the board with at most C2PORT_NAME_LEN bytes: not terminated when that long.
	char name[C2PORT_NAME_LEN];
	struct c2port_ops *ops;
	struct mutex mutex; // one C2 transaction at a time
	struct device *dev;
	void *private_data; // the board's
};

extern "C" {
struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata);
void c2port_device_unregister(struct c2port_device *dev);
}
