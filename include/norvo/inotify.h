// inotify: per-descriptor event queues of watched inodes, read as inotify_event records.
#pragma once
#include <norvo/fsnotify_backend.h>

// Watch-request flags beside the event bits.
enum : u32 {
	INOTIFY_ONLYDIR = 0x01000000,
	INOTIFY_DONT_FOLLOW = 0x02000000,
	INOTIFY_MASK_ADD = 0x20000000,
	// Every bit a request may carry.
	INOTIFY_ALL_BITS = 0xe700efff,
	// What a request contributes to a mark: event bits, one-shot, exclude-unlinked.
	INOTIFY_MARK_BITS = 0x84000fff,
	// What a mark always carries.
	INOTIFY_MARK_ALWAYS = FSN_IGNORED | FSN_EVENT_ON_CHILD | FSN_UNMOUNT,
	// What a record shows of an event.
	INOTIFY_USER_BITS = 0x4000efff,
};
static_assert(INOTIFY_MARK_ALWAYS == 0x0800a000);

// The record user space reads; the name follows, zero-padded to len.
struct inotify_event {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
};
static_assert(sizeof(struct inotify_event) == 16);

struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_info {
	struct fsnotify_event fse;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

extern "C" {
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			 struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, void *data, int data_type, const unsigned char *file_name,
			 u32 cookie);
}
