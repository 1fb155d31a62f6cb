// ramblk's SCSI command set, for the pass-through paths: INQUIRY (standard data and the
// supported-pages and serial-number pages), TEST UNIT READY, REQUEST SENSE, READ CAPACITY(10)
// and (16), READ and WRITE (10) and (16), SYNCHRONIZE CACHE; anything else ends with CHECK
// CONDITION and ILLEGAL REQUEST sense, as a disk answers.
//
// Runs in the request function (queue lock held, interrupts off). The command block and the
// buffer sizes come from user space through the pass-through ioctls: every length and block
// range is checked against the request and the disk before data moves.
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/genhd.h>
#include <norvo/highmem.h>
#include <norvo/scsi_ioctl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include "ramblk_scsi.h"

namespace {

enum : unsigned char {
	OP_TEST_UNIT_READY = 0x00,
	OP_REQUEST_SENSE = 0x03,
	OP_INQUIRY = 0x12,
	OP_READ_CAPACITY_10 = 0x25,
	OP_READ_10 = 0x28,
	OP_WRITE_10 = 0x2a,
	OP_SYNC_CACHE_10 = 0x35,
	OP_READ_16 = 0x88,
	OP_WRITE_16 = 0x8a,
	OP_SYNC_CACHE_16 = 0x91,
	OP_SERVICE_ACTION_IN_16 = 0x9e,
};
constexpr unsigned char SA_READ_CAPACITY_16 = 0x10;

constexpr int STATUS_CHECK_CONDITION = 0x02;
constexpr int DRIVER_SENSE = 0x08;
constexpr unsigned char KEY_ILLEGAL_REQUEST = 0x05;
constexpr unsigned char ASC_INVALID_OPCODE = 0x20;
constexpr unsigned char ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr unsigned char ASC_INVALID_FIELD_IN_CDB = 0x24;
constexpr unsigned int SENSE_LEN = 18;

u32 get_be32(const unsigned char *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

u64 get_be64(const unsigned char *p)
{
	return ((u64)get_be32(p) << 32) | get_be32(p + 4);
}

void put_be32(unsigned char *p, u32 v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

void put_be64(unsigned char *p, u64 v)
{
	put_be32(p, (u32)(v >> 32));
	put_be32(p + 4, (u32)v);
}

// Copies a reply into the request's pages; returns the bytes the buffer took.
unsigned int reply_to_rq(struct request *rq, const unsigned char *data, unsigned int len)
{
	struct req_iterator iter;
	struct bio_vec bvec;
	unsigned int done = 0;

	if (rq_data_dir(rq) != READ)
		return 0;
	rq_for_each_segment(bvec, rq, iter) {
		unsigned int n = min(bvec.bv_len, len - done);
		char *p;

		if (!n)
			break;
		p = (char *)kmap_atomic(bvec.bv_page);
		memcpy(p + bvec.bv_offset, data + done, n);
		kunmap_atomic(p);
		done += n;
	}
	return done;
}

void set_sense(struct request *rq, unsigned char key, unsigned char asc)
{
	unsigned char *s = (unsigned char *)rq->sense;

	rq->errors = STATUS_CHECK_CONDITION | (DRIVER_SENSE << 24);
	if (!s)
		return;
	memset(s, 0, SENSE_LEN);
	s[0] = 0x70; // current error, fixed format
	s[2] = key;
	s[7] = SENSE_LEN - 8;
	s[12] = asc;
	rq->sense_len = SENSE_LEN;
}

unsigned int inquiry(const unsigned char *cdb, unsigned char *buf, unsigned char *asc)
{
	static const char serial[] = "RAMBLK0001";

	if (cdb[1] & 0x02) { // CmdDt: obsolete
		*asc = ASC_INVALID_FIELD_IN_CDB;
		return 0;
	}
	if (!(cdb[1] & 0x01)) {
		if (cdb[2]) {
			*asc = ASC_INVALID_FIELD_IN_CDB;
			return 0;
		}
		buf[0] = 0x00; // direct-access block device
		buf[2] = 0x05; // SPC-3
		buf[3] = 0x02; // response data format
		buf[4] = 36 - 5;
		memcpy(buf + 8, "Norvo   ", 8);
		memcpy(buf + 16, "ramblk          ", 16);
		memcpy(buf + 32, "1.0 ", 4);
		return 36;
	}
	switch (cdb[2]) {
	case 0x00: // supported pages
		buf[1] = 0x00;
		buf[3] = 2;
		buf[4] = 0x00;
		buf[5] = 0x80;
		return 6;
	case 0x80: // unit serial number
		buf[1] = 0x80;
		buf[3] = sizeof(serial) - 1;
		memcpy(buf + 4, serial, sizeof(serial) - 1);
		return 4 + sizeof(serial) - 1;
	default:
		*asc = ASC_INVALID_FIELD_IN_CDB;
		return 0;
	}
}

} // namespace

int ramblk_scsi_request(struct request *rq, sector_t capacity, unsigned int block_size)
{
	const unsigned char *cdb = rq->cmd;
	unsigned int buf_len = blk_rq_bytes(rq), alloc = 0, reply_len = 0, done = 0;
	unsigned int shift = (unsigned int)ilog2(block_size / 512);
	u64 blocks = capacity >> shift, lba = 0, nr = 0;
	unsigned char reply[36] = {};
	unsigned char asc = 0;
	bool write = false;
	int err = 0;

	rq->errors = 0;
	rq->resid_len = buf_len;
	if (rq->cmd_len < 6) {
		asc = ASC_INVALID_OPCODE;
		goto check;
	}
	switch (cdb[0]) {
	case OP_TEST_UNIT_READY:
	case OP_SYNC_CACHE_10:
	case OP_SYNC_CACHE_16:
		break;
	case OP_REQUEST_SENSE:
		// Nothing is kept between commands: there is never pending sense to report.
		alloc = cdb[4];
		reply[0] = 0x70;
		reply[7] = SENSE_LEN - 8;
		reply_len = SENSE_LEN;
		break;
	case OP_INQUIRY:
		alloc = ((unsigned int)cdb[3] << 8) | cdb[4];
		reply_len = inquiry(cdb, reply, &asc);
		break;
	case OP_READ_CAPACITY_10:
		if (rq->cmd_len < 10) {
			asc = ASC_INVALID_FIELD_IN_CDB;
			break;
		}
		alloc = 8;
		put_be32(reply, blocks - 1 > 0xffffffffULL ? 0xffffffffU : (u32)(blocks - 1));
		put_be32(reply + 4, block_size);
		reply_len = 8;
		break;
	case OP_SERVICE_ACTION_IN_16:
		if (rq->cmd_len < 16 || (cdb[1] & 0x1f) != SA_READ_CAPACITY_16) {
			asc = ASC_INVALID_FIELD_IN_CDB;
			break;
		}
		alloc = get_be32(cdb + 10);
		put_be64(reply, blocks - 1);
		put_be32(reply + 8, block_size);
		reply_len = 32;
		break;
	case OP_WRITE_10:
		write = true;
		[[fallthrough]];
	case OP_READ_10:
		if (rq->cmd_len < 10) {
			asc = ASC_INVALID_FIELD_IN_CDB;
			break;
		}
		lba = get_be32(cdb + 2);
		nr = ((unsigned int)cdb[7] << 8) | cdb[8];
		goto rw;
	case OP_WRITE_16:
		write = true;
		[[fallthrough]];
	case OP_READ_16:
		if (rq->cmd_len < 16) {
			asc = ASC_INVALID_FIELD_IN_CDB;
			break;
		}
		lba = get_be64(cdb + 2);
		nr = get_be32(cdb + 10);
	rw:
		if (lba > blocks || nr > blocks - lba) {
			asc = ASC_LBA_OUT_OF_RANGE;
			break;
		}
		// Data must flow the way the command says: a write needs a buffer to the device.
		if (nr && (rq_data_dir(rq) == WRITE) != write) {
			asc = ASC_INVALID_FIELD_IN_CDB;
			break;
		}
		done = (unsigned int)min((u64)buf_len, nr << (9 + shift));
		err = ramblk_rq_data(rq, lba << shift, done, write);
		if (err)
			return err;
		rq->resid_len = buf_len - done;
		return 0;
	default:
		asc = ASC_INVALID_OPCODE;
		break;
	}
	if (asc)
		goto check;
	if (reply_len) {
		done = reply_to_rq(rq, reply, min(reply_len, alloc));
		rq->resid_len = buf_len - done;
	}
	return 0;

check:
	set_sense(rq, KEY_ILLEGAL_REQUEST, asc);
	return -EIO;
}

int ramblk_scsi_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
		      unsigned long arg)
{
	// A bio-based disk has no requests to carry a command.
	if (!bdev->bd_disk->queue->request_fn && !bdev->bd_disk->queue->mq_ops)
		return -ENOTTY;
	return scsi_cmd_blk_ioctl(bdev, mode, cmd, (void __user *)arg);
}
