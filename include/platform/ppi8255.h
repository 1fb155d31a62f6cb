// The 8255 digital I/O subdevice for measurement-device board drivers: a subdevice of theirs
// made into the chip's 24 lines, through port I/O, memory-mapped registers, or the board's own
// register accessor.
#pragma once
#include <platform/mesdev.h>

// Register offsets from the chip's base; the chip takes four ports.
#define I8255_SIZE 4
#define I8255_DATA_A_REG 0x00
#define I8255_DATA_B_REG 0x01
#define I8255_DATA_C_REG 0x02
#define I8255_CTRL_REG 0x03
// The control word's mode-set form (both groups mode 0) and its input bits.
#define I8255_CTRL_C_LO_IO 0x01
#define I8255_CTRL_B_IO 0x02
#define I8255_CTRL_C_HI_IO 0x08
#define I8255_CTRL_A_IO 0x10
#define I8255_CTRL_CW 0x80

// dir 1: write data to register port, answer 0; dir 0: answer the register's value.
typedef int (*subdev_8255_io_fn)(struct mesdev_device *dev, int dir, int port, int data,
				 unsigned long regbase);

struct subdev_8255_private {
	unsigned long regbase; // added to the device's I/O or memory base
	subdev_8255_io_fn io;
};

extern "C" {
int subdev_8255_init(struct mesdev_device *dev, struct mesdev_subdevice *s, subdev_8255_io_fn io,
		     unsigned long regbase);
int subdev_8255_mm_init(struct mesdev_device *dev, struct mesdev_subdevice *s,
			subdev_8255_io_fn io, unsigned long regbase);
}
