// Test fixture of the quota suites: a memory file system ("quotafix") whose super block uses the
// generic quota layer, mounted on a directory and named by a block-device node of its own, with a
// quota-file format that keeps its records in the super block's "quota file" buffer and counts
// what the layer asks of it.
#pragma once
#include <norvo/quotaops.h>
#include <norvo/ktest.h>

#define QFIX_SLOTS 32
// Grace periods the format reports when a type is turned on.
#define QFIX_GRACE 604800u
// The largest limits the format stores.
#define QFIX_MAX_SPC (1LL << 40)
#define QFIX_MAX_INO (1LL << 32)

struct qfix_slot {
	bool used;
	int type;
	u32 id;
	struct mem_dqblk dqb;
};

struct qfix_sb {
	dev_t anon_dev;
	struct qfix_slot slot[QFIX_SLOTS];
	// What the format was asked to do.
	int reads, commits, releases, info_writes;
	// Errors to answer with (0: succeed).
	int fail_commit, fail_read;
	u32 projid;
};

struct qfix {
	char dir[32];
	char dev_path[40];
	char qfile[3][48]; // the quota files, one per type, in the mounted directory
	dev_t dev;
	struct super_block *sb;
	struct qfix_sb *fs;
};

extern "C" {
// Registers the file system and the formats (numbers 1 and 2) once.
void qfix_register(void);
// Mounts a new instance at /qfixN with its device node and quota files; false (and the case
// failed) when it cannot.
bool qfix_mount(struct ktest *t, struct qfix *f);
// Turns quotas of type on through the generic quotactl_ops with format fmt.
int qfix_quota_on(struct qfix *f, int type, int fmt);
// A regular-file inode of the instance owned by (uid, gid), not linked anywhere; iput frees it.
struct inode *qfix_inode(struct qfix *f, uid_t uid, gid_t gid);
// Turns every type off and unmounts.
void qfix_umount(struct ktest *t, struct qfix *f);
// Limits of one owner through the administrative operation (bytes and inodes; 0 = none).
int qfix_set_limits(struct qfix *f, int type, qid_t id, u64 bsoft, u64 bhard, u64 isoft,
		    u64 ihard);
// A copy of one owner's in-memory usage and limits (false when no record).
bool qfix_get(struct qfix *f, int type, qid_t id, struct mem_dqblk *out);
// Credentials without the capabilities that override limits and allow administration, with
// the given identity; put_cred when done.
struct cred *qfix_weak_creds(uid_t uid, gid_t gid);
}
