// The SCSI pass-through ioctls of block drivers: sg_io_hdr commands, the legacy command, the
// optical-drive packet and tray commands, the small get/set ioctls, the partition guard and the
// command filter.
//
// Trust boundary: everything in a header, command block or vector comes from user space and is
// checked here before a request is built; the command filter is the only thing between an opener
// without the raw-I/O capability and the device, and is read-only after build.
#include <norvo/scsi_ioctl.h>
#include <norvo/blk-exec.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/bitops.h>
#include <norvo/kernel.h>

// ---- the command filter ----------------------------------------------------------------------

namespace {

// Operation codes that any opener may send, even one that opened the device read-only. An entry
// here also wins over one in filter_write_ok: 0xa3 is in both lists, so it needs no write access.
constexpr unsigned char filter_read_ok[] = {
	0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
	0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
constexpr unsigned char filter_write_ok[] = {
	0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
	0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
// Adding or dropping an operation code means changing these counts too, so a slip in either list
// stops the build.
static_assert(sizeof(filter_read_ok) == 43 && sizeof(filter_write_ok) == 28);

constexpr unsigned int filter_bits = 8 * sizeof(unsigned long);

// Turns the two lists into bitmaps, one bit per operation code. With 64-bit longs, 0x88 (136)
// lands in word 2, bit 8. Being constexpr, it gives the table below its value before any code
// runs, so no init call is needed.
constexpr struct blk_cmd_filter filter_build()
{
	struct blk_cmd_filter f = {};

	for (unsigned char op : filter_read_ok)
		f.read_ok[op / filter_bits] |= 1UL << (op % filter_bits);
	for (unsigned char op : filter_write_ok)
		f.write_ok[op / filter_bits] |= 1UL << (op % filter_bits);
	return f;
}

} // namespace

const struct blk_cmd_filter blk_default_cmd_filter = filter_build();
EXPORT_SYMBOL(blk_default_cmd_filter);

static bool filter_has(const unsigned long *set, unsigned char op)
{
	return (set[op / filter_bits] >> (op % filter_bits)) & 1;
}

// Judges a command by its first byte alone. Raw-I/O capability passes everything, the read list
// passes for any opener, and the write list also needs has_write_perm. An operation code in
// neither list gets -EPERM, even with the device open for writing.
int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm)
{
	const struct blk_cmd_filter *filter = &blk_default_cmd_filter;

	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (filter_has(filter->read_ok, cmd[0]))
		return 0;
	if (filter_has(filter->write_ok, cmd[0]) && has_write_perm)
		return 0;
	return -EPERM;
}
EXPORT_SYMBOL(blk_verify_command);

// ---- the partition guard ---------------------------------------------------------------------

int scsi_verify_blk_ioctl(struct block_device *bdev, unsigned int cmd)
{
	// One budget shared by all callers: at most 10 warnings in 5 seconds, so a program retrying in
	// a loop can't flood the log.
	static DEFINE_RATELIMIT_STATE(partition_warn, 5 * HZ, 10);

	// Only partitions are restricted; a whole disk is its own bd_contains and passes.
	if (!bdev || bdev == bdev->bd_contains)
		return 0;
	switch (cmd) {
	// These send no command to the device, so they are harmless on a partition. Passing here does
	// not mean being supported: scsi_cmd_ioctl answers PT_PROBE_HOST and PT_GET_PCI with -ENOTTY.
	case PT_SET_TIMEOUT:
	case PT_GET_TIMEOUT:
	case PT_EMULATED_HOST:
	case PT_GET_RESERVED_SIZE:
	case PT_SET_RESERVED_SIZE:
	case PT_GET_VERSION:
	case PT_GET_IDLUN:
	case PT_PROBE_HOST:
	case PT_GET_BUS_NUMBER:
	case PT_GET_PCI:
		return 0;
	// Refused on a partition before the capability is looked at, so even a privileged caller gets
	// this, and without a warning.
	case PT_CD_GET_CAPABILITY:
		return -ENOIOCTLCMD;
	default:
		break;
	}
	// A command sent through a partition reaches the whole disk: only a caller trusted with
	// raw I/O may do that.
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (__ratelimit(&partition_warn))
		printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
	return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(scsi_verify_blk_ioctl);

// ---- sg_io_hdr commands ----------------------------------------------------------------------

static unsigned int pt_timeout(struct request_queue *q, unsigned int ms)
{
	// Zero falls back to the queue's own timeout, then to the default. The minimum is applied
	// last, so it also raises a short timeout that was set on the queue.
	unsigned int t = msecs_to_jiffies(ms);

	if (!t)
		t = q->sg_timeout;
	if (!t)
		t = BLK_DEFAULT_SG_TIMEOUT;
	if (t < BLK_MIN_SG_TIMEOUT)
		t = BLK_MIN_SG_TIMEOUT;
	return t;
}

// The caller must have made rq->cmd large enough for hdr->cmd_len. The filter looks at the
// kernel's copy, the same bytes that are later executed, so changing the user's buffer after the
// check has no effect.
static int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr,
			     fmode_t mode)
{
	if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
		return -EFAULT;
	if (blk_verify_command(rq->cmd, mode & FM_WRITE))
		return -EPERM;
	rq->cmd_len = hdr->cmd_len;
	rq->timeout = pt_timeout(q, hdr->timeout);
	return 0;
}

// Translates the driver result into the header, then releases the user mapping. bio must be the
// one saved before execution, as the request's own pointer may have moved on by completion.
static int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
	int r, ret = 0;

	hdr->status = pt_status_byte(rq->errors);
	// The older form of the status drops the lowest bit: 0x02 (check condition) becomes 0x01.
	hdr->masked_status = (pt_status_byte(rq->errors) >> 1) & 0x7f;
	hdr->msg_status = pt_msg_byte(rq->errors);
	hdr->host_status = pt_host_byte(rq->errors);
	hdr->driver_status = pt_driver_byte(rq->errors);
	hdr->info = 0;
	if (hdr->masked_status || hdr->host_status || hdr->driver_status)
		hdr->info |= PT_INFO_CHECK;
	hdr->resid = (int)rq->resid_len;
	hdr->sb_len_wr = 0;

	if (rq->sense_len && hdr->sbp) {
		// Bounded by the one-byte mx_sb_len, so the cast to unsigned char below loses nothing.
		unsigned int len = min((unsigned int)hdr->mx_sb_len, rq->sense_len);

		if (!copy_to_user(hdr->sbp, rq->sense, len))
			hdr->sb_len_wr = (unsigned char)len;
		else
			ret = -EFAULT;
	}
	// Runs even when the sense copy failed, or the user's pages would stay mapped. The first error
	// is the one returned.
	r = blk_rq_unmap_user(bio);
	if (!ret)
		ret = r;
	return ret;
}

static int sg_io(struct request_queue *q, struct gendisk *disk, struct sg_io_hdr *hdr,
		 fmode_t mode)
{
	unsigned long start_time;
	int writing = 0, at_head = 0, ret;
	struct request *rq;
	char sense[BLK_EXEC_SENSE_SIZE];
	struct bio *bio;

	if (hdr->interface_id != PT_INTERFACE_ID)
		return -EINVAL;
	// The limit is in 512-byte sectors: a queue that takes 256 of them accepts up to 131072 bytes.
	if (hdr->dxfer_len > (queue_max_hw_sectors(q) << 9))
		return -EIO;
	// The direction matters only when there is data. A header with zero length passes with any
	// direction and is issued as a read.
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		case PT_DXFER_TO_DEV:
			writing = 1;
			break;
		case PT_DXFER_FROM_DEV:
		case PT_DXFER_TO_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	}
	if (hdr->flags & PT_FLAG_Q_AT_HEAD)
		at_head = 1;

	rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
	if (IS_ERR(rq))
		return (int)PTR_ERR(rq);
	blk_rq_set_block_pc(rq);

	ret = -ENOMEM;
	// A command too long for the request's built-in array gets its own buffer; out_free_cdb tells
	// the two apart by comparing rq->cmd with rq->__cmd.
	if (hdr->cmd_len > BLK_MAX_CDB) {
		rq->cmd = (unsigned char *)kzalloc(hdr->cmd_len, GFP_KERNEL);
		if (!rq->cmd)
			goto out_put_request;
	}
	// The header interface reports a command it cannot take, refused by the filter or not
	// readable, as one error: a fault.
	ret = -EFAULT;
	if (blk_fill_sghdr_rq(q, rq, hdr, mode))
		goto out_free_cdb;

	ret = 0;
	if (hdr->iovec_count) {
		struct iovec *iov = NULL;
		struct iov_iter i;

		ret = (int)import_iovec(rq_data_dir(rq), (const struct iovec __user *)hdr->dxferp,
					hdr->iovec_count, 0, &iov, &i);
		if (ret < 0)
			goto out_free_cdb;
		// The vector may describe more than dxfer_len, but no more than that is mapped: 8192 bytes
		// of segments with a dxfer_len of 4096 transfer 4096. A shorter vector transfers just its
		// own total.
		if (i.count > hdr->dxfer_len)
			i.count = hdr->dxfer_len;
		ret = blk_rq_map_user_iov(q, rq, NULL, &i, GFP_KERNEL);
		kfree(iov);
	} else if (hdr->dxfer_len) {
		ret = blk_rq_map_user(q, rq, NULL, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
	}
	if (ret)
		goto out_free_cdb;

	// Saved now for blk_complete_sghdr_rq, which needs it to unmap after the request has run.
	bio = rq->bio;
	memset(sense, 0, sizeof(sense));
	// A stack buffer will do because blk_execute_rq waits for completion and the sense is copied
	// out before this function returns.
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	start_time = jiffies;
	// The outcome is in the driver result, which the header reports.
	blk_execute_rq(q, disk, rq, at_head);
	hdr->duration = jiffies_to_msecs(jiffies - start_time);
	ret = blk_complete_sghdr_rq(rq, hdr, bio);

// Must come before blk_put_request, since both pointers are read from the request.
out_free_cdb:
	if (rq->cmd != rq->__cmd)
		kfree(rq->cmd);
out_put_request:
	blk_put_request(rq);
	return ret;
}

// ---- the legacy command ----------------------------------------------------------------------

namespace {

// Command length by operation-code group (opcode >> 5).
constexpr unsigned char scsi_command_size_tbl[8] = { 6, 10, 10, 12, 16, 12, 10, 10 };

constexpr unsigned int legacy_max = 4096;
constexpr unsigned int legacy_sense_max = 16;
// Positive, so callers can't mistake it for an errno; returned when the data buffer can't be
// mapped.
constexpr int legacy_driver_error = 0x04000000;

} // namespace

// In sic->data the command comes first and the outgoing data right after it; the reply, data or
// sense, overwrites it from the start. The result is 0, a negative errno, the positive SCSI status
// byte or legacy_driver_error.
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode,
		  struct scsi_ioctl_command __user *sic)
{
	struct request *rq;
	int err;
	unsigned int in_len, out_len, bytes, cmdlen;
	unsigned char opcode;
	char *buffer = NULL, sense[BLK_EXEC_SENSE_SIZE];

	if (!sic)
		return -EINVAL;
	if (get_user(in_len, &sic->inlen))
		return -EFAULT;
	if (get_user(out_len, &sic->outlen))
		return -EFAULT;
	if (in_len > legacy_max || out_len > legacy_max)
		return -EINVAL;
	if (get_user(opcode, sic->data))
		return -EFAULT;

	// One buffer serves both directions: in_len 512 and out_len 4096 allocate 4096 bytes. It must
	// be zeroed, because out_len bytes go back to the user however few the device filled in.
	bytes = max(in_len, out_len);
	if (bytes) {
		buffer = (char *)kzalloc(bytes, q->bounce_gfp | GFP_USER | __GFP_NOWARN);
		if (!buffer)
			return -ENOMEM;
	}

	rq = blk_get_request(q, in_len ? WRITE : READ, __GFP_WAIT);
	if (IS_ERR(rq)) {
		err = (int)PTR_ERR(rq);
		goto error_free_buffer;
	}
	blk_rq_set_block_pc(rq);

	// The top three bits of the operation code give the length: 0x28 >> 5 is 1, so 10 bytes; 0xa8
	// >> 5 is 5, so 12.
	cmdlen = scsi_command_size_tbl[opcode >> 5];
	rq->cmd_len = (unsigned short)cmdlen;
	err = -EFAULT;
	if (copy_from_user(rq->cmd, sic->data, cmdlen))
		goto error;
	if (in_len && copy_from_user(buffer, sic->data + cmdlen, in_len))
		goto error;
	err = blk_verify_command(rq->cmd, mode & FM_WRITE);
	if (err)
		goto error;

	rq->retries = 5;
	switch (opcode) {
	case 0x04: // FORMAT UNIT
	case 0x1d: // SEND DIAGNOSTIC
		rq->timeout = 2 * 60 * 60 * HZ;
		rq->retries = 1;
		break;
	case 0x37: // READ DEFECT DATA
		rq->timeout = 60 * HZ;
		rq->retries = 1;
		break;
	case 0xa5: // MOVE MEDIUM
	case 0xb8: // READ ELEMENT STATUS
		rq->timeout = 300 * HZ;
		break;
	default:
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
		break;
	}

	if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, __GFP_WAIT)) {
		err = legacy_driver_error;
		goto error;
	}

	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_len = 0;
	blk_execute_rq(q, disk, rq, 0);

	err = pt_status_byte(rq->errors);
	if (err) {
		if (rq->sense_len && rq->sense) {
			// At most 16 bytes of sense replace the command in the user's buffer. The status stays
			// the return value unless this copy fails.
			bytes = min(rq->sense_len, legacy_sense_max);
			if (copy_to_user(sic->data, rq->sense, bytes))
				err = -EFAULT;
		}
	} else if (copy_to_user(sic->data, buffer, out_len)) {
		err = -EFAULT;
	}

// The request goes first because it may still refer to the buffer.
error:
	blk_put_request(rq);
error_free_buffer:
	kfree(buffer);
	return err;
}
EXPORT_SYMBOL_GPL(sg_scsi_ioctl);

// ---- the other commands ----------------------------------------------------------------------

// min(maximum sectors, 0x3FFFFF) x 512: the largest reservation that fits an int.
static int pt_reserved_max(struct request_queue *q)
{
	// 0x3fffff << 9 is 2147483136, 511 below INT_MAX; one more sector would reach 2^31 and turn
	// negative.
	return (int)(min(queue_max_sectors(q), 0x3fffffU) << 9);
}

// data goes into byte 4 of the command, where bit 0 means start and bit 1 load or eject: 0x03
// closes the tray, 0x02 opens it. The command is built here, so it does not pass through the
// filter.
static int pt_start_stop(struct request_queue *q, struct gendisk *disk, unsigned char data)
{
	struct request *rq = blk_get_request(q, WRITE, __GFP_WAIT);
	int err;

	if (IS_ERR(rq))
		return (int)PTR_ERR(rq);
	blk_rq_set_block_pc(rq);
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	rq->cmd[0] = 0x1b; // START STOP UNIT
	rq->cmd[4] = data;
	rq->cmd_len = 6;
	err = blk_execute_rq(q, disk, rq, 0);
	blk_put_request(rq);
	return err;
}

// Recasts the packet as an sg_io_hdr and lets sg_io do the work, so the same filter and size
// limits apply.
static int pt_cd_send_packet(struct request_queue *q, struct gendisk *disk, fmode_t mode,
			     struct cdrom_generic_command __user *arg)
{
	struct cdrom_generic_command cgc;
	struct sg_io_hdr hdr;
	int err;

	if (copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	memset(&hdr, 0, sizeof(hdr));
	hdr.interface_id = PT_INTERFACE_ID;
	hdr.cmd_len = sizeof(cgc.cmd);
	hdr.dxfer_len = cgc.buflen;
	// Directions 0 and 3 suit only packets without data: with a nonzero buflen, sg_io refuses them
	// with -EINVAL.
	switch (cgc.data_direction) {
	case 0:
		hdr.dxfer_direction = PT_DXFER_UNKNOWN;
		break;
	case 1:
		hdr.dxfer_direction = PT_DXFER_TO_DEV;
		break;
	case 2:
		hdr.dxfer_direction = PT_DXFER_FROM_DEV;
		break;
	case 3:
		hdr.dxfer_direction = PT_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	hdr.timeout = jiffies_to_msecs(clock_t_to_jiffies((unsigned long)cgc.timeout));
	// Has to be the user's address, not cgc.cmd, because sg_io fetches the command with
	// copy_from_user.
	hdr.cmdp = arg->cmd;

	err = sg_io(q, disk, &hdr, mode);
	// Other failures are still written back in stat. hdr started zeroed, so when sg_io gives up
	// before running the command, status and resid are 0 and buflen comes back as 0.
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	// The user gets the number of bytes not transferred: 0 after a full transfer.
	cgc.buflen = (unsigned int)hdr.resid;
	if (copy_to_user(arg, &cgc, sizeof(cgc)))
		err = -EFAULT;
	return err;
}

// Does no partition check itself; block device callers come through scsi_cmd_blk_ioctl, which runs
// the guard first.
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, unsigned int cmd,
		   void __user *arg)
{
	int __user *iarg = (int __user *)arg;
	int err, val;

	if (!q)
		return -ENXIO;

	switch (cmd) {
	case PT_GET_VERSION:
		return put_user(PT_VERSION_NUM, iarg);
	case PT_SET_TIMEOUT:
		if (get_user(val, iarg))
			return -EFAULT;
		// Kept per queue in jiffies, so it affects every later user of the device that sends no
		// timeout of its own. Zero brings back the default through pt_timeout.
		q->sg_timeout = (unsigned int)clock_t_to_jiffies((unsigned long)val);
		return 0;
	// The value is the ioctl's return value; nothing is written to arg.
	case PT_GET_TIMEOUT:
		return (int)jiffies_to_clock_t(q->sg_timeout);
	case PT_EMULATED_HOST:
		return put_user(1, iarg);
	case PT_GET_RESERVED_SIZE:
		// The inner min keeps the cast to int from going negative. The queue's limit is applied
		// again on reading, as it may have changed since the size was set.
		val = min((int)min(q->sg_reserved_size, (unsigned int)INT_MAX), pt_reserved_max(q));
		return put_user(val, iarg);
	case PT_SET_RESERVED_SIZE:
		if (get_user(val, iarg))
			return -EFAULT;
		if (val < 0)
			return -EINVAL;
		// A size above the limit is silently lowered, not refused.
		q->sg_reserved_size = (unsigned int)min(val, pt_reserved_max(q));
		return 0;
	case PT_GET_IDLUN:
	case PT_GET_BUS_NUMBER:
		return put_user(0, iarg);
	case PT_SUBMIT: {
		struct sg_io_hdr hdr;

		if (copy_from_user(&hdr, arg, sizeof(hdr)))
			return -EFAULT;
		err = sg_io(q, disk, &hdr, mode);
		// After any other error the header is still copied back, followed by sg_io's own result.
		if (err == -EFAULT)
			return err;
		if (copy_to_user(arg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return err;
	}
	case PT_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
		if (!arg)
			return -EINVAL;
		return sg_scsi_ioctl(q, disk, mode, (struct scsi_ioctl_command __user *)arg);
	case PT_CD_SEND_PACKET:
		return pt_cd_send_packet(q, disk, mode, (struct cdrom_generic_command __user *)arg);
	case PT_CD_CLOSE_TRAY:
		return pt_start_stop(q, disk, 0x03);
	case PT_CD_EJECT:
		return pt_start_stop(q, disk, 0x02);
	default:
		return -ENOTTY;
	}
}
EXPORT_SYMBOL(scsi_cmd_ioctl);

// Entry point for block devices. bdev must not be null here, although the guard accepts null. For
// a partition, bd_disk is the whole disk, so whatever the guard lets through acts on all of it.
int scsi_cmd_blk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
		       void __user *arg)
{
	int ret = scsi_verify_blk_ioctl(bdev, cmd);

	if (ret < 0)
		return ret;
	return scsi_cmd_ioctl(bdev->bd_disk->queue, bdev->bd_disk, mode, cmd, arg);
}
EXPORT_SYMBOL(scsi_cmd_blk_ioctl);
