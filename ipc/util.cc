// The common layer of System V IPC: identifier tables, the get-or-create protocol, permission and
// owner checks, record conversions, the allocator with its reference header, and the
// /proc/sysvipc listings.
#include "util.h"
#include <norvo/audit.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// Prepares an empty identifier table for one kind of object. An identifier combines a table index
// with a sequence number, so a lookup by identifier goes straight to its index, while a lookup by
// key scans the table. Adding and removing objects keep in_use equal to the number of filled
// indexes, which lets the scans stop early. The rwsem guards the table as a whole; each object's
// own spinlock, taken inside an RCU read section, guards that object. The /proc listing walks the
// same tables under the same locks.
void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	// -1 means that no particular identifier is requested; zero or more makes ipc_addid try for
	// that one.
	ids->next_id = -1;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->ipcs_idr);
}

// Answers the index with the object locked inside an RCU read section: the caller finishes the
// object before anyone can find it by identifier and use it.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int limit)
{
	kuid_t euid;
	kgid_t egid;
	int id, start;
	int next_id = ids->next_id;

	if (limit > IPCMNI)
		limit = IPCMNI;
	if (ids->in_use >= limit)
		return -ENOSPC;

	// The index is allocated below under a spinlock, where sleeping is not allowed, so memory is
	// set aside here first.
	idr_preload(GFP_KERNEL);
	spin_lock_init(&new_perm->lock);
	new_perm->deleted = false;
	rcu_read_lock();
	spin_lock(&new_perm->lock);

	euid = current_euid();
	egid = current_egid();
	new_perm->cuid = new_perm->uid = euid;
	new_perm->gid = new_perm->cgid = egid;

	// A request of 3 * IPCMNI + 5 starts the search at index 5 and gives sequence 3, which
	// rebuilds the same identifier. If index 5 is taken, the next free one is used, so the caller
	// may get 3 * IPCMNI + 6 instead.
	start = next_id < 0 ? 0 : ipcid_to_idx(next_id);
	id = idr_alloc(&ids->ipcs_idr, new_perm, start, IPCMNI, GFP_NOWAIT);
	idr_preload_end();
	if (id < 0) {
		// On failure the caller gets the object back with neither its lock nor the RCU read
		// section held, and in_use unchanged.
		spin_unlock(&new_perm->lock);
		rcu_read_unlock();
		return id;
	}

	ids->in_use++;
	if (next_id < 0) {
		new_perm->seq = ids->seq++;
	} else {
		new_perm->seq = (unsigned long)ipcid_to_seqx(next_id);
		// Only a successful allocation uses up the request; the failure path above leaves it
		// standing.
		ids->next_id = -1;
	}
	new_perm->id = ipc_buildid(id, (int)new_perm->seq);
	return id;
}

// Takes no locks itself: the caller needs the table semaphore for writing, because in_use is a
// plain counter, and the object's lock. The memory is not released here, so a lookup already
// waiting for the lock can still read the deleted flag.
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	idr_remove(&ids->ipcs_idr, ipcid_to_idx(ipcp->id));
	ids->in_use--;
	ipcp->deleted = true;
}

int ipc_get_maxid(struct ipc_ids *ids)
{
	int max_id = -1;
	int total = 0;

	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	// With indexes 0 and 7 filled, the walk ends after index 7, when total reaches 2, and answers
	// 7.
	for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
		if (idr_find(&ids->ipcs_idr, id)) {
			max_id = id;
			total++;
		}
	}
	return max_id;
}

// Table semaphore held: the first object with the key, locked.
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	int total = 0;

	for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
		struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, id);

		if (!ipc)
			continue;
		if (ipc->key != key) {
			total++;
			continue;
		}
		rcu_read_lock();
		ipc_lock_object(ipc);
		return ipc;
	}
	return NULL;
}

// Success answers the object's identifier rather than 0, and ipcget passes that on as the result
// of the call.
static int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp,
			   const struct ipc_ops *ops, struct ipc_params *params)
{
	int err;

	if (ipcperms(ns, ipcp, (short)params->flg))
		return -EACCES;
	err = ops->associate ? ops->associate(ipcp, params->flg) : 0;
	return err ? err : ipcp->id;
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
	   struct ipc_params *params)
{
	struct kern_ipc_perm *ipcp;
	int flg = params->flg;
	int err;

	// Held for writing across both search and creation, so two callers with the same new key
	// cannot each miss it and create two objects.
	down_write(&ids->rwsem);
	if (params->key == IPC_PRIVATE) {
		err = ops->getnew(ns, params);
		up_write(&ids->rwsem);
		return err;
	}
	ipcp = ipc_findkey(ids, params->key);
	if (!ipcp) {
		err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	} else {
		// IPC_EXCL counts only together with IPC_CREAT; alone, it is ignored and the existing
		// object is opened.
		if ((flg & IPC_CREAT) && (flg & IPC_EXCL))
			err = -EEXIST;
		else {
			err = 0;
			if (ops->more_checks)
				err = ops->more_checks(ipcp, params);
			if (!err)
				err = ipc_check_perms(ns, ipcp, ops, params);
		}
		ipc_unlock(ipcp);
	}
	up_write(&ids->rwsem);
	return err;
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
	kuid_t euid = current_euid();
	// Folds the owner, group and other bits into one three-bit request: 0600 and 0006 both become
	// 6.
	int requested = (flag | flag >> 3 | flag >> 6) & 7;
	int granted = ipcp->mode;

	audit_ipc_obj(ipcp);
	// Exactly one class applies, and the first match wins. With mode 0640, a group member asking
	// for 6 is granted 4; the missing 2 then needs CAP_IPC_OWNER. An owner whose own bits are
	// clear gains nothing from the group or other bits.
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid))
		granted >>= 6;
	else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
		granted >>= 3;
	if ((requested & ~granted & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

// Looks at the index part only, so an old identifier may find a newer object in the same slot. No
// lock or reference is taken: the caller must be in an RCU read section or hold the table
// semaphore.
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out;

	if (id < 0)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	out = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, ipcid_to_idx(id));
	if (!out)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	return out;
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = ipc_obtain_object(ids, id);

	if (IS_ERR(out))
		return out;
	// The slot was reused since this identifier was given out, so the object it named is gone.
	if (ipc_checkid(out, id))
		return (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
	return out;
}

// On success both the RCU read section and the object's lock are held, to be dropped with
// ipc_unlock; on error neither is. The sequence part is not compared here.
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out;

	rcu_read_lock();
	out = ipc_obtain_object(ids, id);
	if (IS_ERR(out)) {
		rcu_read_unlock();
		return out;
	}
	spin_lock(&out->lock);
	// The object may have been removed while this caller was spinning on the lock.
	if (ipc_valid_object(out))
		return out;
	spin_unlock(&out->lock);
	rcu_read_unlock();
	return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
}

struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids,
					     int id, int cmd, struct ipc64_perm *perm, int extra_perm)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
	kuid_t euid;

	if (IS_ERR(ipcp))
		return ipcp;
	audit_ipc_obj(ipcp);
	// perm is read only for IPC_SET; for other commands it is not touched.
	if (cmd == IPC_SET)
		audit_ipc_set_perm((unsigned long)extra_perm, perm->uid, perm->gid, perm->mode);
	euid = current_euid();
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) ||
	    ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return ipcp;
	return (struct kern_ipc_perm *)ERR_PTR(-EPERM);
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);

	// Both ids are checked before anything is stored, so a failure leaves the object unchanged.
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	// Only the nine permission bits come from the caller; higher mode bits keep their values.
	out->mode = (umode_t)((out->mode & ~0777) | (in->mode & 0777));
	return 0;
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	memset(out, 0, sizeof(*out));
	out->key = in->key;
	out->uid = from_kuid_munged(current_user_ns(), in->uid);
	out->gid = from_kgid_munged(current_user_ns(), in->gid);
	out->cuid = from_kuid_munged(current_user_ns(), in->cuid);
	out->cgid = from_kgid_munged(current_user_ns(), in->cgid);
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

static unsigned short high2low_uid(u32 id)
{
	// An id that does not fit in 16 bits becomes the overflow id instead of being cut: 70000 would
	// otherwise turn into 4464, another user.
	return id & ~0xffffU ? (unsigned short)overflowuid : (unsigned short)id;
}

static unsigned short high2low_gid(u32 id)
{
	return id & ~0xffffU ? (unsigned short)overflowgid : (unsigned short)id;
}

void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out)
{
	out->key = in->key;
	out->uid = high2low_uid(in->uid);
	out->gid = high2low_gid(in->gid);
	out->cuid = high2low_uid(in->cuid);
	out->cgid = high2low_gid(in->cgid);
	out->mode = in->mode;
	out->seq = in->seq;
}

// Removes the IPC_64 flag from the command in place, so the caller can switch on the bare command
// afterwards.
int ipc_parse_version(int *cmd)
{
	if (*cmd & IPC_64) {
		*cmd ^= IPC_64;
		return IPC_64;
	}
	return IPC_OLD;
}

void *ipc_alloc(int size)
{
	return size > (int)PAGE_SIZE ? vmalloc(size) : kmalloc(size, GFP_KERNEL);
}

void ipc_free(void *ptr, int)
{
	kvfree(ptr);
}

void *ipc_rcu_alloc(int size)
{
	struct ipc_rcu *out = (struct ipc_rcu *)ipc_alloc((int)sizeof(struct ipc_rcu) + size);

	if (!out)
		return NULL;
	atomic_set(&out->refcount, 1);
	// Callers see only the memory after the header; the reference functions step back one header
	// to find the count.
	return out + 1;
}

// Answers 0 once the count has reached zero: the object is then already on its way to being freed
// and must not be used.
int ipc_rcu_getref(void *ptr)
{
	struct ipc_rcu *p = (struct ipc_rcu *)ptr - 1;

	return atomic_inc_not_zero(&p->refcount);
}

void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head))
{
	struct ipc_rcu *p = (struct ipc_rcu *)ptr - 1;

	if (!atomic_dec_and_test(&p->refcount))
		return;
	// Freeing waits for a grace period, since RCU readers may still be looking at the object. func
	// receives the header's rcu_head, not the object pointer.
	call_rcu(&p->rcu, func);
}

void ipc_rcu_free(struct rcu_head *head)
{
	kvfree(container_of(head, struct ipc_rcu, rcu));
}

// ---- /proc/sysvipc ------------------------------------------------------------------------------

struct ipc_proc_iface {
	const char *path;
	const char *header;
	// Index into the namespace's array of identifier tables.
	int ids;
	int (*show)(struct seq_file *, void *);
};

struct ipc_proc_iter {
	struct ipc_namespace *ns;
	struct ipc_proc_iface *iface;
};

// The object at or after index pos with its lock taken, and pos moved past it.
static struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
	int total = 0;

	for (int id = 0; id < pos && id < IPCMNI; id++)
		if (idr_find(&ids->ipcs_idr, id))
			total++;
	if (total >= ids->in_use)
		return NULL;
	for (; pos < IPCMNI; pos++) {
		struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (int)pos);

		if (ipc) {
			*new_pos = pos + 1;
			rcu_read_lock();
			ipc_lock_object(ipc);
			return ipc;
		}
	}
	return NULL;
}

// Position 0 is the header, and position n stands for index n - 1. With objects at 0 and 5, the
// position becomes 1 and then 6; a later read restarting at 6 searches from index 5 and finds the
// same object again.
static void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];

	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((struct kern_ipc_perm *)it);
	return sysvipc_find_ipc(ids, *pos, pos);
}

static void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];

	// Taken before any return, because seq_file calls stop even when start answers NULL, and stop
	// always releases it.
	down_read(&ids->rwsem);
	if (*pos < 0)
		return NULL;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

static void sysvipc_proc_stop(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];

	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((struct kern_ipc_perm *)it);
	up_read(&ids->rwsem);
}

static int sysvipc_proc_show(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;

	if (it == SEQ_START_TOKEN) {
		seq_puts(s, iter->iface->header);
		return 0;
	}
	return iter->iface->show(s, it);
}

static const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

static int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)__seq_open_private(
		file, &sysvipc_proc_seqops, sizeof(*iter));

	if (!iter)
		return -ENOMEM;
	iter->iface = (struct ipc_proc_iface *)PDE_DATA(inode);
	// The listing stays with the opener's namespace at open time, and the reference keeps that
	// namespace alive until release.
	iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
	return 0;
}

static int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)seq->private_;

	// Must come before seq_release_private, which frees iter.
	put_ipc_ns(iter->ns);
	return seq_release_private(inode, file);
}

static const struct file_operations sysvipc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *))
{
	struct ipc_proc_iface *iface = (struct ipc_proc_iface *)kmalloc(sizeof(*iface), GFP_KERNEL);

	if (!iface)
		return;
	// The strings are not copied, so both must live as long as the proc entry.
	iface->path = path;
	iface->header = header;
	iface->ids = ids;
	iface->show = show;
	if (!proc_create_data(path, 0444, NULL, &sysvipc_proc_fops, iface))
		kfree(iface);
}
