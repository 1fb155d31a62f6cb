// What the quota layer's files share.
#pragma once
#include <norvo/quotaops.h>
#include <norvo/srcu.h>

extern "C" {
extern spinlock_t dq_list_lock;
extern spinlock_t dq_state_lock;
extern struct srcu_struct dquot_srcu;
void invalidate_dquots(struct super_block *sb, int type);
}

// The array belongs to the file system and is reached through get_dquots, so this may be called
// only on inodes whose super block provides that operation.
static inline struct dquot **i_dquot(struct inode *inode)
{
	return inode->i_sb->s_op->get_dquots(inode);
}

static inline struct mem_dqinfo *sb_dqinfo(struct super_block *sb, int type)
{
	return &sb_dqopt(sb)->info[type];
}

static inline bool info_dirty(struct mem_dqinfo *info)
{
	return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags);
}

static inline bool dquot_dirty(struct dquot *dquot)
{
	return test_bit(DQ_DIRTY_B, &dquot->dq_flags);
}

static inline int mark_dquot_dirty(struct dquot *dquot)
{
	return dquot->dq_sb->dq_op->mark_dirty(dquot);
}

// This is a macro so that __func__ names the calling function; ## drops the comma when no
// arguments follow fmt.
#define quota_error(sb, fmt, ...) __quota_error((sb), __func__, fmt, ##__VA_ARGS__)
