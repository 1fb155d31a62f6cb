// Quality-of-service classes: requests from many requesters combined into one target per class
// (the smallest latency, the largest throughput, the sum of bandwidths), with a chain told of
// every change. A program holds a request for as long as it keeps the class's device open.
#include <norvo/pm_qos.h>
#include <norvo/plist.h>
#include <norvo/spinlock.h>
#include <norvo/notifier.h>
#include <norvo/workqueue.h>
#include <norvo/miscdevice.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <trace/events/power.h>

struct pm_qos_object {
	struct pm_qos_constraints *constraints;
	struct miscdevice pm_qos_power_miscdev;
	const char *name;
};

// Guards every set's list and target; readers of a target take no lock.
static DEFINE_SPINLOCK(pm_qos_lock);

#define PM_QOS_CLASS(var, class_name, rule, value)                                              \
	static BLOCKING_NOTIFIER_HEAD(var##_notifier);                                           \
	static struct pm_qos_constraints var##_constraints = {                                   \
		.list = PLIST_HEAD_INIT(var##_constraints.list),                                \
		.target_value = (value),                                                         \
		.default_value = (value),                                                        \
		.no_constraint_value = (value),                                                  \
		.type = (rule),                                                                  \
		.notifiers = &var##_notifier,                                                    \
	};                                                                                       \
	static struct pm_qos_object var##_pm_qos = {                                             \
		.constraints = &var##_constraints,                                               \
		.pm_qos_power_miscdev = {},                                                      \
		.name = (class_name),                                                            \
	}

PM_QOS_CLASS(cpu_dma, "cpu_dma_latency", PM_QOS_MIN, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
PM_QOS_CLASS(network_lat, "network_latency", PM_QOS_MIN, PM_QOS_NETWORK_LAT_DEFAULT_VALUE);
PM_QOS_CLASS(network_throughput, "network_throughput", PM_QOS_MAX,
	     PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE);
PM_QOS_CLASS(memory_bandwidth, "memory_bandwidth", PM_QOS_SUM,
	     PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE);

static struct pm_qos_object null_pm_qos;

static struct pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {
	&null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos,
	&memory_bandwidth_pm_qos,
};

static bool pm_qos_class_valid(int pm_qos_class)
{
	return pm_qos_class > PM_QOS_RESERVED && pm_qos_class < PM_QOS_NUM_CLASSES;
}

// pm_qos_lock held. A sum is kept within 32 bits: wrapping would turn many large requests into
// a small or negative target.
static s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
	struct plist_node *node;
	s64 total_value = 0;

	if (plist_head_empty(&c->list))
		return c->no_constraint_value;
	switch (c->type) {
	case PM_QOS_MIN:
		return plist_first(&c->list)->prio;
	case PM_QOS_MAX:
		return plist_last(&c->list)->prio;
	case PM_QOS_SUM:
		plist_for_each(node, &c->list)
			total_value += node->prio;
		if (total_value > S32_MAX)
			return S32_MAX;
		if (total_value < S32_MIN)
			return S32_MIN;
		return (s32)total_value;
	default:
		BUG();
	}
}

s32 pm_qos_read_value(struct pm_qos_constraints *c)
{
	return READ_ONCE(c->target_value);
}

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
			 enum pm_qos_req_action action, int value)
{
	unsigned long flags;
	int prev_value, curr_value, new_value;

	spin_lock_irqsave(&pm_qos_lock, flags);
	prev_value = pm_qos_get_value(c);
	new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		plist_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		// The node moves to its new place in the order.
		plist_del(node, &c->list);
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	case PM_QOS_ADD_REQ:
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	}
	curr_value = pm_qos_get_value(c);
	WRITE_ONCE(c->target_value, curr_value);
	spin_unlock_irqrestore(&pm_qos_lock, flags);

	trace_pm_qos_update_target(action, prev_value, curr_value);
	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, NULL);
	return 1;
}

static void pm_qos_flags_remove_req(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req)
{
	s32 val = 0;

	list_del(&req->node);
	list_for_each_entry(req, &pqf->list, node)
		val |= req->flags;
	pqf->effective_flags = val;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
			 enum pm_qos_req_action action, s32 val)
{
	unsigned long irqflags;
	s32 prev_value, curr_value;

	spin_lock_irqsave(&pm_qos_lock, irqflags);
	prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		pm_qos_flags_remove_req(pqf, req);
		break;
	case PM_QOS_UPDATE_REQ:
		pm_qos_flags_remove_req(pqf, req);
		req->flags = val;
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->list);
		pqf->effective_flags |= val;
		break;
	case PM_QOS_ADD_REQ:
		req->flags = val;
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->list);
		pqf->effective_flags |= val;
		break;
	}
	curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	spin_unlock_irqrestore(&pm_qos_lock, irqflags);

	trace_pm_qos_update_flags(action, prev_value, curr_value);
	return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class)
{
	return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints);
}
EXPORT_SYMBOL_GPL(pm_qos_request);

int pm_qos_request_active(struct pm_qos_request *req)
{
	return req->pm_qos_class != 0;
}
EXPORT_SYMBOL_GPL(pm_qos_request_active);

static void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	trace_pm_qos_update_request(req->pm_qos_class, new_value);
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node,
				     PM_QOS_UPDATE_REQ, new_value);
}

// The time-out of pm_qos_update_request_timeout: back to the default.
static void pm_qos_work_fn(struct work_struct *work)
{
	struct pm_qos_request *req =
		container_of(to_delayed_work(work), struct pm_qos_request, work);

	__pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
	if (!req)
		return;
	if (pm_qos_request_active(req)) {
		WARN(1, KERN_ERR "pm_qos_add_request() called for already added request\n");
		return;
	}
	// A class outside the table would index past it.
	if (WARN(!pm_qos_class_valid(pm_qos_class), "pm_qos_add_request() for class %d\n",
		 pm_qos_class))
		return;
	req->pm_qos_class = pm_qos_class;
	INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
	trace_pm_qos_add_request(pm_qos_class, value);
	pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ,
			     value);
}
EXPORT_SYMBOL_GPL(pm_qos_add_request);

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_update_request() called for unknown object\n");
		return;
	}
	cancel_delayed_work_sync(&req->work);
	__pm_qos_update_request(req, new_value);
}
EXPORT_SYMBOL_GPL(pm_qos_update_request);

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value,
				   unsigned long timeout_us)
{
	if (!req)
		return;
	if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
		return;
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_update_request_timeout(req->pm_qos_class, new_value, timeout_us);
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node,
				     PM_QOS_UPDATE_REQ, new_value);
	schedule_delayed_work(&req->work, usecs_to_jiffies(timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_remove_request() called for unknown object\n");
		return;
	}
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_remove_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
	pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node,
			     PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	memset(req, 0, sizeof(*req));
}
EXPORT_SYMBOL_GPL(pm_qos_remove_request);

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	if (!pm_qos_class_valid(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers,
						notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	if (!pm_qos_class_valid(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_unregister(
		pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);

// ---- the character devices ----

static int find_pm_qos_object_by_minor(int minor)
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
		if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor)
			return i;
	return -1;
}

static int pm_qos_power_open(struct inode *inode, struct file *filp)
{
	int pm_qos_class = find_pm_qos_object_by_minor(iminor(inode));
	struct pm_qos_request *req;

	if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
		return -EPERM;
	req = (struct pm_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
	filp->private_data = req;
	return 0;
}

// The constraint ends with the last descriptor of the open file.
static int pm_qos_power_release(struct inode *, struct file *filp)
{
	struct pm_qos_request *req = (struct pm_qos_request *)filp->private_data;

	pm_qos_remove_request(req);
	kfree(req);
	return 0;
}

static ssize_t pm_qos_power_read(struct file *filp, char __user *buf, size_t count,
				 loff_t *f_pos)
{
	struct pm_qos_request *req = (struct pm_qos_request *)filp->private_data;
	unsigned long flags;
	s32 value;

	if (!req || !pm_qos_request_active(req))
		return -EINVAL;
	spin_lock_irqsave(&pm_qos_lock, flags);
	value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

// Four bytes are the binary value; anything else is hexadecimal text.
static ssize_t pm_qos_power_write(struct file *filp, const char __user *buf, size_t count,
				  loff_t *)
{
	struct pm_qos_request *req = (struct pm_qos_request *)filp->private_data;
	s32 value;

	if (count == sizeof(s32)) {
		if (copy_from_user(&value, buf, sizeof(s32)))
			return -EFAULT;
	} else {
		int ret = kstrtoint_from_user(buf, count, 16, &value);

		if (ret)
			return ret;
	}
	pm_qos_update_request(req, value);
	return count;
}

static const struct file_operations pm_qos_power_fops = {
	.owner = NULL,
	.llseek = noop_llseek,
	.read = pm_qos_power_read,
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

// ---- debugfs ----

static int pm_qos_dbg_show_requests(struct seq_file *s, void *)
{
	struct pm_qos_object *qos = (struct pm_qos_object *)s->private_;
	struct pm_qos_constraints *c;
	struct pm_qos_request *req;
	const char *type;
	unsigned long flags;
	int tot_reqs = 0;
	int active_reqs = 0;

	if (IS_ERR_OR_NULL(qos)) {
		pr_err("%s: bad qos param!\n", __func__);
		return -EINVAL;
	}
	c = qos->constraints;
	if (IS_ERR_OR_NULL(c)) {
		pr_err("%s: Bad constraints on qos?\n", __func__);
		return -EINVAL;
	}

	spin_lock_irqsave(&pm_qos_lock, flags);
	if (plist_head_empty(&c->list)) {
		seq_puts(s, "Empty!\n");
		goto out;
	}
	switch (c->type) {
	case PM_QOS_MIN:
		type = "Minimum";
		break;
	case PM_QOS_MAX:
		type = "Maximum";
		break;
	case PM_QOS_SUM:
		type = "Sum";
		break;
	default:
		type = "Unknown";
	}
	plist_for_each_entry(req, &c->list, node) {
		const char *state = "Default";

		if (req->node.prio != c->default_value) {
			active_reqs++;
			state = "Active";
		}
		tot_reqs++;
		seq_printf(s, "%d: %d: %s\n", tot_reqs, req->node.prio, state);
	}
	seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type,
		   pm_qos_get_value(c), active_reqs, tot_reqs);
out:
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	return 0;
}

static int pm_qos_dbg_open(struct inode *inode, struct file *file)
{
	return single_open(file, pm_qos_dbg_show_requests, inode->i_private);
}

static const struct file_operations pm_qos_debug_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pm_qos_dbg_open,
	.release = single_release,
};

static int register_pm_qos_misc(struct pm_qos_object *qos, struct dentry *d)
{
	qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
	qos->pm_qos_power_miscdev.name = qos->name;
	qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
	if (d)
		debugfs_create_file(qos->name, S_IRUGO, d, (void *)qos, &pm_qos_debug_fops);
	return misc_register(&qos->pm_qos_power_miscdev);
}

static int __init pm_qos_power_init(void)
{
	struct dentry *d = debugfs_create_dir("pm_qos", NULL);
	int ret = 0;

	if (IS_ERR(d))
		d = NULL;
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		ret = register_pm_qos_misc(pm_qos_array[i], d);
		if (ret < 0) {
			pr_err("pm_qos_param: %s setup failed\n", pm_qos_array[i]->name);
			return ret;
		}
	}
	return ret;
}
late_initcall(pm_qos_power_init);
