// Relay channels: bulk data from kernel writers to user-space readers through per-CPU buffers of
// equal sub-buffers used as a ring. A writer fills the current sub-buffer of its own CPU's buffer
// without locks (interrupts or preemption off, so nothing else on that CPU writes meanwhile); a
// record that does not fit switches to the next sub-buffer, and the unused end of the old one is
// remembered as its padding so that readers skip it.
//
// Who protects what: the writer side of a buffer (data, offset, subbufs_produced, padding,
// prev_padding, early_bytes) belongs to the writing CPU; the reader side (subbufs_consumed,
// bytes_consumed) to the reader holding the buffer file's inode mutex; a channel's list link and
// its buf[] slots to relay_channels_mutex.
#pragma once
#include <norvo/types.h>
#include <norvo/config.h>
#include <norvo/kref.h>
#include <norvo/list.h>
#include <norvo/wait.h>
#include <norvo/timer.h>
#include <norvo/smp.h>
#include <norvo/irqflags.h>
#include <norvo/string.h>
#include <norvo/compiler.h>

struct dentry;
struct file;
struct page;
struct rchan;

// The layout version user-space tools check.
#define RELAYFS_CHANNEL_VERSION 7

// The longest base name kept, and the longest buffer file name built from it.
#define RELAY_NAME_MAX 255

struct rchan_buf {
	void *start;              // the whole buffer, contiguous in kernel virtual memory
	void *data;               // the current sub-buffer
	size_t offset;            // bytes written into it; subbuf_size + 1: the last switch was refused
	size_t subbufs_produced;  // running count, writer side
	size_t subbufs_consumed;  // running count, reader side
	struct rchan *chan;
	wait_queue_head_t read_wait;
	struct timer_list timer;  // wakes readers one tick after a switch
	struct dentry *dentry;    // the buffer's file; NULL before it is made
	struct kref kref;         // one for the channel plus one per open file or spliced page
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;   // closed: poll answers an error
	size_t *padding;          // n_subbufs entries: unused bytes at the end of each sub-buffer
	size_t prev_padding;      // padding of the sub-buffer finished by the last switch
	size_t bytes_consumed;    // bytes read from the current read sub-buffer
	size_t early_bytes;       // data produced before the file existed
	unsigned int cpu;
};

struct rchan_callbacks {
	// Whether the writer may go on into new_subbuf (prev_subbuf is NULL at reset). The default
	// refuses while every sub-buffer holds unread data.
	int (*subbuf_start)(struct rchan_buf *buf, void *new_subbuf, void *prev_subbuf,
			    size_t prev_padding);
	void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
	void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
	// Creates the buffer's file with relay_file_operations and buf as its private data; may set
	// *is_global to share one buffer among all CPUs. NULL: no file (and the buffer fails).
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
					  struct rchan_buf *buf, int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;        // subbuf_size * n_subbufs rounded up to a page
	struct rchan_callbacks *cb;
	struct kref kref;         // one for the channel plus one per buffer
	void *private_data;
	size_t last_toobig;       // size of the last record larger than a sub-buffer, 0 if none
	struct rchan_buf *buf[NR_CPUS];
	int is_global;
	struct list_head list;
	struct dentry *parent;
	int has_base_filename;
	char base_filename[RELAY_NAME_MAX];
};

extern "C" {
extern const struct file_operations relay_file_operations;

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			 size_t n_subbufs, struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename,
			   struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_reset(struct rchan *chan);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
int relay_buf_full(struct rchan_buf *buf);
}

// Appends a record to the current CPU's buffer with interrupts off, so that it may be called
// from any context; a record that cannot be placed is dropped.
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
	unsigned long flags;
	struct rchan_buf *buf;

	local_irq_save(flags);
	buf = chan->buf[smp_processor_id()];
	if (unlikely(buf->offset + length > chan->subbuf_size))
		length = relay_switch_subbuf(buf, length);
	if (length) {
		memcpy((char *)buf->data + buf->offset, data, length);
		buf->offset += length;
	}
	local_irq_restore(flags);
}

// As relay_write, for callers that know no interrupt handler writes to this channel: only
// preemption is held off.
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
	struct rchan_buf *buf;

	buf = chan->buf[get_cpu()];
	if (unlikely(buf->offset + length > chan->subbuf_size))
		length = relay_switch_subbuf(buf, length);
	if (length) {
		memcpy((char *)buf->data + buf->offset, data, length);
		buf->offset += length;
	}
	put_cpu();
}

// Reserves length bytes in the current CPU's buffer for the caller to fill; NULL when the record
// is dropped. The caller keeps preemption off until the record is filled.
static inline void *relay_reserve(struct rchan *chan, size_t length)
{
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	void *reserved;

	if (unlikely(buf->offset + length > chan->subbuf_size)) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			return NULL;
	}
	reserved = (char *)buf->data + buf->offset;
	buf->offset += length;
	return reserved;
}
