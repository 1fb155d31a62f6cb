// The read side of "tasks" and "cgroup.procs" (sorted, de-duplicated id snapshots cached per
// group, type and pid namespace, destroyed a second after their last reader), the release
// agent of legacy hierarchies, and the group statistics of the task-statistics service.
//
// A group's lists are protected by its pidlist_mutex, held by a reader from start to stop;
// destruction takes it too and rechecks that it was not queued again meanwhile.
#include <norvo/cgroup.h>
#include "cgroup_internal.h"
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/seq_file.h>
#include <norvo/sort.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/umh.h>
#include <norvo/taskstats.h>
#include <norvo/tsacct.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/jiffies.h>
#include <norvo/lockdep.h>
#include <norvo/namei.h>

struct cgroup_pidlist {
	struct {
		enum cgroup_filetype type;
		struct pid_namespace *ns;
	} key;
	pid_t *list;
	int length;
	struct list_head links;
	struct cgroup *owner;
	struct delayed_work destroy_dwork;
};

// Arrays up to two pages come from the general allocator, larger ones are virtually contiguous.
#define PIDLIST_TOO_LARGE(c) ((c) * sizeof(pid_t) > (PAGE_SIZE * 2))

static void *pidlist_allocate(int count)
{
	if (PIDLIST_TOO_LARGE(count))
		return vmalloc(count * sizeof(pid_t));
	return kmalloc(count * sizeof(pid_t), GFP_KERNEL);
}

static void pidlist_free(void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

// Every pair of adjacent bits swapped: the order the default hierarchy shows ids in.
static pid_t pid_fry(pid_t pid)
{
	unsigned int a = (unsigned int)pid & 0x55555555U;
	unsigned int b = (unsigned int)pid & 0xAAAAAAAAU;

	return (pid_t)((a << 1) | (b >> 1));
}

static pid_t cgroup_pid_fry(struct cgroup *cgrp, pid_t pid)
{
	return cgroup_on_dfl(cgrp) ? pid_fry(pid) : pid;
}

static int cmppid(const void *a, const void *b)
{
	pid_t x = *(const pid_t *)a, y = *(const pid_t *)b;

	return x < y ? -1 : x > y;
}

static int fried_cmppid(const void *a, const void *b)
{
	pid_t x = pid_fry(*(const pid_t *)a), y = pid_fry(*(const pid_t *)b);

	return x < y ? -1 : x > y;
}

static void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct cgroup_pidlist *l = container_of(dwork, struct cgroup_pidlist, destroy_dwork);
	struct cgroup_pidlist *tofree = nullptr;

	mutex_lock(&l->owner->pidlist_mutex);
	// A reader that came meanwhile queued the destruction again: the list stays for now.
	if (!delayed_work_pending(dwork)) {
		list_del(&l->links);
		pidlist_free(l->list);
		put_pid_ns(l->key.ns);
		tofree = l;
	}
	mutex_unlock(&l->owner->pidlist_mutex);
	kfree(tofree);
}

void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
{
	struct cgroup_pidlist *l, *tmp_l;

	mutex_lock(&cgrp->pidlist_mutex);
	list_for_each_entry_safe(l, tmp_l, &cgrp->pidlists, links)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
	mutex_unlock(&cgrp->pidlist_mutex);
	flush_workqueue(cgroup_pidlist_destroy_wq);
	BUG_ON(!list_empty(&cgrp->pidlists));
}

static struct cgroup_pidlist *cgroup_pidlist_find(struct cgroup *cgrp, enum cgroup_filetype type)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct cgroup_pidlist *l;

	lockdep_assert_held(&cgrp->pidlist_mutex);
	list_for_each_entry(l, &cgrp->pidlists, links)
		if (l->key.type == type && l->key.ns == ns)
			return l;
	return nullptr;
}

static struct cgroup_pidlist *cgroup_pidlist_find_create(struct cgroup *cgrp,
							 enum cgroup_filetype type)
{
	struct cgroup_pidlist *l;

	l = cgroup_pidlist_find(cgrp, type);
	if (l)
		return l;
	l = (struct cgroup_pidlist *)kzalloc(sizeof(*l), GFP_KERNEL);
	if (!l)
		return nullptr;
	INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
	l->key.type = type;
	l->key.ns = get_pid_ns(task_active_pid_ns(current));
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	return l;
}

static int cgroup_task_count(struct cgroup *cgrp)
{
	struct cgrp_cset_link *link;
	int count = 0;

	down_read(&css_set_rwsem);
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		count += atomic_read(&link->cset->refcount);
	up_read(&css_set_rwsem);
	return count;
}

static int pidlist_array_load(struct cgroup *cgrp, enum cgroup_filetype type,
			      struct cgroup_pidlist **lp)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct cgroup_pidlist *l;
	struct css_task_iter it;
	struct task_struct *tsk;
	pid_t *array;
	int length, n = 0;

	lockdep_assert_held(&cgrp->pidlist_mutex);
	length = cgroup_task_count(cgrp);
	array = (pid_t *)pidlist_allocate(length ?: 1);
	if (!array)
		return -ENOMEM;
	css_task_iter_start(&cgrp->self, &it);
	while ((tsk = css_task_iter_next(&it))) {
		pid_t pid;

		if (n == length)
			break;
		if (type == CGROUP_FILE_PROCS)
			pid = task_tgid_nr_ns(tsk, ns);
		else
			pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
		if (pid > 0)
			array[n++] = pid;
	}
	css_task_iter_end(&it);
	length = n;

	sort(array, length, sizeof(pid_t), cgroup_on_dfl(cgrp) ? fried_cmppid : cmppid, nullptr);
	if (type == CGROUP_FILE_PROCS && length) {
		int dest = 1;

		for (int src = 1; src < length; src++)
			if (array[src] != array[src - 1])
				array[dest++] = array[src];
		length = dest;
	}

	l = cgroup_pidlist_find_create(cgrp, type);
	if (!l) {
		pidlist_free(array);
		return -ENOMEM;
	}
	pidlist_free(l->list);
	l->list = array;
	l->length = length;
	*lp = l;
	return 0;
}

static struct cgroup *seq_cgroup(struct seq_file *s)
{
	return of_css((struct kernfs_open_file *)s->private_)->cgroup;
}

void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup *cgrp = seq_cgroup(s);
	struct cgroup_pidlist *l;
	enum cgroup_filetype type = (enum cgroup_filetype)((struct cftype *)of->kn->priv)->private_;
	int index = 0, pid = (int)*pos;
	int *iter, ret;

	mutex_lock(&cgrp->pidlist_mutex);
	// The list this open file read before may have been destroyed meanwhile.
	if (of->priv)
		of->priv = cgroup_pidlist_find(cgrp, type);
	if (!of->priv) {
		ret = pidlist_array_load(cgrp, type, (struct cgroup_pidlist **)&of->priv);
		if (ret)
			return ERR_PTR(ret);
	}
	l = (struct cgroup_pidlist *)of->priv;

	if (pid) {
		int end = l->length;

		while (index < end) {
			int mid = (index + end) / 2;
			pid_t v = cgroup_pid_fry(cgrp, l->list[mid]);

			if (v == pid) {
				index = mid;
				break;
			} else if (v <= pid) {
				index = mid + 1;
			} else {
				end = mid;
			}
		}
	}
	if (index >= l->length)
		return nullptr;
	iter = l->list + index;
	*pos = cgroup_pid_fry(cgrp, *iter);
	return iter;
}

void cgroup_pidlist_stop(struct seq_file *s, void *)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_pidlist *l = (struct cgroup_pidlist *)of->priv;

	if (l)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, HZ);
	mutex_unlock(&seq_cgroup(s)->pidlist_mutex);
}

void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_pidlist *l = (struct cgroup_pidlist *)of->priv;
	pid_t *p = (pid_t *)v;
	pid_t *end = l->list + l->length;

	p++;
	if (p >= end)
		return nullptr;
	*pos = cgroup_pid_fry(seq_cgroup(s), *p);
	return p;
}

int cgroup_pidlist_show(struct seq_file *s, void *v)
{
	seq_printf(s, "%d\n", *(int *)v);
	return 0;
}

// ---- Release notification ----

void check_for_release(struct cgroup *cgrp)
{
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) && !cgroup_has_tasks(cgrp) &&
	    !css_has_online_children(&cgrp->self) && !cgroup_is_dead(cgrp))
		schedule_work(&cgrp->release_agent_work);
}

void cgroup_release_agent(struct work_struct *work)
{
	struct cgroup *cgrp = container_of(work, struct cgroup, release_agent_work);
	static char *envp[] = { (char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin",
				nullptr };
	char *pathbuf = nullptr, *agentbuf = nullptr, *path;
	char *argv[3];

	mutex_lock(&cgroup_mutex);
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	agentbuf = kstrdup(cgrp->root->release_agent_path, GFP_KERNEL);
	if (!pathbuf || !agentbuf)
		goto out;
	path = kernfs_path(cgrp->kn, pathbuf, PATH_MAX);
	if (!path)
		goto out;
	argv[0] = agentbuf;
	argv[1] = path;
	argv[2] = nullptr;
	mutex_unlock(&cgroup_mutex);
	call_usermodehelper(argv[0], argv, envp, HELPER_WAIT_EXEC);
	goto out_free;
out:
	mutex_unlock(&cgroup_mutex);
out_free:
	kfree(agentbuf);
	kfree(pathbuf);
}

// ---- Statistics ----

int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct cgroup *cgrp;
	struct css_task_iter it;
	struct task_struct *tsk;

	// Only directories of a "cgroup" file system name a group.
	if (dentry->d_sb->s_type != cgroup_fs_type_ptr() || !kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;

	mutex_lock(&cgroup_mutex);
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference(kn->priv);
	if (!cgrp || cgroup_is_dead(cgrp)) {
		rcu_read_unlock();
		mutex_unlock(&cgroup_mutex);
		return -ENOENT;
	}
	rcu_read_unlock();

	css_task_iter_start(&cgrp->self, &it);
	while ((tsk = css_task_iter_next(&it))) {
		switch (tsk->state) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		default:
			if (tsk->delays && tsk->in_iowait)
				stats->nr_io_wait++;
			break;
		}
	}
	css_task_iter_end(&it);
	mutex_unlock(&cgroup_mutex);
	return 0;
}
