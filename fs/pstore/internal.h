// What the persistent store's core and its file system share.
#pragma once
#include <norvo/pstore.h>
#include <norvo/time.h>
#include <norvo/list.h>

struct pstore_ftrace_record {
	u32 ip;
	u32 parent_ip;
	u32 cpu;
} __attribute__((packed));
static_assert(sizeof(struct pstore_ftrace_record) == 12);

// One file's record.
struct pstore_private {
	struct list_head list;
	struct pstore_info *psi;
	enum pstore_type_id type;
	u64 id;
	int count;
	ssize_t size;
	char data[];
};

extern "C" {
extern struct pstore_info *psinfo;
extern unsigned long kmsg_bytes;

void pstore_set_kmsg_bytes(int bytes);
void pstore_get_records(int quiet);
int pstore_mkfile(enum pstore_type_id type, char *psname, u64 id, int count, char *data,
		  bool compressed, size_t size, struct timespec time, struct pstore_info *psi);
bool pstore_is_mounted(void);
// The uncompressed-buffer size for a back end's buffer of bufsize bytes (0 when too large).
size_t pstore_big_oops_buf_size(size_t bufsize);
// Forgets the back end (the tests' own; a registered one stays for good otherwise).
void pstore_unregister_for_test(struct pstore_info *psi);
}
