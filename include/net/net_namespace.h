// Network namespaces: the net object, its two counts, and the per-namespace operations with which
// each subsystem builds and tears down its part of every namespace.
//
// `count` counts users (sockets, namespace sets, devices); when it drops to zero the namespace
// is queued for cleanup. `passive` keeps the memory; the object is freed when it drops to zero.
// net_namespace_list is walked under RCU, net_mutex or the routing-netlink lock; changes hold
// both of the latter.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/idr.h>
#include <norvo/spinlock.h>
#include <norvo/ns_common.h>
#include <norvo/sysctl.h>
#include <norvo/mutex.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <asm/atomic.h>
#include <net/flow.h>
#include <net/netns/ipv4.h>
#include <net/netns/ipv6.h>
#include <net/netns/mib.h>

struct proc_dir_entry;
struct net_device;
struct sock;
struct user_namespace;
struct ctl_table_header;
struct net_generic;
struct mib_stats;

struct netns_core {
	struct ctl_table_header *sysctl_hdr; // the "net/core" table
	int sysctl_somaxconn;
	int *inuse; // per-CPU array of PROTO_INUSE_NR counters
};

struct netns_unix {
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

struct netns_packet {
	struct mutex sklist_lock;
	struct hlist_head sklist;
};

struct net {
	atomic_t passive;
	atomic_t count;
	spinlock_t rules_mod_lock;
	atomic64_t cookie_gen;
	struct list_head list; // (r) RCU; written under net_mutex and the routing-netlink lock
	struct list_head cleanup_list; // (c) cleanup_list_lock
	struct list_head exit_list; // (m) net_mutex
	struct user_namespace *user_ns;
	struct idr netns_ids; // (r) routing-netlink lock
	struct ns_common ns;
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	struct ctl_table_set sysctls;
	struct sock *rtnl;
	struct sock *genl_sock;
	struct list_head dev_base_head;
	struct hlist_head *dev_name_head;
	struct hlist_head *dev_index_head;
	unsigned int dev_base_seq;
	int ifindex;
	unsigned int dev_unreg_count;
	struct list_head rules_ops;
	struct net_device *loopback_dev;
	struct netns_core core;
	struct netns_packet packet;
	struct netns_unix unx;
	struct netns_ipv4 ipv4;
	struct netns_ipv6 ipv6;
	struct netns_mib mib; // the protocol counters (AF_INET start-up makes them)
	struct sock *diag_nlsk;
	atomic_t fnhe_genid;
	struct netns_xfrm xfrm;
	struct net_generic *gen; // (r) RCU; replaced under net_mutex
};

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(struct list_head *net_exit_list);
	int *id;
	size_t size;
};

struct net_generic {
	unsigned int len;
	struct rcu_head rcu;
	void *ptr[];
};

extern "C" {
extern struct net init_net;
extern struct list_head net_namespace_list;
extern struct mutex net_mutex;
extern const struct proc_ns_operations netns_operations;

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
void __put_net(struct net *net);
// Returns once every namespace whose last reference was dropped before the call is torn down.
void net_ns_barrier(void);
void net_drop_ns(void *net);
struct net *get_net_ns_by_pid(pid_t pid);
struct net *get_net_ns_by_fd(int fd);
struct net *get_net_ns_by_id(struct net *net, int id);
int peernet2id(struct net *net, struct net *peer);

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);

// The network sysctl tree of a namespace.
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path,
					     struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);

// The namespace's /proc/net directory (also reached through /proc/PID/net).
struct proc_dir_entry *net_proc_dir(struct net *net);
}

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}

// A reference only if the namespace is still alive (count not yet zero).
static inline struct net *maybe_get_net(struct net *net)
{
	if (!atomic_inc_not_zero(&net->count))
		net = nullptr;
	return net;
}

static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}

static inline bool net_eq(const struct net *net1, const struct net *net2)
{
	return net1 == net2;
}

// A per-namespace value for tables shared by all namespaces to mix into their bucket numbers.
static inline u32 net_hash_mix(const struct net *net)
{
	return (u32)((unsigned long)net >> 6);
}

static inline struct net *read_pnet(struct net *const *pnet)
{
	return *pnet;
}

static inline void write_pnet(struct net **pnet, struct net *net)
{
	*pnet = net;
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)

// The generic per-namespace slot `id` (ids start at 1).
static inline void *net_generic(const struct net *net, int id)
{
	struct net_generic *ng = rcu_dereference(net->gen);

	return ng->ptr[id - 1];
}
