// Directory notification: fcntl requests that a signal be sent when names in a directory change.
#pragma once
#include <norvo/fsnotify_backend.h>

struct file;

// Request bits of the fcntl argument.
enum : unsigned long {
	DIRNOTIFY_ACCESS = 0x00000001,
	DIRNOTIFY_MODIFY = 0x00000002,
	DIRNOTIFY_CREATE = 0x00000004,
	DIRNOTIFY_DELETE = 0x00000008,
	DIRNOTIFY_RENAME = 0x00000010,
	DIRNOTIFY_ATTRIB = 0x00000020,
	DIRNOTIFY_MULTISHOT = 0x80000000,
};

typedef void *fl_owner_t;

struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	fl_owner_t dn_owner;
};

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;
};

extern "C" {
extern int dir_notify_enable;
extern struct fsnotify_group *dnotify_group;

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
void dnotify_flush(struct file *filp, fl_owner_t id);
}
