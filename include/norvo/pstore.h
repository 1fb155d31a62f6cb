// The persistent store: one registered back end keeps records (kernel-log dumps of an oops or
// panic, machine-check records) across a restart; the "pstore" file system shows them as files.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/time.h>
#include <norvo/kmsg_dump.h>

enum pstore_type_id {
	PSTORE_TYPE_DMESG = 0,
	PSTORE_TYPE_MCE = 1,
	PSTORE_TYPE_CONSOLE = 2,
	PSTORE_TYPE_FTRACE = 3,
	PSTORE_TYPE_PPC_RTAS = 4,
	PSTORE_TYPE_PPC_OF = 5,
	PSTORE_TYPE_PPC_COMMON = 6,
	PSTORE_TYPE_PMSG = 7,
	PSTORE_TYPE_PPC_OPAL = 8,
	PSTORE_TYPE_UNKNOWN = 255
};

struct module;

#define PSTORE_FLAGS_DMESG (1 << 0)

struct pstore_info {
	struct module *owner;
	const char *name;
	spinlock_t buf_lock;
	char *buf;
	size_t bufsize;
	struct mutex read_mutex;
	int flags;
	int (*open)(struct pstore_info *psi);
	int (*close)(struct pstore_info *psi);
	ssize_t (*read)(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time,
			char **buf, bool *compressed, struct pstore_info *psi);
	int (*write)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
		     unsigned int part, int count, bool compressed, size_t size,
		     struct pstore_info *psi);
	int (*write_buf)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
			 unsigned int part, const char *buf, bool compressed, size_t size,
			 struct pstore_info *psi);
	int (*erase)(enum pstore_type_id type, u64 id, int count, struct timespec time,
		     struct pstore_info *psi);
	void *data;
};

extern "C" {
int pstore_register(struct pstore_info *psi);
bool pstore_cannot_block_path(enum kmsg_dump_reason reason);
}
