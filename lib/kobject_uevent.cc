// Uevents: the environment of an object's event, its number, its datagram on the kernel-object
// netlink protocol of each network namespace, and the user-mode helper that hears of it.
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
#include <norvo/init.h>
#include <norvo/netlink.h>
#include <norvo/skbuff.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>

// Turns a change to an object into a list of KEY=value strings and passes it on in two ways: as a
// datagram on the kernel socket of each network namespace with listeners, and to a user-mode
// helper if one is set. kobject_uevent_env gathers the strings in one kobj_uevent_env through
// add_uevent_var, numbers and broadcasts them under uevent_sock_mutex, and then extends the same
// buffer for the helper. Once the helper is set up, that buffer belongs to it. Sockets join and
// leave the list as namespaces come and go.
u64 uevent_seqnum;
// An empty string here means that no helper is started.
char uevent_helper[UEVENT_HELPER_PATH_LEN];

// One kernel socket per network namespace. The mutex serialises numbering and sending, so that
// every namespace's listeners see the datagrams in SEQNUM order, and guards the list.
struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};
static LIST_HEAD(uevent_sock_list);
static DEFINE_MUTEX(uevent_sock_mutex);

// Indexed by enum kobject_action. kobject_action_type compares every entry below KOBJ_MAX, so a
// new action needs its name here or the search meets a null pointer.
static const char *const kobject_actions[] = {
	[KOBJ_ADD] = "add",
	[KOBJ_REMOVE] = "remove",
	[KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",
	[KOBJ_ONLINE] = "online",
	[KOBJ_OFFLINE] = "offline",
};

// Drops one trailing newline or NUL, then wants an exact match: "add\n" with count 4 becomes 3
// bytes and matches, while "ad" agrees with "add" for 2 bytes but fails the length test. On
// -EINVAL, *type is left untouched.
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

// Objects of a namespaced type (network devices) are seen only by the listeners of their own
// namespace; nonzero drops the datagram for dsk.
static int kobj_bcast_filter(struct sock *dsk, struct sk_buff *skb, void *data)
{
	struct kobject *kobj = (struct kobject *)data;
	const struct kobj_ns_type_operations *ops;

	(void)skb;
	ops = kobj_ns_ops(kobj);
	// An object whose parent does not tag it may still sit in a set whose own place in the tree is
	// tagged, so the set's parent is asked next.
	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;

		if (ksobj->parent)
			ops = kobj_ns_ops(ksobj->parent);
	}
	if (ops && ops->netlink_ns && kobj->ktype->namespace_) {
		const void *ns = kobj->ktype->namespace_(kobj);

		return ops->netlink_ns(dsk) != ns;
	}
	return 0;
}

// Called with uevent_sock_mutex held. The datagram is the "action@devpath" header and then every
// variable, each with its NUL, with no netlink framing: that is what device managers parse.
static int uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
				const char *action_string, const char *devpath)
{
	struct uevent_sock *ue_sk;
	int retval = 0;

	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;
		struct sk_buff *skb;
		size_t len;

		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		// The 2 covers the '@' and the NUL: "add" and "/a/b" give 3 + 4 + 2 = 9. The variables
		// need exactly env->buflen more, because add_uevent_var counts each string with its NUL.
		len = strlen(action_string) + strlen(devpath) + 2;
		skb = alloc_skb(len + (size_t)env->buflen, GFP_KERNEL);
		if (!skb) {
			retval = -ENOMEM;
			continue;
		}
		char *scratch = (char *)skb_put(skb, len);
		snprintf(scratch, len, "%s@%s", action_string, devpath);
		for (int i = 0; i < env->envp_idx; i++) {
			size_t vlen = strlen(env->envp[i]) + 1;

			memcpy(skb_put(skb, vlen), env->envp[i], vlen);
		}
		NETLINK_CB(skb).dst_group = 1;
		retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL,
						    kobj_bcast_filter, kobj);
		// Nobody listening, or a listener whose queue is full, is not the sender's failure.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	return retval;
}

// Nonzero keeps the helper from running: it hears only of untagged objects and those of the
// initial namespace.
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

// Appends the subsystem to the environment's buffer as the helper's first argument but not to
// envp, so it does not become a variable. argv points into env, which must therefore outlive the
// helper's start.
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
	// Finds the nearest object, starting with kobj itself, that belongs to a set. That set's
	// callbacks then judge and describe the event: for a child without a set under a parent in set
	// S, S is used.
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
	// A failed allocation and a nameless ancestor both end up as -ENOENT here, since
	// kobject_get_path returns null for either.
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

	// Marked before sending, so the flags record the attempt and not the delivery. kobject_cleanup
	// reads them to decide whether a removal event is still owed.
	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	mutex_lock(&uevent_sock_mutex);
	// Taken under the mutex and after the filters, so a suppressed or filtered event uses up no
	// number. It is also the last variable in the datagram.
	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
	if (retval) {
		mutex_unlock(&uevent_sock_mutex);
		goto exit;
	}
	retval = uevent_net_broadcast(kobj, env, action_string, devpath);
	mutex_unlock(&uevent_sock_mutex);

	// When a helper is to be started, its result replaces that of the broadcast as the return
	// value.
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

		// Stands if the setup returns null; env then still belongs to this function and is freed
		// at the exit.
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
	// len leaves out the NUL, hence the >=: with 10 bytes left, 9 characters fit and 10 do not.
	// Neither buflen nor envp_idx has moved yet, so the earlier variables stay intact.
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

static int uevent_net_init(struct net *net)
{
	struct uevent_sock *ue_sk;
	struct netlink_kernel_cfg cfg = {
		.groups = 1,
		.flags = NL_CFG_F_NONROOT_RECV,
	};

	ue_sk = (struct uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
	if (!ue_sk)
		return -ENOMEM;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	// Listed only once its socket exists, because uevent_net_broadcast uses sk from each entry
	// unchecked.
	mutex_lock(&uevent_sock_mutex);
	list_add_tail(&ue_sk->list, &uevent_sock_list);
	mutex_unlock(&uevent_sock_mutex);
	return 0;
}

static void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk;

	mutex_lock(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		if (sock_net(ue_sk->sk) == net)
			goto found;
	}
	mutex_unlock(&uevent_sock_mutex);
	return;

found:
	// Unlinked under the mutex that broadcasts hold for their whole walk, so after the unlock no
	// sender can reach the socket and it can be released.
	list_del(&ue_sk->list);
	mutex_unlock(&uevent_sock_mutex);
	netlink_kernel_release(ue_sk->sk);
	kfree(ue_sk);
}

static struct pernet_operations uevent_net_ops = {
	.init = uevent_net_init,
	.exit = uevent_net_exit,
};

// After the netlink protocol itself (postcore) is up.
static int __init kobject_uevent_init(void)
{
	// Runs uevent_net_init for the namespaces that already exist and for each one created later.
	return register_pernet_subsys(&uevent_net_ops);
}
subsys_initcall(kobject_uevent_init);
