// Changing a file's access and modification times: to now (any writer may) or to given times
// (only the owner or a capable caller).
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/fdtable.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

// The system calls here copy their times from user memory, convert them to a pair of timespecs
// (access time first, then modification time) and pass them on to one routine that finds the file
// by path or descriptor. A null pair means "now" for both. The last step builds the attribute
// request, checks write access where no explicit time is given, and applies it under the inode
// lock while holding write access to the mount.
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

// The two markers, 1073741823 and 1073741822, lie above the largest real value 999999999, so they
// cannot be mistaken for a time.
static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

static int utimes_common(const struct path *path, struct timespec *times)
{
	int error;
	struct iattr newattrs;
	struct inode *inode = path->dentry->d_inode;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	// Both "now" is the same request as no times at all.
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	// Starts with both times and drops the omitted ones. A time set to "now" keeps its bit but
	// gets no _SET bit and no value. With "now" and omit together neither _SET bit is present, so
	// that pair too takes the write-access path.
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT)
			newattrs.ia_valid &= ~ATTR_ATIME;
		else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT)
			newattrs.ia_valid &= ~ATTR_MTIME;
		else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		// Times given explicitly need ownership; the all-"now" request only write access.
		if (newattrs.ia_valid & (ATTR_ATIME_SET | ATTR_MTIME_SET))
			newattrs.ia_valid |= ATTR_TIMES_SET;
		else
			newattrs.ia_valid |= ATTR_TOUCH;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
	if (newattrs.ia_valid & ATTR_TOUCH) {
		// The bit only selects the check here and is removed before notify_change sees the
		// request.
		newattrs.ia_valid &= ~ATTR_TOUCH;
		error = -EACCES;
		if (IS_IMMUTABLE(inode))
			goto mnt_drop_write_and_out;
		// An owner may touch a file without having write permission on it.
		if (!inode_owner_or_capable(inode)) {
			error = inode_permission(inode, MAY_WRITE);
			if (error)
				goto mnt_drop_write_and_out;
		}
	}
	inode_lock(inode);
	error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
// Every exit after mnt_want_write succeeded must pass here to give the mount's write access back.
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}

static long do_utimes(int dfd, const char __user *filename, struct timespec *times, int flags)
{
	int error = -EINVAL;

	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return error;
	// A null name with a real descriptor means the open file itself; there is no link to follow
	// then, so AT_SYMLINK_NOFOLLOW is refused.
	if (filename == nullptr && dfd != AT_FDCWD) {
		struct fd f;

		if (flags & AT_SYMLINK_NOFOLLOW)
			return error;
		f = fdget(dfd);
		if (!f.file)
			return -EBADF;
		error = utimes_common(&f.file->f_path, times);
		fdput(f);
	} else {
		struct path path;
		// Without LOOKUP_FOLLOW a final symbolic link is itself the file changed.
		unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned)LOOKUP_FOLLOW;

		error = user_path_at(dfd, filename, lookup_flags, &path);
		if (error)
			return error;
		error = utimes_common(&path, times);
		path_put(&path);
	}
	return error;
}

SYSCALL_DEFINE4(utimensat, int, dfd, const char __user *, filename, struct timespec __user *,
		utimes, int, flags)
{
	struct timespec tstimes[2];

	if (utimes) {
		if (copy_from_user(&tstimes, utimes, sizeof(tstimes)))
			return -EFAULT;
		// Nothing to change.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

SYSCALL_DEFINE3(futimesat, int, dfd, const char __user *, filename, struct timeval __user *,
		utimes)
{
	struct timeval times[2];
	struct timespec tstimes[2];

	if (utimes) {
		if (copy_from_user(&times, utimes, sizeof(times)))
			return -EFAULT;
		// Checked before scaling: at most 999999 * 1000 = 999999000 results, which fits a 32-bit
		// long and cannot equal a marker.
		if (times[0].tv_usec >= 1000000 || times[0].tv_usec < 0 ||
		    times[1].tv_usec >= 1000000 || times[1].tv_usec < 0)
			return -EINVAL;
		tstimes[0].tv_sec = times[0].tv_sec;
		tstimes[0].tv_nsec = 1000 * times[0].tv_usec;
		tstimes[1].tv_sec = times[1].tv_sec;
		tstimes[1].tv_nsec = 1000 * times[1].tv_usec;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

SYSCALL_DEFINE2(utimes, char __user *, filename, struct timeval __user *, utimes)
{
	return sys_futimesat(AT_FDCWD, filename, utimes);
}

// The caller's layout in user memory: two 32-bit counts of whole seconds, so the field order and
// sizes must stay.
struct utimbuf {
	s32 actime;
	s32 modtime;
};

SYSCALL_DEFINE2(utime, char __user *, filename, struct utimbuf __user *, times)
{
	struct timespec tv[2];

	if (times) {
		if (get_user(tv[0].tv_sec, &times->actime) ||
		    get_user(tv[1].tv_sec, &times->modtime))
			return -EFAULT;
		tv[0].tv_nsec = 0;
		tv[1].tv_nsec = 0;
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}
