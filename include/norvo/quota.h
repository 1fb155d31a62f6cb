// Disk quotas: owners, the in-memory records and their cache, the per-super-block state, the
// operation tables of formats, file systems and quotactl, and the records quotactl exchanges
// with user space.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/spinlock.h>
#include <norvo/uidgid.h>
#include <norvo/percpu_counter.h>
#include <norvo/time.h>
#include <asm/atomic.h>

struct super_block;
struct inode;
struct path;
struct module;
struct user_namespace;
struct iattr;
struct file;

enum quota_type {
	USRQUOTA = 0,
	GRPQUOTA = 1,
	PRJQUOTA = 2,
};
#define MAXQUOTAS 3

typedef long long qsize_t;
typedef u32 qid_t;

// One quota owner: the kernel-internal identifier, read as the type says.
struct kqid {
	union {
		kuid_t uid;
		kgid_t gid;
		u32 projid;
	};
	enum quota_type type;
};

extern "C" {
bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
qid_t from_kqid(struct user_namespace *to, struct kqid qid);
qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid);
bool qid_valid(struct kqid qid);
// The owner qid of type in namespace from; (-1, type) when it has no kernel identifier.
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid);
struct kqid make_kqid_invalid(enum quota_type type);
struct kqid make_kqid_uid(kuid_t uid);
struct kqid make_kqid_gid(kgid_t gid);
struct kqid make_kqid_projid(u32 projid);
}

// ---- warnings (kinds carried by the netlink message) ----
enum {
	QWARN_NONE = 0,
	QWARN_INODE_HARD = 1,
	QWARN_INODE_GRACE_OVER = 2,
	QWARN_INODE_SOFT = 3,
	QWARN_SPACE_HARD = 4,
	QWARN_SPACE_GRACE_OVER = 5,
	QWARN_SPACE_SOFT = 6,
	QWARN_INODE_HARD_BELOW = 7,
	QWARN_INODE_SOFT_BELOW = 8,
	QWARN_SPACE_HARD_BELOW = 9,
	QWARN_SPACE_SOFT_BELOW = 10,
};

enum {
	QUOTA_NL_C_UNSPEC = 0,
	QUOTA_NL_C_WARNING = 1,
};

enum {
	QUOTA_NL_A_UNSPEC = 0,
	QUOTA_NL_A_QTYPE = 1,
	QUOTA_NL_A_EXCESS_ID = 2,
	QUOTA_NL_A_WARNING = 3,
	QUOTA_NL_A_DEV_MAJOR = 4,
	QUOTA_NL_A_DEV_MINOR = 5,
	QUOTA_NL_A_CAUSED_ID = 6,
};
#define QUOTA_NL_A_MAX QUOTA_NL_A_CAUSED_ID

extern "C" {
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);
// The family's number and its "events" group as a listener subscribes to it.
void quota_nl_ids(u32 *family_id, u32 *group);
}

// ---- records ----
struct mem_dqblk {
	qsize_t dqb_bhardlimit;
	qsize_t dqb_bsoftlimit;
	qsize_t dqb_curspace;
	qsize_t dqb_rsvspace;
	qsize_t dqb_ihardlimit;
	qsize_t dqb_isoftlimit;
	qsize_t dqb_curinodes;
	time_t dqb_btime;
	time_t dqb_itime;
};

struct dquot {
	struct hlist_node dq_hash;
	struct list_head dq_inuse;
	struct list_head dq_free;
	struct list_head dq_dirty;
	struct mutex dq_lock;
	atomic_t dq_count;
	wait_queue_head_t dq_wait_unused;
	struct super_block *dq_sb;
	struct kqid dq_id;
	loff_t dq_off;
	unsigned long dq_flags;
	struct mem_dqblk dq_dqb;
};

enum {
	DQ_DIRTY_B = 0,
	DQ_SPACE_WARNED_B = 1,
	DQ_INODE_WARNED_B = 2,
	DQ_NO_LIMITS_B = 3,
	DQ_FETCHED_B = 4,
	DQ_ACQUIRED_B = 5,
};
// Bit DQ_SET_BASE_B + n: field group n (QIF_*_B) set by an administrator.
constexpr int DQ_SET_BASE_B = 6;

// Field groups of a record (bits of if_dqblk's dqb_valid; DQ_SET_BASE_B + n in dq_flags).
enum {
	QIF_BLIMITS_B = 0,
	QIF_SPACE_B = 1,
	QIF_ILIMITS_B = 2,
	QIF_INODES_B = 3,
	QIF_BTIME_B = 4,
	QIF_ITIME_B = 5,
};
#define QIF_BLIMITS (1u << QIF_BLIMITS_B)
#define QIF_SPACE (1u << QIF_SPACE_B)
#define QIF_ILIMITS (1u << QIF_ILIMITS_B)
#define QIF_INODES (1u << QIF_INODES_B)
#define QIF_BTIME (1u << QIF_BTIME_B)
#define QIF_ITIME (1u << QIF_ITIME_B)
#define QIF_ALL 0x3fu

struct quota_format_type;

struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	int dqi_fmt_id;
	struct list_head dqi_dirty_list;
	unsigned long dqi_flags;
	unsigned int dqi_bgrace;
	unsigned int dqi_igrace;
	qsize_t dqi_max_spc_limit;
	qsize_t dqi_max_ino_limit;
	void *dqi_priv;
};

enum {
	DQF_ROOT_SQUASH_B = 0,
	DQF_SYS_FILE_B = 16,
	DQF_INFO_DIRTY_B = 17,
	DQF_PRIVATE = 17,
};

struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
};

struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	struct quota_format_type *qf_next;
};

struct quota_info {
	unsigned int flags;
	struct mutex dqio_mutex;
	struct mutex dqonoff_mutex;
	struct inode *files[MAXQUOTAS];
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

enum {
	_DQUOT_USAGE_ENABLED = 0,
	_DQUOT_LIMITS_ENABLED = 1,
	_DQUOT_SUSPENDED = 2,
	_DQUOT_STATE_FLAGS = 3,
};
#define DQUOT_USAGE_ENABLED (1u << _DQUOT_USAGE_ENABLED)
#define DQUOT_LIMITS_ENABLED (1u << _DQUOT_LIMITS_ENABLED)
#define DQUOT_SUSPENDED (1u << _DQUOT_SUSPENDED)
#define DQUOT_STATE_FLAGS (DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED)
#define DQOPT_SYSFILE (1u << 9)
#define DQOPT_NEGATIVE_OK (1u << 10)

static inline unsigned int dquot_state_flag(unsigned int flags, int type)
{
	return flags << (_DQUOT_STATE_FLAGS * type);
}

static inline unsigned int dquot_generic_flag(unsigned int flags, int type)
{
	return (flags >> (_DQUOT_STATE_FLAGS * type)) & DQUOT_STATE_FLAGS;
}

struct dquot_operations {
	int (*write_dquot)(struct dquot *);
	struct dquot *(*alloc_dquot)(struct super_block *, int);
	void (*destroy_dquot)(struct dquot *);
	int (*acquire_dquot)(struct dquot *);
	int (*release_dquot)(struct dquot *);
	int (*mark_dirty)(struct dquot *);
	int (*write_info)(struct super_block *, int);
	qsize_t *(*get_reserved_space)(struct inode *);
	int (*get_projid)(struct inode *, u32 *);
};

// ---- records exchanged between quotactl and the file systems ----
struct qc_dqblk {
	int d_fieldmask;
	u64 d_spc_hardlimit;
	u64 d_spc_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_space;
	u64 d_ino_count;
	s64 d_ino_timer;
	s64 d_spc_timer;
	int d_ino_warns;
	int d_spc_warns;
	u64 d_rt_spc_hardlimit;
	u64 d_rt_spc_softlimit;
	u64 d_rt_space;
	s64 d_rt_spc_timer;
	int d_rt_spc_warns;
};

enum {
	QCF_INODE_SOFT = 0x1,
	QCF_INODE_HARD = 0x2,
	QCF_SPACE_SOFT = 0x4,
	QCF_SPACE_HARD = 0x8,
	QCF_RT_SOFT = 0x10,
	QCF_RT_HARD = 0x20,
	QCF_SPACE_TIMER = 0x40,
	QCF_INODE_TIMER = 0x80,
	QCF_RT_TIMER = 0x100,
	QCF_SPACE_WARNS = 0x200,
	QCF_INODE_WARNS = 0x400,
	QCF_RT_WARNS = 0x800,
	QCF_SPACE_USED = 0x1000,
	QCF_INODES_USED = 0x2000,
	QCF_RT_USED = 0x4000,
	QCF_FLAGS = 0x8000,
};

struct qc_info {
	int i_fieldmask;
	unsigned int i_flags;
	unsigned int i_spc_timelimit;
	unsigned int i_ino_timelimit;
	unsigned int i_rt_spc_timelimit;
	unsigned int i_spc_warnlimit;
	unsigned int i_ino_warnlimit;
	unsigned int i_rt_spc_warnlimit;
};

struct qc_type_state {
	unsigned int flags;
	unsigned int spc_timelimit;
	unsigned int ino_timelimit;
	unsigned int rt_spc_timelimit;
	unsigned int spc_warnlimit;
	unsigned int ino_warnlimit;
	unsigned int rt_spc_warnlimit;
	u64 ino;
	u64 blocks;
	u64 nextents;
};

struct qc_state {
	unsigned int s_incoredqs;
	struct qc_type_state s_state[MAXQUOTAS];
};

enum {
	QCS_SYSFILE = 0x1,
	QCS_ROOT_SQUASH = 0x2,
	QCS_ACCOUNTING = 0x4,
	QCS_ENFORCED = 0x8,
};

enum {
	XQ_USER_ACCT = 0x1,
	XQ_USER_ENFD = 0x2,
	XQ_GROUP_ACCT = 0x4,
	XQ_GROUP_ENFD = 0x8,
	XQ_PROJ_ACCT = 0x10,
	XQ_PROJ_ENFD = 0x20,
};

static inline unsigned int qtype_enforce_flag(int type)
{
	switch (type) {
	case USRQUOTA:
		return XQ_USER_ENFD;
	case GRPQUOTA:
		return XQ_GROUP_ENFD;
	case PRJQUOTA:
		return XQ_PROJ_ENFD;
	}
	return 0;
}

struct quotactl_ops {
	int (*quota_on)(struct super_block *, int, int, struct path *);
	int (*quota_off)(struct super_block *, int);
	int (*quota_enable)(struct super_block *, unsigned int);
	int (*quota_disable)(struct super_block *, unsigned int);
	int (*quota_sync)(struct super_block *, int);
	int (*set_info)(struct super_block *, int, struct qc_info *);
	int (*get_dqblk)(struct super_block *, struct kqid, struct qc_dqblk *);
	int (*set_dqblk)(struct super_block *, struct kqid, struct qc_dqblk *);
	int (*get_state)(struct super_block *, struct qc_state *);
	int (*rm_xquota)(struct super_block *, unsigned int);
};

// ---- the statistics of the record cache ----
enum {
	DQST_LOOKUPS = 0,
	DQST_DROPS = 1,
	DQST_READS = 2,
	DQST_WRITES = 3,
	DQST_CACHE_HITS = 4,
	DQST_ALLOC_DQUOTS = 5,
	DQST_FREE_DQUOTS = 6,
	DQST_SYNCS = 7,
	_DQST_DQSTAT_LAST = 8,
};

struct dqstats {
	int stat[_DQST_DQSTAT_LAST];
	struct percpu_counter counter[_DQST_DQSTAT_LAST];
};

extern "C" {
extern struct dqstats dqstats;
extern spinlock_t dq_data_lock;
}

static inline void dqstats_inc(unsigned int type) { percpu_counter_inc(&dqstats.counter[type]); }
static inline void dqstats_dec(unsigned int type) { percpu_counter_dec(&dqstats.counter[type]); }

// ---- records as quotactl reads and writes them at its user address ----
struct if_dqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct if_dqblk) == 68);

struct if_dqinfo {
	u64 dqi_bgrace;
	u64 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct if_dqinfo) == 24);

#define DQF_ROOT_SQUASH (1u << DQF_ROOT_SQUASH_B)
#define DQF_SYS_FILE (1u << DQF_SYS_FILE_B)
#define IIF_BGRACE 0x1u
#define IIF_IGRACE 0x2u
#define IIF_FLAGS 0x4u
#define IIF_ALL (IIF_BGRACE | IIF_IGRACE | IIF_FLAGS)

struct fs_disk_quota {
	s8 d_version;
	s8 d_flags;
	u16 d_fieldmask;
	u32 d_id;
	u64 d_blk_hardlimit;
	u64 d_blk_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_bcount;
	u64 d_icount;
	s32 d_itimer;
	s32 d_btimer;
	u16 d_iwarns;
	u16 d_bwarns;
	s32 d_padding2;
	u64 d_rtb_hardlimit;
	u64 d_rtb_softlimit;
	u64 d_rtbcount;
	s32 d_rtbtimer;
	u16 d_rtbwarns;
	s16 d_padding3;
	char d_padding4[8];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct fs_disk_quota) == 112);
static_assert(__builtin_offsetof(struct fs_disk_quota, d_rtb_hardlimit) == 72);

#define FS_DQUOT_VERSION 1
#define FS_USER_QUOTA 1
#define FS_PROJ_QUOTA 2
#define FS_GROUP_QUOTA 4
#define FS_DQ_TIMER_MASK 0x1c0
#define FS_DQ_WARNS_MASK 0xe00
#define FS_DQ_ACCT_MASK 0x7000
#define FS_DQ_LIMIT_MASK 0x3f

struct fs_qfilestat {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct fs_qfilestat) == 20);

struct fs_quota_stat {
	s8 qs_version;
	u8 qs_pad0;
	u16 qs_flags;
	s8 qs_pad;
	u8 qs_pad1[3];
	struct fs_qfilestat qs_uquota;
	struct fs_qfilestat qs_gquota;
	u32 qs_incoredqs;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct fs_quota_stat) == 68);
static_assert(__builtin_offsetof(struct fs_quota_stat, qs_gquota) == 28);

struct fs_qfilestatv {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
	u32 qfs_pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct fs_qfilestatv) == 24);

struct fs_quota_statv {
	s8 qs_version;
	u8 qs_pad1;
	u16 qs_flags;
	u32 qs_incoredqs;
	struct fs_qfilestatv qs_uquota;
	struct fs_qfilestatv qs_gquota;
	struct fs_qfilestatv qs_pquota;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
	u64 qs_pad2[8];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct fs_quota_statv) == 160);
static_assert(__builtin_offsetof(struct fs_quota_statv, qs_btimelimit) == 80);

#define FS_QSTAT_VERSION 1
#define FS_QSTATV_VERSION1 1

// Command words: command << 8 | type.
#define SUBCMDMASK 0x00ff
#define SUBCMDSHIFT 8
#define QCMD(cmd, type) (((cmd) << SUBCMDSHIFT) | ((type) & SUBCMDMASK))
enum {
	QCMD_SYNC = 0x800001,
	QCMD_ON = 0x800002,
	QCMD_OFF = 0x800003,
	QCMD_GET_FORMAT = 0x800004,
	QCMD_GET_INFO = 0x800005,
	QCMD_SET_INFO = 0x800006,
	QCMD_GET_QUOTA = 0x800007,
	QCMD_SET_QUOTA = 0x800008,
	QCMD_X_ENABLE = 0x5801,
	QCMD_X_DISABLE = 0x5802,
	QCMD_X_GET_QUOTA = 0x5803,
	QCMD_X_SET_LIMITS = 0x5804,
	QCMD_X_GET_STATE = 0x5805,
	QCMD_X_REMOVE = 0x5806,
	QCMD_X_SYNC = 0x5807,
	QCMD_X_GET_STATE_V = 0x5808,
};

// Known format numbers and the modules that provide them.
#define QFMT_VFS_OLD 1
#define QFMT_VFS_V0 2
#define QFMT_VFS_V1 4
