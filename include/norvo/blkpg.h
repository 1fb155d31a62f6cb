// The ioctls every block device node answers, and the records user space passes with them.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

enum {
	BLKIO_SET_RO = 0x125d,
	BLKIO_GET_RO = 0x125e,
	BLKIO_REREAD_PARTS = 0x125f,
	BLKIO_GET_SECTORS = 0x1260,
	BLKIO_FLUSH_BUFFERS = 0x1261,
	BLKIO_SET_READAHEAD = 0x1262,
	BLKIO_GET_READAHEAD = 0x1263,
	BLKIO_SET_FS_READAHEAD = 0x1264,
	BLKIO_GET_FS_READAHEAD = 0x1265,
	BLKIO_GET_MAX_SECTORS = 0x1267,
	BLKIO_GET_LOGICAL_BLOCK = 0x1268,
	BLKIO_PARTITION_OP = 0x1269,
	BLKIO_GET_BLOCK_SIZE = 0x80041270,
	BLKIO_SET_BLOCK_SIZE = 0x40041271,
	BLKIO_GET_BYTES = 0x80041272,
	BLKIO_TRACE_SETUP = 0xc0401273,
	BLKIO_TRACE_START = 0x1274,
	BLKIO_TRACE_STOP = 0x1275,
	BLKIO_TRACE_TEARDOWN = 0x1276,
	BLKIO_DISCARD = 0x1277,
	BLKIO_GET_IO_MIN = 0x1278,
	BLKIO_GET_IO_OPT = 0x1279,
	BLKIO_GET_ALIGN_OFFSET = 0x127a,
	BLKIO_GET_PHYS_BLOCK = 0x127b,
	BLKIO_GET_DISCARD_ZEROES = 0x127c,
	BLKIO_SECURE_DISCARD = 0x127d,
	BLKIO_GET_ROTATIONAL = 0x127e,
	BLKIO_ZERO_OUT = 0x127f,
	BLKIO_GET_GEOMETRY = 0x0301,
};

// Partition operations.
enum {
	BLKPG_ADD_PARTITION = 1,
	BLKPG_DEL_PARTITION = 2,
	BLKPG_RESIZE_PARTITION = 3,
};

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void __user *data;
};

struct blkpg_partition {
	s64 start;	// bytes
	s64 length;	// bytes
	int pno;
	char devname[64];
	char volname[64];
} __attribute__((packed));

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
