// Unloading (delete_module) and the text views of loaded modules: /proc/modules and the module
// list of oops reports.
//
// Locking: module_mutex is held from the name lookup until the module is GOING, so an unload
// cannot race with a load of the same name or a new dependency link; /proc/modules holds it from
// start to stop. print_modules runs in oops context and only reads under RCU-sched.
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/mutex.h>
#include <norvo/rculist.h>
#include <norvo/preempt.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/async.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include "module_internal.h"

// Written only by delete_module under module_mutex; oops reports read it without the lock.
static char last_unloaded_module[MODULE_NAME_LEN + 1];

const char *module_last_unloaded(void)
{
	return last_unloaded_module;
}

// The flag string: "(" taint letters, "-" GOING, "+" COMING ")"; empty when there is nothing.
static char *module_flags(struct module *mod, char *buf)
{
	static const struct {
		unsigned int flag;
		char letter;
	} letters[] = { { TAINT_OOT_MODULE, 'O' }, { TAINT_FORCED_MODULE, 'F' }, { TAINT_CRAP, 'C' },
			{ TAINT_UNSIGNED_MODULE, 'E' } };
	int bx = 0;

	if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
		buf[bx++] = '(';
		for (const auto &l : letters)
			if (mod->taints & (1U << l.flag))
				buf[bx++] = l.letter;
		if (mod->state == MODULE_STATE_GOING)
			buf[bx++] = '-';
		if (mod->state == MODULE_STATE_COMING)
			buf[bx++] = '+';
		buf[bx++] = ')';
	}
	buf[bx] = '\0';
	return buf;
}

void print_modules(void)
{
	struct module *mod;
	char buf[8];

	printk(KERN_DEFAULT "Modules linked in:");
	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf));
	}
	preempt_enable();
	if (last_unloaded_module[0])
		pr_cont(" [last unloaded: %s]", last_unloaded_module);
	pr_cont("\n");
}

static int try_release_module_ref(struct module *mod)
{
	int ret = atomic_sub_return(1, &mod->refcnt);

	if (ret)
		ret = atomic_add_unless(&mod->refcnt, 1, 0);
	return ret;
}

static int try_stop_module(struct module *mod, unsigned int flags, bool *forced)
{
	if (try_release_module_ref(mod) && !(flags & O_TRUNC))
		return -EWOULDBLOCK;
	*forced = (flags & O_TRUNC) != 0;
	mod->state = MODULE_STATE_GOING;
	return 0;
}

SYSCALL_DEFINE2(delete_module, const char __user *, name_user, unsigned int, flags)
{
	char name[MODULE_NAME_LEN];
	struct module *mod;
	bool forced = false;
	int ret;

	if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
		return -EPERM;
	if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
		return -EFAULT;
	name[MODULE_NAME_LEN - 1] = '\0';
	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;
	mod = find_module(name);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	if (!list_empty(&mod->source_list)) {
		ret = -EWOULDBLOCK;
		goto out;
	}
	if (mod->state != MODULE_STATE_LIVE) {
		pr_debug("%s already dying\n", mod->name);
		ret = -EBUSY;
		goto out;
	}
	if (mod->init && !mod->exit) {
		if (!(flags & O_TRUNC)) {
			ret = -EBUSY;
			goto out;
		}
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
	}
	ret = try_stop_module(mod, flags, &forced);
	if (ret != 0)
		goto out;
	if (forced)
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
	mutex_unlock(&module_mutex);

	if (mod->exit)
		mod->exit();
	module_notify_going(mod);
	async_synchronize_full();
	strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
	free_module(mod);
	return 0;
out:
	mutex_unlock(&module_mutex);
	return ret;
}

// ---- /proc/modules ---------------------------------------------------------------------------

static void *m_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	mutex_lock(&module_mutex);
	return seq_list_start(&modules, *pos);
}

static void *m_next(struct seq_file *, void *p, loff_t *pos)
{
	return seq_list_next(p, &modules, pos);
}

static void m_stop(struct seq_file *, void *)
{
	mutex_unlock(&module_mutex);
}

static int m_show(struct seq_file *m, void *p)
{
	struct module *mod = list_entry((struct list_head *)p, struct module, list);
	struct module_use *use;
	bool printed = false;
	char buf[8];

	if (mod->state == MODULE_STATE_UNFORMED)
		return 0;
	seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
	seq_printf(m, " %i ", (int)module_refcount(mod));
	list_for_each_entry(use, &mod->source_list, source_list)
	{
		printed = true;
		seq_printf(m, "%s,", use->source->name);
	}
	if (mod->init && !mod->exit) {
		printed = true;
		seq_puts(m, "[permanent],");
	}
	if (!printed)
		seq_puts(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING	 ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								 : "Live");
	seq_printf(m, " 0x%pK", mod->module_core);
	if (mod->taints)
		seq_printf(m, " %s", module_flags(mod, buf));
	seq_puts(m, "\n");
	return 0;
}

static const struct seq_operations modules_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

static int modules_open(struct inode *, struct file *file)
{
	return seq_open(file, &modules_op);
}

static const struct file_operations proc_modules_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0, NULL, &proc_modules_operations);
	return 0;
}
device_initcall(proc_modules_init);
