// Kernel tunables under /proc/sys: the table entry that describes one file or directory, and
// the generic handlers that turn integers, vectors, jiffies, strings and large bitmaps into text
// and back.
//
// A handler gets the caller's own buffer, a user address, and copies through the user accessors
// (-EFAULT on a fault). `*lenp` is the buffer's length on entry and the bytes consumed or
// produced on return; `*ppos` is the file position and advances by as much.
#pragma once
#include <norvo/types.h>

struct ctl_table;
struct ctl_table_poll;

typedef int proc_handler(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen; // bytes of the variable; bits of a large bitmap
	umode_t mode;
	struct ctl_table *child;
	int (*proc_handler)(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos);
	struct ctl_table_poll *poll;
	void *extra1; // minimum, for the min/max handlers
	void *extra2; // maximum
};

// How a write at a non-zero file position is taken (kernel.sysctl_writes_strict).
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,
	SYSCTL_WRITES_WARN = 0,
	SYSCTL_WRITES_STRICT = 1,
};

extern "C" {
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
}
