// Pipes: a ring of page-sized buffers shared by readers and writers, behind anonymous pipes,
// FIFOs and the splice engine.
#pragma once
#include <norvo/types.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>

#define PIPE_DEF_BUFFERS 16

#define PBUF_LRU 0x01
#define PBUF_GIFT 0x04
#define PBUF_PACKET 0x08

struct page;
struct file;
struct inode;
struct fasync_struct;
struct pipe_buf_operations;
struct ctl_table;

struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_;
};

// The coarse clock's count and seconds at a moment the pipe's times were its time: while the
// count stands, so does the clock. A count a transfer keeps is even; 1, "unknown", is odd, which
// the clock's own count is only inside its first update, made before any pipe exists.
struct pipe_clock_mark {
	unsigned int seq;
	time_t sec;
};

struct pipe_inode_info {
	struct mutex mutex;
	wait_queue_head_t wait;
	unsigned int nrbufs, curbuf, buffers;
	unsigned int readers;
	unsigned int writers;
	unsigned int files;
	unsigned int waiting_writers;
	unsigned int r_counter;
	unsigned int w_counter;
	struct page *tmp_page;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	// When a transfer last found the access time (atime_mark), or the modification and change
	// times (mctime_mark), equal to the clock's time. Written under the inode's i_lock.
	struct pipe_clock_mark atime_mark, mctime_mark;
};

struct pipe_buf_operations {
	// A later write may append into this buffer's page.
	int can_merge;
	int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
	void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
	int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
	void (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

extern "C" {
extern const struct file_operations pipefifo_fops;
extern unsigned int pipe_max_size, pipe_min_size;

void pipe_lock(struct pipe_inode_info *pipe);
void pipe_times_forget(struct inode *inode);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b);
void pipe_wait(struct pipe_inode_info *pipe);
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);

int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp,
		 loff_t *ppos);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
}
