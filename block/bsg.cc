// bsg: the character devices of request-based queues (class "bsg", nodes "bsg/NAME"), their
// per-queue registration, the command queue shared by every opener of one queue, and the
// mapping of sg_io_v4 headers to passthrough requests.
//
// Trust boundary: a header written or passed by ioctl is user data; bsg_validate_hdr and the
// command filter judge it before any request exists for it.
//
// Locks: bsg_mutex serialises registration, the minor map and the open/close hash; it is taken
// before a bsg_device's lock. Each bsg_device's lock (interrupts off: completions run in
// interrupt context) guards its lists and counters.
#include <norvo/bsg.h>
#include <norvo/bsg-lib.h>
#include <norvo/blk-exec.h>
#include <norvo/scsi_ioctl.h>
#include <norvo/blkdev.h>
#include <norvo/cdev.h>
#include <norvo/device.h>
#include <norvo/idr.h>
#include <norvo/mutex.h>
#include <norvo/poll.h>
#include <norvo/wait.h>
#include <norvo/slab.h>
#include <norvo/sysfs.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <norvo/fcntl.h>

#define BSG_DESCRIPTION "Block layer SCSI generic (bsg) driver"
#define BSG_VERSION "0.4"
#define BSG_DEFAULT_CMDS 64
#define BSG_MAX_DEVS 32768
#define BSG_LIST_SIZE 8
#define BSG_SENSE_SIZE 96
// The request's command length is a 16-bit field: a longer block would reach the driver cut.
#define BSG_MAX_REQUEST_LEN 65535

enum {
	BSG_F_BLOCK = 1,
};

struct bsg_device {
	struct request_queue *queue;
	spinlock_t lock;
	struct list_head busy_list; // (lock) in flight
	struct list_head done_list; // (lock) completed, waiting for a reader
	struct hlist_node dev_list; // (bsg_mutex) in bsg_device_list[minor & 7]
	atomic_t ref_count; // openers
	int queued_cmds; // (lock) allocated and still to be freed
	int done_cmds; // (lock) on done_list
	wait_queue_head_t wq_done;
	wait_queue_head_t wq_free;
	char name[20];
	int max_queue; // (lock)
	unsigned long flags;
};

struct bsg_command {
	struct bsg_device *bd;
	struct list_head list;
	struct request *rq;
	struct bio *bio;
	struct bio *bidi_bio;
	int err;
	struct sg_io_v4 hdr;
	char sense[BSG_SENSE_SIZE];
};

static DEFINE_MUTEX(bsg_mutex);
static DEFINE_IDR(bsg_minor_idr);
static struct hlist_head bsg_device_list[BSG_LIST_SIZE];
static int bsg_major;
static struct class_ *bsg_class;
static struct cdev bsg_cdev;
static struct kmem_cache *bsg_cmd_cachep;

// ---- commands --------------------------------------------------------------------------------

static void bsg_free_command(struct bsg_command *bc)
{
	struct bsg_device *bd = bc->bd;
	unsigned long flags;

	kmem_cache_free(bsg_cmd_cachep, bc);
	spin_lock_irqsave(&bd->lock, flags);
	bd->queued_cmds--;
	spin_unlock_irqrestore(&bd->lock, flags);
	wake_up(&bd->wq_free);
}

static struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
	struct bsg_command *bc;

	spin_lock_irq(&bd->lock);
	if (bd->queued_cmds >= bd->max_queue) {
		spin_unlock_irq(&bd->lock);
		return (struct bsg_command *)ERR_PTR(-EINVAL);
	}
	bd->queued_cmds++;
	spin_unlock_irq(&bd->lock);

	bc = (struct bsg_command *)kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL);
	if (unlikely(!bc)) {
		spin_lock_irq(&bd->lock);
		bd->queued_cmds--;
		spin_unlock_irq(&bd->lock);
		return (struct bsg_command *)ERR_PTR(-ENOMEM);
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

// ---- headers to requests and back ------------------------------------------------------------

static int bsg_validate_hdr(const struct sg_io_v4 *hdr, int *rw)
{
	if (hdr->guard != BSG_GUARD)
		return -EINVAL;
	if (hdr->protocol != BSG_PROTOCOL_SCSI)
		return -EINVAL;
	if (hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD &&
	    hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
		return -EINVAL;
	if (hdr->request_len > BSG_MAX_REQUEST_LEN)
		return -EINVAL;
	*rw = hdr->dout_xfer_len ? WRITE : READ;
	return 0;
}

static unsigned int bsg_timeout(struct request_queue *q, u32 ms)
{
	unsigned int t = msecs_to_jiffies(ms);

	if (!t)
		t = q->sg_timeout;
	if (!t)
		t = BLK_DEFAULT_SG_TIMEOUT;
	if (t < BLK_MIN_SG_TIMEOUT)
		t = BLK_MIN_SG_TIMEOUT;
	return t;
}

static int bsg_fill_rq(struct request_queue *q, struct request *rq, const struct sg_io_v4 *hdr,
		       fmode_t has_write_perm)
{
	if (hdr->request_len > BLK_MAX_CDB) {
		rq->cmd = (unsigned char *)kzalloc(hdr->request_len, GFP_KERNEL);
		if (!rq->cmd)
			return -ENOMEM;
	}
	if (copy_from_user(rq->cmd, (const void __user *)(unsigned long)hdr->request,
			   hdr->request_len))
		return -EFAULT;
	if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
		if (blk_verify_command(rq->cmd, has_write_perm))
			return -EPERM;
	} else if (!capable(CAP_SYS_RAWIO)) {
		return -EPERM;
	}
	rq->cmd_len = (unsigned short)hdr->request_len;
	rq->timeout = bsg_timeout(q, hdr->timeout);
	return 0;
}

static struct request *bsg_map_hdr(struct bsg_device *bd, struct sg_io_v4 *hdr,
				   fmode_t has_write_perm, char *sense)
{
	struct request_queue *q = bd->queue;
	struct request *rq, *next_rq = NULL;
	unsigned int dxfer_len;
	void __user *dxferp = NULL;
	int ret, rw;

	if (!q->bsg_dev.class_dev)
		return (struct request *)ERR_PTR(-ENXIO);
	ret = bsg_validate_hdr(hdr, &rw);
	if (ret)
		return (struct request *)ERR_PTR(ret);

	rq = blk_get_request(q, rw, GFP_KERNEL);
	if (IS_ERR(rq))
		return rq;
	blk_rq_set_block_pc(rq);

	ret = bsg_fill_rq(q, rq, hdr, has_write_perm);
	if (ret)
		goto out;

	if (rw == WRITE && hdr->din_xfer_len) {
		if (!blk_queue_flag(q, QF_BIDI)) {
			ret = -EOPNOTSUPP;
			goto out;
		}
		next_rq = blk_get_request(q, READ, GFP_KERNEL);
		if (IS_ERR(next_rq)) {
			ret = (int)PTR_ERR(next_rq);
			next_rq = NULL;
			goto out;
		}
		rq->next_rq = next_rq;
		next_rq->cmd_type = rq->cmd_type;
		dxferp = (void __user *)(unsigned long)hdr->din_xferp;
		ret = blk_rq_map_user(q, next_rq, NULL, dxferp, hdr->din_xfer_len, GFP_KERNEL);
		if (ret)
			goto out;
	}

	if (hdr->dout_xfer_len) {
		dxfer_len = hdr->dout_xfer_len;
		dxferp = (void __user *)(unsigned long)hdr->dout_xferp;
	} else if (hdr->din_xfer_len) {
		dxfer_len = hdr->din_xfer_len;
		dxferp = (void __user *)(unsigned long)hdr->din_xferp;
	} else {
		dxfer_len = 0;
	}
	if (dxfer_len) {
		ret = blk_rq_map_user(q, rq, NULL, dxferp, dxfer_len, GFP_KERNEL);
		if (ret)
			goto out;
	}
	rq->sense = sense;
	rq->sense_len = 0;
	return rq;

out:
	if (rq->cmd != rq->__cmd)
		kfree(rq->cmd);
	rq->next_rq = NULL;
	blk_put_request(rq);
	if (next_rq) {
		struct bio *bio = next_rq->bio;

		next_rq->bio = next_rq->biotail = NULL;
		blk_rq_unmap_user(bio);
		blk_put_request(next_rq);
	}
	return (struct request *)ERR_PTR(ret);
}

static int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio,
				    struct bio *bidi_bio)
{
	int ret = 0;

	hdr->device_status = pt_status_byte(rq->errors);
	hdr->transport_status = pt_host_byte(rq->errors);
	hdr->driver_status = pt_driver_byte(rq->errors);
	hdr->info = 0;
	if (hdr->device_status || hdr->transport_status || hdr->driver_status)
		hdr->info |= PT_INFO_CHECK;
	hdr->response_len = 0;

	if (rq->sense_len && hdr->response) {
		unsigned int len = min(hdr->max_response_len, rq->sense_len);

		if (copy_to_user((void __user *)(unsigned long)hdr->response, rq->sense, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}

	if (rq->next_rq) {
		hdr->dout_resid = (s32)rq->resid_len;
		hdr->din_resid = (s32)rq->next_rq->resid_len;
		blk_rq_unmap_user(bidi_bio);
		blk_put_request(rq->next_rq);
		rq->next_rq = NULL;
	} else if (rq_data_dir(rq) == READ) {
		hdr->din_resid = (s32)rq->resid_len;
	} else {
		hdr->dout_resid = (s32)rq->resid_len;
	}

	// A driver's own negative result is the caller's error when nothing else failed.
	if (!ret && rq->errors < 0)
		ret = rq->errors;

	blk_rq_unmap_user(bio);
	if (rq->cmd != rq->__cmd)
		kfree(rq->cmd);
	blk_put_request(rq);
	return ret;
}

// ---- asynchronous commands -------------------------------------------------------------------

// Runs in interrupt context, with the queue lock held.
static void bsg_rq_end_io(struct request *rq, int)
{
	struct bsg_command *bc = (struct bsg_command *)rq->end_io_data;
	struct bsg_device *bd = bc->bd;
	unsigned long flags;

	spin_lock_irqsave(&bd->lock, flags);
	list_move_tail(&bc->list, &bd->done_list);
	bd->done_cmds++;
	spin_unlock_irqrestore(&bd->lock, flags);
	bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
	wake_up(&bd->wq_done);
}

static void bsg_add_command(struct bsg_device *bd, struct request_queue *q,
			    struct bsg_command *bc, struct request *rq)
{
	int at_head = !(bc->hdr.flags & BSG_FLAG_Q_AT_TAIL);

	bc->rq = rq;
	bc->bio = rq->bio;
	if (rq->next_rq)
		bc->bidi_bio = rq->next_rq->bio;
	bc->hdr.duration = (u32)jiffies;
	spin_lock_irq(&bd->lock);
	list_add_tail(&bc->list, &bd->busy_list);
	spin_unlock_irq(&bd->lock);

	rq->end_io_data = bc;
	blk_execute_rq_nowait(q, NULL, rq, at_head, bsg_rq_end_io);
}

static struct bsg_command *bsg_next_done_cmd(struct bsg_device *bd)
{
	struct bsg_command *bc = NULL;

	spin_lock_irq(&bd->lock);
	if (bd->done_cmds) {
		bc = list_first_entry(&bd->done_list, struct bsg_command, list);
		list_del(&bc->list);
		bd->done_cmds--;
	}
	spin_unlock_irq(&bd->lock);
	return bc;
}

static bool bsg_has_done(struct bsg_device *bd)
{
	bool r;

	spin_lock_irq(&bd->lock);
	r = bd->done_cmds != 0;
	spin_unlock_irq(&bd->lock);
	return r;
}

static struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd)
{
	for (;;) {
		struct bsg_command *bc = bsg_next_done_cmd(bd);

		if (bc)
			return bc;
		if (!test_bit(BSG_F_BLOCK, &bd->flags))
			return (struct bsg_command *)ERR_PTR(-EAGAIN);
		if (wait_event_interruptible(bd->wq_done, bsg_has_done(bd)))
			return (struct bsg_command *)ERR_PTR(-ERESTARTSYS);
	}
}

static bool bsg_all_done(struct bsg_device *bd)
{
	bool r;

	spin_lock_irq(&bd->lock);
	r = bd->done_cmds == bd->queued_cmds;
	spin_unlock_irq(&bd->lock);
	return r;
}

// The last closer: every command in flight ends before the device goes.
static int bsg_complete_all_commands(struct bsg_device *bd)
{
	int ret = 0;

	set_bit(BSG_F_BLOCK, &bd->flags);
	wait_event(bd->wq_done, bsg_all_done(bd));

	for (;;) {
		struct bsg_command *bc;
		int tret;

		spin_lock_irq(&bd->lock);
		if (!bd->queued_cmds) {
			spin_unlock_irq(&bd->lock);
			break;
		}
		spin_unlock_irq(&bd->lock);

		bc = bsg_get_done_cmd(bd);
		if (IS_ERR(bc))
			break;
		tret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (!ret)
			ret = tret;
		bsg_free_command(bc);
	}
	return ret;
}

// Errors that still let the bytes already accepted be reported.
static bool bsg_err_blocks(int ret)
{
	return ret && ret != -ENOSPC && ret != -ENODATA && ret != -EAGAIN;
}

static void bsg_set_block(struct bsg_device *bd, struct file *file)
{
	if (file->f_flags & O_NONBLOCK)
		clear_bit(BSG_F_BLOCK, &bd->flags);
	else
		set_bit(BSG_F_BLOCK, &bd->flags);
}

static int __bsg_read(char __user *buf, size_t count, struct bsg_device *bd, ssize_t *bytes_read)
{
	int nr_commands, ret = 0;

	if (count % sizeof(struct sg_io_v4))
		return -EINVAL;
	nr_commands = (int)(count / sizeof(struct sg_io_v4));
	while (nr_commands) {
		struct bsg_command *bc = bsg_get_done_cmd(bd);

		if (IS_ERR(bc)) {
			ret = (int)PTR_ERR(bc);
			break;
		}
		ret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (copy_to_user(buf, &bc->hdr, sizeof(bc->hdr)))
			ret = -EFAULT;
		bsg_free_command(bc);
		if (ret)
			break;
		buf += sizeof(struct sg_io_v4);
		*bytes_read += sizeof(struct sg_io_v4);
		nr_commands--;
	}
	return ret;
}

static ssize_t bsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	ssize_t bytes_read = 0;
	int ret;

	bsg_set_block(bd, file);
	ret = __bsg_read(buf, count, bd, &bytes_read);
	*ppos = bytes_read;
	if (!bytes_read || bsg_err_blocks(ret))
		bytes_read = ret;
	return bytes_read;
}

static int __bsg_write(struct bsg_device *bd, const char __user *buf, size_t count,
		       ssize_t *bytes_written, fmode_t has_write_perm)
{
	struct bsg_command *bc = NULL;
	int nr_commands, ret = 0;

	if (count % sizeof(struct sg_io_v4))
		return -EINVAL;
	nr_commands = (int)(count / sizeof(struct sg_io_v4));
	while (nr_commands) {
		struct request_queue *q = bd->queue;
		struct request *rq;

		bc = bsg_alloc_command(bd);
		if (IS_ERR(bc)) {
			ret = (int)PTR_ERR(bc);
			bc = NULL;
			break;
		}
		if (copy_from_user(&bc->hdr, buf, sizeof(bc->hdr))) {
			ret = -EFAULT;
			break;
		}
		rq = bsg_map_hdr(bd, &bc->hdr, has_write_perm, bc->sense);
		if (IS_ERR(rq)) {
			ret = (int)PTR_ERR(rq);
			break;
		}
		bsg_add_command(bd, q, bc, rq);
		bc = NULL;
		nr_commands--;
		buf += sizeof(struct sg_io_v4);
		*bytes_written += sizeof(struct sg_io_v4);
	}
	if (bc)
		bsg_free_command(bc);
	return ret;
}

static ssize_t bsg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	ssize_t bytes_written = 0;
	int ret;

	bsg_set_block(bd, file);
	ret = __bsg_write(bd, buf, count, &bytes_written, file->f_mode & FM_WRITE);
	*ppos = bytes_written;
	if (!bytes_written || bsg_err_blocks(ret))
		bytes_written = ret;
	return bytes_written;
}

// ---- open and release ------------------------------------------------------------------------

static void bsg_kref_release_function(struct kref *kref)
{
	struct bsg_class_device *bcd = container_of(kref, struct bsg_class_device, ref);
	struct device *parent = bcd->parent;

	if (bcd->release)
		bcd->release(bcd->parent);
	put_device(parent);
}

static struct hlist_head *bsg_dev_idx_hash(int index)
{
	return &bsg_device_list[index & (BSG_LIST_SIZE - 1)];
}

static int bsg_open(struct inode *inode, struct file *file)
{
	int minor = (int)iminor(inode);
	struct bsg_class_device *bcd;
	struct request_queue *q;
	struct bsg_device *bd;
	int ret;

	mutex_lock(&bsg_mutex);
	bcd = (struct bsg_class_device *)idr_find(&bsg_minor_idr, minor);
	if (!bcd) {
		mutex_unlock(&bsg_mutex);
		return -ENODEV;
	}
	kref_get(&bcd->ref);
	q = bcd->queue;

	// Every opener of one queue shares its command queue and its limit.
	hlist_for_each_entry(bd, bsg_dev_idx_hash(minor), dev_list) {
		if (bd->queue == q) {
			atomic_inc(&bd->ref_count);
			goto found;
		}
	}

	ret = -ENXIO;
	if (!blk_get_queue(q))
		goto out_put;
	ret = -ENOMEM;
	bd = (struct bsg_device *)kzalloc(sizeof(*bd), GFP_KERNEL);
	if (!bd) {
		blk_put_queue(q);
		goto out_put;
	}
	bd->max_queue = BSG_DEFAULT_CMDS;
	spin_lock_init(&bd->lock);
	INIT_LIST_HEAD(&bd->busy_list);
	INIT_LIST_HEAD(&bd->done_list);
	init_waitqueue_head(&bd->wq_free);
	init_waitqueue_head(&bd->wq_done);
	bd->queue = q;
	bsg_set_block(bd, file);
	atomic_set(&bd->ref_count, 1);
	hlist_add_head(&bd->dev_list, bsg_dev_idx_hash(minor));
	strlcpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name));
found:
	mutex_unlock(&bsg_mutex);
	file->private_data = bd;
	return 0;

out_put:
	mutex_unlock(&bsg_mutex);
	kref_put(&bcd->ref, bsg_kref_release_function);
	return ret;
}

static int bsg_release(struct inode *, struct file *file)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	struct request_queue *q = bd->queue;
	bool last;
	int ret = 0;

	file->private_data = NULL;
	mutex_lock(&bsg_mutex);
	last = atomic_dec_and_test(&bd->ref_count);
	if (last)
		hlist_del(&bd->dev_list);
	mutex_unlock(&bsg_mutex);

	if (last) {
		ret = bsg_complete_all_commands(bd);
		kfree(bd);
	}
	kref_put(&q->bsg_dev.ref, bsg_kref_release_function);
	if (last)
		blk_put_queue(q);
	return ret;
}

static unsigned int bsg_poll(struct file *file, poll_table *wait)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	unsigned int mask = 0;

	poll_wait(file, &bd->wq_done, wait);
	poll_wait(file, &bd->wq_free, wait);

	spin_lock_irq(&bd->lock);
	if (!list_empty(&bd->done_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued_cmds < bd->max_queue)
		mask |= POLLOUT;
	spin_unlock_irq(&bd->lock);
	return mask;
}

static long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	int __user *uarg = (int __user *)arg;
	int ret;

	switch (cmd) {
	case BSG_GET_COMMAND_Q:
		return put_user(bd->max_queue, uarg);
	case BSG_SET_COMMAND_Q: {
		int queue;

		if (get_user(queue, uarg))
			return -EFAULT;
		if (queue < 1)
			return -EINVAL;
		spin_lock_irq(&bd->lock);
		bd->max_queue = queue;
		spin_unlock_irq(&bd->lock);
		return 0;
	}
	case PT_GET_VERSION:
	case PT_GET_IDLUN:
	case PT_GET_BUS_NUMBER:
	case PT_SET_TIMEOUT:
	case PT_GET_TIMEOUT:
	case PT_GET_RESERVED_SIZE:
	case PT_SET_RESERVED_SIZE:
	case PT_EMULATED_HOST:
	case PT_SEND_COMMAND:
		return scsi_cmd_ioctl(bd->queue, NULL, file->f_mode, cmd, (void __user *)arg);
	case PT_SUBMIT: {
		struct bio *bio, *bidi_bio = NULL;
		struct sg_io_v4 hdr;
		struct request *rq;
		char sense[BSG_SENSE_SIZE];
		int at_head;

		if (copy_from_user(&hdr, uarg, sizeof(hdr)))
			return -EFAULT;
		rq = bsg_map_hdr(bd, &hdr, file->f_mode & FM_WRITE, sense);
		if (IS_ERR(rq))
			return (long)PTR_ERR(rq);
		bio = rq->bio;
		if (rq->next_rq)
			bidi_bio = rq->next_rq->bio;
		at_head = !(hdr.flags & BSG_FLAG_Q_AT_TAIL);
		blk_execute_rq(bd->queue, NULL, rq, at_head);
		ret = blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
		if (copy_to_user(uarg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return ret;
	}
	default:
		return -ENOTTY;
	}
}

static const struct file_operations bsg_fops = {
	.owner = NULL,
	.llseek = default_llseek,
	.read = bsg_read,
	.write = bsg_write,
	.poll = bsg_poll,
	.unlocked_ioctl = bsg_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

// ---- registration ----------------------------------------------------------------------------

void bsg_unregister_queue(struct request_queue *q)
{
	struct bsg_class_device *bcd = &q->bsg_dev;

	if (!bcd->class_dev)
		return;
	mutex_lock(&bsg_mutex);
	idr_remove(&bsg_minor_idr, bcd->minor);
	if (q->kobj.sd)
		sysfs_remove_link(&q->kobj, "bsg");
	device_unregister(bcd->class_dev);
	bcd->class_dev = NULL;
	kref_put(&bcd->ref, bsg_kref_release_function);
	mutex_unlock(&bsg_mutex);
}
EXPORT_SYMBOL_GPL(bsg_unregister_queue);

int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *))
{
	struct bsg_class_device *bcd;
	struct device *class_dev;
	const char *devname = name ? name : dev_name(parent);
	int ret;

	// A bio-based queue takes no passthrough requests.
	if (!q->request_fn && !q->mq_ops)
		return 0;

	bcd = &q->bsg_dev;
	memset(bcd, 0, sizeof(*bcd));

	mutex_lock(&bsg_mutex);
	ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL);
	if (ret < 0) {
		if (ret == -ENOSPC) {
			printk(KERN_ERR "bsg: too many bsg devices\n");
			ret = -EINVAL;
		}
		goto unlock;
	}
	bcd->minor = ret;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	bcd->release = release;
	kref_init(&bcd->ref);
	class_dev = device_create(bsg_class, parent, MKDEV(bsg_major, bcd->minor), NULL, "%s",
				  devname);
	if (IS_ERR(class_dev)) {
		ret = (int)PTR_ERR(class_dev);
		goto put_dev;
	}
	bcd->class_dev = class_dev;
	if (q->kobj.sd) {
		ret = sysfs_create_link(&q->kobj, &class_dev->kobj, "bsg");
		if (ret)
			goto unregister_class_dev;
	}
	mutex_unlock(&bsg_mutex);
	return 0;

unregister_class_dev:
	device_unregister(class_dev);
	bcd->class_dev = NULL;
put_dev:
	put_device(parent);
	idr_remove(&bsg_minor_idr, bcd->minor);
unlock:
	mutex_unlock(&bsg_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(bsg_register_queue);

// ---- start-up --------------------------------------------------------------------------------

static char *bsg_devnode(struct device *dev, umode_t *)
{
	return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

static int __init bsg_init(void)
{
	dev_t devid;
	int ret;

	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, NULL);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	for (int i = 0; i < BSG_LIST_SIZE; i++)
		INIT_HLIST_HEAD(&bsg_device_list[i]);

	bsg_class = class_create(NULL, "bsg");
	if (IS_ERR(bsg_class)) {
		ret = (int)PTR_ERR(bsg_class);
		goto destroy_kmemcache;
	}
	bsg_class->devnode = bsg_devnode;

	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret)
		goto destroy_bsg_class;
	bsg_major = (int)MAJOR(devid);

	cdev_init(&bsg_cdev, &bsg_fops);
	ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (ret)
		goto unregister_chrdev;

	printk(KERN_INFO BSG_DESCRIPTION " version " BSG_VERSION " loaded (major %d)\n", bsg_major);
	return 0;

unregister_chrdev:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_bsg_class:
	class_destroy(bsg_class);
destroy_kmemcache:
	kmem_cache_destroy(bsg_cmd_cachep);
	return ret;
}
device_initcall(bsg_init);
