// Turning quotas on and off per type, the registry of quota-file formats, write-back of dirty
// records, and the administrative operations that quotactl reaches through a super block's
// quotactl_ops.
#include "internal.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/capability.h>
#include <norvo/dcache.h>
#include <norvo/errno.h>
#include <norvo/module.h>
#include <norvo/namei.h>
#include <norvo/pagemap.h>
#include <norvo/security.h>
#include <norvo/timekeeping.h>
#include <norvo/umh.h>
#include <norvo/writeback.h>

// Switches quota types on and off for a super block and serves the requests made while they are
// on. vfs_load_quota_inode pins a format's module and the quota file, loads the file's
// information, sets the state bits and then attaches records to inodes open for writing;
// dquot_disable undoes this in reverse, starting with the state bits so that dqget hands out
// nothing new. Suspending keeps the file and format number so that dquot_resume can load them
// again. dqonoff_mutex serialises these changes and is taken before the quota file's i_mutex and
// before dqio_mutex. Getting and setting limits work on one record between dqget and dqput.
static struct quota_format_type *quota_formats;

// The modules that provide the known format numbers.
static const struct {
	// Two format numbers share one module, so the search goes by number and not by name.
	int qm_fmt_id;
	const char *qm_mod_name;
} module_names[] = {
	{ QFMT_VFS_OLD, "quota_v1" },
	{ QFMT_VFS_V0, "quota_v2" },
	{ QFMT_VFS_V1, "quota_v2" },
};

int register_quota_format(struct quota_format_type *fmt)
{
	spin_lock(&dq_list_lock);
	// The caller's structure itself is linked in, so it must stay in place until it is
	// unregistered.
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	spin_unlock(&dq_list_lock);
	return 0;
}
EXPORT_SYMBOL(register_quota_format);

void unregister_quota_format(struct quota_format_type *fmt)
{
	struct quota_format_type **actqf;

	spin_lock(&dq_list_lock);
	// Walking the links instead of the entries makes removing the head no special case. For a
	// format that is not registered the walk ends at the null link and nothing changes.
	for (actqf = &quota_formats; *actqf && *actqf != fmt; actqf = &(*actqf)->qf_next)
		;
	if (*actqf)
		*actqf = (*actqf)->qf_next;
	spin_unlock(&dq_list_lock);
}
EXPORT_SYMBOL(unregister_quota_format);

// The format of that number with a reference on its module, or NULL.
static struct quota_format_type *lookup_format(int id)
{
	struct quota_format_type *actqf;

	spin_lock(&dq_list_lock);
	for (actqf = quota_formats; actqf && actqf->qf_fmt_id != id; actqf = actqf->qf_next)
		;
	// The module is pinned under the list lock, so the format cannot be unregistered between being
	// found and being held. A module already on its way out counts as not found.
	if (actqf && !try_module_get(actqf->qf_owner))
		actqf = nullptr;
	spin_unlock(&dq_list_lock);
	return actqf;
}

static struct quota_format_type *find_quota_format(int id)
{
	struct quota_format_type *actqf = lookup_format(id);
	size_t i;

	if (actqf)
		return actqf;
	for (i = 0; i < ARRAY_SIZE(module_names) && module_names[i].qm_fmt_id != id; i++)
		;
	// An unknown number or a failed load gives NULL. A loaded module registers its format itself,
	// so the second lookup finds it and takes the reference: QFMT_VFS_V1, for example, loads
	// quota_v2 and is then looked up again.
	if (i == ARRAY_SIZE(module_names) || request_module("%s", module_names[i].qm_mod_name))
		return nullptr;
	return lookup_format(id);
}

static void put_quota_format(struct quota_format_type *fmt)
{
	module_put(fmt->qf_owner);
}

// ---- attaching and detaching the records of every inode ----

static bool dqinit_needed(struct inode *inode, int type)
{
	struct dquot **dquots;

	if (IS_NOQUOTA(inode))
		return false;
	dquots = i_dquot(inode);
	// A type of -1 asks whether any type's record is missing.
	if (type != -1)
		return !dquots[type];
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (!dquots[cnt])
			return true;
	return false;
}

// Inodes already open for writing get their records now; the others at their next open.
static void add_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode, *old_inode = nullptr;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		// Inodes being set up or torn down are passed over. i_lock is held from this test until
		// i_count is raised, so the inode cannot start to go away in between.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    !atomic_read(&inode->i_writecount) || !dqinit_needed(inode, type)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);
		// iput may sleep, so it runs with both spinlocks released, and only once the next inode is
		// pinned.
		if (old_inode)
			iput(old_inode);
		__dquot_initialize(inode, type);
		// The reference keeps the inode, and the walk's place, on the list.
		old_inode = inode;
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	if (old_inode)
		iput(old_inode);
}

// The first sight of a record moves it to the caller's list (through its free-list link, unused
// while it is referenced); that list's reference is dropped later, after the charging calls in
// flight are done. Later sights drop their reference at once: never the last.
static void remove_inode_dquot_ref(struct inode *inode, int type, struct list_head *tofree_head)
{
	struct dquot **dquots = i_dquot(inode);
	struct dquot *dquot = dquots[type];

	dquots[type] = nullptr;
	if (!dquot)
		return;
	// Example: two inodes share a record with count 2. The first puts it on the list and passes
	// its reference along; the second finds the link in use and lowers the count to 1. As the last
	// reference never goes here, dqput does not sleep under the caller's spinlocks.
	if (list_empty(&dquot->dq_free)) {
		spin_lock(&dq_list_lock);
		list_add(&dquot->dq_free, tofree_head);
		spin_unlock(&dq_list_lock);
	} else {
		dqput(dquot);
	}
}

static void put_dquot_list(struct list_head *tofree_head)
{
	while (!list_empty(tofree_head)) {
		struct dquot *dquot = list_first_entry(tofree_head, struct dquot, dq_free);

		// Unlinked before dqput, because the last dqput uses the same link to put the record on
		// the free list.
		list_del_init(&dquot->dq_free);
		dqput(dquot);
	}
}

static void drop_dquot_ref(struct super_block *sb, int type)
{
	LIST_HEAD(tofree_head);
	struct inode *inode;

	if (!sb->dq_op || !sb->s_op->get_dquots)
		return;
	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		// The pointers are cleared under dq_data_lock, which lies inside inode_sb_list_lock and
		// outside the dq_list_lock taken further down.
		spin_lock(&dq_data_lock);
		if (!IS_NOQUOTA(inode))
			remove_inode_dquot_ref(inode, type, &tofree_head);
		spin_unlock(&dq_data_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	// Readers that fetched a pointer before it was cleared may still be using the record. This
	// sleeps until they are done, and only then are the collected references dropped.
	synchronize_srcu(&dquot_srcu);
	put_dquot_list(&tofree_head);
}

// ---- turning off ----

int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *toputinode[MAXQUOTAS];
	int cnt, ret = 0;

	// Limits cannot stay on without accounting, and suspending cannot be combined with turning
	// off. So DQUOT_LIMITS_ENABLED alone is accepted, DQUOT_USAGE_ENABLED alone is refused.
	if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
	    (flags & DQUOT_SUSPENDED && flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED)))
		return -EINVAL;
	mutex_lock(&dqopt->dqonoff_mutex);
	if (!sb_any_quota_loaded(sb)) {
		mutex_unlock(&dqopt->dqonoff_mutex);
		return 0;
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		// Set for skipped types too, since the loops further down look at every slot.
		toputinode[cnt] = nullptr;
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_loaded(sb, cnt))
			continue;
		// The state changes before anything is torn down: from here on dqget refuses the type, and
		// dqput knows to wake invalidate_dquots.
		spin_lock(&dq_state_lock);
		if (flags & DQUOT_SUSPENDED) {
			dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
		} else {
			dqopt->flags &= ~dquot_state_flag(flags, cnt);
			// A suspended type turned off only lets its file go.
			if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
				dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
				spin_unlock(&dq_state_lock);
				iput(dqopt->files[cnt]);
				dqopt->files[cnt] = nullptr;
				continue;
			}
		}
		spin_unlock(&dq_state_lock);
		// Only the limits went off: the records stay.
		if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
			continue;
		// The order matters. Inodes let go of the records before invalidate_dquots waits for them,
		// and the last dqput may still write and release through the format, so its operations,
		// information and module stay until the records are gone.
		drop_dquot_ref(sb, cnt);
		invalidate_dquots(sb, cnt);
		if (info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
		if (dqopt->ops[cnt]->free_file_info)
			dqopt->ops[cnt]->free_file_info(sb, cnt);
		put_quota_format(dqopt->info[cnt].dqi_format);
		toputinode[cnt] = dqopt->files[cnt];
		// After a suspend the type still counts as loaded, so the file pointer and its reference
		// stay for dquot_resume.
		if (!sb_has_quota_loaded(sb, cnt))
			dqopt->files[cnt] = nullptr;
		dqopt->info[cnt].dqi_flags = 0;
		dqopt->info[cnt].dqi_igrace = 0;
		dqopt->info[cnt].dqi_bgrace = 0;
		dqopt->ops[cnt] = nullptr;
	}
	mutex_unlock(&dqopt->dqonoff_mutex);

	if (!(dqopt->flags & DQOPT_SYSFILE)) {
		// What the format wrote through the page cache reaches the device before the file
		// becomes an ordinary one again, readable by user programs.
		if (sb->s_op->sync_fs)
			sb->s_op->sync_fs(sb, 1);
		sync_blockdev((struct block_device *)sb->s_bdev);
		for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
			struct inode *inode = toputinode[cnt];

			if (!inode)
				continue;
			// The mutex was dropped for the sync, so the type may have been turned on again. Its
			// file must then keep the protective flags, which is why the state is checked anew for
			// each type.
			mutex_lock(&dqopt->dqonoff_mutex);
			if (!sb_has_quota_loaded(sb, cnt)) {
				mutex_lock(&inode->i_mutex);
				inode->i_flags &= ~(S_IMMUTABLE | S_NOATIME | S_NOQUOTA);
				truncate_inode_pages(inode->i_mapping, 0);
				mutex_unlock(&inode->i_mutex);
				__mark_inode_dirty(inode, I_DIRTY_SYNC);
			}
			mutex_unlock(&dqopt->dqonoff_mutex);
		}
		if (sb->s_bdev)
			invalidate_bdev((struct block_device *)sb->s_bdev);
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!toputinode[cnt])
			continue;
		// Turning off gives back the reference taken when the file was loaded; a suspend keeps it.
		// A suspended file that has been unlinked is reported as busy, because the held reference
		// keeps it from being freed.
		if (!(flags & DQUOT_SUSPENDED))
			iput(toputinode[cnt]);
		else if (!toputinode[cnt]->i_nlink)
			ret = -EBUSY;
	}
	return ret;
}
EXPORT_SYMBOL(dquot_disable);

int dquot_quota_off(struct super_block *sb, int type)
{
	return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_off);

// ---- turning on ----

static int vfs_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
	// On success this module reference lasts until dquot_disable drops it; every failure after
	// this point gives it back at out_fmt.
	struct quota_format_type *fmt = find_quota_format(format_id);
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	unsigned int oldflags = 0;
	bool flags_set = false;
	int error;

	if (!fmt)
		return -ESRCH;
	error = -EACCES;
	if (!S_ISREG(inode->i_mode))
		goto out_fmt;
	error = -EROFS;
	if (IS_RDONLY(inode))
		goto out_fmt;
	error = -EINVAL;
	if (!sb->s_op->quota_write || !sb->s_op->quota_read ||
	    (type == PRJQUOTA && !sb->dq_op->get_projid))
		goto out_fmt;
	// A type that is not loaded yet can be loaded only with accounting; limits alone have nothing
	// to measure.
	if (!(flags & DQUOT_USAGE_ENABLED))
		goto out_fmt;

	if (!(dqopt->flags & DQOPT_SYSFILE)) {
		// The format reads the file through the file system; nothing the device's own cache
		// holds may be older.
		sync_filesystem(sb);
		if (sb->s_bdev)
			invalidate_bdev((struct block_device *)sb->s_bdev);
	}
	mutex_lock(&dqopt->dqonoff_mutex);
	error = -EBUSY;
	// Also refuses a suspended type, whose state bits are still set, which is why dquot_resume
	// clears them first.
	if (sb_has_quota_loaded(sb, type))
		goto out_lock;
	if (!(dqopt->flags & DQOPT_SYSFILE)) {
		// The quota file is never charged, never timestamped on reads, and users cannot
		// change it behind the format's back.
		mutex_lock(&inode->i_mutex);
		// Remembers which of these flags the file already had, so that a failure restores exactly
		// those.
		oldflags = inode->i_flags & (S_NOATIME | S_IMMUTABLE | S_NOQUOTA);
		inode->i_flags |= S_NOQUOTA | S_NOATIME | S_IMMUTABLE;
		mutex_unlock(&inode->i_mutex);
		flags_set = true;
		// The file itself is exempt from now on, so records attached to it earlier are let go.
		__dquot_drop(inode);
	}
	error = -EIO;
	// The loaded state holds its own reference, separate from the caller's. If loading fails
	// later, out_file drops it.
	dqopt->files[type] = igrab(inode);
	if (!dqopt->files[type])
		goto out_lock;
	error = -EINVAL;
	if (!fmt->qf_ops->check_quota_file(sb, type))
		goto out_file;
	// The operations must be in place before the information is read, as the read goes through
	// them.
	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	dqopt->info[type].dqi_fmt_id = format_id;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	mutex_lock(&dqopt->dqio_mutex);
	error = dqopt->ops[type]->read_file_info(sb, type);
	if (error < 0) {
		mutex_unlock(&dqopt->dqio_mutex);
		goto out_file;
	}
	if (dqopt->flags & DQOPT_SYSFILE)
		set_bit(DQF_SYS_FILE_B, &dqopt->info[type].dqi_flags);
	mutex_unlock(&dqopt->dqio_mutex);
	// The type becomes active only after its information is loaded. add_dquot_ref has to follow,
	// because dqget returns NULL for an inactive type.
	spin_lock(&dq_state_lock);
	dqopt->flags |= dquot_state_flag(flags, type);
	spin_unlock(&dq_state_lock);
	add_dquot_ref(sb, type);
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;

// Each label undoes the steps taken before the jump and falls through to the next: file reference,
// inode flags, mutex, module.
out_file:
	dqopt->ops[type] = nullptr;
	dqopt->files[type] = nullptr;
	iput(inode);
out_lock:
	if (flags_set) {
		mutex_lock(&inode->i_mutex);
		inode->i_flags &= ~(S_NOATIME | S_NOQUOTA | S_IMMUTABLE);
		inode->i_flags |= oldflags;
		mutex_unlock(&inode->i_mutex);
	}
	mutex_unlock(&dqopt->dqonoff_mutex);
out_fmt:
	put_quota_format(fmt);
	return error;
}

int dquot_resume(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;

	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct inode *inode;
		unsigned int flags;

		if (type != -1 && cnt != type)
			continue;
		mutex_lock(&dqopt->dqonoff_mutex);
		if (!sb_has_quota_suspended(sb, cnt)) {
			mutex_unlock(&dqopt->dqonoff_mutex);
			continue;
		}
		// Takes over the reference that the suspend left with the file pointer.
		inode = dqopt->files[cnt];
		dqopt->files[cnt] = nullptr;
		spin_lock(&dq_state_lock);
		// The enabled bits are saved before all state bits are cleared, so the type comes back as
		// it was: accounting with or without limits.
		flags = dqopt->flags &
			dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
		dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
		spin_unlock(&dq_state_lock);
		mutex_unlock(&dqopt->dqonoff_mutex);

		flags = dquot_generic_flag(flags, cnt);
		// dquot_disable does not clear dqi_fmt_id, so the format is known again here. The flags
		// were shifted back from this type's position to the generic ones that the loader expects.
		ret = vfs_load_quota_inode(inode, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
		// The loader took a reference of its own, so the one from before the suspend is given up,
		// whether or not loading worked.
		iput(inode);
	}
	return ret;
}
EXPORT_SYMBOL(dquot_resume);

int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path)
{
	int error = security_quota_on(path->dentry);

	if (error)
		return error;
	// The quota file must live in the file system whose quotas it holds.
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	return vfs_load_quota_inode(d_inode(path->dentry), type, format_id,
				    DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_on);

int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
	struct dentry *dentry;
	int error;

	// lookup_one_len needs the directory's i_mutex. It is released before loading, which takes
	// dqonoff_mutex and the quota file's own i_mutex.
	mutex_lock(&d_inode(sb->s_root)->i_mutex);
	dentry = lookup_one_len(qf_name, sb->s_root, (int)strlen(qf_name));
	mutex_unlock(&d_inode(sb->s_root)->i_mutex);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	// The lookup succeeds with a dentry that has no inode when the name does not exist.
	if (d_really_is_negative(dentry)) {
		error = -ENOENT;
		goto out;
	}
	error = security_quota_on(dentry);
	if (!error)
		error = vfs_load_quota_inode(d_inode(dentry), type, format_id,
					     DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
out:
	dput(dentry);
	return error;
}
EXPORT_SYMBOL(dquot_quota_on_mount);

int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;

	// Suspending goes through dquot_disable only; passing the flag here is a caller's bug.
	BUG_ON(flags & DQUOT_SUSPENDED);
	if (!flags)
		return 0;
	// A loaded type only gains state bits and its file is not read again; inode, in that case,
	// goes unused apart from its super block.
	if (sb_has_quota_loaded(sb, type)) {
		mutex_lock(&dqopt->dqonoff_mutex);
		// Quota-off may have run meanwhile.
		if (!sb_has_quota_loaded(sb, type)) {
			mutex_unlock(&dqopt->dqonoff_mutex);
			goto load;
		}
		// One requested part that is already on refuses the whole request. With accounting on and
		// limits off, asking for limits succeeds, while asking for both gives -EBUSY and changes
		// nothing.
		if (flags & DQUOT_USAGE_ENABLED && sb_has_quota_usage_enabled(sb, type))
			ret = -EBUSY;
		else if (flags & DQUOT_LIMITS_ENABLED && sb_has_quota_limits_enabled(sb, type))
			ret = -EBUSY;
		if (!ret) {
			spin_lock(&dq_state_lock);
			dqopt->flags |= dquot_state_flag(flags, type);
			spin_unlock(&dq_state_lock);
		}
		mutex_unlock(&dqopt->dqonoff_mutex);
		return ret;
	}
load:
	return vfs_load_quota_inode(inode, type, format_id, flags);
}
EXPORT_SYMBOL(dquot_enable);

// ---- the system-file variants: the file system keeps the quota files itself ----

int dquot_quota_enable(struct super_block *sb, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret, type;

	if (!(dqopt->flags & DQOPT_SYSFILE))
		return -ENOSYS;
	// Accounting bits are ignored, so a request holding nothing else becomes empty and is refused.
	flags &= ~(XQ_USER_ACCT | XQ_GROUP_ACCT | XQ_PROJ_ACCT);
	if (!flags)
		return -EINVAL;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		// Types enabled before stay enabled.
		if (!sb_has_quota_usage_enabled(sb, type))
			return -EINVAL;
		// The type is already loaded, so this only switches its limits on.
		ret = dquot_enable(dqopt->files[type], type, dqopt->info[type].dqi_fmt_id,
				   DQUOT_LIMITS_ENABLED);
		if (ret < 0)
			goto out_err;
	}
	return 0;
out_err:
	// Rolls back the types before the failing one. If type 2 fails, types 1 and 0 have their
	// limits turned off again, provided they were part of the request.
	for (type--; type >= 0; type--)
		if (flags & qtype_enforce_flag(type))
			dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
	// For a caller that asks for enforcement, busy means it is on already.
	return ret == -EBUSY ? -EEXIST : ret;
}
EXPORT_SYMBOL(dquot_quota_enable);

int dquot_quota_disable(struct super_block *sb, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret, type;

	if (!(dqopt->flags & DQOPT_SYSFILE))
		return -ENOSYS;
	// Accounting stays on as long as the file system is mounted.
	if (flags & (XQ_USER_ACCT | XQ_GROUP_ACCT | XQ_PROJ_ACCT))
		return -EOPNOTSUPP;
	// Types whose limits are already off drop out of the request. Asking for user and group with
	// only user limits on turns off user alone; if nothing remains, the answer is -EEXIST.
	for (type = 0; type < MAXQUOTAS; type++)
		if (!sb_has_quota_limits_enabled(sb, type))
			flags &= ~qtype_enforce_flag(type);
	if (!flags)
		return -EEXIST;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		// With the limits flag alone, dquot_disable keeps the records and the file, so accounting
		// goes on.
		ret = dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
		if (ret < 0)
			goto out_err;
	}
	return 0;
out_err:
	// Switches the limits of the earlier types back on, so that a failure leaves no partial
	// change.
	for (type--; type >= 0; type--)
		if (flags & qtype_enforce_flag(type))
			dquot_enable(dqopt->files[type], type, dqopt->info[type].dqi_fmt_id,
				     DQUOT_LIMITS_ENABLED);
	return ret;
}
EXPORT_SYMBOL(dquot_quota_disable);

// ---- write-back ----

int dquot_writeback_dquots(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int cnt, err, ret = 0;

	// Held throughout, so no type can be turned off and have its dirty list go away under the
	// walk.
	mutex_lock(&dqopt->dqonoff_mutex);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct list_head *dirty;

		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		spin_lock(&dq_list_lock);
		dirty = &dqopt->info[cnt].dqi_dirty_list;
		// The lock is dropped for every write, so each round starts again from the head. It ends
		// because write_dquot takes the record off the list before writing; a file system's own
		// version has to do so as well.
		while (!list_empty(dirty)) {
			struct dquot *dquot = list_first_entry(dirty, struct dquot, dq_dirty);

			// A record that failed to read is never written.
			if (!test_bit(DQ_ACQUIRED_B, &dquot->dq_flags)) {
				clear_bit(DQ_DIRTY_B, &dquot->dq_flags);
				list_del_init(&dquot->dq_dirty);
				continue;
			}
			WARN_ON_ONCE(!atomic_read(&dquot->dq_count));
			// Keeps the record from being parked and freed while the lock is dropped for the
			// write.
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			dqstats_inc(DQST_LOOKUPS);
			err = sb->dq_op->write_dquot(dquot);
			// The first error is what the caller gets, but the remaining records are still
			// written.
			if (err && !ret)
				ret = err;
			dqput(dquot);
			spin_lock(&dq_list_lock);
		}
		spin_unlock(&dq_list_lock);
	}
	// The information goes last because writing records may itself have made it dirty.
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) &&
		    info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	dqstats_inc(DQST_SYNCS);
	mutex_unlock(&dqopt->dqonoff_mutex);
	return ret;
}
EXPORT_SYMBOL(dquot_writeback_dquots);

int dquot_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = dquot_writeback_dquots(sb, type);

	if (ret)
		return ret;
	// System files are not read by user programs, so flushing them to the device and dropping
	// their cached pages is not needed.
	if (dqopt->flags & DQOPT_SYSFILE)
		return 0;
	// The records so far went only into the file system's caches. Both steps push them to the
	// device before the cached pages are dropped below.
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	sync_blockdev((struct block_device *)sb->s_bdev);
	// A user program reading the file afterwards sees what the device holds.
	mutex_lock(&dqopt->dqonoff_mutex);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct inode *inode = dqopt->files[cnt];

		if ((type != -1 && cnt != type) || !sb_has_quota_active(sb, cnt))
			continue;
		mutex_lock(&inode->i_mutex);
		truncate_inode_pages(inode->i_mapping, 0);
		mutex_unlock(&inode->i_mutex);
	}
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;
}
EXPORT_SYMBOL(dquot_quota_sync);

// ---- administration ----

int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	// The reference keeps the record in memory until dqput; NULL covers an inactive type as well
	// as a failed read.
	struct dquot *dquot = dqget(sb, qid);
	struct mem_dqblk *dm;

	if (!dquot)
		return -ESRCH;
	dm = &dquot->dq_dqb;
	memset(di, 0, sizeof(*di));
	// All fields are copied under one hold of the lock, so usage, limits and timers belong to the
	// same moment.
	spin_lock(&dq_data_lock);
	di->d_spc_hardlimit = (u64)dm->dqb_bhardlimit;
	di->d_spc_softlimit = (u64)dm->dqb_bsoftlimit;
	di->d_ino_hardlimit = (u64)dm->dqb_ihardlimit;
	di->d_ino_softlimit = (u64)dm->dqb_isoftlimit;
	// Reserved space counts as used: 700 in use and 100 reserved are reported as 800. do_set_dqblk
	// takes the reservation off again.
	di->d_space = (u64)(dm->dqb_curspace + dm->dqb_rsvspace);
	di->d_ino_count = (u64)dm->dqb_curinodes;
	di->d_spc_timer = dm->dqb_btime;
	di->d_ino_timer = dm->dqb_itime;
	spin_unlock(&dq_data_lock);
	dqput(dquot);
	return 0;
}
EXPORT_SYMBOL(dquot_get_dqblk);

// The fields that can be set per record. A request naming any other is refused as a whole.
#define VFS_QC_MASK                                                                      \
	(QCF_SPACE_USED | QCF_SPACE_SOFT | QCF_SPACE_HARD | QCF_INODES_USED | QCF_INODE_SOFT | \
	 QCF_INODE_HARD | QCF_SPACE_TIMER | QCF_INODE_TIMER)

// Grace periods follow the usage against the soft limit: below it none runs, at or above it one
// starts unless the caller set the timer itself.
static void check_grace(qsize_t used, qsize_t soft, time_t *timer, struct dquot *dquot, int warned_b,
			bool timer_set, unsigned int grace)
{
	// With a soft limit of 100, usage of 99 clears the timer and the warning, even a timer just
	// supplied by the caller. Usage of 100 starts one at now plus grace, unless the caller gave
	// its own. Without a soft limit no grace runs.
	if (!soft || used < soft) {
		*timer = 0;
		clear_bit(warned_b, &dquot->dq_flags);
	} else if (!timer_set) {
		*timer = (time_t)(get_seconds() + grace);
	}
}

static int do_set_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	struct mem_dqinfo *dqi = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];
	bool check_blim = false, check_ilim = false;

	if (di->d_fieldmask & ~VFS_QC_MASK)
		return -EINVAL;
	// Everything is checked before the lock is taken, so a refused request leaves the record
	// untouched. Values for fields not named in the mask are not looked at.
	if (((di->d_fieldmask & QCF_SPACE_SOFT) && di->d_spc_softlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QCF_SPACE_HARD) && di->d_spc_hardlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QCF_INODE_SOFT) && di->d_ino_softlimit > (u64)dqi->dqi_max_ino_limit) ||
	    ((di->d_fieldmask & QCF_INODE_HARD) && di->d_ino_hardlimit > (u64)dqi->dqi_max_ino_limit))
		return -ERANGE;

	spin_lock(&dq_data_lock);
	if (di->d_fieldmask & QCF_SPACE_USED) {
		// The caller's figure includes reserved space: 800 with 100 reserved stores 700.
		dm->dqb_curspace = (qsize_t)di->d_space - dm->dqb_rsvspace;
		check_blim = true;
		// Every group of fields set here leaves its own bit, counted from DQ_SET_BASE_B.
		set_bit(DQ_SET_BASE_B + QIF_SPACE_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QCF_SPACE_SOFT)
		dm->dqb_bsoftlimit = (qsize_t)di->d_spc_softlimit;
	if (di->d_fieldmask & QCF_SPACE_HARD)
		dm->dqb_bhardlimit = (qsize_t)di->d_spc_hardlimit;
	// A new limit can put unchanged usage on the other side of the soft limit, so the grace period
	// is worked out again.
	if (di->d_fieldmask & (QCF_SPACE_SOFT | QCF_SPACE_HARD)) {
		check_blim = true;
		set_bit(DQ_SET_BASE_B + QIF_BLIMITS_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QCF_INODES_USED) {
		dm->dqb_curinodes = (qsize_t)di->d_ino_count;
		check_ilim = true;
		set_bit(DQ_SET_BASE_B + QIF_INODES_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QCF_INODE_SOFT)
		dm->dqb_isoftlimit = (qsize_t)di->d_ino_softlimit;
	if (di->d_fieldmask & QCF_INODE_HARD)
		dm->dqb_ihardlimit = (qsize_t)di->d_ino_hardlimit;
	if (di->d_fieldmask & (QCF_INODE_SOFT | QCF_INODE_HARD)) {
		check_ilim = true;
		set_bit(DQ_SET_BASE_B + QIF_ILIMITS_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QCF_SPACE_TIMER) {
		dm->dqb_btime = (time_t)di->d_spc_timer;
		check_blim = true;
		set_bit(DQ_SET_BASE_B + QIF_BTIME_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QCF_INODE_TIMER) {
		dm->dqb_itime = (time_t)di->d_ino_timer;
		check_ilim = true;
		set_bit(DQ_SET_BASE_B + QIF_ITIME_B, &dquot->dq_flags);
	}
	// Runs after all fields are stored, so usage, limit and timer given in one request are judged
	// together.
	if (check_blim)
		check_grace(dm->dqb_curspace, dm->dqb_bsoftlimit, &dm->dqb_btime, dquot,
			    DQ_SPACE_WARNED_B, di->d_fieldmask & QCF_SPACE_TIMER, dqi->dqi_bgrace);
	if (check_ilim)
		check_grace(dm->dqb_curinodes, dm->dqb_isoftlimit, &dm->dqb_itime, dquot,
			    DQ_INODE_WARNED_B, di->d_fieldmask & QCF_INODE_TIMER, dqi->dqi_igrace);
	// DQ_NO_LIMITS_B has to match the four limits at all times, so it is recomputed under the same
	// lock hold.
	if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
		clear_bit(DQ_NO_LIMITS_B, &dquot->dq_flags);
	else
		set_bit(DQ_NO_LIMITS_B, &dquot->dq_flags);
	spin_unlock(&dq_data_lock);
	mark_dquot_dirty(dquot);
	return 0;
}

int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);
	int rc;

	if (!dquot)
		return -ESRCH;
	// Changes stay in memory, marked dirty. If the dqput below drops the last reference, it writes
	// them out.
	rc = do_set_dqblk(dquot, di);
	dqput(dquot);
	return rc;
}
EXPORT_SYMBOL(dquot_set_dqblk);

int dquot_get_state(struct super_block *sb, struct qc_state *state)
{
	struct quota_info *dqopt = sb_dqopt(sb);

	mutex_lock(&dqopt->dqonoff_mutex);
	memset(state, 0, sizeof(*state));
	for (int type = 0; type < MAXQUOTAS; type++) {
		struct qc_type_state *tstate = &state->s_state[type];
		struct mem_dqinfo *mi = &dqopt->info[type];

		// Types that are off keep the zeros from the memset, which is how the caller tells them
		// apart.
		if (!sb_has_quota_active(sb, type))
			continue;
		tstate->flags = QCS_ACCOUNTING;
		if (test_bit(DQF_SYS_FILE_B, &mi->dqi_flags))
			tstate->flags |= QCS_SYSFILE;
		if (test_bit(DQF_ROOT_SQUASH_B, &mi->dqi_flags))
			tstate->flags |= QCS_ROOT_SQUASH;
		if (sb_has_quota_limits_enabled(sb, type))
			tstate->flags |= QCS_ENFORCED;
		tstate->spc_timelimit = mi->dqi_bgrace;
		tstate->ino_timelimit = mi->dqi_igrace;
		// An active type has its file set, and dqonoff_mutex keeps quota-off from clearing it
		// during the read.
		tstate->ino = dqopt->files[type]->i_ino;
		tstate->blocks = dqopt->files[type]->i_blocks;
		tstate->nextents = 1;
	}
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;
}
EXPORT_SYMBOL(dquot_get_state);

int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct mem_dqinfo *mi;
	int err = 0;

	if (ii->i_fieldmask & (QCF_SPACE_WARNS | QCF_INODE_WARNS | QCF_RT_WARNS | QCF_RT_TIMER))
		return -EINVAL;
	mutex_lock(&dqopt->dqonoff_mutex);
	// Checked under dqonoff_mutex, so the type stays active until the information has been changed
	// and written.
	if (!sb_has_quota_active(sb, type)) {
		err = -ESRCH;
		goto out;
	}
	mi = &dqopt->info[type];
	// Root squash is a property of the oldest format only.
	if ((ii->i_fieldmask & QCF_FLAGS) && (ii->i_flags & QCS_ROOT_SQUASH) &&
	    mi->dqi_fmt_id != QFMT_VFS_OLD) {
		err = -EINVAL;
		goto out;
	}
	spin_lock(&dq_data_lock);
	if (ii->i_fieldmask & QCF_SPACE_TIMER)
		mi->dqi_bgrace = ii->i_spc_timelimit;
	if (ii->i_fieldmask & QCF_INODE_TIMER)
		mi->dqi_igrace = ii->i_ino_timelimit;
	// Without QCF_FLAGS the root squash bit is left alone; with it, a missing QCS_ROOT_SQUASH
	// clears the bit.
	if (ii->i_fieldmask & QCF_FLAGS) {
		if (ii->i_flags & QCS_ROOT_SQUASH)
			set_bit(DQF_ROOT_SQUASH_B, &mi->dqi_flags);
		else
			clear_bit(DQF_ROOT_SQUASH_B, &mi->dqi_flags);
	}
	spin_unlock(&dq_data_lock);
	mark_info_dirty(sb, type);
	// Written at once instead of waiting for a sync, and outside dq_data_lock, as the write takes
	// a mutex and may sleep.
	sb->dq_op->write_info(sb, type);
out:
	mutex_unlock(&dqopt->dqonoff_mutex);
	return err;
}
EXPORT_SYMBOL(dquot_set_dqinfo);

// For quota files that an administrator names by path: turning on and off loads and unloads the
// whole type.
const struct quotactl_ops dquot_quotactl_ops = {
	.quota_on = dquot_quota_on,
	.quota_off = dquot_quota_off,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
};
EXPORT_SYMBOL(dquot_quotactl_ops);

// For file systems with DQOPT_SYSFILE: there is no file to name, and enable and disable switch
// only the limits. The other operations are shared with the table above.
const struct quotactl_ops dquot_quotactl_sysfile_ops = {
	.quota_enable = dquot_quota_enable,
	.quota_disable = dquot_quota_disable,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
};
EXPORT_SYMBOL(dquot_quotactl_sysfile_ops);
