// Splicing: data moved between files and pipes as page references. A producer describes pages
// (splice_pipe_desc) for splice_to_pipe; a consumer drains a pipe one buffer at a time through an
// actor that sees the drain's state (splice_desc).
#pragma once
#include <norvo/types.h>
#include <norvo/pipe_fs_i.h>

// Flags of splice, tee and vmsplice; other bits are ignored.
#define SPLICE_MOVE 0x01     // accepted; pages are never moved here
#define SPLICE_NONBLOCK 0x02 // do not wait on the pipe
#define SPLICE_MORE 0x04     // more data follows
#define SPLICE_GIFT 0x08     // vmsplice: the user pages are the pipe's to take

struct file;
struct page;
struct iov_iter;

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	unsigned int flags;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

struct splice_desc {
	size_t total_len;
	unsigned int len;
	unsigned int flags;
	union {
		struct iov_iter *iter; // pipe_to_user
		struct file *file;     // the destination
		void *data;
	} u;
	loff_t pos;
	loff_t *opos;
	size_t num_spliced;
	bool need_wakeup;
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

extern "C" {
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
			   splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			 size_t len, unsigned int flags, splice_actor *actor);

int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
		     struct splice_desc *sd);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				  size_t len, unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags);

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		  unsigned int flags);
long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
		    unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd,
			       splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);

void wakeup_pipe_readers(struct pipe_inode_info *pipe);
void wakeup_pipe_writers(struct pipe_inode_info *pipe);

// The task's private pipe goes with the task.
void free_task_splice_pipe(struct task_struct *tsk);
}
