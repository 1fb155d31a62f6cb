// Flow-label leases: the host-wide table of labels handed to sockets, the per-socket list of
// labels held, and the request record of the flow-label socket option.
//
// A record lives while any socket lists it or a lookup holds it (`users`), then lingers until
// `expires` and is collected by a timer. Senders that use a label take a reference with
// fl6_sock_lookup and drop it with fl6_sock_release once the packet is built.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <norvo/uidgid.h>

struct sock;
struct net;
struct pid;
struct ipv6_txoptions;

// The user's request (option 32), 32 bytes.
struct in6_flowlabel_req {
	struct in6_addr flr_dst;
	__be32 flr_label;
	__u8 flr_action;
	__u8 flr_share;
	__u16 flr_flags;
	__u16 flr_expires; // seconds
	__u16 flr_linger; // seconds
	__u32 __flr_pad;
};
static_assert(sizeof(struct in6_flowlabel_req) == 32);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_label) == 16);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_action) == 20);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_share) == 21);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_flags) == 22);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_expires) == 24);
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_linger) == 26);

enum : u8 {
	FL_ACTION_GET = 0,
	FL_ACTION_PUT = 1,
	FL_ACTION_RENEW = 2,
};

enum : u16 {
	FL_FLAG_CREATE = 1,
	FL_FLAG_EXCL = 2,
	IPV6_FL_F_REFLECT = 4,
	FL_FLAG_REMOTE = 8,
};

// Who may join a label besides the socket that created it.
enum : u8 {
	FL_SHARE_NONE = 0, // not valid for creation
	FL_SHARE_EXCL = 1, // nobody
	FL_SHARE_PROCESS = 2, // sockets of the creating process
	FL_SHARE_USER = 3, // processes of the creator's effective user
	FL_SHARE_ANY = 255, // anyone
};

struct ip6_flowlabel {
	struct ip6_flowlabel *next; // (ip6_fl_lock), RCU readers
	__be32 label; // only the 20 label bits
	atomic_t users;
	struct in6_addr dst;
	struct ipv6_txoptions *opt; // headers before the fragment header only; owned
	unsigned long linger; // ticks, (ip6_fl_lock)
	struct rcu_head rcu;
	u8 share;
	union {
		struct pid *pid; // FL_SHARE_PROCESS, referenced
		kuid_t uid; // FL_SHARE_USER
	} owner;
	unsigned long lastuse; // (ip6_fl_lock)
	unsigned long expires; // (ip6_fl_lock)
	struct net *fl_net;
};

struct ipv6_fl_socklist {
	struct ipv6_fl_socklist *next; // (ip6_sk_fl_lock), RCU readers
	struct ip6_flowlabel *fl;
	struct rcu_head rcu;
};

extern "C" {
int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen);
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label);
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space,
					 struct ip6_flowlabel *fl, struct ipv6_txoptions *fopt);
void fl6_free_socklist(struct sock *sk);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
int ip6_flowlabel_proc_init(struct net *net);
void ip6_flowlabel_net_exit(struct net *net);
}

// Drops the reference fl6_sock_lookup took; the collector frees the record later if need be.
static inline void fl6_sock_release(struct ip6_flowlabel *fl)
{
	if (fl)
		atomic_dec(&fl->users);
}
