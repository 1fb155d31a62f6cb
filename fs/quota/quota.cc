// The quotactl system call: names a file system by its block device, checks who may do what,
// and translates between the records user space exchanges (1024-byte quota blocks for the
// generic commands, 512-byte basic blocks for the extended ones) and the exchange records of the
// file system's quotactl_ops.
#include <norvo/quotaops.h>
#include <norvo/kernel.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/namei.h>
#include <norvo/security.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/user_namespace.h>

// Carries out quotactl requests, from splitting the command word to calling the file system's
// quotactl_ops. The system call resolves the quota file if one is needed, finds and holds the
// super block, and hands both to a dispatcher that checks type, support and permission before
// choosing a handler. Handlers copy the user record in, convert units and field masks, call one
// operation, and copy results out. An operation the file system lacks gives -ENOSYS, a bad user
// address -EFAULT. Handlers rely on the dispatcher's checks, so they should not be called around
// it.
static int check_quotactl_permission(struct super_block *sb, int type, int cmd, qid_t id)
{
	switch (cmd) {
	// Anybody may read the state and ask for a sync.
	case QCMD_GET_FORMAT:
	case QCMD_GET_INFO:
	case QCMD_SYNC:
	case QCMD_X_GET_STATE:
	case QCMD_X_GET_STATE_V:
	case QCMD_X_SYNC:
		break;
	// One's own records too.
	case QCMD_GET_QUOTA:
	case QCMD_X_GET_QUOTA:
		if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
		    (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
			break;
		// Asking for somebody else's record lands here and needs the capability, as does every
		// command not listed above, including unknown ones.
		[[fallthrough]];
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	// The security module has the last word even on commands that anybody may issue.
	return security_quotactl(cmd, type, (int)id, sb);
}

// Runs once for each mounted super block, so it passes over those without quota support or without
// this type. The result of a sync is dropped: one failing file system does not stop the others.
static void quota_sync_one(struct super_block *sb, void *arg)
{
	int type = *(int *)arg;

	if (sb->s_qcop && sb->s_qcop->quota_sync && (sb->s_quota_types & (1u << type)))
		sb->s_qcop->quota_sync(sb, type);
}

static int quota_sync_all(int type)
{
	int ret;

	// The bound has to be checked before the walk, because quota_sync_one shifts by type.
	if (type >= MAXQUOTAS)
		return -EINVAL;
	ret = security_quotactl(QCMD_SYNC, type, 0, nullptr);
	if (!ret)
		iterate_supers(quota_sync_one, &type);
	return ret;
}

// A file system with quota_enable manages its own quota files, so that operation wins and path is
// ignored, even if its lookup failed. Only the quota_on route needs the file and reports the
// lookup error.
static int quota_quotaon(struct super_block *sb, int type, qid_t id, struct path *path)
{
	if (!sb->s_qcop->quota_on && !sb->s_qcop->quota_enable)
		return -ENOSYS;
	if (sb->s_qcop->quota_enable)
		return sb->s_qcop->quota_enable(sb, qtype_enforce_flag(type));
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	return sb->s_qcop->quota_on(sb, type, (int)id, path);
}

static int quota_quotaoff(struct super_block *sb, int type)
{
	if (!sb->s_qcop->quota_off && !sb->s_qcop->quota_disable)
		return -ENOSYS;
	// Takes the same preference as quota_quotaon, so a type is turned off through the same kind of
	// operation that turned it on.
	if (sb->s_qcop->quota_disable)
		return sb->s_qcop->quota_disable(sb, qtype_enforce_flag(type));
	return sb->s_qcop->quota_off(sb, type);
}

static int quota_getfmt(struct super_block *sb, int type, void __user *addr)
{
	u32 fmt;

	// dqonoff_mutex keeps quotas from being turned off between the active test and the read of the
	// format number. The number goes to a local so that the copy to user space, which may fault,
	// happens after the unlock.
	mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
	if (!sb_has_quota_active(sb, type)) {
		mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
		return -ESRCH;
	}
	fmt = (u32)sb_dqopt(sb)->info[type].dqi_fmt_id;
	mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
	if (copy_to_user(addr, &fmt, sizeof(fmt)))
		return -EFAULT;
	return 0;
}

static int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
	struct qc_state state;
	struct qc_type_state *tstate;
	struct if_dqinfo uinfo;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	ret = sb->s_qcop->get_state(sb, &state);
	if (ret)
		return ret;
	// The per-type states are indexed by quota type; do_quotactl has already bounded it. A type
	// without accounting answers -ESRCH, not a record of zeroes.
	tstate = state.s_state + type;
	if (!(tstate->flags & QCS_ACCOUNTING))
		return -ESRCH;
	// Clearing the whole record also clears its padding, which would otherwise carry kernel stack
	// bytes to user space.
	memset(&uinfo, 0, sizeof(uinfo));
	uinfo.dqi_bgrace = tstate->spc_timelimit;
	uinfo.dqi_igrace = tstate->ino_timelimit;
	if (tstate->flags & QCS_SYSFILE)
		uinfo.dqi_flags |= DQF_SYS_FILE;
	if (tstate->flags & QCS_ROOT_SQUASH)
		uinfo.dqi_flags |= DQF_ROOT_SQUASH;
	uinfo.dqi_valid = IIF_ALL;
	if (copy_to_user(addr, &uinfo, sizeof(uinfo)))
		return -EFAULT;
	return 0;
}

static int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
	struct if_dqinfo info;
	struct qc_info qinfo;

	if (copy_from_user(&info, addr, sizeof(info)))
		return -EFAULT;
	if (!sb->s_qcop->set_info)
		return -ENOSYS;
	// Unknown valid bits are refused, so a caller learns that a field it asked for would not be
	// set.
	if (info.dqi_valid & ~IIF_ALL)
		return -EINVAL;
	memset(&qinfo, 0, sizeof(qinfo));
	if (info.dqi_valid & IIF_FLAGS) {
		// Root squash is the only flag that can be set. A record from quota_getinfo that carries
		// DQF_SYS_FILE is therefore refused with -EINVAL if it is passed back with IIF_FLAGS.
		if (info.dqi_flags & ~DQF_ROOT_SQUASH)
			return -EINVAL;
		if (info.dqi_flags & DQF_ROOT_SQUASH)
			qinfo.i_flags |= QCS_ROOT_SQUASH;
		// The mask bit is set even when i_flags stays 0; that combination is how root squash is
		// switched off.
		qinfo.i_fieldmask |= QCF_FLAGS;
	}
	if (info.dqi_valid & IIF_BGRACE) {
		qinfo.i_spc_timelimit = (unsigned int)info.dqi_bgrace;
		qinfo.i_fieldmask |= QCF_SPACE_TIMER;
	}
	if (info.dqi_valid & IIF_IGRACE) {
		qinfo.i_ino_timelimit = (unsigned int)info.dqi_igrace;
		qinfo.i_fieldmask |= QCF_INODE_TIMER;
	}
	return sb->s_qcop->set_info(sb, type, &qinfo);
}

#define QUOTABLOCK_BITS 10
#define QUOTABLOCK_SIZE (1u << QUOTABLOCK_BITS)

// Multiplies by 1024, so 3 blocks become 3072 bytes. The top ten bits are lost, which is why
// copy_from_if_dqblk checks the range first.
static u64 qbtos(u64 blocks) { return blocks << QUOTABLOCK_BITS; }

// Rounds up so that a small nonzero limit does not turn into 0: 1 byte gives 1 block, 1024 give 1,
// and 1025 give 2. A limit of 1500 bytes thus reads as 2 blocks and becomes 2048 if written back.
static u64 stoqb(u64 space) { return (space + QUOTABLOCK_SIZE - 1) >> QUOTABLOCK_BITS; }

static void copy_to_if_dqblk(struct if_dqblk *dst, const struct qc_dqblk *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->dqb_bhardlimit = stoqb(src->d_spc_hardlimit);
	dst->dqb_bsoftlimit = stoqb(src->d_spc_softlimit);
	// Usage stays in bytes; only the two space limits are in 1024-byte blocks.
	dst->dqb_curspace = src->d_space;
	dst->dqb_ihardlimit = src->d_ino_hardlimit;
	dst->dqb_isoftlimit = src->d_ino_softlimit;
	dst->dqb_curinodes = src->d_ino_count;
	dst->dqb_btime = (u64)src->d_spc_timer;
	dst->dqb_itime = (u64)src->d_ino_timer;
	dst->dqb_valid = QIF_ALL;
}

static int quota_getquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct kqid qid;
	struct qc_dqblk fdq;
	struct if_dqblk idq;
	int ret;

	if (!sb->s_qcop->get_dqblk)
		return -ENOSYS;
	// The id is read in the caller's user namespace; one that has no mapping there is refused
	// before the file system sees it.
	qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
	if (!qid_valid(qid))
		return -EINVAL;
	ret = sb->s_qcop->get_dqblk(sb, qid, &fdq);
	if (ret)
		return ret;
	copy_to_if_dqblk(&idq, &fdq);
	if (copy_to_user(addr, &idq, sizeof(idq)))
		return -EFAULT;
	return 0;
}

// Block counts that do not fit in bytes are refused rather than wrapped into small limits.
static int copy_from_if_dqblk(struct qc_dqblk *dst, const struct if_dqblk *src)
{
	// The largest count accepted is 2^54 - 1, since 2^54 blocks would shift to exactly 0 bytes.
	// The test runs whether or not QIF_BLIMITS is set, so stray values in unused limit fields also
	// give -ERANGE.
	if (src->dqb_bhardlimit > (U64_MAX >> QUOTABLOCK_BITS) ||
	    src->dqb_bsoftlimit > (U64_MAX >> QUOTABLOCK_BITS))
		return -ERANGE;
	dst->d_spc_hardlimit = qbtos(src->dqb_bhardlimit);
	dst->d_spc_softlimit = qbtos(src->dqb_bsoftlimit);
	dst->d_space = src->dqb_curspace;
	dst->d_ino_hardlimit = src->dqb_ihardlimit;
	dst->d_ino_softlimit = src->dqb_isoftlimit;
	dst->d_ino_count = src->dqb_curinodes;
	dst->d_spc_timer = (s64)src->dqb_btime;
	dst->d_ino_timer = (s64)src->dqb_itime;
	// The field mask tells set_dqblk which of the copied values count. Soft and hard limits share
	// one valid bit, so this interface sets them as a pair: QIF_BLIMITS alone yields
	// QCF_SPACE_SOFT | QCF_SPACE_HARD.
	dst->d_fieldmask = 0;
	if (src->dqb_valid & QIF_BLIMITS)
		dst->d_fieldmask |= QCF_SPACE_SOFT | QCF_SPACE_HARD;
	if (src->dqb_valid & QIF_SPACE)
		dst->d_fieldmask |= QCF_SPACE_USED;
	if (src->dqb_valid & QIF_ILIMITS)
		dst->d_fieldmask |= QCF_INODE_SOFT | QCF_INODE_HARD;
	if (src->dqb_valid & QIF_INODES)
		dst->d_fieldmask |= QCF_INODES_USED;
	if (src->dqb_valid & QIF_BTIME)
		dst->d_fieldmask |= QCF_SPACE_TIMER;
	if (src->dqb_valid & QIF_ITIME)
		dst->d_fieldmask |= QCF_INODE_TIMER;
	return 0;
}

static int quota_setquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct qc_dqblk fdq;
	struct if_dqblk idq;
	struct kqid qid;
	int ret;

	if (copy_from_user(&idq, addr, sizeof(idq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
	if (!qid_valid(qid))
		return -EINVAL;
	// The generic record has no realtime or warning fields, so those members of fdq keep the
	// zeroes written here.
	memset(&fdq, 0, sizeof(fdq));
	ret = copy_from_if_dqblk(&fdq, &idq);
	if (ret)
		return ret;
	return sb->s_qcop->set_dqblk(sb, qid, &fdq);
}

// Shared by the enable, disable and remove commands. The operation gets the flags word from user
// space and not the type in the command, although do_quotactl still demands a valid type.
static int quota_flags_call(struct super_block *sb, void __user *addr,
			    int (*op)(struct super_block *, unsigned int))
{
	u32 flags;

	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!op)
		return -ENOSYS;
	return op(sb, flags);
}

static u16 quota_state_to_flags(const struct qc_state *state)
{
	// Both tables are indexed by quota type, so their order has to follow USRQUOTA, GRPQUOTA,
	// PRJQUOTA. With user quotas accounted and enforced and group quotas only accounted, the
	// result is XQ_USER_ACCT | XQ_USER_ENFD | XQ_GROUP_ACCT.
	static const u16 acct[MAXQUOTAS] = { XQ_USER_ACCT, XQ_GROUP_ACCT, XQ_PROJ_ACCT };
	static const u16 enfd[MAXQUOTAS] = { XQ_USER_ENFD, XQ_GROUP_ENFD, XQ_PROJ_ENFD };
	u16 flags = 0;

	for (int type = 0; type < MAXQUOTAS; type++) {
		if (state->s_state[type].flags & QCS_ACCOUNTING)
			flags |= acct[type];
		if (state->s_state[type].flags & QCS_ENFORCED)
			flags |= enfd[type];
	}
	return flags;
}

// The state's time and warning limits, from the first type with accounting on.
static const struct qc_type_state *first_accounted(const struct qc_state *state)
{
	// The lowest type wins: with group and project accounting on, the group's limits are returned.
	// Null means that no type has accounting on.
	for (int type = 0; type < MAXQUOTAS; type++)
		if (state->s_state[type].flags & QCS_ACCOUNTING)
			return &state->s_state[type];
	return nullptr;
}

// Fills the older state record, which has one set of limits for all types and two file slots.
// Wider values are narrowed to the record's fields.
static int quota_getstate(struct super_block *sb, struct fs_quota_stat *fqs)
{
	const struct qc_type_state *lim;
	struct qc_state state;
	int ret;

	memset(&state, 0, sizeof(state));
	ret = sb->s_qcop->get_state(sb, &state);
	if (ret < 0)
		return ret;
	memset(fqs, 0, sizeof(*fqs));
	fqs->qs_version = FS_QSTAT_VERSION;
	fqs->qs_flags = quota_state_to_flags(&state);
	// No flag at all means quotas are off for every type, which this command reports as an error,
	// not as an empty state.
	if (!fqs->qs_flags)
		return -ENOSYS;
	fqs->qs_incoredqs = state.s_incoredqs;
	lim = first_accounted(&state);
	fqs->qs_btimelimit = (s32)lim->spc_timelimit;
	fqs->qs_itimelimit = (s32)lim->ino_timelimit;
	fqs->qs_rtbtimelimit = (s32)lim->rt_spc_timelimit;
	fqs->qs_bwarnlimit = (u16)lim->spc_warnlimit;
	fqs->qs_iwarnlimit = (u16)lim->ino_warnlimit;
	// The slot of a type without accounting keeps the zeroes from the memset above.
	if (state.s_state[USRQUOTA].flags & QCS_ACCOUNTING) {
		fqs->qs_uquota.qfs_ino = state.s_state[USRQUOTA].ino;
		fqs->qs_uquota.qfs_nblks = state.s_state[USRQUOTA].blocks;
		fqs->qs_uquota.qfs_nextents = (u32)state.s_state[USRQUOTA].nextents;
	}
	if (state.s_state[GRPQUOTA].flags & QCS_ACCOUNTING) {
		fqs->qs_gquota.qfs_ino = state.s_state[GRPQUOTA].ino;
		fqs->qs_gquota.qfs_nblks = state.s_state[GRPQUOTA].blocks;
		// When group and project accounting are both on, the slot describes the group file and the
		// project one shows only in qs_flags; quota_getstatev has a slot for each.
		fqs->qs_gquota.qfs_nextents = (u32)state.s_state[GRPQUOTA].nextents;
	} else if (state.s_state[PRJQUOTA].flags & QCS_ACCOUNTING) {
		// The old record has no project slot: the group one carries it when free.
		fqs->qs_gquota.qfs_ino = state.s_state[PRJQUOTA].ino;
		fqs->qs_gquota.qfs_nblks = state.s_state[PRJQUOTA].blocks;
		fqs->qs_gquota.qfs_nextents = (u32)state.s_state[PRJQUOTA].nextents;
	}
	return 0;
}

static int quota_getxstate(struct super_block *sb, void __user *addr)
{
	struct fs_quota_stat fqs;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	ret = quota_getstate(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

static void fill_statv_file(struct fs_qfilestatv *f, const struct qc_type_state *s)
{
	f->qfs_ino = s->ino;
	f->qfs_nblks = s->blocks;
	f->qfs_nextents = (u32)s->nextents;
}

// Unlike quota_getstate, this does not clear the record: the caller has done so before reading the
// version into it.
static int quota_getstatev(struct super_block *sb, struct fs_quota_statv *fqs)
{
	const struct qc_type_state *lim;
	struct qc_state state;
	int ret;

	memset(&state, 0, sizeof(state));
	ret = sb->s_qcop->get_state(sb, &state);
	if (ret < 0)
		return ret;
	fqs->qs_version = FS_QSTATV_VERSION1;
	fqs->qs_flags = quota_state_to_flags(&state);
	if (!fqs->qs_flags)
		return -ENOSYS;
	fqs->qs_incoredqs = state.s_incoredqs;
	lim = first_accounted(&state);
	fqs->qs_btimelimit = (s32)lim->spc_timelimit;
	fqs->qs_itimelimit = (s32)lim->ino_timelimit;
	fqs->qs_rtbtimelimit = (s32)lim->rt_spc_timelimit;
	fqs->qs_bwarnlimit = (u16)lim->spc_warnlimit;
	fqs->qs_iwarnlimit = (u16)lim->ino_warnlimit;
	if (state.s_state[USRQUOTA].flags & QCS_ACCOUNTING)
		fill_statv_file(&fqs->qs_uquota, &state.s_state[USRQUOTA]);
	if (state.s_state[GRPQUOTA].flags & QCS_ACCOUNTING)
		fill_statv_file(&fqs->qs_gquota, &state.s_state[GRPQUOTA]);
	if (state.s_state[PRJQUOTA].flags & QCS_ACCOUNTING)
		fill_statv_file(&fqs->qs_pquota, &state.s_state[PRJQUOTA]);
	return 0;
}

static int quota_getxstatev(struct super_block *sb, void __user *addr)
{
	struct fs_quota_statv fqs;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	memset(&fqs, 0, sizeof(fqs));
	// Only the leading version byte is read, because the caller uses it to say which layout it
	// expects. The rest of fqs stays zero until quota_getstatev fills it.
	if (copy_from_user(&fqs, addr, 1))
		return -EFAULT;
	if (fqs.qs_version != FS_QSTATV_VERSION1)
		return -EINVAL;
	ret = quota_getstatev(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

#define BBTOQB_SHIFT 9

// Multiplies by 512, so 3 basic blocks are 1536 bytes; callers must have bounded the count.
static u64 quota_bbtob(u64 blocks) { return blocks << BBTOQB_SHIFT; }

// Rounds up like stoqb, in units of 512: 512 bytes give 1 block and 513 give 2.
static u64 quota_btobb(u64 bytes) { return (bytes + (1 << BBTOQB_SHIFT) - 1) >> BBTOQB_SHIFT; }

// Here usage is converted to basic blocks as well, unlike in copy_to_if_dqblk. The id is the
// number the caller passed in, so it needs no translation back into the caller's namespace.
static void copy_to_xfs_dqblk(struct fs_disk_quota *dst, const struct qc_dqblk *src, int type,
			      qid_t id)
{
	memset(dst, 0, sizeof(*dst));
	dst->d_version = FS_DQUOT_VERSION;
	dst->d_id = id;
	if (type == USRQUOTA)
		dst->d_flags = FS_USER_QUOTA;
	else if (type == PRJQUOTA)
		dst->d_flags = FS_PROJ_QUOTA;
	else
		dst->d_flags = FS_GROUP_QUOTA;
	dst->d_blk_hardlimit = quota_btobb(src->d_spc_hardlimit);
	dst->d_blk_softlimit = quota_btobb(src->d_spc_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_bcount = quota_btobb(src->d_space);
	dst->d_icount = src->d_ino_count;
	dst->d_itimer = (s32)src->d_ino_timer;
	dst->d_btimer = (s32)src->d_spc_timer;
	dst->d_iwarns = (u16)src->d_ino_warns;
	dst->d_bwarns = (u16)src->d_spc_warns;
	dst->d_rtb_hardlimit = quota_btobb(src->d_rt_spc_hardlimit);
	dst->d_rtb_softlimit = quota_btobb(src->d_rt_spc_softlimit);
	dst->d_rtbcount = quota_btobb(src->d_rt_space);
	dst->d_rtbtimer = (s32)src->d_rt_spc_timer;
	dst->d_rtbwarns = (u16)src->d_rt_spc_warns;
}

static int quota_getxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	struct kqid qid;
	int ret;

	if (!sb->s_qcop->get_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
	if (!qid_valid(qid))
		return -EINVAL;
	ret = sb->s_qcop->get_dqblk(sb, qid, &qdq);
	if (ret)
		return ret;
	copy_to_xfs_dqblk(&fdq, &qdq, type, id);
	if (copy_to_user(addr, &fdq, sizeof(fdq)))
		return -EFAULT;
	return 0;
}

#define XFS_MASK_TO_QCF 0x7fff // bits 0x1 through 0x4000 mean the same; 0x8000 is dropped

static int copy_from_xfs_dqblk(struct qc_dqblk *dst, const struct fs_disk_quota *src)
{
	// This is 2^55 - 1; one more block would shift to 0 bytes. All six block counts are tested,
	// including those that d_fieldmask does not select.
	const u64 max_bb = U64_MAX >> BBTOQB_SHIFT;

	if (src->d_blk_hardlimit > max_bb || src->d_blk_softlimit > max_bb ||
	    src->d_bcount > max_bb || src->d_rtb_hardlimit > max_bb ||
	    src->d_rtb_softlimit > max_bb || src->d_rtbcount > max_bb)
		return -ERANGE;
	dst->d_spc_hardlimit = quota_bbtob(src->d_blk_hardlimit);
	dst->d_spc_softlimit = quota_bbtob(src->d_blk_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_space = quota_bbtob(src->d_bcount);
	dst->d_ino_count = src->d_icount;
	dst->d_ino_timer = src->d_itimer;
	dst->d_spc_timer = src->d_btimer;
	dst->d_ino_warns = src->d_iwarns;
	dst->d_spc_warns = src->d_bwarns;
	dst->d_rt_spc_hardlimit = quota_bbtob(src->d_rtb_hardlimit);
	dst->d_rt_spc_softlimit = quota_bbtob(src->d_rtb_softlimit);
	dst->d_rt_space = quota_bbtob(src->d_rtbcount);
	dst->d_rt_spc_timer = src->d_rtbtimer;
	dst->d_rt_spc_warns = src->d_rtbwarns;
	// A mask of 0x8001 becomes 0x0001. The values above are copied regardless, and this mask
	// decides which of them take effect.
	dst->d_fieldmask = src->d_fieldmask & XFS_MASK_TO_QCF;
	return 0;
}

// Six bits, 0x40 through 0x800, covering the three timers and three warning counts that
// quota_setxquota moves into a qc_info.
#define QCF_TIMERS_WARNS 0xfc0

// May make two calls: set_info for the defaults carried by owner 0, then set_dqblk for the rest.
// Owner 0 is judged in the initial namespace, so an id that is 0 only in the caller's own
// namespace is treated as an ordinary owner.
static int quota_setxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	struct kqid qid;
	int ret;

	if (copy_from_user(&fdq, addr, sizeof(fdq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
	if (!qid_valid(qid))
		return -EINVAL;
	memset(&qdq, 0, sizeof(qdq));
	ret = copy_from_xfs_dqblk(&qdq, &fdq);
	if (ret)
		return ret;
	// On owner 0 the timers and warning counts are the file system's defaults.
	if (from_kqid(&init_user_ns, qid) == 0 && (fdq.d_fieldmask & QCF_TIMERS_WARNS)) {
		struct qc_info qinfo;

		// Without set_info there is nowhere to store defaults, so the whole request is refused
		// before anything changes.
		if (!sb->s_qcop->set_info)
			return -EINVAL;
		memset(&qinfo, 0, sizeof(qinfo));
		qinfo.i_fieldmask = fdq.d_fieldmask & QCF_TIMERS_WARNS;
		qinfo.i_spc_timelimit = (unsigned int)fdq.d_btimer;
		qinfo.i_ino_timelimit = (unsigned int)fdq.d_itimer;
		qinfo.i_rt_spc_timelimit = (unsigned int)fdq.d_rtbtimer;
		qinfo.i_spc_warnlimit = fdq.d_bwarns;
		qinfo.i_ino_warnlimit = fdq.d_iwarns;
		qinfo.i_rt_spc_warnlimit = fdq.d_rtbwarns;
		// The defaults go first; if they are refused, the owner's limits are left as they were.
		ret = sb->s_qcop->set_info(sb, type, &qinfo);
		if (ret)
			return ret;
		// The bits just handled are removed so that set_dqblk does not apply them to owner 0's own
		// record as well. A mask of 0x48 sends 0x40 to set_info and leaves 0x8 here.
		qdq.d_fieldmask &= ~QCF_TIMERS_WARNS;
	}
	return sb->s_qcop->set_dqblk(sb, qid, &qdq);
}

static int do_quotactl(struct super_block *sb, int type, int cmd, qid_t id, void __user *addr,
		       struct path *path)
{
	int ret;

	// This bound comes first because type is used below as a shift count and, in the handlers, as
	// an array index. It is masked from the command word and so cannot be negative.
	if (type >= MAXQUOTAS)
		return -EINVAL;
	if (!sb->s_qcop)
		return -ENOSYS;
	if (!(sb->s_quota_types & (1u << type)))
		return -EINVAL;
	// Permission is checked before the command is known to exist: an unknown one gives -EPERM
	// without the capability and -EINVAL with it.
	ret = check_quotactl_permission(sb, type, cmd, id);
	if (ret < 0)
		return ret;

	switch (cmd) {
	case QCMD_ON:
		return quota_quotaon(sb, type, id, path);
	case QCMD_OFF:
		return quota_quotaoff(sb, type);
	case QCMD_GET_FORMAT:
		return quota_getfmt(sb, type, addr);
	case QCMD_GET_INFO:
		return quota_getinfo(sb, type, addr);
	case QCMD_SET_INFO:
		return quota_setinfo(sb, type, addr);
	case QCMD_GET_QUOTA:
		return quota_getquota(sb, type, id, addr);
	case QCMD_SET_QUOTA:
		return quota_setquota(sb, type, id, addr);
	case QCMD_SYNC:
		if (!sb->s_qcop->quota_sync)
			return -ENOSYS;
		return sb->s_qcop->quota_sync(sb, type);
	case QCMD_X_ENABLE:
		return quota_flags_call(sb, addr, sb->s_qcop->quota_enable);
	case QCMD_X_DISABLE:
		return quota_flags_call(sb, addr, sb->s_qcop->quota_disable);
	case QCMD_X_REMOVE:
		return quota_flags_call(sb, addr, sb->s_qcop->rm_xquota);
	case QCMD_X_GET_STATE:
		return quota_getxstate(sb, addr);
	case QCMD_X_GET_STATE_V:
		return quota_getxstatev(sb, addr);
	case QCMD_X_SET_LIMITS:
		return quota_setxquota(sb, type, id, addr);
	case QCMD_X_GET_QUOTA:
		return quota_getxquota(sb, type, id, addr);
	case QCMD_X_SYNC:
		// There is nothing to flush here; the command only reports whether the file system is
		// writable.
		return (sb->s_flags & MS_RDONLY) ? -EROFS : 0;
	default:
		return -EINVAL;
	}
}

// Commands that only read or sync take the file system as it is, even frozen.
static bool quotactl_cmd_onoff_or_write(int cmd)
{
	switch (cmd) {
	case QCMD_SYNC:
	case QCMD_GET_FORMAT:
	case QCMD_GET_INFO:
	case QCMD_X_GET_QUOTA:
	case QCMD_X_GET_STATE:
	case QCMD_X_SYNC:
	case QCMD_X_GET_STATE_V:
		return false;
	}
	// QCMD_GET_QUOTA is not in the list, so although it reads a record it waits for a thaw, unlike
	// QCMD_X_GET_QUOTA. Unknown commands wait too.
	return true;
}

// Returns the super block mounted from the named device, or an error pointer. On success the
// caller holds it against unmounting and has to let go with drop_super.
static struct super_block *quotactl_block(const char __user *special, int cmd)
{
	struct filename *tmp = getname(special);
	struct block_device *bdev;
	struct super_block *sb;

	if (IS_ERR(tmp))
		return (struct super_block *)tmp;
	bdev = lookup_bdev(tmp->name);
	putname(tmp);
	if (IS_ERR(bdev))
		return (struct super_block *)bdev;
	if (quotactl_cmd_onoff_or_write(cmd))
		sb = get_super_thawed(bdev->bd_dev);
	else
		sb = user_get_super(bdev->bd_dev);
	// Only the device number was needed, so the device reference is dropped before the result is
	// examined, on success and failure alike.
	bdput(bdev);
	if (!sb)
		return (struct super_block *)ERR_PTR(-ENODEV);
	return sb;
}

SYSCALL_DEFINE4(quotactl, unsigned int, cmd, const char __user *, special, qid_t, id,
		void __user *, addr)
{
	unsigned int cmds = cmd >> SUBCMDSHIFT;
	int type = (int)(cmd & SUBCMDMASK);
	struct super_block *sb;
	struct path path, *pathp = nullptr;
	long ret;

	// Without a device only a sync makes sense, and it covers all mounted file systems.
	if (!special) {
		if (cmds == QCMD_SYNC)
			return quota_sync_all(type);
		return -ENODEV;
	}
	// The quota file is looked up before the file system is locked: the lookup may need it.
	if (cmds == QCMD_ON) {
		ret = user_path_at(AT_FDCWD, (const char __user *)addr,
				   LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
		if (ret)
			pathp = (struct path *)ERR_PTR(ret);
		else
			pathp = &path;
	}
	sb = quotactl_block(special, (int)cmds);
	if (IS_ERR(sb)) {
		ret = PTR_ERR(sb);
		goto out;
	}
	ret = do_quotactl(sb, type, (int)cmds, id, addr, pathp);
	drop_super(sb);
out:
	// pathp is null for commands other than QCMD_ON and an error pointer after a failed lookup;
	// only a real path holds a reference to give back.
	if (pathp && !IS_ERR(pathp))
		path_put(pathp);
	return ret;
}
