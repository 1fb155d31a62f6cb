// Uevents: the environment of an object's event, its number, and the user-mode helper that
// hears of it. Listeners on the kernel-object netlink protocol come with networking.
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/mutex.h>
#include <norvo/umh.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN];

// Serialises the numbering of events (and, with networking, their sending).
static DEFINE_MUTEX(uevent_sock_mutex);

static const char *const kobject_actions[] = {
	[KOBJ_ADD] = "add",
	[KOBJ_REMOVE] = "remove",
	[KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",
	[KOBJ_ONLINE] = "online",
	[KOBJ_OFFLINE] = "offline",
};

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	size_t count_first;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	for (int action = 0; action < KOBJ_MAX; action++) {
		if (strncmp(kobject_actions[action], buf, count) != 0)
			continue;
		count_first = strlen(kobject_actions[action]);
		// The whole name, not a prefix of it.
		if (count_first != count)
			continue;
		*type = (enum kobject_action)action;
		return 0;
	}
	return -EINVAL;
}

static int kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	if (ops) {
		const void *init_ns = ops->initial_ns();
		const void *ns = kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : NULL;

		return ns != init_ns;
	}
	return 0;
}

static int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	int len = snprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, "%s",
			   subsystem);

	if (len >= (int)sizeof(env->buf) - env->buflen) {
		WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = NULL;
	env->buflen += len + 1;
	return 0;
}

static void cleanup_uevent_env(struct subprocess_info *info)
{
	kfree(info->data);
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env;
	const char *action_string = kobject_actions[action];
	const char *devpath = NULL;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	int retval = 0;

	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n",
			 kobject_name(kobj), kobj, __func__);
		return -EINVAL;
	}
	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) {
		pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kset, kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem) {
		pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval) {
			pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n",
				 kobject_name(kobj), kobj, __func__, retval);
			goto exit;
		}
	}

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	mutex_lock(&uevent_sock_mutex);
	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
	mutex_unlock(&uevent_sock_mutex);
	if (retval)
		goto exit;

	if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
		struct subprocess_info *info;

		retval = add_uevent_var(env, "HOME=/");
		if (retval)
			goto exit;
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;

		retval = -ENOMEM;
		info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, NULL,
						 cleanup_uevent_env, env);
		if (info) {
			retval = call_usermodehelper_exec(info, HELPER_NO_WAIT);
			// The helper's clean-up frees the environment from here on.
			env = NULL;
		}
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, NULL);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	va_list args;
	int len;

	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_start(args, format);
	len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format,
			args);
	va_end(args);
	if (len >= (int)sizeof(env->buf) - env->buflen) {
		// Nothing is added: the partial text past buflen is not part of the environment.
		env->buf[env->buflen] = '\0';
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}
