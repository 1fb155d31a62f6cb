// Private to the netlink family: the endpoint record, the per-unit table and the ring record.
//
// Locks: nl_table_lock (reader-writer, writers with interrupts off) with the table-user count
// guards every unit's member list, bitmaps, listener masks and registration; the port-id hash
// has its own bucket locks and RCU readers; a socket's dump state is under its cb_mutex.
#pragma once
#include <net/netlink.h>
#include <net/sock.h>
#include <norvo/rhashtable.h>
#include <norvo/mutex.h>
#include <norvo/rwlock.h>
#include <norvo/wait.h>

#define NLGRPSZ(x) (ALIGN(x, sizeof(unsigned long) * 8) / 8)
#define NLGRPLONGS(x) (NLGRPSZ(x) / sizeof(unsigned long))

struct netlink_ring {
	void **pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	atomic_t pending;
};

// socket flags
enum {
	NETLINK_F_KERNEL_SOCKET = 0x1,
	NETLINK_F_RECV_PKTINFO = 0x2,
	NETLINK_F_BROADCAST_SEND_ERROR = 0x4,
	NETLINK_F_RECV_NO_ENOBUFS = 0x8,
};

// Bit of `state`: the receive queue overran and has not been drained since.
#define NETLINK_S_CONGESTED 0x0

struct netlink_sock {
	struct sock sk;
	u32 portid;	 // written once, before bound is set
	u32 dst_portid;
	u32 dst_group;
	u32 flags;
	u32 subscriptions; // table exclusive
	u32 ngroups;	   // table exclusive
	unsigned long *groups; // table exclusive
	unsigned long state;
	size_t max_recvmsg_len;
	wait_queue_head_t wait;
	bool bound;
	bool cb_running; // cb_mutex
	struct netlink_callback cb; // cb_mutex
	struct mutex *cb_mutex;
	struct mutex cb_def_mutex;
	void (*netlink_rcv)(struct sk_buff *skb);
	int (*netlink_bind)(struct net *net, int group);
	void (*netlink_unbind)(struct net *net, int group);
	struct module *module;
	struct mutex pg_vec_lock;
	struct netlink_ring rx_ring;
	struct netlink_ring tx_ring;
	atomic_t mapped;
	struct rhash_head node;
	struct rcu_head rcu;
};

static inline struct netlink_sock *nlk_sk(struct sock *sk)
{
	return container_of(sk, struct netlink_sock, sk);
}

struct listeners {
	struct rcu_head rcu;
	unsigned long masks[];
};

struct netlink_table {
	struct rhashtable hash;
	struct hlist_head mc_list;
	struct listeners __rcu *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sk);
	int registered;
};

extern "C" {
extern struct netlink_table *nl_table;
extern rwlock_t nl_table_lock;
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head_t genl_sk_destructing_waitq;
int netlink_dump(struct sock *sk);
void netlink_overrun(struct sock *sk);
void netlink_skb_destructor(struct sk_buff *skb);
struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid);
}
