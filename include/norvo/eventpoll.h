// Event polling: instances that watch sets of (file, descriptor) items and report their readiness.
// The file layer calls eventpoll_release_file when the last reference of a watched file goes.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/fcntl.h>
#include <norvo/fs.h>

// Control operations of epoll_ctl.
#define EP_OP_ADD 1
#define EP_OP_DEL 2
#define EP_OP_MOD 3

// The private bits of an item's events: never poll bits, never reported.
#define EP_FLAG_WAKEUP 0x20000000u
#define EP_FLAG_ONESHOT 0x40000000u
#define EP_FLAG_EDGE 0x80000000u
#define EP_PRIVATE_BITS (EP_FLAG_WAKEUP | EP_FLAG_ONESHOT | EP_FLAG_EDGE)

#define EPOLL_CLOEXEC O_CLOEXEC

// The user record; packed, as the i386 interface has no padding before the data.
struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12, "epoll_event is the user record");
static_assert(__builtin_offsetof(struct epoll_event, data) == 4, "epoll_event is the user record");

// The largest record count whose records fit in 0x7fffffff bytes.
#define EP_MAX_EVENTS (0x7fffffff / (int)sizeof(struct epoll_event))

struct file;

extern "C" {
extern long max_user_watches;

void eventpoll_release_file(struct file *file);
bool is_file_epoll(const struct file *f);
}

// The last put of a file calls this; the list is read unlocked because nobody else holds the
// file any more, so nobody can add an item to it.
static inline void eventpoll_release(struct file *file)
{
	if (likely(list_empty(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}
