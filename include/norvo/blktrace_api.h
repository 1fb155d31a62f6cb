// Block I/O tracing: the binary record a collector reads from the per-CPU relay files (or the
// trace ring buffer under the "blk" tracer), its action and category codes, the setup argument
// of the trace ioctls and the per-queue trace state. Records and the setup argument are wire
// formats shared with user-space tools.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/blk_types.h>
#include <norvo/blkdev.h>

struct rchan;
struct dentry;
struct device;
struct block_device;

enum blktrace_cat {
	BLK_TC_READ = 1 << 0,
	BLK_TC_WRITE = 1 << 1,
	BLK_TC_FLUSH = 1 << 2,
	BLK_TC_SYNC = 1 << 3,
	BLK_TC_SYNCIO = BLK_TC_SYNC,
	BLK_TC_QUEUE = 1 << 4,
	BLK_TC_REQUEUE = 1 << 5,
	BLK_TC_ISSUE = 1 << 6,
	BLK_TC_COMPLETE = 1 << 7,
	BLK_TC_FS = 1 << 8,
	BLK_TC_PC = 1 << 9,
	BLK_TC_NOTIFY = 1 << 10,
	BLK_TC_AHEAD = 1 << 11,
	BLK_TC_META = 1 << 12,
	BLK_TC_DISCARD = 1 << 13,
	BLK_TC_DRV_DATA = 1 << 14,
	BLK_TC_FUA = 1 << 15,
	BLK_TC_END = 1 << 15,
};
#define BLK_TC_SHIFT 16
#define BLK_TC_ACT(act) ((u32)(act) << BLK_TC_SHIFT)

enum blktrace_act {
	__BLK_TA_QUEUE = 1,
	__BLK_TA_BACKMERGE,
	__BLK_TA_FRONTMERGE,
	__BLK_TA_GETRQ,
	__BLK_TA_SLEEPRQ,
	__BLK_TA_REQUEUE,
	__BLK_TA_ISSUE,
	__BLK_TA_COMPLETE,
	__BLK_TA_PLUG,
	__BLK_TA_UNPLUG_IO,
	__BLK_TA_UNPLUG_TIMER,
	__BLK_TA_INSERT,
	__BLK_TA_SPLIT,
	__BLK_TA_BOUNCE,
	__BLK_TA_REMAP,
	__BLK_TA_ABORT,
	__BLK_TA_DRV_DATA,
};

enum blktrace_notify {
	__BLK_TN_PROCESS = 0,
	__BLK_TN_TIMESTAMP,
	__BLK_TN_MESSAGE,
};

#define BLK_TA_QUEUE (__BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_BACKMERGE (__BLK_TA_BACKMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_FRONTMERGE (__BLK_TA_FRONTMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_GETRQ (__BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SLEEPRQ (__BLK_TA_SLEEPRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_REQUEUE (__BLK_TA_REQUEUE | BLK_TC_ACT(BLK_TC_REQUEUE))
#define BLK_TA_ISSUE (__BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_ISSUE))
#define BLK_TA_COMPLETE (__BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_COMPLETE))
#define BLK_TA_PLUG (__BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_IO (__BLK_TA_UNPLUG_IO | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_TIMER (__BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_INSERT (__BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SPLIT (__BLK_TA_SPLIT)
#define BLK_TA_BOUNCE (__BLK_TA_BOUNCE)
#define BLK_TA_REMAP (__BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_ABORT (__BLK_TA_ABORT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_DRV_DATA (__BLK_TA_DRV_DATA | BLK_TC_ACT(BLK_TC_DRV_DATA))

#define BLK_TN_PROCESS (__BLK_TN_PROCESS | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_TIMESTAMP (__BLK_TN_TIMESTAMP | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_MESSAGE (__BLK_TN_MESSAGE | BLK_TC_ACT(BLK_TC_NOTIFY))

#define BLK_IO_TRACE_MAGIC 0x65617400
#define BLK_IO_TRACE_VERSION 0x07

struct blk_io_trace {
	u32 magic;
	u32 sequence;
	u64 time;
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
};
static_assert(sizeof(struct blk_io_trace) == 48, "block trace record");

// The payload of a remap record, big-endian.
struct blk_io_trace_remap {
	u32 device_from;
	u32 device_to;
	u64 sector_from;
};
static_assert(sizeof(struct blk_io_trace_remap) == 16, "block trace remap payload");

enum {
	Blktrace_setup = 1,
	Blktrace_running,
	Blktrace_stopped,
};

#define BLKTRACE_BDEV_SIZE 32

struct blk_user_trace_setup {
	char name[BLKTRACE_BDEV_SIZE];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(struct blk_user_trace_setup) == 64, "block trace setup argument");
static_assert(__builtin_offsetof(struct blk_user_trace_setup, buf_size) == 36, "setup layout");
static_assert(__builtin_offsetof(struct blk_user_trace_setup, pid) == 60, "setup layout");

#define BLKTRACESETUP 0xc0401273u
#define BLKTRACESTART 0x1274u
#define BLKTRACESTOP 0x1275u
#define BLKTRACETEARDOWN 0x1276u

#define BLK_TRACE_MSG_SIZE 128

struct blk_trace {
	int trace_state;
	struct rchan *rchan;
	unsigned long __percpu *sequence;
	char __percpu *msg_data;
	u16 act_mask;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
	u32 dev;
	struct dentry *dir;
	struct dentry *dropped_file;
	struct dentry *msg_file;
	struct list_head running_list;
	atomic_t dropped;
};

extern "C" {
// The flag letters of an I/O for the block trace events; rwbs holds at least 8 characters.
void blk_fill_rwbs(char *rwbs, u64 rw, unsigned int bytes);
// The command bytes of a pass-through request as text into buf (blk_cmd_buf_len bytes); other
// requests give an empty string.
void blk_dump_cmd(char *buf, const struct request *rq);
}

// The longest command dumped in a trace event: its text (three characters a byte) must fit the
// 16-bit length half of the event's location word, whatever a pass-through caller put in cmd_len.
#define BLK_TRACE_CMD_MAX (0xffffu / 3)

static inline unsigned int blk_trace_cmd_bytes(const struct request *rq)
{
	return rq->cmd_len < BLK_TRACE_CMD_MAX ? rq->cmd_len : BLK_TRACE_CMD_MAX;
}

// Room for a request's command text in a trace event: at least the terminator.
static inline unsigned int blk_cmd_buf_len(const struct request *rq)
{
	unsigned int n = rq->cmd_type == REQ_TYPE_BLOCK_PC ? blk_trace_cmd_bytes(rq) * 3 : 0;

	return n ? n : 1;
}

static inline unsigned int blk_rq_count_bios(const struct request *rq)
{
	unsigned int n = 0;

	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		n++;
	return n;
}

extern "C" {
int blk_trace_ioctl(struct block_device *bdev, unsigned int cmd, char __user *arg);
int blk_trace_setup(struct request_queue *q, char *name, dev_t dev, struct block_device *bdev,
		    char __user *arg);
int blk_trace_startstop(struct request_queue *q, int start);
int blk_trace_remove(struct request_queue *q);
void blk_trace_shutdown(struct request_queue *q);
void __trace_note_message(struct blk_trace *bt, const char *fmt, ...) __printf(2, 3);
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len);
int blk_trace_init_sysfs(struct device *dev);
void blk_trace_remove_sysfs(struct device *dev);
}

// A message into a queue's trace, for schedulers and throttling.
#define blk_add_trace_msg(q, fmt, ...)                                                       \
	do {                                                                                 \
		struct blk_trace *bt__ = (q)->blk_trace;                                     \
		if (unlikely(bt__))                                                          \
			__trace_note_message(bt__, fmt, ##__VA_ARGS__);                     \
	} while (0)
