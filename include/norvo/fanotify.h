// fanotify: privileged listeners that read fixed-size records, each with a new descriptor for
// the file the event concerns, from marks on inodes or whole mounts.
#pragma once
#include <norvo/fsnotify_backend.h>
#include <norvo/path.h>

enum : unsigned int {
	FANOTIFY_CLOEXEC = 0x01,
	FANOTIFY_NONBLOCK = 0x02,
	FANOTIFY_CLASS_NOTIF = 0x00,
	FANOTIFY_CLASS_CONTENT = 0x04,
	FANOTIFY_CLASS_PRE_CONTENT = 0x08,
	FANOTIFY_CLASS_BITS = 0x0c,
	FANOTIFY_UNLIMITED_QUEUE = 0x10,
	FANOTIFY_UNLIMITED_MARKS = 0x20,
	FANOTIFY_ALL_INIT_FLAGS = 0x3f,
	// Open flags an event descriptor may be given.
	FANOTIFY_EVENT_F_FLAGS = 0x1c9c03,
};

enum : unsigned int {
	FANOTIFY_MARK_ADD = 0x01,
	FANOTIFY_MARK_REMOVE = 0x02,
	FANOTIFY_MARK_DONT_FOLLOW = 0x04,
	FANOTIFY_MARK_ONLYDIR = 0x08,
	FANOTIFY_MARK_MOUNT = 0x10,
	FANOTIFY_MARK_IGNORED_MASK = 0x20,
	FANOTIFY_MARK_IGNORED_SURV_MODIFY = 0x40,
	FANOTIFY_MARK_FLUSH = 0x80,
	FANOTIFY_MARK_ONDIR = 0x100,
	FANOTIFY_ALL_MARK_FLAGS = 0xff,
	FANOTIFY_MARK_ACTIONS = FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE | FANOTIFY_MARK_FLUSH,
};

enum : u32 {
	FANOTIFY_ONDIR = 0x40000000,
	// Bits a mark mask may carry.
	FANOTIFY_MARK_EVENTS = FSN_ACCESS | FSN_MODIFY | FSN_CLOSE | FSN_OPEN | FSN_EVENT_ON_CHILD,
	// Bits a record reports.
	FANOTIFY_OUTGOING_EVENTS = FSN_ACCESS | FSN_MODIFY | FSN_CLOSE | FSN_OPEN | FSN_Q_OVERFLOW |
				   FSN_PERM_EVENTS,
};
static_assert(FANOTIFY_MARK_EVENTS == 0x0800003b);
static_assert(FANOTIFY_OUTGOING_EVENTS == 0x3403b);

#define FANOTIFY_METADATA_VERSION 3
#define FANOTIFY_NOFD (-1)
#define FANOTIFY_DEFAULT_MAX_EVENTS 16384
#define FANOTIFY_DEFAULT_MAX_MARKS 8192
#define FANOTIFY_DEFAULT_MAX_LISTENERS 128

struct fanotify_event_metadata {
	u32 event_len;
	u8 vers;
	u8 reserved;
	u16 metadata_len;
	u64 mask;
	s32 fd;
	s32 pid;
};
static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, mask) == 8);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, fd) == 16);

struct fanotify_event_info {
	struct fsnotify_event fse;
	struct path path;
	struct pid *tgid;
};
