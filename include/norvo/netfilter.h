// The packet-filter hook points that the network paths pass packets through, the hooks that
// modules attach there, the verdict word a hook returns, the per-family helper tables, and the
// socket-option ranges that packet-filter modules claim.
//
// A point's hook list is read under RCU by every packet that passes it and written under
// nf_hook_mutex; nf_hooks_needed[pf][hook] counts the hooks at a point so that a path whose point
// is empty pays one patched-out jump (see nf_hooks_active).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/jump_label.h>
#include <norvo/checksum.h> // __sum16

struct sock;
struct sk_buff;
struct net;
struct net_device;
struct module;
struct flowi;
struct dst_entry;
struct nf_queue_entry;

// Protocol families of the hook points.
enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_DECNET = 12,
	NFPROTO_NUMPROTO,
};

// The hook points of the IP families; other families number theirs below NF_MAX_HOOKS.
enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS
};

#define NF_MAX_HOOKS 8

// ---- the verdict word -------------------------------------------------------------------------
//
// Low 8 bits: the verdict. Upper 16 bits: the error of a drop (positive) or the queue number of a
// queue verdict; bit 15 of a queue verdict lets the packet bypass a missing queue handler.
enum : unsigned int {
	NF_DROP = 0,
	NF_ACCEPT = 1,
	NF_STOLEN = 2,
	NF_QUEUE = 3,
	NF_REPEAT = 4,
	NF_STOP = 5,
	NF_MAX_VERDICT = NF_STOP,
};

#define NF_VERDICT_MASK 0x000000ffu
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000u
#define NF_VERDICT_QMASK 0xffff0000u
#define NF_VERDICT_QBITS 16

static inline unsigned int NF_QUEUE_NR(unsigned int queue)
{
	return ((queue << NF_VERDICT_QBITS) & NF_VERDICT_QMASK) | NF_QUEUE;
}

static inline unsigned int NF_DROP_ERR(int err)
{
	return ((unsigned int)-err << 16) | NF_DROP;
}

// The error the path sees for a drop verdict: the one the hook gave, else -EPERM.
static inline int NF_DROP_GETERR(unsigned int verdict)
{
	int err = (int)(verdict >> 16);

	return err ? -err : -EPERM;
}

// ---- hooks ------------------------------------------------------------------------------------

// One traversal of a hook point, built by the packet path.
struct nf_hook_state {
	unsigned int hook;
	int thresh; // hooks of a lower priority are skipped
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	int (*okfn)(struct sock *, struct sk_buff *); // continuation of an accepted packet
};

struct nf_hook_ops;
typedef unsigned int nf_hookfn(const struct nf_hook_ops *ops, struct sk_buff *skb,
			       const struct nf_hook_state *state);

// One registered hook, owned by the registrant. `list` is written under nf_hook_mutex and
// read under RCU; the rest is fixed while registered.
struct nf_hook_ops {
	struct list_head list;
	nf_hookfn *hook;
	struct module *owner;
	void *priv;
	u8 pf;
	unsigned int hooknum;
	int priority; // lower runs first
};

static inline void nf_hook_state_init(struct nf_hook_state *p, unsigned int hook, int thresh,
				      u8 pf, struct net_device *indev, struct net_device *outdev,
				      struct sock *sk, int (*okfn)(struct sock *, struct sk_buff *))
{
	p->hook = hook;
	p->thresh = thresh;
	p->pf = pf;
	p->in = indev;
	p->out = outdev;
	p->sk = sk;
	p->okfn = okfn;
}

extern "C" {
extern struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];

// 0, or -EINVAL for a family or hook number outside the tables.
int nf_register_hook(struct nf_hook_ops *reg);
// Returns once no traversal and no queued packet refers to the hook.
void nf_unregister_hook(struct nf_hook_ops *reg);
int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);

// 1: the packet may continue and the caller calls okfn; otherwise the packet was consumed and the
// result is 0 or the negative error of a drop.
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state);
// nf_hook_slow with the state built here: the hook points inline in every packet's path keep no
// state of their own on the stack while their point has no hooks.
int nf_hook_slow_point(u8 pf, unsigned int hook, int thresh, struct sock *sk,
		       struct sk_buff *skb, struct net_device *indev, struct net_device *outdev,
		       int (*okfn)(struct sock *, struct sk_buff *));

// Start-up, once the socket core and the network sysctl tree are there.
int netfilter_init(void);
}

// Whether a point has hooks: the switch first (a patched jump where the point is a constant),
// then the list itself, which the switch lags behind during registration and removal.
static __always_inline bool nf_hooks_active(u8 pf, unsigned int hook)
{
	if (__builtin_constant_p(pf) && __builtin_constant_p(hook))
		return static_key_false(&nf_hooks_needed[pf][hook]) && !list_empty(&nf_hooks[pf][hook]);
	// The count also guards the lists before start-up has initialised them.
	return static_key_count(&nf_hooks_needed[pf][hook]) > 0 && !list_empty(&nf_hooks[pf][hook]);
}

// Runs the hooks of a point whose priority is at least `thresh`; 1 when the caller should go on
// with okfn itself.
static __always_inline int nf_hook_thresh(u8 pf, unsigned int hook, struct sock *sk,
					  struct sk_buff *skb, struct net_device *indev,
					  struct net_device *outdev,
					  int (*okfn)(struct sock *, struct sk_buff *), int thresh)
{
	if (nf_hooks_active(pf, hook))
		return nf_hook_slow_point(pf, hook, thresh, sk, skb, indev, outdev, okfn);
	return 1;
}

static __always_inline int nf_hook(u8 pf, unsigned int hook, struct sock *sk, struct sk_buff *skb,
				   struct net_device *indev, struct net_device *outdev,
				   int (*okfn)(struct sock *, struct sk_buff *))
{
	return nf_hook_thresh(pf, hook, sk, skb, indev, outdev, okfn, INT_MIN);
}

// Passes a packet through a point and, when the hooks let it, on to okfn; returns okfn's result,
// 0 for a packet the hooks kept, or the error of a drop.
static __always_inline int NF_HOOK_THRESH(u8 pf, unsigned int hook, struct sock *sk,
					  struct sk_buff *skb, struct net_device *in,
					  struct net_device *out,
					  int (*okfn)(struct sock *, struct sk_buff *), int thresh)
{
	int ret = nf_hook_thresh(pf, hook, sk, skb, in, out, okfn, thresh);

	if (ret == 1)
		ret = okfn(sk, skb);
	return ret;
}

static __always_inline int NF_HOOK(u8 pf, unsigned int hook, struct sock *sk, struct sk_buff *skb,
				   struct net_device *in, struct net_device *out,
				   int (*okfn)(struct sock *, struct sk_buff *))
{
	return NF_HOOK_THRESH(pf, hook, sk, skb, in, out, okfn, INT_MIN);
}

// As NF_HOOK where `cond` holds; otherwise straight to okfn.
static __always_inline int NF_HOOK_COND(u8 pf, unsigned int hook, struct sock *sk,
					struct sk_buff *skb, struct net_device *in,
					struct net_device *out,
					int (*okfn)(struct sock *, struct sk_buff *), bool cond)
{
	int ret;

	if (!cond || (ret = nf_hook_thresh(pf, hook, sk, skb, in, out, okfn, INT_MIN)) == 1)
		ret = okfn(sk, skb);
	return ret;
}

// ---- per-family helpers -----------------------------------------------------------------------

// A family's helper table: checksums, route lookup, and the routing keys kept with a queued
// packet so that it can be re-routed when user space changed it.
struct nf_afinfo {
	unsigned short family;
	__sum16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
			    u8 protocol);
	__sum16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				    unsigned int len, u8 protocol);
	int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
	int (*saveroute)(const struct sk_buff *skb, struct nf_queue_entry *entry);
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
	int route_key_size;
};

// The tracker state a packet may carry; the tracker itself is a module.
struct nf_conntrack {
	atomic_t use;
};

typedef void nf_ct_attach_fn(struct sk_buff *new_skb, const struct sk_buff *skb);
typedef void nf_ct_destroy_fn(struct nf_conntrack *nfct);

extern "C" {
// The table is written under afinfo_mutex and read under RCU.
int nf_register_afinfo(const struct nf_afinfo *afinfo);
// Returns once no reader sees the table.
void nf_unregister_afinfo(const struct nf_afinfo *afinfo);
// Under RCU; NULL for an unregistered or out-of-range family.
const struct nf_afinfo *nf_get_afinfo(unsigned short family);

// True when the first writable_len bytes of the packet may be written in place (pulling them
// into a private linear part if needed); false when the packet is shorter or that failed.
bool skb_make_writable(struct sk_buff *skb, unsigned int writable_len);

// Installed by a tracker module, read under RCU.
extern nf_ct_attach_fn *ip_ct_attach;
extern nf_ct_destroy_fn *nf_ct_destroy;

// Gives `new_skb` the tracker state of `skb`, when it has one and a tracker is installed.
void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *skb);
void nf_conntrack_destroy(struct nf_conntrack *nfct);
}

// ---- socket-option ranges ---------------------------------------------------------------------

// One claimed range of socket options of a family, owned by the registrant; on nf_sockopts
// under nf_sockopt_mutex. Ranges are [min, max).
struct nf_sockopt_ops {
	struct list_head list;
	u8 pf;
	int set_optmin;
	int set_optmax;
	int (*set)(struct sock *sk, int optval, void __user *user, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(struct sock *sk, int optval, void __user *user, int *len);
	struct module *owner;
};

extern "C" {
// 0, or -EBUSY when a set or get range of the same family overlaps one already registered.
int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
// Process context only. The registrant's result, or -ENOPROTOOPT when no range claims `optval`.
int nf_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
}
