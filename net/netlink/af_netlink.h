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

// Between the parts of af_netlink.cc, netlink_kernel.cc, netlink_dump.cc and netlink_proc.cc.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
int netlink_insert(struct sock *sk, u32 portid);
void netlink_update_listeners(struct sock *sk);
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions);
int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol);
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
extern const struct file_operations netlink_seq_fops;
extern struct atomic_notifier_head netlink_chain;

// For the entry points whose caller has grabbed the table (netlink_table_grab). The lock word
// tells only that nl_table_lock is taken, not by whom nor whether for writing.
static inline void netlink_assert_table_grabbed(void)
{
	WARN_ON(write_can_lock(&nl_table_lock));
}

// Rings and taps (netlink_mmap.cc).
bool netlink_skb_is_mmaped(const struct sk_buff *skb);
bool netlink_rx_is_mmaped(struct sock *sk);
bool netlink_tx_is_mmaped(struct sock *sk);
int netlink_set_ring_opt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
			 struct scm_cookie *scm);
void netlink_queue_rcv(struct sock *sk, struct sk_buff *skb);
void netlink_deliver_tap(struct sk_buff *skb);
void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb);
unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait);
int netlink_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
void netlink_ring_release(struct sock *sk);
void netlink_ring_destruct(struct sock *sk);
void netlink_frame_release(struct sk_buff *skb);
}

#define nl_for_each_member(__sk, list) \
	hlist_for_each_entry(__sk, list, sk_bind_node)
#define nl_for_each_member_safe(__sk, tmp, list) \
	hlist_for_each_entry_safe(__sk, tmp, list, sk_bind_node)

