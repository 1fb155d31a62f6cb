// Start-up of the IPsec engine and the per-namespace part of it: each namespace gets its own SA
// and policy tables, bundle operations, flow cache and the four "net/core" xfrm settings, and
// loses them in reverse order when it goes.
//
// Namespace init and exit run under the namespace mutex of the network core; teardown of the
// tables waits for their work items (xfrm_state_fini, xfrm_policy_fini).
#include <net/xfrm_path.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

// ---- the "net/core" settings ----

static struct ctl_table xfrm_table[] = {
	{
		.procname = "xfrm_aevent_etime",
		.maxlen = sizeof(u32),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "xfrm_aevent_rseqth",
		.maxlen = sizeof(u32),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "xfrm_larval_drop",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "xfrm_acq_expires",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{}
};

// Defaults of a new namespace.
enum {
	XFRM_AE_ETIME_DEFAULT = 10,
	XFRM_AE_SEQT_SIZE_DEFAULT = 2,
	XFRM_LARVAL_DROP_DEFAULT = 1,
	XFRM_ACQ_EXPIRES_DEFAULT = 30,
};

static int xfrm_sysctl_init(struct net *net)
{
	struct ctl_table *table;

	net->xfrm.sysctl_aevent_etime = XFRM_AE_ETIME_DEFAULT;
	net->xfrm.sysctl_aevent_rseqth = XFRM_AE_SEQT_SIZE_DEFAULT;
	net->xfrm.sysctl_larval_drop = XFRM_LARVAL_DROP_DEFAULT;
	net->xfrm.sysctl_acq_expires = XFRM_ACQ_EXPIRES_DEFAULT;

	table = (struct ctl_table *)xfrm_table_dup(xfrm_table, sizeof(xfrm_table));
	if (!table)
		goto out_kmemdup;
	table[0].data = &net->xfrm.sysctl_aevent_etime;
	table[1].data = &net->xfrm.sysctl_aevent_rseqth;
	table[2].data = &net->xfrm.sysctl_larval_drop;
	table[3].data = &net->xfrm.sysctl_acq_expires;

	// Settings of a namespace that an unprivileged user made are not offered at all.
	if (net->user_ns != &init_user_ns)
		table[0].procname = NULL;

	net->xfrm.sysctl_hdr = register_net_sysctl(net, "net/core", table);
	if (!net->xfrm.sysctl_hdr)
		goto out_register;
	return 0;

out_register:
	kfree(table);
out_kmemdup:
	return -ENOMEM;
}

static void xfrm_sysctl_fini(struct net *net)
{
	struct ctl_table *table;

	table = net->xfrm.sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->xfrm.sysctl_hdr);
	kfree(table);
}

// ---- namespaces ----

int xfrm_net_init(struct net *net)
{
	int rv;

	// The locks come first: table set-up may already take them.
	spin_lock_init(&net->xfrm.xfrm_state_lock);
	rwlock_init(&net->xfrm.xfrm_policy_lock);
	mutex_init(&net->xfrm.xfrm_cfg_mutex);

	rv = xfrm_state_init(net);
	if (rv < 0)
		goto out_state;
	if (net_eq(net, &init_net))
		xfrm_dst_cache_init();
	rv = xfrm_policy_init(net);
	if (rv < 0)
		goto out_policy;
	if (net_eq(net, &init_net))
		xfrm_dev_notifier_init();
	xfrm_init_dst_ops(net);
	rv = xfrm_sysctl_init(net);
	if (rv < 0)
		goto out_sysctl;
	rv = flow_cache_init(net);
	if (rv < 0)
		goto out;
	return 0;

out:
	xfrm_sysctl_fini(net);
out_sysctl:
	xfrm_policy_fini(net);
out_policy:
	xfrm_state_fini(net);
out_state:
	return rv;
}

void xfrm_net_exit(struct net *net)
{
	flow_cache_fini(net);
	xfrm_sysctl_fini(net);
	xfrm_policy_fini(net);
	xfrm_state_fini(net);
}

static struct pernet_operations xfrm_net_ops = {
	.init = xfrm_net_init,
	.exit = xfrm_net_exit,
};

void __init xfrm_init(void)
{
	register_pernet_subsys(&xfrm_net_ops);
	xfrm_input_init();
}
