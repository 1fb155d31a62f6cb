// Charging and releasing space and inodes against the records attached to an inode, with hard
// limits, soft limits and their grace periods, and the warnings that crossing them sends to the
// user's terminal and over netlink.
#include "internal.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/errno.h>
#include <norvo/timekeeping.h>
#include <norvo/tty.h>
#include <norvo/user_namespace.h>

// Keeps the usage counters of quota records in step with an inode's own byte counts.
// Initialisation fills the inode's slots with one record per quota type, charges and releases walk
// those slots, and dropping empties them. A new charge is checked against the attached records
// before it is added to them, so a refusal leaves usage untouched. Slots and counters change under
// dq_data_lock, with i_lock nested inside it for the inode's bytes. Warnings are collected in
// stack arrays while that lock is held, and delivered once it is released.
struct dquot_warn {
	struct super_block *w_sb;
	struct kqid w_dq_id;
	// QWARN_NONE marks the entry as empty; the other two fields then hold nothing usable.
	short w_type;
};

// The arrays live uninitialised on the stack, so this has to run before a path can reach
// flush_warnings. Clearing w_type is enough, because the other fields are read only when it is
// set.
static inline void inode_clear_warnings(struct dquot_warn *warn)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		warn[cnt].w_type = QWARN_NONE;
}

// ---- the inode's reserved bytes ----

static qsize_t *inode_reserved_space(struct inode *inode)
{
	// Reserving without a place to count it would lose the reservation.
	BUG_ON(!inode->i_sb->dq_op->get_reserved_space);
	return inode->i_sb->dq_op->get_reserved_space(inode);
}

void inode_add_rsv_space(struct inode *inode, qsize_t number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) += number;
	spin_unlock(&inode->i_lock);
}

// Turns reserved bytes into used ones without changing their sum: with 20 reserved and 50 used,
// claiming 8 leaves 12 and 58. Both steps share one hold of i_lock, so nobody holding the lock
// sees the bytes missing or counted twice.
void inode_claim_rsv_space(struct inode *inode, qsize_t number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) -= number;
	// i_lock is already held, hence the underscore form; inode_incr_space calls the plain one
	// without the lock.
	__inode_add_bytes(inode, number);
	spin_unlock(&inode->i_lock);
}

// The reverse of inode_claim_rsv_space: used bytes go back to being reserved, and the sum stays
// the same.
void inode_reclaim_rsv_space(struct inode *inode, qsize_t number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) += number;
	__inode_sub_bytes(inode, number);
	spin_unlock(&inode->i_lock);
}

// Gives up a reservation that was not claimed; the used bytes are left alone.
void inode_sub_rsv_space(struct inode *inode, qsize_t number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) -= number;
	spin_unlock(&inode->i_lock);
}

qsize_t inode_get_rsv_space(struct inode *inode)
{
	qsize_t ret;

	// A file system without reservations simply has none, so this returns zero before
	// inode_reserved_space could hit its BUG_ON. Initialisation and transfer rely on that, as they
	// call it without checking first.
	if (!inode->i_sb->dq_op || !inode->i_sb->dq_op->get_reserved_space)
		return 0;
	spin_lock(&inode->i_lock);
	ret = *inode_reserved_space(inode);
	spin_unlock(&inode->i_lock);
	return ret;
}

// The reserve flag must be the one used for the records in the same operation, or the inode and
// its records would count the bytes in different places.
static void inode_incr_space(struct inode *inode, qsize_t number, bool reserve)
{
	if (reserve)
		inode_add_rsv_space(inode, number);
	else
		inode_add_bytes(inode, number);
}

static void inode_decr_space(struct inode *inode, qsize_t number, bool reserve)
{
	if (reserve)
		inode_sub_rsv_space(inode, number);
	else
		inode_sub_bytes(inode, number);
}

// ---- usage updates, under dq_data_lock ----

static void dquot_incr_inodes(struct dquot *dquot, qsize_t number)
{
	dquot->dq_dqb.dqb_curinodes += number;
}

static void dquot_incr_space(struct dquot *dquot, qsize_t number)
{
	dquot->dq_dqb.dqb_curspace += number;
}

static void dquot_resv_space(struct dquot *dquot, qsize_t number)
{
	dquot->dq_dqb.dqb_rsvspace += number;
}

static void dquot_claim_reserved_space(struct dquot *dquot, qsize_t number)
{
	// A claim larger than the reservation is cut down to it: with 8 reserved and 12 asked for, 8
	// move and the reservation ends at 0.
	if (WARN_ON_ONCE(dquot->dq_dqb.dqb_rsvspace < number))
		number = dquot->dq_dqb.dqb_rsvspace;
	dquot->dq_dqb.dqb_curspace += number;
	dquot->dq_dqb.dqb_rsvspace -= number;
}

static void dquot_reclaim_reserved_space(struct dquot *dquot, qsize_t number)
{
	// Bounded by curspace in the same way, so that used space cannot go negative here.
	if (WARN_ON_ONCE(dquot->dq_dqb.dqb_curspace < number))
		number = dquot->dq_dqb.dqb_curspace;
	dquot->dq_dqb.dqb_rsvspace += number;
	dquot->dq_dqb.dqb_curspace -= number;
}

static void dquot_free_reserved_space(struct dquot *dquot, qsize_t number)
{
	// Too large a release empties the reservation. DQOPT_NEGATIVE_OK is not consulted, unlike in
	// dquot_decr_usage.
	if (WARN_ON_ONCE(dquot->dq_dqb.dqb_rsvspace < number))
		dquot->dq_dqb.dqb_rsvspace = 0;
	else
		dquot->dq_dqb.dqb_rsvspace -= number;
}

static bool negative_ok(struct dquot *dquot)
{
	return sb_dqopt(dquot->dq_sb)->flags & DQOPT_NEGATIVE_OK;
}

// Usage never drops below zero unless the file system allows it; back at or below the soft limit
// the grace period ends and the next excess warns again.
static void dquot_decr_usage(struct dquot *dquot, qsize_t *cur, qsize_t soft, time_t *grace,
			     int warned_bit, qsize_t number)
{
	// Releasing 8 from a usage of 5 gives 0, or -3 where negative usage is allowed.
	if (negative_ok(dquot) || *cur >= number)
		*cur -= number;
	else
		*cur = 0;
	// Zero also means that no grace period is running, which is what check_idq and check_bdq test
	// before starting one.
	if (*cur <= soft)
		*grace = 0;
	// Any release re-arms the warning that prepare_warning suppresses, whatever usage remains.
	clear_bit(warned_bit, &dquot->dq_flags);
}

static void dquot_decr_inodes(struct dquot *dquot, qsize_t number)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;

	dquot_decr_usage(dquot, &dm->dqb_curinodes, dm->dqb_isoftlimit, &dm->dqb_itime,
			 DQ_INODE_WARNED_B, number);
}

static void dquot_decr_space(struct dquot *dquot, qsize_t number)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;

	dquot_decr_usage(dquot, &dm->dqb_curspace, dm->dqb_bsoftlimit, &dm->dqb_btime,
			 DQ_SPACE_WARNED_B, number);
}

// ---- limit checks, under dq_data_lock ----

static bool ignore_hardlimit(struct dquot *dquot)
{
	// Format and flags are kept per quota type, so the same task may be exempt for one type and
	// not for another.
	struct mem_dqinfo *info = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];

	// CAP_SYS_RESOURCE lifts the limits, except for the old format with its root squash flag set,
	// where even a privileged task is held to them.
	return capable(CAP_SYS_RESOURCE) &&
	       (info->dqi_fmt_id != QFMT_VFS_OLD || !test_bit(DQF_ROOT_SQUASH_B, &info->dqi_flags));
}

// A hard-limit or grace-over warning is given once until usage drops or the limits are reset.
static void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
	// Stays -1 for soft-limit and dropped-below warnings, which are therefore not suppressed as
	// repeats.
	int flag = -1;

	if (warntype == QWARN_SPACE_HARD || warntype == QWARN_SPACE_GRACE_OVER)
		flag = DQ_SPACE_WARNED_B;
	else if (warntype == QWARN_INODE_HARD || warntype == QWARN_INODE_GRACE_OVER)
		flag = DQ_INODE_WARNED_B;
	// Testing and setting in one atomic step lets just one caller report the condition. On a
	// repeat the entry is left as it was, so the operation may still fail without a message.
	if (flag >= 0 && test_and_set_bit(flag, &dquot->dq_flags))
		return;
	warn->w_type = (short)warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

static bool limits_apply(struct dquot *dquot)
{
	return sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) &&
	       !test_bit(DQ_NO_LIMITS_B, &dquot->dq_flags);
}

// Decides whether the inodes would fit, without adding them; the caller does that once its checks
// are over. It may still change the record by starting a grace period, so dq_data_lock must be
// held.
static int check_idq(struct dquot *dquot, qsize_t inodes, struct dquot_warn *warn)
{
	qsize_t newinodes = dquot->dq_dqb.dqb_curinodes + inodes;
	struct mem_dqblk *dm = &dquot->dq_dqb;

	if (!limits_apply(dquot))
		return 0;
	// A limit of zero means no limit. Reaching the limit exactly is allowed: with a hard limit of
	// 10 and 9 in use, one more passes and the next is refused.
	if (dm->dqb_ihardlimit && newinodes > dm->dqb_ihardlimit && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QWARN_INODE_HARD);
		return -EDQUOT;
	}
	// dqb_itime is the moment the grace period ends, not its length. From that second on, the soft
	// limit refuses like a hard one.
	if (dm->dqb_isoftlimit && newinodes > dm->dqb_isoftlimit && dm->dqb_itime &&
	    (time_t)get_seconds() >= dm->dqb_itime && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QWARN_INODE_GRACE_OVER);
		return -EDQUOT;
	}
	// First excess over the soft limit: the request passes and the clock starts. At time 1000 with
	// a grace of 600, dqb_itime becomes 1600, so requests pass up to 1599 and are refused from
	// 1600.
	if (dm->dqb_isoftlimit && newinodes > dm->dqb_isoftlimit && dm->dqb_itime == 0) {
		prepare_warning(warn, dquot, QWARN_INODE_SOFT);
		dm->dqb_itime = (time_t)(get_seconds() +
					 sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_igrace);
	}
	return 0;
}

// Works like check_idq but for bytes, with stricter and silent treatment of preallocations, which
// a caller can do without.
static int check_bdq(struct dquot *dquot, qsize_t space, bool prealloc, struct dquot_warn *warn)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	// Reservations count as if already used, otherwise later claims could exceed the limit. With
	// 60 used, 30 reserved and a hard limit of 100, a request for 10 fits and one for 11 does not.
	qsize_t tspace = dm->dqb_curspace + dm->dqb_rsvspace + space;

	if (!limits_apply(dquot))
		return 0;
	if (dm->dqb_bhardlimit && tspace > dm->dqb_bhardlimit && !ignore_hardlimit(dquot)) {
		if (!prealloc)
			prepare_warning(warn, dquot, QWARN_SPACE_HARD);
		return -EDQUOT;
	}
	if (dm->dqb_bsoftlimit && tspace > dm->dqb_bsoftlimit && dm->dqb_btime &&
	    (time_t)get_seconds() >= dm->dqb_btime && !ignore_hardlimit(dquot)) {
		if (!prealloc)
			prepare_warning(warn, dquot, QWARN_SPACE_GRACE_OVER);
		return -EDQUOT;
	}
	if (dm->dqb_bsoftlimit && tspace > dm->dqb_bsoftlimit && dm->dqb_btime == 0) {
		// A preallocation never starts a grace period.
		if (prealloc)
			return -EDQUOT;
		prepare_warning(warn, dquot, QWARN_SPACE_SOFT);
		dm->dqb_btime = (time_t)(get_seconds() +
					 sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_bgrace);
	}
	return 0;
}

// Predicts which limit a release will take usage back under. It compares present with future
// usage, so it must run before the counter is lowered.
static int info_idq_free(struct dquot *dquot, qsize_t inodes)
{
	qsize_t newinodes;

	if (test_bit(DQ_NO_LIMITS_B, &dquot->dq_flags) ||
	    dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit ||
	    !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return QWARN_NONE;
	newinodes = dquot->dq_dqb.dqb_curinodes - inodes;
	// Tested before the hard limit, so a release that crosses both is reported as the soft one.
	// With limits 10 and 20, going from 20 to 19 reports the hard limit, and from 11 to 10 the
	// soft one.
	if (newinodes <= dquot->dq_dqb.dqb_isoftlimit)
		return QWARN_INODE_SOFT_BELOW;
	if (dquot->dq_dqb.dqb_curinodes >= dquot->dq_dqb.dqb_ihardlimit &&
	    newinodes < dquot->dq_dqb.dqb_ihardlimit)
		return QWARN_INODE_HARD_BELOW;
	return QWARN_NONE;
}

// The space counterpart of info_idq_free, also to be called before the decrement.
static int info_bdq_free(struct dquot *dquot, qsize_t space)
{
	if (test_bit(DQ_NO_LIMITS_B, &dquot->dq_flags) ||
	    dquot->dq_dqb.dqb_curspace <= dquot->dq_dqb.dqb_bsoftlimit)
		return QWARN_NONE;
	if (dquot->dq_dqb.dqb_curspace - space <= dquot->dq_dqb.dqb_bsoftlimit)
		return QWARN_SPACE_SOFT_BELOW;
	if (dquot->dq_dqb.dqb_curspace >= dquot->dq_dqb.dqb_bhardlimit &&
	    dquot->dq_dqb.dqb_curspace - space < dquot->dq_dqb.dqb_bhardlimit)
		return QWARN_SPACE_HARD_BELOW;
	return QWARN_NONE;
}

// ---- delivering warnings, with no spinlock held ----

static bool need_print_warning(struct dquot_warn *warn)
{
	if (!flag_print_warnings)
		return false;
	switch (warn->w_dq_id.type) {
	case USRQUOTA:
		// The terminal belongs to the current task, which may be writing to somebody else's file;
		// the message is printed only if the exceeded quota is its own.
		return uid_eq(current_fsuid(), warn->w_dq_id.uid);
	case GRPQUOTA:
		return in_group_p(warn->w_dq_id.gid);
	case PRJQUOTA:
		// No membership is tested for projects, so whoever triggered the warning sees it.
		return true;
	}
	return false;
}

static void print_warning(struct dquot_warn *warn)
{
	static const char *const quotatypes[] = { "user", "group", "project", "undefined" };
	int warntype = warn->w_type;
	struct tty_struct *tty;
	const char *msg;
	char line[128];

	// Falling back below a limit is not shown on the terminal; flush_warnings still sends it over
	// netlink.
	if (warntype == QWARN_INODE_HARD_BELOW || warntype == QWARN_INODE_SOFT_BELOW ||
	    warntype == QWARN_SPACE_HARD_BELOW || warntype == QWARN_SPACE_SOFT_BELOW ||
	    !need_print_warning(warn))
		return;
	tty = get_current_tty();
	// A task without a controlling terminal, such as a daemon, gets no printed message.
	if (!tty)
		return;
	switch (warntype) {
	case QWARN_INODE_HARD:
		msg = " file limit reached.\r\n";
		break;
	case QWARN_INODE_GRACE_OVER:
		msg = " file quota exceeded too long.\r\n";
		break;
	case QWARN_INODE_SOFT:
		msg = " file quota exceeded.\r\n";
		break;
	case QWARN_SPACE_HARD:
		msg = " block limit reached.\r\n";
		break;
	case QWARN_SPACE_GRACE_OVER:
		msg = " block quota exceeded too long.\r\n";
		break;
	// Only QWARN_SPACE_SOFT is left here, since the dropped-below types returned earlier.
	default:
		msg = " block quota exceeded.\r\n";
		break;
	}
	// Soft warnings accompany a request that the limit let through, the others a refusal by it. A
	// result looks like "sda1: warning, user block quota exceeded." snprintf cuts an overlong line
	// to the buffer.
	snprintf(line, sizeof(line), "%s%s%s%s", warn->w_sb->s_id,
		 warntype == QWARN_INODE_SOFT || warntype == QWARN_SPACE_SOFT ? ": warning, "
									: ": write failed, ",
		 quotatypes[warn->w_dq_id.type], msg);
	tty_write_message(tty, line);
	// Gives back the reference taken by get_current_tty.
	tty_kref_put(tty);
}

// Runs after dq_data_lock is dropped, because writing to a terminal may sleep. Netlink gets each
// warning, whether or not print_warning chose to show it.
static void flush_warnings(struct dquot_warn *warn)
{
	for (int i = 0; i < MAXQUOTAS; i++) {
		if (warn[i].w_type == QWARN_NONE)
			continue;
		print_warning(&warn[i]);
		quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, (char)warn[i].w_type);
	}
}

// ---- attaching records ----

static bool dquot_active(const struct inode *inode)
{
	if (IS_NOQUOTA(inode))
		return false;
	return sb_any_quota_active(inode->i_sb);
}

// Attaches records for one quota type, or for all of them when type is -1. References are
// collected first without the lock, then installed under dq_data_lock into slots that are still
// empty.
void __dquot_initialize(struct inode *inode, int type)
{
	struct super_block *sb = inode->i_sb;
	struct dquot *got[MAXQUOTAS] = {};
	struct dquot **dquots;
	bool init_needed = false;
	int cnt;

	if (!dquot_active(inode))
		return;
	dquots = i_dquot(inode);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct kqid qid;
		u32 projid;

		if (type != -1 && cnt != type)
			continue;
		// The pointer may be set by another initialisation meanwhile: checked again below.
		if (dquots[cnt])
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		init_needed = true;
		switch (cnt) {
		case USRQUOTA:
			qid = make_kqid_uid(inode->i_uid);
			break;
		case GRPQUOTA:
			qid = make_kqid_gid(inode->i_gid);
			break;
		default:
			// Without a project id there is no record to look up; the continue leaves the slot
			// empty and moves on to the next type.
			if (sb->dq_op->get_projid(inode, &projid))
				continue;
			qid = make_kqid_projid(projid);
			break;
		}
		got[cnt] = dqget(sb, qid);
	}
	// Covers the common case of an inode that is already set up, without touching dq_data_lock.
	if (!init_needed)
		return;

	spin_lock(&dq_data_lock);
	// The flag was read without the lock before, so it is tested again now that the slots are
	// about to change.
	if (!IS_NOQUOTA(inode)) {
		for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
			if (type != -1 && cnt != type)
				continue;
			// Quota may have been switched off, or another task may have filled the slot, since
			// the first loop. Overwriting a filled slot would leak its reference.
			if (!sb_has_quota_active(sb, cnt) || !got[cnt] || dquots[cnt])
				continue;
			dquots[cnt] = got[cnt];
			// The reference now belongs to the inode; clearing the entry keeps the loop at the end
			// from putting it.
			got[cnt] = nullptr;
			// Bytes reserved before quota was switched on belong to the record too.
			qsize_t rsv = inode_get_rsv_space(inode);
			if (rsv)
				dquot_resv_space(dquots[cnt], rsv);
		}
	}
	// What remains in got lost the race or was no longer wanted, and its references are given back
	// after unlocking.
	spin_unlock(&dq_data_lock);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(got[cnt]);
}
EXPORT_SYMBOL(__dquot_initialize);

void dquot_initialize(struct inode *inode)
{
	__dquot_initialize(inode, -1);
}
EXPORT_SYMBOL(dquot_initialize);

// Empties the slots under the lock, so that other holders find either a record or null, and puts
// the references only after the lock is released.
void __dquot_drop(struct inode *inode)
{
	struct dquot **dquots = i_dquot(inode);
	struct dquot *put[MAXQUOTAS];

	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		put[cnt] = dquots[cnt];
		dquots[cnt] = nullptr;
	}
	spin_unlock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(put[cnt]);
}
EXPORT_SYMBOL(__dquot_drop);

void dquot_drop(struct inode *inode)
{
	struct dquot **dquots;

	// Without get_dquots the file system has no slots to look at.
	if (IS_NOQUOTA(inode) || !inode->i_sb->s_op->get_dquots)
		return;
	dquots = i_dquot(inode);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		// An unlocked look that spares inodes without records the lock. One filled slot is enough,
		// as __dquot_drop clears them all.
		if (dquots[cnt]) {
			__dquot_drop(inode);
			return;
		}
	}
}
EXPORT_SYMBOL(dquot_drop);

int dquot_file_open(struct inode *inode, struct file *file)
{
	int error = generic_file_open(inode, file);

	// Only writers can change usage through the file, so readers do not pay for the lookup, and a
	// failed open attaches nothing.
	if (!error && (file->f_mode & FM_WRITE))
		dquot_initialize(inode);
	return error;
}
EXPORT_SYMBOL(dquot_file_open);

// ---- charging ----

static void mark_all_dquot_dirty(struct dquot *const *dquot)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquot[cnt])
			mark_dquot_dirty(dquot[cnt]);
}

// Charges or reserves bytes in two passes, checking first and adding second. Without QSPACE_WARN
// the request is treated as a preallocation; with QSPACE_NOFAIL a refusal does not stop the
// charge.
int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags)
{
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & QSPACE_RESERVE;
	struct dquot **dquots;
	int cnt, ret = 0, index;

	// The inode's own byte count has to be right even when no quota is being kept.
	if (!dquot_active(inode)) {
		inode_incr_space(inode, number, reserve);
		return 0;
	}
	inode_clear_warnings(warn);
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		ret = check_bdq(dquots[cnt], number, !(flags & QSPACE_WARN), &warn[cnt]);
		// Nothing has been added yet, so there is nothing to undo for the types that already
		// passed.
		if (ret && !(flags & QSPACE_NOFAIL)) {
			spin_unlock(&dq_data_lock);
			goto out_flush_warn;
		}
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		if (reserve)
			dquot_resv_space(dquots[cnt], number);
		else
			dquot_incr_space(dquots[cnt], number);
	}
	// Still under dq_data_lock, so that a transfer, which reads the inode's bytes under it, moves
	// exactly what the records were charged.
	inode_incr_space(inode, number, reserve);
	spin_unlock(&dq_data_lock);
	// A reservation changes nothing the file has to record yet.
	if (!reserve)
		mark_all_dquot_dirty(dquots);
out_flush_warn:
	// The records are used after dq_data_lock is dropped, when another task may clear the slots,
	// so the SRCU read section extends past the marking.
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
	return ret;
}
EXPORT_SYMBOL(__dquot_alloc_space);

// Charges one inode against each attached record, with the same check-then-add passes as for
// space. Unlike there, no inode counter needs updating when quota is inactive.
int dquot_alloc_inode(struct inode *inode)
{
	struct dquot_warn warn[MAXQUOTAS];
	struct dquot **dquots;
	int cnt, ret = 0, index;

	if (!dquot_active(inode))
		return 0;
	inode_clear_warnings(warn);
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		ret = check_idq(dquots[cnt], 1, &warn[cnt]);
		// Skips the second loop, so one type's refusal leaves the inode uncharged for all types.
		if (ret)
			goto warn_put_all;
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt])
			dquot_incr_inodes(dquots[cnt], 1);
warn_put_all:
	spin_unlock(&dq_data_lock);
	// Both success and refusal arrive here; after a refusal no usage was added.
	if (ret == 0)
		mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
	return ret;
}
EXPORT_SYMBOL(dquot_alloc_inode);

// Moves bytes from reserved to used in the records and the inode. No limit is checked, because
// check_bdq counted them when they were reserved.
int dquot_claim_space_nodirty(struct inode *inode, qsize_t number)
{
	struct dquot **dquots;
	int index;

	if (!dquot_active(inode)) {
		inode_claim_rsv_space(inode, number);
		return 0;
	}
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt])
			dquot_claim_reserved_space(dquots[cnt], number);
	inode_claim_rsv_space(inode, number);
	spin_unlock(&dq_data_lock);
	// Claimed bytes now count in curspace, so the records must be written, which the reservation
	// itself did not require.
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	return 0;
}
EXPORT_SYMBOL(dquot_claim_space_nodirty);

// Undoes a claim, for instance when an allocation is given back but its reservation should remain.
// It needs no limit check either, as the total does not grow.
void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number)
{
	struct dquot **dquots;
	int index;

	if (!dquot_active(inode)) {
		inode_reclaim_rsv_space(inode, number);
		return;
	}
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt])
			dquot_reclaim_reserved_space(dquots[cnt], number);
	inode_reclaim_rsv_space(inode, number);
	spin_unlock(&dq_data_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
}
EXPORT_SYMBOL(dquot_reclaim_space_nodirty);

// Releases used or reserved bytes, as QSPACE_RESERVE selects. It returns no error; the only
// notices it can produce are about dropping below a limit.
void __dquot_free_space(struct inode *inode, qsize_t number, int flags)
{
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & QSPACE_RESERVE;
	struct dquot **dquots;
	int index;

	if (!dquot_active(inode)) {
		inode_decr_space(inode, number, reserve);
		return;
	}
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		int wtype;

		warn[cnt].w_type = QWARN_NONE;
		if (!dquots[cnt])
			continue;
		// Asked before the counters change, since the answer depends on the usage before the
		// release.
		wtype = info_bdq_free(dquots[cnt], number);
		if (wtype != QWARN_NONE)
			prepare_warning(&warn[cnt], dquots[cnt], wtype);
		if (reserve)
			dquot_free_reserved_space(dquots[cnt], number);
		else
			dquot_decr_space(dquots[cnt], number);
	}
	inode_decr_space(inode, number, reserve);
	spin_unlock(&dq_data_lock);
	if (!reserve)
		mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}
EXPORT_SYMBOL(__dquot_free_space);

// Releases the charge made by dquot_alloc_inode, one inode per attached record.
void dquot_free_inode(struct inode *inode)
{
	struct dquot_warn warn[MAXQUOTAS];
	struct dquot **dquots;
	int index;

	if (!dquot_active(inode))
		return;
	dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		int wtype;

		warn[cnt].w_type = QWARN_NONE;
		if (!dquots[cnt])
			continue;
		wtype = info_idq_free(dquots[cnt], 1);
		if (wtype != QWARN_NONE)
			prepare_warning(&warn[cnt], dquots[cnt], wtype);
		dquot_decr_inodes(dquots[cnt], 1);
	}
	spin_unlock(&dq_data_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}
EXPORT_SYMBOL(dquot_free_inode);

// ---- ownership changes ----

int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
	// Entries stay null for types that are not moved or had no record, which mark_all_dquot_dirty
	// skips.
	struct dquot *transfer_from[MAXQUOTAS] = {};
	struct dquot_warn warn_to[MAXQUOTAS], warn_from_inodes[MAXQUOTAS],
		warn_from_space[MAXQUOTAS];
	bool is_valid[MAXQUOTAS] = {};
	qsize_t space, cur_space, rsv_space;
	struct dquot **dquots;
	int cnt, ret = 0;

	if (IS_NOQUOTA(inode))
		return 0;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		warn_to[cnt].w_type = QWARN_NONE;
		warn_from_inodes[cnt].w_type = QWARN_NONE;
		warn_from_space[cnt].w_type = QWARN_NONE;
	}
	dquots = i_dquot(inode);
	spin_lock(&dq_data_lock);
	// The flag may have been set between the first test and taking the lock.
	if (IS_NOQUOTA(inode)) {
		spin_unlock(&dq_data_lock);
		return 0;
	}
	// Read under dq_data_lock, so that the amount taken from the old owner equals the amount given
	// to the new one.
	cur_space = inode_get_bytes(inode);
	rsv_space = inode_get_rsv_space(inode);
	space = cur_space + rsv_space;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!transfer_to[cnt])
			continue;
		if (!sb_has_quota_active(inode->i_sb, cnt))
			continue;
		// Marks the types that take part, so the later loops agree on them even if the quota state
		// changes meanwhile.
		is_valid[cnt] = true;
		transfer_from[cnt] = dquots[cnt];
		ret = check_idq(transfer_to[cnt], 1, &warn_to[cnt]);
		if (ret)
			goto over_quota;
		// The new owner must have room for used and reserved bytes together: 40 used and 10
		// reserved are checked as 50.
		ret = check_bdq(transfer_to[cnt], space, false, &warn_to[cnt]);
		if (ret)
			goto over_quota;
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!is_valid[cnt])
			continue;
		// The inode may have had no record for this type; then nothing is released and the new
		// owner is simply charged.
		if (transfer_from[cnt]) {
			int wtype = info_idq_free(transfer_from[cnt], 1);

			if (wtype != QWARN_NONE)
				prepare_warning(&warn_from_inodes[cnt], transfer_from[cnt], wtype);
			wtype = info_bdq_free(transfer_from[cnt], space);
			if (wtype != QWARN_NONE)
				prepare_warning(&warn_from_space[cnt], transfer_from[cnt], wtype);
			dquot_decr_inodes(transfer_from[cnt], 1);
			dquot_decr_space(transfer_from[cnt], cur_space);
			dquot_free_reserved_space(transfer_from[cnt], rsv_space);
		}
		dquot_incr_inodes(transfer_to[cnt], 1);
		dquot_incr_space(transfer_to[cnt], cur_space);
		dquot_resv_space(transfer_to[cnt], rsv_space);
		// The slot takes over the caller's reference to the new record, and the old one is handed
		// back through transfer_to at the end.
		dquots[cnt] = transfer_to[cnt];
	}
	spin_unlock(&dq_data_lock);
	// The old records are no longer in the slots, but the references the inode held now belong to
	// this call, which keeps them alive.
	mark_all_dquot_dirty(transfer_from);
	mark_all_dquot_dirty(transfer_to);
	flush_warnings(warn_to);
	flush_warnings(warn_from_inodes);
	flush_warnings(warn_from_space);
	// The caller puts what the inode held before.
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (is_valid[cnt])
			transfer_to[cnt] = transfer_from[cnt];
	return 0;
// The checks come before any usage moves, so the old owners stay charged and the caller keeps its
// references to the new records.
over_quota:
	spin_unlock(&dq_data_lock);
	flush_warnings(warn_to);
	return ret;
}
EXPORT_SYMBOL(__dquot_transfer);

// Looks up records only for owners that really change; moving a file to its present owner would
// otherwise be checked against the limits. The project slot stays null, so project usage is not
// moved.
int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
	struct dquot *transfer_to[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	int ret;

	if (!dquot_active(inode))
		return 0;
	if (iattr->ia_valid & ATTR_UID && !uid_eq(iattr->ia_uid, inode->i_uid))
		transfer_to[USRQUOTA] = dqget(sb, make_kqid_uid(iattr->ia_uid));
	if (iattr->ia_valid & ATTR_GID && !gid_eq(iattr->ia_gid, inode->i_gid))
		transfer_to[GRPQUOTA] = dqget(sb, make_kqid_gid(iattr->ia_gid));
	ret = __dquot_transfer(inode, transfer_to);
	// After a success this puts the inode's former records for the types that moved; after a
	// refusal it puts the new ones that were not used.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(transfer_to[cnt]);
	return ret;
}
EXPORT_SYMBOL(dquot_transfer);
