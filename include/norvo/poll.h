// The poll table a driver's poll operation registers its wait queues on, and the event bits it
// answers with. select, poll and epoll fill the table with their own queueing procedure; a
// caller that only wants the current state passes no table.
#pragma once
#include <norvo/wait.h>
#include <norvo/ktime.h>
#include <norvo/time64.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000

struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc _qproc;
	unsigned long _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~0UL;
}

static inline bool poll_does_not_wait(const poll_table *p)
{
	return p == NULL || p->_qproc == NULL;
}

static inline unsigned long poll_requested_events(const poll_table *p)
{
	return p ? p->_key : ~0UL;
}

// Select's three sets in poll events; a file without a poll operation is always 0x145.
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
#define POLL_BUSY_LOOP 0x8000

struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(struct pollfd) == 8, "pollfd is the user record");

struct poll_table_entry {
	struct file *filp;
	unsigned long key;
	wait_queue_t wait;
	wait_queue_head_t *wait_address;
};

#define N_INLINE_POLL_ENTRIES 18

struct poll_table_page;

// The state of one select or poll call: its registrations and whether a wake-up came.
struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires,
			  unsigned long slack);
long select_estimate_accuracy(struct timespec64 *tv);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
// The sets are bitmaps of 32-bit words, descriptor n at bit n % 32 of word n / 32.
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
		    unsigned long __user *exp, struct timespec64 *end_time);
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time);
}
