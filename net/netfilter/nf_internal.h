// What the packet-filter core's files share: the traversal, the per-namespace state, and the
// start-up of the logging registry.
#pragma once
#include <norvo/types.h>
#include <norvo/netfilter.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_log.h>

struct proc_dir_entry;
struct ctl_table_header;

// The packet-filter state of one namespace (a generic per-namespace slot).
struct nf_net {
	struct proc_dir_entry *proc_netfilter; // /proc/net/netfilter
	const struct nf_logger __rcu *nf_loggers[NFPROTO_NUMPROTO]; // (r) RCU; (w) nf_log_mutex
	struct ctl_table_header *nf_log_dir_header;
};

extern "C" {
extern int nf_net_id;

// Runs the hooks of `head` after *elemp (which may be the list head itself) whose priority is at
// least state->thresh; returns the first verdict other than accept or repeat, with *elemp on
// the hook that gave it, or accept at the end. Under RCU.
unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, struct nf_hook_state *state,
			struct nf_hook_ops **elemp);

int netfilter_log_init(void);
}

static inline struct nf_net *nf_pernet(const struct net *net)
{
	return (struct nf_net *)net_generic(net, nf_net_id);
}
