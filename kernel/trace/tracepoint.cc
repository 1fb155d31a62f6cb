// Tracepoint probe arrays, the modules that carry tracepoints, and the system-call tracepoint
// count that switches the per-thread flag the system-call entry tests.
//
// An array is never written once published: each change builds a new one, stores its pointer with
// release ordering and frees the old one after an RCU-sched grace period (every caller walks the
// array with preemption disabled, include/norvo/tracepoint.h). tracepoints_mutex serialises the
// changes, the regfunc/unregfunc calls and sys_tracepoint_refcount;
// tracepoint_module_list_mutex guards the module list and the calls of the client notifier.
#include <norvo/tracepoint.h>
#include <norvo/module.h>
#include <norvo/mutex.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>

static DEFINE_MUTEX(tracepoints_mutex);
static LIST_HEAD(tracepoint_module_list);
static DEFINE_MUTEX(tracepoint_module_list_mutex);
static BLOCKING_NOTIFIER_HEAD(tracepoint_notify_list);
static int sys_tracepoint_refcount; // (tracepoints_mutex)

// The allocation behind one probe array: funcs points at probes[0].
struct tp_probes {
	struct rcu_head rcu;
	struct tracepoint_func probes[];
};

static struct tracepoint_func *allocate_probes(int count)
{
	struct tp_probes *p = (struct tp_probes *)kmalloc(
		sizeof(struct tp_probes) + count * sizeof(struct tracepoint_func), GFP_KERNEL);
	return p ? p->probes : nullptr;
}

static void rcu_free_old_probes(struct rcu_head *head)
{
	kfree(container_of(head, struct tp_probes, rcu));
}

static void release_probes(struct tracepoint_func *old)
{
	if (old)
		call_rcu_sched(&container_of(old, struct tp_probes, probes[0])->rcu,
			       rcu_free_old_probes);
}

static int probe_count(const struct tracepoint_func *funcs)
{
	int n = 0;

	for (; funcs && funcs[n].func; n++)
		;
	return n;
}

// New probes go last, so that they are called after the ones already there.
static struct tracepoint_func *func_add(struct tracepoint_func *old, void *probe, void *data)
{
	if (WARN_ON(!probe))
		return (struct tracepoint_func *)ERR_PTR(-EINVAL);
	int n = probe_count(old);
	for (int i = 0; i < n; i++) {
		if (old[i].func == probe && old[i].data == data)
			return (struct tracepoint_func *)ERR_PTR(-EEXIST);
	}
	struct tracepoint_func *fresh = allocate_probes(n + 2);
	if (!fresh)
		return (struct tracepoint_func *)ERR_PTR(-ENOMEM);
	for (int i = 0; i < n; i++)
		fresh[i] = old[i];
	fresh[n] = { probe, data };
	fresh[n + 1] = { nullptr, nullptr };
	return fresh;
}

int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	mutex_lock(&tracepoints_mutex);
	bool first = !static_key_enabled(&tp->key);
	if (tp->regfunc && first)
		tp->regfunc();
	struct tracepoint_func *old = tp->funcs;
	struct tracepoint_func *fresh = func_add(old, probe, data);
	if (IS_ERR(fresh)) {
		int err = (int)PTR_ERR(fresh);
		// The null probe has had its warning with the stack already.
		WARN_ON_ONCE(err != -EINVAL);
		// What regfunc switched on for a first probe that did not come is switched off again.
		if (tp->unregfunc && tp->regfunc && first)
			tp->unregfunc();
		mutex_unlock(&tracepoints_mutex);
		return err;
	}
	// The new array's contents before its pointer: a caller that sees the pointer sees them.
	rcu_assign_pointer(tp->funcs, fresh);
	if (!static_key_enabled(&tp->key))
		static_key_slow_inc(&tp->key);
	release_probes(old);
	mutex_unlock(&tracepoints_mutex);
	return 0;
}

// Every element with this probe and data goes; a null probe takes them all.
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	int ret = 0;

	mutex_lock(&tracepoints_mutex);
	struct tracepoint_func *old = tp->funcs;
	if (!old) {
		WARN_ON_ONCE(1);
		ret = -ENOENT;
		goto out;
	}
	{
		int n = 0, gone = 0;
		if (probe) {
			n = probe_count(old);
			for (int i = 0; i < n; i++)
				gone += old[i].func == probe && old[i].data == data;
		}
		if (n - gone == 0) {
			if (tp->unregfunc && static_key_enabled(&tp->key))
				tp->unregfunc();
			if (static_key_enabled(&tp->key))
				static_key_slow_dec(&tp->key);
			rcu_assign_pointer(tp->funcs, (struct tracepoint_func *)nullptr);
		} else {
			struct tracepoint_func *fresh = allocate_probes(n - gone + 1);
			if (!fresh) {
				WARN_ON_ONCE(1);
				ret = -ENOMEM;
				goto out;
			}
			int j = 0;
			for (int i = 0; i < n; i++) {
				if (old[i].func != probe || old[i].data != data)
					fresh[j++] = old[i];
			}
			fresh[j] = { nullptr, nullptr };
			rcu_assign_pointer(tp->funcs, fresh);
		}
		release_probes(old);
	}
out:
	mutex_unlock(&tracepoints_mutex);
	return ret;
}

void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (struct tracepoint *const *p = __start___tracepoints_ptrs; p < __stop___tracepoints_ptrs; p++)
		fct(*p, priv);
}

// ---- modules -----------------------------------------------------------------------------------

// A client registered late is told of every module already loaded, in load order, so that it
// sees what an early client saw.
int register_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;

	mutex_lock(&tracepoint_module_list_mutex);
	int ret = blocking_notifier_chain_register(&tracepoint_notify_list, nb);
	if (!ret) {
		list_for_each_entry(tp_mod, &tracepoint_module_list, list)
			(void)nb->notifier_call(nb, MODULE_STATE_COMING, tp_mod);
	}
	mutex_unlock(&tracepoint_module_list_mutex);
	return ret;
}

int unregister_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;

	mutex_lock(&tracepoint_module_list_mutex);
	int ret = blocking_notifier_chain_unregister(&tracepoint_notify_list, nb);
	if (!ret) {
		list_for_each_entry(tp_mod, &tracepoint_module_list, list)
			(void)nb->notifier_call(nb, MODULE_STATE_GOING, tp_mod);
	}
	mutex_unlock(&tracepoint_module_list_mutex);
	return ret;
}

static int tracepoint_module_coming(struct module *mod)
{
	int ret = 0;

	mutex_lock(&tracepoint_module_list_mutex);
	struct tp_module *tp_mod = (struct tp_module *)kmalloc(sizeof(*tp_mod), GFP_KERNEL);
	if (!tp_mod) {
		ret = -ENOMEM;
		goto out;
	}
	tp_mod->mod = mod;
	list_add_tail(&tp_mod->list, &tracepoint_module_list);
	(void)blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_COMING, tp_mod);
out:
	mutex_unlock(&tracepoint_module_list_mutex);
	return ret;
}

static void tracepoint_module_going(struct module *mod)
{
	struct tp_module *tp_mod;

	mutex_lock(&tracepoint_module_list_mutex);
	list_for_each_entry(tp_mod, &tracepoint_module_list, list) {
		if (tp_mod->mod != mod)
			continue;
		(void)blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_GOING, tp_mod);
		list_del(&tp_mod->list);
		kfree(tp_mod);
		// A point still holding probes means a client failed to let go of the module.
		for (unsigned int i = 0; i < mod->num_tracepoints; i++) {
			auto *tp = (struct tracepoint *)mod->tracepoints_ptrs[i];
			WARN_ON_ONCE(tp->funcs);
		}
		break;
	}
	mutex_unlock(&tracepoint_module_list_mutex);
}

static int tracepoint_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = (struct module *)data;

	if (!mod->num_tracepoints)
		return 0;
	switch (val) {
	case MODULE_STATE_COMING:
		return tracepoint_module_coming(mod);
	case MODULE_STATE_GOING:
		tracepoint_module_going(mod);
		break;
	}
	return 0;
}

static struct notifier_block tracepoint_module_nb = {
	.notifier_call = tracepoint_module_notify,
	.next = nullptr,
	.priority = 0,
};

static int __init init_tracepoints(void)
{
	int ret = register_module_notifier(&tracepoint_module_nb);

	if (ret)
		pr_warn("Failed to register tracepoint module enter notifier\n");
	return ret;
}
device_initcall(init_tracepoints);

// ---- system-call tracepoints -------------------------------------------------------------------

// sys_enter and sys_exit share the count: the flag is set on every thread while either is on.
static void syscall_tracepoint_flag(bool on)
{
	struct task_struct *p, *t;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		t = p;
		do {
			if (on)
				set_tsk_thread_flag(t, THREAD_SYSCALL_TRACEPOINT);
			else
				clear_tsk_thread_flag(t, THREAD_SYSCALL_TRACEPOINT);
		} while_each_thread(p, t);
	}
	read_unlock(&tasklist_lock);
}

void syscall_regfunc(void)
{
	if (!sys_tracepoint_refcount)
		syscall_tracepoint_flag(true);
	sys_tracepoint_refcount++;
}

void syscall_unregfunc(void)
{
	if (!--sys_tracepoint_refcount)
		syscall_tracepoint_flag(false);
}
