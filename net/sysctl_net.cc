// The root of the network sysctls: every namespace has its own set of tables under "net", and a
// process sees the set of its own namespace. The global "net" directory exists outside every
// namespace so that /proc/sys/net is there before any table is registered.
#include <net/net_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *,
						    struct nsproxy *namespaces)
{
	return &namespaces->net_ns->sysctls;
}

static int is_seen(struct ctl_table_set *set)
{
	return &current->nsproxy->net_ns->sysctls == set;
}

// The namespace's administrators (its root user included) get the owner's rights; its root
// group gets the group's.
static int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
	struct net *net = container_of(head->set, struct net, sysctls);
	kuid_t root_uid = make_kuid(net->user_ns, 0);
	kgid_t root_gid = make_kgid(net->user_ns, 0);

	if (ns_capable(net->user_ns, CAP_NET_ADMIN) || uid_eq(root_uid, current_euid())) {
		int mode = (table->mode >> 6) & 7;

		return (mode << 6) | (mode << 3) | mode;
	}
	if (in_egroup_p(root_gid)) {
		int mode = (table->mode >> 3) & 7;

		return (mode << 3) | mode;
	}
	return table->mode;
}

static struct ctl_table_root net_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.permissions = net_ctl_permissions,
};

static int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

static void sysctl_net_exit(struct net *net)
{
	retire_sysctl_set(&net->sysctls);
}

static struct pernet_operations sysctl_pernet_ops = {
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
};

static struct ctl_table_header *net_header;
static struct ctl_table empty[1];

static int __init net_sysctl_init(void)
{
	int ret = -ENOMEM;

	net_header = register_sysctl("net", empty);
	if (!net_header)
		goto out;
	ret = register_pernet_subsys(&sysctl_pernet_ops);
	if (ret)
		goto out1;
	register_sysctl_root(&net_sysctl_root);
out:
	return ret;
out1:
	unregister_sysctl_table(net_header);
	net_header = NULL;
	goto out;
}
core_initcall(net_sysctl_init);

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path,
					     struct ctl_table *table)
{
	return __register_sysctl_table(&net->sysctls, path, table);
}
EXPORT_SYMBOL_GPL(register_net_sysctl);

void unregister_net_sysctl_table(struct ctl_table_header *header)
{
	unregister_sysctl_table(header);
}
EXPORT_SYMBOL_GPL(unregister_net_sysctl_table);
