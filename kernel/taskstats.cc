// Task statistics over generic netlink: the record of a task or a thread group on request, and
// the record of every exiting task for the listeners registered on the CPU it exits on.
//
// Each CPU's listener list has its own read-write semaphore: exit messages read it, registration
// and the removal of listeners whose socket is gone write it. A thread group's record of its
// dead threads (signal->stats) is created and updated under the group's signal-handler lock.
#include <norvo/cgroup.h>
#include <norvo/taskstats.h>
#include <norvo/tsacct.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/bitmap.h>
#include <norvo/rwsem.h>
#include <norvo/list.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/skbuff.h>
#include <norvo/preempt.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

// Room for one nest: the pid attribute, the record's attribute and the nest's own header.
#define TASKSTATS_NEST_SIZE \
	(NLA_ALIGN(NLA_HDRLEN + sizeof(u32)) + NLA_ALIGN(NLA_HDRLEN + sizeof(struct taskstats)) + \
	 NLA_HDRLEN)

// The longest CPU list accepted: room for every possible CPU written out.
#define TASKSTATS_CPUMASK_MAXLEN (100 + 6 * NR_CPUS)

static_assert(TASKSTATS_NEST_SIZE == 344);

static DEFINE_PER_CPU(u32, taskstats_seqnum);
static int family_registered;
static struct kmem_cache *taskstats_cache;

struct listener {
	struct list_head list;
	u32 pid;	// the listener's netlink port
	char valid;
};

struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};
static DEFINE_PER_CPU(struct listener_list, listener_array);

enum actions { REGISTER, DEREGISTER };

static struct genl_family family = {
	.id = GENL_ID_GENERATE,
	.hdrsize = 0,
	.name = TASKSTATS_GENL_NAME,
	.version = TASKSTATS_GENL_VERSION,
	.maxattr = TASKSTATS_CMD_ATTR_MAX,
};

static int prepare_reply(struct genl_info *info, u8 cmd, struct sk_buff **skbp, size_t size)
{
	struct sk_buff *skb;
	void *reply;

	skb = genlmsg_new(size, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	if (!info) {
		preempt_disable();
		u32 seq = (*this_cpu_ptr(&taskstats_seqnum))++;
		preempt_enable();

		reply = genlmsg_put(skb, 0, seq, &family, 0, cmd);
	} else {
		reply = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, cmd);
	}
	if (!reply) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	*skbp = skb;
	return 0;
}

// The generic header of the message being built, which prepare_reply put first.
static void finish_message(struct sk_buff *skb)
{
	struct genlmsghdr *genlhdr = (struct genlmsghdr *)nlmsg_data((struct nlmsghdr *)skb->data);

	genlmsg_end(skb, genlmsg_data(genlhdr));
}

static int send_reply(struct sk_buff *skb, struct genl_info *info)
{
	finish_message(skb);
	return genlmsg_reply(skb, info);
}

// An exit message to every listener of the list; listeners whose port is gone are dropped.
static void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	struct listener *s, *tmp;
	struct sk_buff *skb_next, *skb_cur = skb;
	int delcount = 0;

	finish_message(skb);

	down_read(&listeners->sem);
	list_for_each_entry(s, &listeners->list, list) {
		skb_next = NULL;
		if (!list_is_last(&s->list, &listeners->list)) {
			skb_next = skb_clone(skb_cur, GFP_KERNEL);
			if (!skb_next)
				break;
		}
		int rc = netlink_unicast(init_net.genl_sock, skb_cur, s->pid, 0x40 /* MSG_DONTWAIT */);
		if (rc == -ECONNREFUSED) {
			s->valid = 0;
			delcount++;
		}
		skb_cur = skb_next;
	}
	up_read(&listeners->sem);

	if (skb_cur)
		nlmsg_free(skb_cur);
	if (!delcount)
		return;

	down_write(&listeners->sem);
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			kfree(s);
		}
	}
	up_write(&listeners->sem);
}

static void fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
		       struct task_struct *tsk, struct taskstats *stats)
{
	memset(stats, 0, sizeof(*stats));
	if (delayacct_on && tsk->delays)
		__delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(user_ns, pid_ns, stats, tsk);
	xacct_add_tsk(stats, tsk);
}

static int fill_stats_for_pid(pid_t pid, struct taskstats *stats)
{
	struct task_struct *tsk;

	rcu_read_lock();
	tsk = find_task_by_vpid(pid);
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (!tsk)
		return -ESRCH;
	fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
	put_task_struct(tsk);
	return 0;
}

// The group's record: its dead threads' totals and the delays and context switches of the
// threads still running; the other fields stay zero.
static int fill_stats_for_tgid(pid_t tgid, struct taskstats *stats)
{
	struct task_struct *tsk, *first;
	unsigned long flags;
	int rc = -ESRCH;

	rcu_read_lock();
	first = find_task_by_vpid(tgid);
	if (!first || !lock_task_sighand(first, &flags))
		goto out;
	if (first->signal->stats)
		memcpy(stats, first->signal->stats, sizeof(*stats));
	else
		memset(stats, 0, sizeof(*stats));
	tsk = first;
	do {
		if (tsk->exit_state)
			continue;
		if (delayacct_on && tsk->delays)
			__delayacct_add_tsk(stats, tsk);
		stats->nvcsw += tsk->nvcsw;
		stats->nivcsw += tsk->nivcsw;
	} while_each_thread(first, tsk);
	unlock_task_sighand(first, &flags);
	rc = 0;
out:
	rcu_read_unlock();
	stats->version = TASKSTATS_VERSION;
	return rc;
}

static void fill_tgid_exit(struct task_struct *tsk)
{
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	if (tsk->signal->stats && delayacct_on && tsk->delays)
		__delayacct_add_tsk(tsk->signal->stats, tsk);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

static int add_del_listener(u32 pid, const struct cpumask *mask, int isadd)
{
	struct listener_list *listeners;
	struct listener *s, *tmp, *s2;
	int cpu;
	int ret = 0;

	if (!cpumask_subset(mask, cpu_possible_mask))
		return -EINVAL;
	if (current_user_ns() != &init_user_ns)
		return -EINVAL;
	if (task_active_pid_ns(current) != &init_pid_ns)
		return -EINVAL;

	if (isadd == REGISTER) {
		for_each_cpu(cpu, mask) {
			s = (struct listener *)kmalloc(sizeof(*s), GFP_KERNEL);
			if (!s) {
				ret = -ENOMEM;
				goto cleanup;
			}
			s->pid = pid;
			s->valid = 1;

			listeners = &per_cpu(listener_array, cpu);
			down_write(&listeners->sem);
			list_for_each_entry(s2, &listeners->list, list) {
				if (s2->pid == pid && s2->valid)
					goto exists;
			}
			list_add(&s->list, &listeners->list);
			s = NULL;
exists:
			up_write(&listeners->sem);
			kfree(s);	// a listener of this port was there already
		}
		return 0;
	}

	// Deregistration, and the undoing of a registration that ran out of memory.
cleanup:
	for_each_cpu(cpu, mask) {
		listeners = &per_cpu(listener_array, cpu);
		down_write(&listeners->sem);
		list_for_each_entry_safe(s, tmp, &listeners->list, list) {
			if (s->pid == pid) {
				list_del(&s->list);
				kfree(s);
				break;
			}
		}
		up_write(&listeners->sem);
	}
	return ret;
}

static int parse(struct nlattr *na, struct cpumask *mask)
{
	char *data;
	int len;
	int ret;

	if (!na)
		return 1;
	len = nla_len(na);
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	data = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	memcpy(data, nla_data(na), (size_t)len);
	data[len] = '\0';
	// Numbers at or past the CPU ids are the parser's range error.
	cpumask_clear(mask);
	ret = bitmap_parselist(data, cpumask_bits(mask), nr_cpu_ids);
	kfree(data);
	return ret;
}

static struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 pid)
{
	struct nlattr *na, *ret;
	int aggr;

	aggr = (type == TASKSTATS_TYPE_PID) ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
	na = nla_nest_start(skb, aggr);
	if (!na)
		goto err;
	if (nla_put_u32(skb, type, pid) < 0) {
		nla_nest_cancel(skb, na);
		goto err;
	}
	ret = nla_reserve(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats));
	if (!ret) {
		nla_nest_cancel(skb, na);
		goto err;
	}
	nla_nest_end(skb, na);
	return (struct taskstats *)nla_data(ret);
err:
	return NULL;
}

static int cmd_attr_register_cpumask(struct genl_info *info)
{
	cpumask_t mask;
	int rc = parse(info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK], &mask);

	if (rc < 0)
		return rc;
	return add_del_listener(info->snd_portid, &mask, REGISTER);
}

static int cmd_attr_deregister_cpumask(struct genl_info *info)
{
	cpumask_t mask;
	int rc = parse(info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK], &mask);

	if (rc < 0)
		return rc;
	return add_del_listener(info->snd_portid, &mask, DEREGISTER);
}

static int cmd_attr_id(struct genl_info *info, int type, int attr)
{
	struct taskstats *stats;
	struct sk_buff *rep_skb;
	u32 id = nla_get_u32(info->attrs[attr]);
	int rc;

	rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, TASKSTATS_NEST_SIZE);
	if (rc < 0)
		return rc;
	rc = -EINVAL;
	stats = mk_reply(rep_skb, type, id);
	if (!stats)
		goto err;
	if (type == TASKSTATS_TYPE_PID)
		rc = fill_stats_for_pid((pid_t)id, stats);
	else
		rc = fill_stats_for_tgid((pid_t)id, stats);
	if (rc < 0)
		goto err;
	return send_reply(rep_skb, info);
err:
	nlmsg_free(rep_skb);
	return rc;
}

static int taskstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_register_cpumask(info);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_deregister_cpumask(info);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_id(info, TASKSTATS_TYPE_PID, TASKSTATS_CMD_ATTR_PID);
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_id(info, TASKSTATS_TYPE_TGID, TASKSTATS_CMD_ATTR_TGID);
	return -EINVAL;
}

static int cgroupstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	struct cgroupstats *stats;
	struct sk_buff *rep_skb;
	struct file *f;
	int rc;

	if (!na)
		return -EINVAL;
	f = fget(nla_get_u32(na));
	if (!f)
		return 0;
	rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, nla_total_size(sizeof(*stats)));
	if (rc < 0)
		goto out;
	na = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
	if (!na) {
		nlmsg_free(rep_skb);
		rc = -EMSGSIZE;
		goto out;
	}
	stats = (struct cgroupstats *)nla_data(na);
	memset(stats, 0, sizeof(*stats));
	rc = cgroupstats_build(stats, f->f_path.dentry);
	if (rc < 0) {
		nlmsg_free(rep_skb);
		goto out;
	}
	rc = send_reply(rep_skb, info);
out:
	fput(f);
	return rc;
}

// The group's record, made the first time a thread of a group with others exits.
static struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats;

	if (sig->stats || thread_group_empty(tsk))
		goto ret;

	// Allocated without the lock; a thread that got there first keeps its own.
	stats = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);

	spin_lock_irq(&tsk->sighand->siglock);
	if (!sig->stats) {
		sig->stats = stats;
		stats = NULL;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (stats)
		kmem_cache_free(taskstats_cache, stats);
ret:
	return sig->stats;
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	struct listener_list *listeners;
	struct taskstats *stats;
	struct sk_buff *rep_skb;
	size_t size;
	int is_thread_group;

	if (!family_registered)
		return;

	size = TASKSTATS_NEST_SIZE;
	is_thread_group = !!taskstats_tgid_alloc(tsk);
	if (is_thread_group) {
		// The group's message carries two nests.
		size *= 2;
		fill_tgid_exit(tsk);
	}

	listeners = raw_cpu_ptr(&listener_array);
	if (list_empty(&listeners->list))
		return;

	if (prepare_reply(NULL, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
		return;

	stats = mk_reply(rep_skb, TASKSTATS_TYPE_PID, (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, &init_pid_ns));
	if (!stats)
		goto err;
	fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);

	// Only the last thread of a group reports the group.
	if (!is_thread_group || !group_dead)
		goto send;
	stats = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, (u32)task_tgid_nr_ns(tsk, &init_pid_ns));
	if (!stats)
		goto err;
	memcpy(stats, tsk->signal->stats, sizeof(*stats));

send:
	send_cpu_listeners(rep_skb, listeners);
	return;
err:
	nlmsg_free(rep_skb);
}

void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

static const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	[TASKSTATS_CMD_ATTR_UNSPEC] = {},
	[TASKSTATS_CMD_ATTR_PID] = { NLA_U32, 0 },
	[TASKSTATS_CMD_ATTR_TGID] = { NLA_U32, 0 },
	[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK] = { NLA_STRING, 0 },
	[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK] = { NLA_STRING, 0 },
};

// The family parses every request up to its largest attribute: the table covers them all.
static const struct nla_policy cgroupstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	[CGROUPSTATS_CMD_ATTR_UNSPEC] = {},
	[CGROUPSTATS_CMD_ATTR_FD] = { NLA_U32, 0 },
};

static const struct genl_ops taskstats_ops[] = {
	{
		.policy = taskstats_cmd_get_policy,
		.doit = taskstats_user_cmd,
		.cmd = TASKSTATS_CMD_GET,
		.flags = GENL_ADMIN_PERM,
	},
	{
		.policy = cgroupstats_cmd_get_policy,
		.doit = cgroupstats_user_cmd,
		.cmd = CGROUPSTATS_CMD_GET,
	},
};

// Before any task can exit with the family registered: the cache and the listener lists.
static int __init taskstats_init_early(void)
{
	int i;

	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC,
					    NULL);
	for_each_possible_cpu(i) {
		INIT_LIST_HEAD(&(per_cpu(listener_array, i).list));
		init_rwsem(&(per_cpu(listener_array, i).sem));
	}
	return 0;
}
core_initcall(taskstats_init_early);

static int __init taskstats_init(void)
{
	int rc;

	family.ops = taskstats_ops;
	family.n_ops = ARRAY_SIZE(taskstats_ops);
	rc = genl_register_family(&family);
	if (rc)
		return rc;
	family_registered = 1;
	pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}
late_initcall(taskstats_init);
