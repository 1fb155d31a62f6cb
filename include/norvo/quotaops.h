// The quota layer's operations: what file systems call to attach records, charge and release
// space and inodes, and the generic implementations they plug into their operation tables.
#pragma once
#include <norvo/fs.h>
#include <norvo/quota.h>

#define DQUOT_SPACE_WARN 0x1
#define DQUOT_SPACE_RESERVE 0x2
#define DQUOT_SPACE_NOFAIL 0x4
#define QSPACE_WARN DQUOT_SPACE_WARN
#define QSPACE_RESERVE DQUOT_SPACE_RESERVE
#define QSPACE_NOFAIL DQUOT_SPACE_NOFAIL

static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }

static inline bool sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type);
}

static inline bool sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
}

static inline bool sb_has_quota_suspended(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type);
}

static inline bool sb_has_quota_loaded(struct super_block *sb, int type)
{
	return sb_has_quota_usage_enabled(sb, type);
}

static inline bool sb_has_quota_active(struct super_block *sb, int type)
{
	return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}

static inline bool sb_any_quota_loaded(struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++)
		if (sb_has_quota_loaded(sb, t))
			return true;
	return false;
}

static inline bool sb_any_quota_active(struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++)
		if (sb_has_quota_active(sb, t))
			return true;
	return false;
}

static inline bool IS_NOQUOTA(const struct inode *inode) { return inode->i_flags & S_NOQUOTA; }

extern "C" {
// The record cache.
struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
		      unsigned long priv);
int dquot_mark_dquot_dirty(struct dquot *dquot);
void mark_info_dirty(struct super_block *sb, int type);
int dquot_commit(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_commit_info(struct super_block *sb, int type);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
	__printf(3, 4);
extern const struct dquot_operations dquot_operations;
// The terminal messages' switch (/proc/sys/fs/quota/warnings).
extern int flag_print_warnings;

// Formats and activation.
int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path);
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_resume(struct super_block *sb, int type);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_quota_enable(struct super_block *sb, unsigned int flags);
int dquot_quota_disable(struct super_block *sb, unsigned int flags);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);
int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_get_state(struct super_block *sb, struct qc_state *state);
int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii);
extern const struct quotactl_ops dquot_quotactl_ops;
extern const struct quotactl_ops dquot_quotactl_sysfile_ops;

// Charging.
void __dquot_initialize(struct inode *inode, int type);
void dquot_initialize(struct inode *inode);
void __dquot_drop(struct inode *inode);
void dquot_drop(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);
int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags);
int dquot_alloc_inode(struct inode *inode);
int dquot_claim_space_nodirty(struct inode *inode, qsize_t number);
void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number);
void __dquot_free_space(struct inode *inode, qsize_t number, int flags);
void dquot_free_inode(struct inode *inode);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);

void inode_add_rsv_space(struct inode *inode, qsize_t number);
void inode_sub_rsv_space(struct inode *inode, qsize_t number);
void inode_claim_rsv_space(struct inode *inode, qsize_t number);
void inode_reclaim_rsv_space(struct inode *inode, qsize_t number);
qsize_t inode_get_rsv_space(struct inode *inode);
}

static inline struct dquot *dqgrab(struct dquot *dquot)
{
	WARN_ON_ONCE(!atomic_read(&dquot->dq_count));
	WARN_ON_ONCE(!test_bit(DQ_ACQUIRED_B, &dquot->dq_flags));
	atomic_inc(&dquot->dq_count);
	return dquot;
}
