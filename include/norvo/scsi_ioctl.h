// The SCSI pass-through ioctls that block drivers of SCSI-like devices share (the sg_io_hdr
// interface, the legacy command, the optical-drive packet command), the partition guard in
// front of them, and the command filter that decides what an opener without the raw-I/O
// capability may send (bsg uses it too).
#pragma once
#include <norvo/types.h>
#include <norvo/fs.h>

struct request_queue;
struct gendisk;
struct block_device;

// Ioctl codes.
enum {
	PT_SEND_COMMAND = 0x1,
	PT_SET_TIMEOUT = 0x2201,
	PT_GET_TIMEOUT = 0x2202,
	PT_EMULATED_HOST = 0x2203,
	PT_GET_RESERVED_SIZE = 0x2272,
	PT_SET_RESERVED_SIZE = 0x2275,
	PT_GET_VERSION = 0x2282,
	PT_SUBMIT = 0x2285,
	PT_CD_EJECT = 0x5309,
	PT_CD_CLOSE_TRAY = 0x5319,
	PT_CD_GET_CAPABILITY = 0x5331,
	PT_GET_IDLUN = 0x5382,
	PT_PROBE_HOST = 0x5385,
	PT_GET_BUS_NUMBER = 0x5386,
	PT_GET_PCI = 0x5387,
	PT_CD_SEND_PACKET = 0x5393,
};

#define PT_VERSION_NUM 30527
#define PT_INTERFACE_ID 'S'

// dxfer_direction values.
enum {
	PT_DXFER_NONE = -1,
	PT_DXFER_TO_DEV = -2,
	PT_DXFER_FROM_DEV = -3,
	PT_DXFER_TO_FROM_DEV = -4,
	PT_DXFER_UNKNOWN = -5,
};
#define PT_FLAG_Q_AT_HEAD 0x20
#define PT_INFO_CHECK 0x1

struct sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void __user *dxferp;
	unsigned char __user *cmdp;
	void __user *sbp;
	unsigned int timeout; // milliseconds
	unsigned int flags;
	int pack_id;
	void __user *usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration; // milliseconds
	unsigned int info;
};
static_assert(sizeof(struct sg_io_hdr) == 64);
static_assert(__builtin_offsetof(struct sg_io_hdr, cmd_len) == 8);
static_assert(__builtin_offsetof(struct sg_io_hdr, dxfer_len) == 12);
static_assert(__builtin_offsetof(struct sg_io_hdr, timeout) == 28);
static_assert(__builtin_offsetof(struct sg_io_hdr, status) == 44);
static_assert(__builtin_offsetof(struct sg_io_hdr, host_status) == 48);
static_assert(__builtin_offsetof(struct sg_io_hdr, resid) == 52);
static_assert(__builtin_offsetof(struct sg_io_hdr, info) == 60);

// The legacy command: the command block, then inlen bytes to the device; on return outlen bytes
// from it, or sense data.
struct scsi_ioctl_command {
	unsigned int inlen;
	unsigned int outlen;
	unsigned char data[];
};

struct cdrom_generic_command {
	unsigned char cmd[12];
	unsigned char __user *buffer;
	unsigned int buflen; // out: residual
	int stat; // out: result
	void __user *sense;
	unsigned char data_direction; // 0 not stated, 1 write, 2 read, 3 none
	int quiet;
	int timeout; // clock ticks
	void __user *reserved;
};
static_assert(sizeof(struct cdrom_generic_command) == 44);
static_assert(__builtin_offsetof(struct cdrom_generic_command, data_direction) == 28);
static_assert(__builtin_offsetof(struct cdrom_generic_command, timeout) == 36);

// Operation codes an opener may send: read_ok for any opener, write_ok with write access.
struct blk_cmd_filter {
	unsigned long read_ok[256 / (8 * sizeof(unsigned long))];
	unsigned long write_ok[256 / (8 * sizeof(unsigned long))];
};

// The driver result of a passthrough request (request.errors) by bytes.
#define pt_status_byte(r) ((r) & 0xff)
#define pt_msg_byte(r) (((r) >> 8) & 0xff)
#define pt_host_byte(r) (((r) >> 16) & 0xff)
#define pt_driver_byte(r) (((r) >> 24) & 0xff)

// Minimum time a passthrough command is given.
#define BLK_MIN_SG_TIMEOUT (7 * HZ)

extern "C" {
extern const struct blk_cmd_filter blk_default_cmd_filter;

int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm);
int scsi_verify_blk_ioctl(struct block_device *bdev, unsigned int cmd);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, unsigned int cmd,
		   void __user *arg);
int scsi_cmd_blk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
		       void __user *arg);
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode,
		  struct scsi_ioctl_command __user *sic);
}
