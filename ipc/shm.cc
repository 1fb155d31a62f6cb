// System V shared memory. A segment is an unlinked file of the internal shared-memory mount;
// each attach maps a wrapper file whose mapping operations count the attachments, so that a
// removed segment lives exactly as long as something still maps it.
#include <norvo/hugetlb.h>
#include "util.h"
#include <norvo/shm.h>
#include <norvo/shmem_fs.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/path.h>
#include <norvo/dcache.h>
#include <norvo/uaccess.h>
#include <norvo/seq_file.h>
#include <norvo/timekeeping.h>
#include <norvo/user_namespace.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/security.h>

// One segment. It sits in the namespace's identifier table through shm_perm, whose lock guards the
// fields that change, and on its creator's list through shm_clist.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	struct file *shm_file;
	// Counts mappings, not shmat calls: a fork or a split of a mapping adds one through shm_open.
	// do_shmat also holds one for a short while as a guard against removal.
	unsigned long shm_nattch;
	// The size in bytes as requested, not rounded up, so that shm_destroy works out the same page
	// count that newseg added to shm_tot.
	unsigned long shm_segsz;
	time_t shm_atim;
	time_t shm_dtim;
	time_t shm_ctim;
	pid_t shm_cprid;
	pid_t shm_lprid;
	// The user charged for locked memory, or NULL when nobody is. The refund has to go to this
	// user, who may differ from the one who unlocks or removes the segment.
	struct user_struct *mlock_user;
	// NULL once the creating task has exited; shm_destroy_orphaned looks for just that.
	struct task_struct *shm_creator;
	struct list_head shm_clist;
};

// Private data of one attachment file. It owns a reference to the namespace and one to the
// segment's file, both dropped in shm_release, and finds the segment again by identifier instead
// of by pointer.
struct shm_file_data {
	int id;
	struct ipc_namespace *ns;
	struct file *file;
	// The mapping operations that the segment's file installed, kept so that shm_fault can forward
	// to them. NULL until shm_mmap has run.
	const struct vm_operations_struct *vm_ops;
};

#define shm_file_data(file) ((struct shm_file_data *)(file)->private_data)


// Returns the segment unlocked, or an error pointer. SHM_STAT uses it, where the number passed in
// is a table slot and not a full identifier. The caller must be inside an RCU read section for as
// long as it uses the result.
static inline struct shmid_kernel *shm_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object(&shm_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct shmid_kernel *)ipcp;
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

// The lookup for identifiers that come from callers. The result is not locked either, so a caller
// that goes on to lock it must test ipc_valid_object afterwards, as a removal may have come in
// between.
static inline struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&shm_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct shmid_kernel *)ipcp;
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

// Where the code holds an attachment the segment cannot be gone.
static inline struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_lock(&shm_ids(ns), id);

	BUG_ON(IS_ERR(ipcp));
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

// Drops the segment's lock and also leaves the RCU read section; code that locks with
// rcu_read_lock and ipc_lock_object and ends here must not call rcu_read_unlock again.
static inline void shm_unlock(struct shmid_kernel *shp)
{
	ipc_unlock(&shp->shm_perm);
}

static void shm_rcu_free(struct rcu_head *head)
{
	ipc_rcu_free(head);
}

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes give (5000 + 4095) >> 12 = 2. A size
// close to the top of the range wraps to a tiny count, which newseg has to catch.
static inline unsigned long shm_pages(unsigned long size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

// Segment locked, table semaphore held for writing.
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	struct file *shm_file = shp->shm_file;

	// Cleared under the lock, so that the statistics code, which tests this pointer, passes over a
	// segment on its way out.
	shp->shm_file = NULL;
	ns->shm_tot -= shm_pages(shp->shm_segsz);
	list_del_init(&shp->shm_clist);
	ipc_rmid(&shm_ids(ns), &shp->shm_perm);
	// The remaining steps work on the file and may sleep, so the spinlock goes first. The
	// segment's memory stays valid until the reference is put at the end, which is why mlock_user
	// can still be read below.
	shm_unlock(shp);
	// A segment removed while locked gives its charge back to the user who locked it; a
	// huge-page segment returns what its creation charged.
	if (!is_file_hugepages(shm_file))
		shmem_lock(shm_file, 0, shp->mlock_user);
	else if (shp->mlock_user)
		user_shm_unlock((size_t)i_size_read(file_inode(shm_file)), shp->mlock_user);
	fput(shm_file);
	ipc_rcu_putref(shp, shm_rcu_free);
}

// An unattached segment goes if it was marked for removal or if the namespace forces removal. Call
// it with the table semaphore held for writing, since a true result is followed by shm_destroy.
static bool shm_may_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	return shp->shm_nattch == 0 &&
	       (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// Called back through ipcget to create a segment; returns its identifier or a negative error.
// Limits are tested before anything is allocated, and the segment enters the table last.
static int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	key_t key = params->key;
	int shmflg = params->flg;
	size_t size = params->u.size;
	unsigned long numpages = shm_pages(size);
	struct shmid_kernel *shp;
	struct file *file;
	char name[13];
	int id;

	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	// Catches the wrap in shm_pages: for the largest size the sum wraps to 4094, the page count is
	// 0, and 0 is less than the size.
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	// The first half catches a sum that wraps around, which would otherwise look like a small
	// total and pass the limit.
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;
	shp = (struct shmid_kernel *)ipc_rcu_alloc(sizeof(*shp));
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = key;
	// Keeps the permission bits alone. SHM_DEST and SHM_LOCKED live in the same field above them
	// and must not come from the caller's flags.
	shp->shm_perm.mode = (umode_t)(shmflg & 0777);
	shp->shm_perm.security = NULL;
	shp->mlock_user = NULL;

	// Four letters, eight hex digits and the terminator fill the 13 bytes of name exactly.
	snprintf(name, sizeof(name), "SYSV%08x", key);
	if (shmflg & SHM_HUGETLB) {
		// The flags can carry the base-2 logarithm of the huge page size: 21 asks for 1 << 21
		// bytes, or 2 MiB. Zero means the default size, and a size with no matching pool gives
		// NULL and so -EINVAL.
		int size_log = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
		struct hstate *hs = size_log ? size_to_hstate(1UL << size_log) :
			(hugetlb_max_hstate ? &default_hstate : NULL);

		if (!hs) {
			ipc_rcu_putref(shp, shm_rcu_free);
			return -EINVAL;
		}
		file = hugetlb_file_setup(name, ALIGN(size, huge_page_size(hs)),
					  (shmflg & SHM_NORESERVE) ? VMF_NO_RESERVE : 0,
					  &shp->mlock_user, HUGETLB_SHMFS_INODE, size_log);
	} else {
		// SHM_NORESERVE is ignored here while sysctl_overcommit_memory is 2; the huge-page branch
		// passes it on in any case.
		file = shmem_kernel_file_setup(name, (loff_t)size,
					       (shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != 2 ?
						       VMF_NO_RESERVE : 0);
	}
	if (IS_ERR(file)) {
		ipc_rcu_putref(shp, shm_rcu_free);
		return (int)PTR_ERR(file);
	}

	shp->shm_cprid = task_tgid_vnr(current);
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = get_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	shp->shm_creator = current;

	// From here on other tasks can look the segment up, so the fields above must be filled in
	// first. On success it comes back locked and inside an RCU read section, which is why both are
	// released below.
	id = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (id < 0) {
		fput(file);
		ipc_rcu_putref(shp, shm_rcu_free);
		return id;
	}
	list_add(&shp->shm_clist, &current->sysvshm.shm_clist);
	// Memory-map listings show the identifier as the file's inode number.
	file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += numpages;
	// Read before the unlock: afterwards another task may remove the segment.
	id = shp->shm_perm.id;
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	return id;
}

// Runs when the key already names a segment. Asking for more than it has fails; asking for less,
// or for 0 because the size is not known, succeeds.
static int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);

	return shp->shm_segsz < params->u.size ? -EINVAL : 0;
}

long ksys_shmget(key_t key, size_t size, int shmflg)
{
	static const struct ipc_ops shm_ops = { .getnew = newseg, .associate = NULL,
						.more_checks = shm_more_checks };
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params params;

	params.key = key;
	params.flg = shmflg;
	params.u.size = size;
	return ipcget(ns, &shm_ids(ns), &shm_ops, &params);
}

// ---- the attachment file and its mappings ------------------------------------------------------

static void shm_open(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);
	struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);

	shp->shm_atim = get_seconds();
	shp->shm_lprid = task_tgid_vnr(current);
	shp->shm_nattch++;
	shm_unlock(shp);
}

static void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);
	struct ipc_namespace *ns = sfd->ns;
	struct shmid_kernel *shp;

	// Taken before the segment's lock because this may be the last mapping, and shm_destroy needs
	// both. shm_open does without the semaphore, as it never destroys.
	down_write(&shm_ids(ns).rwsem);
	shp = shm_lock(ns, sfd->id);
	shp->shm_lprid = task_tgid_vnr(current);
	shp->shm_dtim = get_seconds();
	shp->shm_nattch--;
	if (shm_may_destroy(ns, shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
	up_write(&shm_ids(ns).rwsem);
}

static int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	return sfd->vm_ops->fault(vma, vmf);
}

static const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.fault = shm_fault,
};

// Lets the segment's own file set up the mapping, then puts shm_vm_ops over the operations it
// installed. If the inner call fails nothing has been counted, so there is nothing to undo.
static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(file);
	int ret = sfd->file->f_op->mmap(sfd->file, vma);

	if (ret)
		return ret;
	sfd->vm_ops = vma->vm_ops;
	BUG_ON(!sfd->vm_ops->fault);
	vma->vm_ops = &shm_vm_ops;
	// The kernel calls open for copies of a mapping, not for a new one, so the first has to be
	// counted by hand. Without this the later shm_close would take away a count that was never
	// added.
	shm_open(vma);
	return 0;
}

// Runs when the last reference to the attachment file goes. The count in shm_nattch is not touched
// here: shm_close has already handled it for each mapping.
static int shm_release(struct inode *, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data(file);

	put_ipc_ns(sfd->ns);
	fput(sfd->file);
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct shm_file_data *sfd = shm_file_data(file);

	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

static long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct shm_file_data *sfd = shm_file_data(file);

	if (!sfd->file->f_op->fallocate)
		return -EOPNOTSUPP;
	return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

// Ignores the requested offset and reports the current position, without an error.
static loff_t shm_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

static const struct file_operations shm_file_operations = {
	.llseek = shm_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.fallocate = shm_fallocate,
};

// Lets the huge-page file choose the address, since such a mapping must be aligned to its page
// size. It is absent from the ordinary table, so normal attachments get the usual address search.
static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr,
					   unsigned long len, unsigned long pgoff,
					   unsigned long flags)
{
	struct shm_file_data *sfd = shm_file_data(file);

	return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

static const struct file_operations shm_file_operations_huge = {
	.llseek = shm_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
	.fallocate = shm_fallocate,
};

// The operations table is the mark that do_shmat leaves on a huge-page attachment, so this is true
// for attachment files alone and not for the segment's own huge-page file.
bool is_file_shm_hugepages(struct file *file)
{
	return file->f_op == &shm_file_operations_huge;
}

// Returns 0 and stores the address in *raddr, or returns a negative error. When the mapping itself
// fails *raddr holds the error value, so callers must go by the return value. shmlba has to be a
// power of two, as it is used as a mask.
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr,
	      unsigned long shmlba)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	unsigned long addr = (unsigned long)shmaddr;
	unsigned long flags, prot, size, populate = 0;
	struct shmid_kernel *shp;
	struct shm_file_data *sfd;
	struct mm_struct *mm = current->mm;
	struct file *file, *base;
	struct path path;
	fmode_t f_mode;
	short acc_mode;
	long err;

	if (shmid < 0)
		return -EINVAL;
	if (addr) {
		// With a shmlba of 0x1000 and SHM_RND, 0x12345 becomes 0x12000; without the flag it is
		// refused.
		if (addr & (shmlba - 1)) {
			// Rounding down must not turn a request into a fixed mapping at address 0.
			if ((shmflg & SHM_RND) && addr >= shmlba)
				addr &= ~(shmlba - 1);
			else
				return -EINVAL;
		}
		flags = MAP_SHARED | MAP_FIXED;
	} else {
		// Replacing existing mappings makes no sense without an address to replace them at.
		if (shmflg & SHM_REMAP)
			return -EINVAL;
		flags = MAP_SHARED;
	}
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_mode = FM_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_mode = FM_READ | FM_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	rcu_read_lock();
	shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	if (ipcperms(ns, &shp->shm_perm, acc_mode)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&shp->shm_perm);
	// The permission check ran without the lock, so the segment may have been removed meanwhile
	// and its shm_file cleared.
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock_object(&shp->shm_perm);
		rcu_read_unlock();
		return -EIDRM;
	}
	base = get_file(shp->shm_file);
	path = base->f_path;
	path_get(&path);
	// A temporary hold that keeps the segment in existence while no lock is held. Attaching to an
	// idle segment takes the count to 1 here, to 2 in shm_open, and back to 1 at out_nattch.
	shp->shm_nattch++;
	size = (unsigned long)i_size_read(path.dentry->d_inode);
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();

	err = -ENOMEM;
	sfd = (struct shm_file_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
	if (!sfd) {
		// Until the attachment file exists, the path and file references belong to this function
		// and each failure must drop both. Later a single fput of the new file releases everything
		// through shm_release.
		path_put(&path);
		fput(base);
		goto out_nattch;
	}
	file = alloc_file(&path, f_mode,
			  is_file_hugepages(base) ? &shm_file_operations_huge : &shm_file_operations);
	if (IS_ERR(file)) {
		err = PTR_ERR(file);
		kfree(sfd);
		path_put(&path);
		fput(base);
		goto out_nattch;
	}
	file->private_data = sfd;
	file->f_mapping = base->f_mapping;
	sfd->id = shp->shm_perm.id;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = base;
	sfd->vm_ops = NULL;

	err = security_mmap_file(file, prot, flags);
	if (err)
		goto out_fput;

	down_write(&mm->mmap_sem);
	err = -EINVAL;
	// A fixed mapping silently replaces whatever is in its range, so without SHM_REMAP the range
	// must be free and must not wrap past the end of the address space.
	if (addr && !(shmflg & SHM_REMAP)) {
		if (addr + size < addr || find_vma_intersection(mm, addr, addr + size))
			goto invalid;
	}
	addr = do_mmap_pgoff(file, addr, size, prot, flags, 0, &populate);
	*raddr = addr;
	err = 0;
	if (IS_ERR_VALUE(addr))
		err = (long)addr;
invalid:
	// Must be released before the table semaphore is taken below: an unmap runs shm_close with
	// mmap_sem held, so the order is mmap_sem first. __mm_populate also takes mmap_sem itself.
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(addr, populate, 1);
out_fput:
	// On success the new mapping holds its own reference and the file lives on; on failure this is
	// the last one.
	fput(file);

out_nattch:
	// Success and failure both drop the temporary hold here. If the segment was marked for removal
	// during the call and nothing got mapped, this is where it is destroyed.
	down_write(&shm_ids(ns).rwsem);
	shp = shm_lock(ns, shmid);
	shp->shm_nattch--;
	if (shm_may_destroy(ns, shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
	up_write(&shm_ids(ns).rwsem);
	return err;
}

// True if the mapping belongs to an attachment that began at addr. For an attachment at 0x10000
// with 4096-byte pages, a piece at 0x13000 must have page offset 3. A mapping that starts below
// addr wraps to a huge number and does not match.
static bool is_shm_attachment_at(struct vm_area_struct *vma, unsigned long addr)
{
	return vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff;
}

long ksys_shmdt(char __user *shmaddr)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = (unsigned long)shmaddr;
	struct vm_area_struct *vma, *next;
	struct file *file = NULL;
	loff_t size = 0;
	long retval = -EINVAL;

	if (addr & ~PAGE_MASK)
		return retval;
	down_write(&mm->mmap_sem);
	vma = find_vma(mm, addr);
	// The first page of the attachment may already be unmapped, so the search goes on past addr
	// until a piece with the right offset turns up.
	while (vma) {
		next = vma->vm_next;
		if (is_shm_attachment_at(vma, addr)) {
			// File and size are read before the unmap, which may drop the last references.
			// Afterwards the pointer is compared but not followed.
			file = shm_file_data(vma->vm_file)->file;
			size = i_size_read(file_inode(file));
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	// Pieces of the same attachment left by a partial unmap or a protection change.
	size = PAGE_ALIGN(size);
	while (vma && (loff_t)(vma->vm_end - addr) <= size) {
		next = vma->vm_next;
		// The offset test alone could match a piece of another segment moved into this range,
		// hence the file comparison. The operations are checked first, as private_data has this
		// layout for shm attachments alone.
		if (is_shm_attachment_at(vma, addr) && shm_file_data(vma->vm_file)->file == file)
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}
	up_write(&mm->mmap_sem);
	return retval;
}

// ---- control ----------------------------------------------------------------------------------

static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);

	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		// A removed segment is no longer found by its key.
		shp->shm_perm.key = IPC_PRIVATE;
		shm_unlock(shp);
	} else {
		shm_destroy(ns, shp);
	}
}

// Adds up resident and swapped pages over the whole table. The caller holds the table semaphore,
// so the number of entries stays fixed and the walk can stop once it has met them all.
static void shm_get_stat(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
	int total = 0, in_use = shm_ids(ns).in_use;

	*rss = 0;
	*swp = 0;
	for (int next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
		struct kern_ipc_perm *ipc =
			(struct kern_ipc_perm *)idr_find(&shm_ids(ns).ipcs_idr, next_id);
		struct shmid_kernel *shp;
		struct inode *inode;

		if (!ipc)
			continue;
		total++;
		shp = container_of(ipc, struct shmid_kernel, shm_perm);
		if (!shp->shm_file)
			continue;
		inode = file_inode(shp->shm_file);
		if (is_file_hugepages(shp->shm_file)) {
			*rss += inode->i_mapping->nrpages << huge_page_order(&default_hstate);
			continue;
		}
		*rss += inode->i_mapping->nrpages;
		spin_lock(&SHMEM_I(inode)->lock);
		*swp += SHMEM_I(inode)->swapped;
		spin_unlock(&SHMEM_I(inode)->lock);
	}
}

// Returns the number of bytes not copied, so nonzero means failure. The old layout has narrower
// fields: 65537 attachments are reported as 1.
static unsigned long copy_shmid_to_user(void __user *buf, struct shmid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in));

	struct shmid_ds out;

	// Clears padding and unassigned fields too, so that no stack contents reach the user.
	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
	out.shm_segsz = (int)in->shm_segsz;
	out.shm_atime = (int)in->shm_atime;
	out.shm_dtime = (int)in->shm_dtime;
	out.shm_ctime = (int)in->shm_ctime;
	out.shm_cpid = (unsigned short)in->shm_cpid;
	out.shm_lpid = (unsigned short)in->shm_lpid;
	out.shm_nattch = (unsigned short)in->shm_nattch;
	return copy_to_user(buf, &out, sizeof(out));
}

static int shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, void __user *buf,
		       int version)
{
	struct kern_ipc_perm *ipcp;
	struct shmid64_ds shmid64;
	struct shmid_kernel *shp;
	int err = 0;

	memset(&shmid64, 0, sizeof(shmid64));
	// The user's data is copied before any lock is taken, because the copy can fault and sleep.
	if (cmd == IPC_SET) {
		if (version == IPC_64) {
			if (copy_from_user(&shmid64, buf, sizeof(shmid64)))
				return -EFAULT;
		} else {
			struct shmid_ds tbuf_old;

			if (copy_from_user(&tbuf_old, buf, sizeof(tbuf_old)))
				return -EFAULT;
			shmid64.shm_perm.uid = tbuf_old.shm_perm.uid;
			shmid64.shm_perm.gid = tbuf_old.shm_perm.gid;
			shmid64.shm_perm.mode = tbuf_old.shm_perm.mode;
		}
	}

	down_write(&shm_ids(ns).rwsem);
	rcu_read_lock();
	ipcp = ipcctl_pre_down_nolock(ns, &shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	switch (cmd) {
	case IPC_RMID:
		ipc_lock_object(&shp->shm_perm);
		do_shm_rmid(ns, ipcp);
		// do_shm_rmid has already left the RCU read section, so this jumps past the unlock.
		goto out_up;
	case IPC_SET:
		ipc_lock_object(&shp->shm_perm);
		err = ipc_update_perm(&shmid64.shm_perm, ipcp);
		if (!err)
			shp->shm_ctim = get_seconds();
		ipc_unlock_object(&shp->shm_perm);
		break;
	default:
		err = -EINVAL;
	}
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&shm_ids(ns).rwsem);
	return err;
}

static int shmctl_nolock(struct ipc_namespace *ns, int shmid, int cmd, int version,
			 void __user *buf)
{
	struct shmid_kernel *shp;
	int err, result;

	switch (cmd) {
	case IPC_INFO: {
		struct shminfo64 shminfo;

		memset(&shminfo, 0, sizeof(shminfo));
		shminfo.shmmni = shminfo.shmseg = (unsigned long)ns->shm_ctlmni;
		shminfo.shmmax = ns->shm_ctlmax;
		shminfo.shmall = ns->shm_ctlall;
		shminfo.shmmin = SHMMIN;
		if (version == IPC_64) {
			if (copy_to_user(buf, &shminfo, sizeof(shminfo)))
				return -EFAULT;
		} else {
			struct shminfo out;

			// The old structure holds ints, so a larger limit is shown as INT_MAX instead of a
			// cut-off value.
			out.shmmax = shminfo.shmmax > INT_MAX ? INT_MAX : (int)shminfo.shmmax;
			out.shmmin = (int)shminfo.shmmin;
			out.shmmni = (int)shminfo.shmmni;
			out.shmseg = (int)shminfo.shmseg;
			out.shmall = (int)shminfo.shmall;
			if (copy_to_user(buf, &out, sizeof(out)))
				return -EFAULT;
		}
		down_read(&shm_ids(ns).rwsem);
		err = ipc_get_maxid(&shm_ids(ns));
		up_read(&shm_ids(ns).rwsem);
		// An empty table gives a negative highest index, which is reported as 0 so that it does
		// not look like an error.
		return err < 0 ? 0 : err;
	}
	case SHM_INFO: {
		struct shm_info shm_info;

		memset(&shm_info, 0, sizeof(shm_info));
		down_read(&shm_ids(ns).rwsem);
		shm_info.used_ids = shm_ids(ns).in_use;
		shm_get_stat(ns, &shm_info.shm_rss, &shm_info.shm_swp);
		shm_info.shm_tot = ns->shm_tot;
		err = ipc_get_maxid(&shm_ids(ns));
		up_read(&shm_ids(ns).rwsem);
		if (copy_to_user(buf, &shm_info, sizeof(shm_info)))
			return -EFAULT;
		return err < 0 ? 0 : err;
	}
	case SHM_STAT:
	case IPC_STAT: {
		struct shmid64_ds tbuf;

		memset(&tbuf, 0, sizeof(tbuf));
		rcu_read_lock();
		if (cmd == SHM_STAT) {
			shp = shm_obtain_object(ns, shmid);
			if (IS_ERR(shp)) {
				err = (int)PTR_ERR(shp);
				goto out_unlock;
			}
			// The caller passed a slot, so it gets the full identifier back and can list all
			// segments by counting through the slots.
			result = shp->shm_perm.id;
		} else {
			shp = shm_obtain_object_check(ns, shmid);
			if (IS_ERR(shp)) {
				err = (int)PTR_ERR(shp);
				goto out_unlock;
			}
			result = 0;
		}
		err = -EACCES;
		if (ipcperms(ns, &shp->shm_perm, 0444))
			goto out_unlock;
		ipc_lock_object(&shp->shm_perm);
		if (!ipc_valid_object(&shp->shm_perm)) {
			ipc_unlock_object(&shp->shm_perm);
			err = -EIDRM;
			goto out_unlock;
		}
		kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
		tbuf.shm_segsz = shp->shm_segsz;
		tbuf.shm_atime = shp->shm_atim;
		tbuf.shm_dtime = shp->shm_dtim;
		tbuf.shm_ctime = shp->shm_ctim;
		tbuf.shm_cpid = shp->shm_cprid;
		tbuf.shm_lpid = shp->shm_lprid;
		tbuf.shm_nattch = shp->shm_nattch;
		ipc_unlock_object(&shp->shm_perm);
		// The values are in tbuf by now; the copy to the user may sleep and so has to wait until
		// both locks are gone.
		rcu_read_unlock();
		if (copy_shmid_to_user(buf, &tbuf, version))
			return -EFAULT;
		return result;
	}
	default:
		return -EINVAL;
	}
out_unlock:
	rcu_read_unlock();
	return err;
}

static int shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	struct shmid_kernel *shp;
	int err = 0;

	rcu_read_lock();
	shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return (int)PTR_ERR(shp);
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}
	// Without the capability the caller must own or have created the segment. A locked-memory
	// limit of zero forbids locking but still lets the owner unlock.
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();

		if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid)) {
			err = -EPERM;
			goto out_unlock;
		}
		if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
			err = -EPERM;
			goto out_unlock;
		}
	}
	// Locking charges the segment to the user's locked-memory allowance and keeps reclaim off
	// its pages.
	// Huge pages are never evicted: there is nothing to lock.
	if (is_file_hugepages(shp->shm_file))
		goto out_unlock;
	if (cmd == SHM_LOCK) {
		struct user_struct *user = current_user();

		err = shmem_lock(shp->shm_file, 1, user);
		// Locking a segment that is already locked leaves mlock_user alone, so the later refund
		// goes to the user recorded first.
		if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
			shp->shm_perm.mode |= SHM_LOCKED;
			shp->mlock_user = user;
		}
	} else if (shp->shm_perm.mode & SHM_LOCKED) {
		struct file *shm_file = shp->shm_file;

		shmem_lock(shm_file, 0, shp->mlock_user);
		shp->shm_perm.mode &= ~SHM_LOCKED;
		shp->mlock_user = NULL;
		// The walk over the pages may sleep: outside the segment's lock.
		get_file(shm_file);
		// The extra file reference taken above keeps the mapping alive: once the lock is dropped,
		// a removal may release the segment's own reference.
		ipc_unlock_object(&shp->shm_perm);
		rcu_read_unlock();
		shmem_unlock_mapping(shm_file->f_mapping);
		fput(shm_file);
		return err;
	}
out_unlock:
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	return err;
}

long ksys_shmctl(int shmid, int cmd, void __user *buf)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	int version;

	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	// Takes the version flag out of cmd, so it has to come before the switch compares cmd with the
	// plain command values.
	version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case SHM_INFO:
	case SHM_STAT:
	case IPC_STAT:
		return shmctl_nolock(ns, shmid, cmd, version, buf);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_down(ns, shmid, cmd, buf, version);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}

// ---- orphans, exit and teardown ---------------------------------------------------------------

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	int total = 0, in_use;

	down_write(&shm_ids(ns).rwsem);
	// Read once, because shm_destroy lowers the live count. With three segments of which the first
	// two are destroyed, a fresh reading of 1 would end the loop before the third.
	in_use = shm_ids(ns).in_use;
	for (int next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
		struct kern_ipc_perm *ipc =
			(struct kern_ipc_perm *)idr_find(&shm_ids(ns).ipcs_idr, next_id);
		struct shmid_kernel *shp;

		if (!ipc)
			continue;
		total++;
		shp = container_of(ipc, struct shmid_kernel, shm_perm);
		if (shp->shm_creator || !shm_may_destroy(ns, shp))
			continue;
		// shm_destroy gives up both of these itself, so no unlock follows the call.
		rcu_read_lock();
		ipc_lock_object(&shp->shm_perm);
		shm_destroy(ns, shp);
	}
	up_write(&shm_ids(ns).rwsem);
}

static noinline void exit_shm_created(struct task_struct *task)
{
	struct ipc_namespace *ns = task->nsproxy->ipc_ns;
	struct shmid_kernel *shp, *n;

	down_write(&shm_ids(ns).rwsem);
	// The safe form of the walk is needed because entries are unlinked, and may be destroyed, on
	// the way.
	list_for_each_entry_safe(shp, n, &task->sysvshm.shm_clist, shm_clist) {
		shp->shm_creator = NULL;
		// Leaves the entry pointing to itself, so the second list_del_init in shm_destroy does no
		// harm.
		list_del_init(&shp->shm_clist);
		// Segments that are still attached survive here; with forced removal on, the shm_close
		// that ends the last mapping destroys them.
		if (ns->shm_rmid_forced && shm_may_destroy(ns, shp)) {
			rcu_read_lock();
			ipc_lock_object(&shp->shm_perm);
			shm_destroy(ns, shp);
		}
	}
	up_write(&shm_ids(ns).rwsem);
}

// Every exit comes here, and most tasks created no segment: that test runs before the frame of
// the list's walk.
notrace void exit_shm(struct task_struct *task)
{
	// A list head that is still all zero counts as empty; list_empty alone would take its NULL
	// pointer for an entry.
	if (task->sysvshm.shm_clist.next && !list_empty(&task->sysvshm.shm_clist))
		exit_shm_created(task);
}

static void do_shm_rmid_locked(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	do_shm_rmid(ns, ipcp);
}

// Each namespace starts with its own copy of the default limits, forced removal off and no pages
// charged.
void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_init_ids(&shm_ids(ns));
}

void shm_exit_ns(struct ipc_namespace *ns)
{
	// Has to come before idr_destroy, since destroying a segment still removes its entry from that
	// table.
	free_ipcs(ns, &shm_ids(ns), do_shm_rmid_locked);
	idr_destroy(&ns->ids[IPC_SHM_IDS].ipcs_idr);
}

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = s->user_ns;
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	unsigned long rss = 0, swp = 0;

	if (shp->shm_file) {
		struct inode *inode = file_inode(shp->shm_file);

		if (is_file_hugepages(shp->shm_file)) {
			rss = inode->i_mapping->nrpages << huge_page_order(&default_hstate);
		} else {
			rss = inode->i_mapping->nrpages;
			swp = SHMEM_I(inode)->swapped;
		}
	}
	// The order and widths of the columns must match the header line in shm_init. Identifiers are
	// translated for the reader's user namespace, and the last two columns are bytes, not pages.
	seq_printf(s,
		   "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
		   shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz,
		   shp->shm_cprid, shp->shm_lprid, shp->shm_nattch,
		   from_kuid_munged(user_ns, shp->shm_perm.uid),
		   from_kgid_munged(user_ns, shp->shm_perm.gid),
		   from_kuid_munged(user_ns, shp->shm_perm.cuid),
		   from_kgid_munged(user_ns, shp->shm_perm.cgid), (unsigned long)shp->shm_atim,
		   (unsigned long)shp->shm_dtim, (unsigned long)shp->shm_ctim, rss * PAGE_SIZE,
		   swp * PAGE_SIZE);
	return 0;
}

void shm_init(void)
{
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}
