// Protocol sockets: the sock every protocol embeds at the start of its own object, the proto
// table that describes a protocol, the socket lock with its backlog, buffer charging, and the
// receive, option and control-message helpers families share.
//
// Locks: sk_lock.slock (taken with bottom halves off in process context) guards `owned` and the
// backlog (the uncontended lock and release change `owned` by one exchange that finds the spin lock
// free, which sock_owner_work_left makes fail where the owner has work waiting); a process that
// owns the sock (`owned` set) has the protocol state to itself while softirq code only appends to
// the backlog. sk_callback_lock guards sk_socket, sk_wq and the callbacks against softirq readers.
// The receive and error queues have their own locks; the write queue is under the socket lock, but
// for the rings of netlink and packet sockets, which take its own. Lock order: the socket lock
// (owning the sock), then its sk_callback_lock, never the other way round.
//
// Protection keys used on the fields of sock_common and sock:
//   (l) the socket lock: owned by a process (lock_sock), or held as the spin lock by softirq code
//       while no process owns the sock    (s) the spin lock sk_lock.slock itself
//   (c) sk_callback_lock held for writing   (r) RCU for readers   (a) atomic operations
//   (q) the queue's own lock   (H) the protocol's lookup or bind table lock, readers RCU
//   (1) set once, before the sock is visible to others (creation or clone), read-only after
//   (h) a hint: written without a lock where it is seen, any value read is safe
//   (g) the network group tags: set at creation, then rewritten without the socket lock when the
//       owning task moves between groups (under that task's file table lock) and when the
//       descriptor is passed (by the receiver); one word, so a reader sees the old tag or the new
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/list.h>
#include <norvo/list_nulls.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/lockdep.h>
#include <norvo/wait.h>
#include <norvo/rcupdate.h>
#include <norvo/gfp.h>
#include <norvo/timer_types.h>
#include <norvo/ktime.h>
#include <norvo/uidgid.h>
#include <norvo/net.h>
#include <norvo/skbuff.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/bitops.h>
#include <norvo/errno.h>
#include <norvo/time.h>
#include <norvo/jump_label.h>
#include <asm/atomic.h>

struct proto;
struct net;
struct pid;
struct cred;
struct dst_entry;
struct sk_filter;
struct xfrm_policy;
struct request_sock_ops;
struct timewait_sock_ops;
struct cg_proto;
struct user_namespace;
struct inet_hashinfo;
struct udp_table;
struct raw_hashinfo;
struct module;
struct kmem_cache;
struct seq_file;

typedef u64 netdev_features_t;

// The header that request and time-wait sockets share with full socks, so that lookups treat
// all three alike.
struct sock_common {
	union {
		// (l) set by bind and connect, then hashed (H); lookups read it lock-free
		u64 skc_addrpair;
		struct {
			__be32 skc_daddr; // as skc_addrpair
			__be32 skc_rcv_saddr; // as skc_addrpair
		};
	};
	union {
		unsigned int skc_hash; // (H)
		u16 skc_u16hashes[2]; // (H)
	};
	union {
		u32 skc_portpair; // as skc_addrpair
		struct {
			__be16 skc_dport; // as skc_addrpair
			u16 skc_num; // (l) and the bind bucket's lock (H)
		};
	};
	unsigned short skc_family; // (1)
	volatile unsigned char skc_state; // (l) readers outside the lock accept a stale state
	unsigned char skc_reuse : 4; // (l)
	unsigned char skc_reuseport : 1; // (l)
	unsigned char skc_ipv6only : 1; // (l)
	int skc_bound_dev_if; // (l)
	union {
		struct hlist_node skc_bind_node; // (H) the bind bucket's lock
		struct hlist_nulls_node skc_portaddr_node; // (H) the table slot's lock
	};
	struct proto *skc_prot; // (1) but for the IPv6-to-IPv4 conversion, under (l)
	struct net *skc_net; // (1)
	u32 skc_v6_daddr[4]; // as skc_addrpair
	u32 skc_v6_rcv_saddr[4]; // as skc_addrpair
	atomic64_t skc_cookie; // (a) set once, by the first reader that needs it
	// Never copied by a clone, from here to skc_refcnt: lock-free lookups may still walk the
	// chain link, and the count is set last.
	union {
		struct hlist_node skc_node; // (H) readers (r)
		struct hlist_nulls_node skc_nulls_node; // (H) readers (r)
	};
	int skc_tx_queue_mapping; // (h) reset when the route changes
	atomic_t skc_refcnt; // (a)
};

// `owned` shares the spin lock's aligned word, so that the uncontended lock_sock and release_sock
// can find the spin lock free and change `owned` in one compare-and-exchange of the word. The byte
// after it is never written and stays 0, as that exchange expects.
typedef struct {
	spinlock_t slock;
	u8 owned;
	u8 owned_pad;
	wait_queue_head_t wq;
} socket_lock_t;

// `owned` of a sock a process owns: as the lock leaves it, and once someone has left the owner
// work for its release (sock_owner_work_left).
enum { SOCK_OWNED = 1, SOCK_OWNED_WORK_LEFT = 3 };

struct page_frag {
	struct page *page;
	u32 offset;
	u32 size;
};

struct sock {
	struct sock_common __sk_common; // keyed field by field above
#define sk_node __sk_common.skc_node
#define sk_nulls_node __sk_common.skc_nulls_node
#define sk_refcnt __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_dontcopy_begin __sk_common.skc_node
#define sk_dontcopy_end __sk_common.skc_tx_queue_mapping
#define sk_hash __sk_common.skc_hash
#define sk_portpair __sk_common.skc_portpair
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_addrpair __sk_common.skc_addrpair
#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_ipv6only __sk_common.skc_ipv6only
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
#define sk_v6_daddr __sk_common.skc_v6_daddr
#define sk_v6_rcv_saddr __sk_common.skc_v6_rcv_saddr
#define sk_cookie __sk_common.skc_cookie
	socket_lock_t sk_lock; // the socket lock (l) with its spin lock (s)
	// (1) the protocol's release_flags_offset and _mask, copied at allocation so that every
	// release tests them without the protocol's table. Only TCP's protocol sets them, and a
	// TCP sock only ever switches to TCP's other family; a zero mask defers to the protocol.
	u16 sk_release_flags_offset;
	u16 sk_release_flags_mask;
	struct sk_buff_head sk_receive_queue; // (q)
	// Buffers parked while a process owns the sock; rmem_alloc is the receive-memory count.
	struct {
		atomic_t rmem_alloc; // (a)
		int len; // (s)
		struct sk_buff *head; // (s)
		struct sk_buff *tail; // (s)
	} sk_backlog; // (s) but for rmem_alloc
#define sk_rmem_alloc sk_backlog.rmem_alloc
	int sk_forward_alloc; // (l); UDP (q): charged and given back under the receive queue's lock
	u32 sk_rxhash; // (h) TCP under (l); UDP stores it on receive unlocked
	u16 sk_incoming_cpu; // (h)
	u32 sk_txhash; // (l)
	unsigned int sk_napi_id; // (h)
	atomic_t sk_drops; // (a)
	struct sk_filter *sk_filter; // (l) readers (r)
	struct xfrm_policy *sk_policy[2]; // the namespace's xfrm_policy_lock; readers (r)
	unsigned long sk_flags; // (a) SOCK_* bit operations
	struct dst_entry *sk_rx_dst; // (l) the receive path's cached input route
	// (l) with the __ forms, atomic exchange without; readers (r)
	struct dst_entry *sk_dst_cache;
	// the lock of IPv6's route-cache fields (ipv6_pinfo), not of sk_dst_cache
	spinlock_t sk_dst_lock;
	atomic_t sk_omem_alloc; // (a)
	struct sk_buff_head sk_write_queue; // (l); (q) for netlink and packet rings
	// all (l); sk_protocol and sk_type (1)
	unsigned int sk_shutdown : 2, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4,
		sk_protocol : 8, sk_type : 16;
	int sk_wmem_queued; // (l)
	netdev_features_t sk_route_caps; // (l) set with the route
	netdev_features_t sk_route_nocaps; // (l)
	int sk_gso_type; // (l)
	unsigned int sk_gso_max_size; // (l)
	u16 sk_gso_max_segs; // (l)
	unsigned long sk_lingertime; // (l)
	struct sk_buff_head sk_error_queue; // (q)
	rwlock_t sk_callback_lock; // the lock (c) itself
	int sk_err; // (l) softirq writers hold (s); readers take it by exchange
	int sk_err_soft; // (l)
	u32 sk_ack_backlog; // (l) of the listener
	u32 sk_max_ack_backlog; // (l)
	u32 sk_priority; // (l)
	u32 sk_cgrp_prioidx; // (g)
	struct pid *sk_peer_pid; // (l) set at connect or by the socket pair's creation
	const struct cred *sk_peer_cred; // (l) as sk_peer_pid
	void *sk_protinfo; // (1) unused but freed with the sock
	union {
		struct timer_list sk_timer; // (l) armed and stopped by the owner; the timer takes (s)
		// The deferred free of a SOCK_RCU_FREE sock, after the last reference: no timer is
		// pending then, an armed one holding a reference.
		struct rcu_head sk_rcu;
	};
	u16 sk_tsflags; // (l)
	u32 sk_tskey; // (l)
	void *sk_user_data; // (1) unused: nothing sets it
	struct page_frag sk_frag; // (l)
	struct sk_buff *sk_send_head; // (l)
	int sk_write_pending; // (l)
	void *sk_security; // (1)
	u32 sk_mark; // (l)
	u32 sk_classid; // (g)
	struct cg_proto *sk_cgrp; // (1) unused
	struct socket_wq *sk_wq; // (c) readers (r)
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb); // (1)
	// From here to the end every field is one that sk_alloc and sock_init_data, which every
	// sock's creation calls first, write whole whatever the socket: IPv4's TCP clear leaves
	// them as the allocator gave them.
	unsigned int sk_ll_usec; // (l)
	int sk_rcvbuf; // (l)
	int sk_sndbuf; // (l)
	struct socket *sk_socket; // (c) NULL once orphaned
	atomic_t sk_wmem_alloc; // (a)
	gfp_t sk_allocation; // (1) set by the creator, before the sock is visible
	u32 sk_pacing_rate; // (l)
	u32 sk_max_pacing_rate; // (l)
	int sk_rcvlowat; // (l)
	long sk_rcvtimeo; // (l)
	long sk_sndtimeo; // (l)
	ktime_t sk_stamp; // (h) time of the last received packet
	s32 sk_peek_off; // (l) Unix sockets hold their readlock instead
	struct proto *sk_prot_creator; // (1)
	void (*sk_state_change)(struct sock *sk); // (c) installed before the sock is used
	void (*sk_data_ready)(struct sock *sk); // (c)
	void (*sk_write_space)(struct sock *sk); // (c)
	void (*sk_error_report)(struct sock *sk); // (c)
	void (*sk_destruct)(struct sock *sk); // (1)
};

// Bits of sk_userlocks.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

// Bits of sk_shutdown.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// The smallest buffers a user may set (a few full-sized frames with their overhead).
#define SOCK_MIN_SNDBUF 4480
#define SOCK_MIN_RCVBUF 2240

// The largest number of in-use counter slots; the last one is shared by latecomers.
#define PROTO_INUSE_NR 64

// Socket memory is charged to protocol pools in pages.
#define SK_MEM_QUANTUM 4096
#define SK_MEM_QUANTUM_SHIFT 12
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1

enum sock_flags {
	SOCK_DEAD = 0,
	SOCK_DONE = 1,
	SOCK_URGINLINE = 2,
	SOCK_KEEPOPEN = 3,
	SOCK_LINGER = 4,
	SOCK_DESTROY = 5,
	SOCK_BROADCAST = 6,
	SOCK_TIMESTAMP = 7,
	SOCK_ZAPPED = 8,
	SOCK_USE_WRITE_QUEUE = 9,
	SOCK_DBG = 10,
	SOCK_RCVTSTAMP = 11,
	SOCK_RCVTSTAMPNS = 12,
	SOCK_LOCALROUTE = 13,
	SOCK_QUEUE_SHRUNK = 14,
	SOCK_MEMALLOC = 15,
	SOCK_TIMESTAMPING_RX_SOFTWARE = 16,
	SOCK_FASYNC = 17,
	SOCK_RXQ_OVFL = 18,
	SOCK_ZEROCOPY = 19,
	SOCK_WIFI_STATUS = 20,
	SOCK_NOFCS = 21,
	SOCK_FILTER_LOCKED = 22,
	SOCK_SELECT_ERR_QUEUE = 23,
	// Freed, destructor and all, only after a grace period: lock-free lookups use the sock
	// found without a reference for as long as their read-side section lasts.
	SOCK_RCU_FREE = 24,
};

// Timestamping flags of option SO_TIMESTAMPING.
enum {
	SOF_TIMESTAMPING_TX_HARDWARE = 1 << 0,
	SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1,
	SOF_TIMESTAMPING_RX_HARDWARE = 1 << 2,
	SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3,
	SOF_TIMESTAMPING_SOFTWARE = 1 << 4,
	SOF_TIMESTAMPING_SYS_HARDWARE = 1 << 5,
	SOF_TIMESTAMPING_RAW_HARDWARE = 1 << 6,
	SOF_TIMESTAMPING_OPT_ID = 1 << 7,
	SOF_TIMESTAMPING_TX_SCHED = 1 << 8,
	SOF_TIMESTAMPING_TX_ACK = 1 << 9,
	SOF_TIMESTAMPING_OPT_CMSG = 1 << 10,
	SOF_TIMESTAMPING_OPT_TSONLY = 1 << 11,
	SOF_TIMESTAMPING_LAST = SOF_TIMESTAMPING_OPT_TSONLY,
	SOF_TIMESTAMPING_MASK = (SOF_TIMESTAMPING_LAST - 1) | SOF_TIMESTAMPING_LAST,
};

struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	char *twsk_slab_name;
	unsigned int twsk_obj_size;
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	void (*twsk_destructor)(struct sock *sk);
};

struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  int __user *option);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*release_cb)(struct sock *sk);
	// A protocol that flags its deferred work in a word of its sock names the word's offset
	// and the bits: release_sock then calls release_cb only when one of them is set, sparing
	// every release the call. A zero mask: release_cb, if any, runs at every release.
	u16 release_flags_offset;
	u16 release_flags_mask;
	void (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	void (*clear_sk)(struct sock *sk, int size);
	unsigned int inuse_idx;
	bool (*stream_memory_free)(const struct sock *sk);
	void (*enter_memory_pressure)(struct sock *sk);
	atomic_long_t *memory_allocated;
	int *sockets_allocated; // per-CPU counter
	int *memory_pressure;
	long *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	int max_header;
	bool no_autobind;
	struct kmem_cache *slab;
	unsigned int obj_size;
	int slab_flags;
	int *orphan_count; // per-CPU counter
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	// The transport's socket table (TCP's connection tables, UDP's or raw's).
	union {
		struct inet_hashinfo *hashinfo;
		struct udp_table *udp_table;
		struct raw_hashinfo *raw_hash;
	} h;
	struct module *owner;
	char name[32];
	struct list_head node;
	// strlen(name), 0 until the first socket file made for the protocol finds it: every
	// socket's file is named for its protocol, and the name does not change.
	u8 name_len;
};

// Request sockets of a listener (half-open connections); only what the registry needs to make
// their caches is shared here.
struct request_sock;
struct request_sock_ops {
	int family;
	int obj_size;
	struct kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req);
	void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(const struct request_sock *req);
};

// A filter attached to a sock (shared by clones of a listener, each charging its size).
struct bpf_prog;
struct sk_filter {
	atomic_t refcnt;
	struct rcu_head rcu;
	struct bpf_prog *prog;
};

// What the socket layer keeps in a received buffer's control block, after the protocol's part.
struct sock_skb_cb {
	u32 dropcount; // sk_drops when the buffer was queued
};
#define SOCK_SKB_CB_OFFSET ((int)sizeof(((struct sk_buff *)0)->cb) - (int)sizeof(struct sock_skb_cb))
#define SOCK_SKB_CB(__skb) ((struct sock_skb_cb *)((__skb)->cb + SOCK_SKB_CB_OFFSET))

// Results of a delivery into a sock.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

extern "C" {
// The receive-timestamp switch: how many socks want received buffers stamped.
void net_enable_timestamp(void);
void net_disable_timestamp(void);

// The net.core tunables the socket layer reads.
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
extern int sysctl_tstamp_allow_data;
extern unsigned int sysctl_net_busy_read;
extern unsigned int sysctl_net_busy_poll;

// Protocol sockets.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
void sk_free(struct sock *sk);
void __sk_free(struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
// sk_clone_lock leaving [hole, hole + hole_len) and [hole2, hole2 + hole2_len) of the new sock as
// the allocator gave it, for a caller that writes all of them itself; the holes lie past
// sk_dontcopy_end, the second past the first, and either may be empty. With own_addrs, the
// IPv6 addresses and the cookie are left as well, which the caller then writes.
struct sock *sk_clone_lock_hole(const struct sock *sk, const gfp_t priority, size_t hole,
				size_t hole_len, size_t hole2, size_t hole2_len,
				bool own_addrs = false);
void sk_release_kernel(struct sock *sk);
void sock_init_data(struct socket *sock, struct sock *sk);
void sk_common_release(struct sock *sk);
void sk_prot_clear_portaddr_nulls(struct sock *sk, int size);
void sk_send_sigurg(struct sock *sk);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_dst_drop_stale(struct sock *sk, struct dst_entry *dst);
bool sk_mc_loop(struct sock *sk);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
unsigned long sock_i_ino(struct sock *sk);
kuid_t sock_i_uid(struct sock *sk);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
void sock_update_netprioidx(struct sock *sk);
void sock_update_classid(struct sock *sk);

int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int inc);
int sock_prot_inuse_get(struct net *net, struct proto *proto);

// Socket-level options.
int sock_setsockopt(struct socket *sock, int level, int op, char __user *optval,
		    unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, char __user *optval,
		    int __user *optlen);
void sock_enable_timestamp(struct sock *sk, int flag);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

// The socket lock and the backlog.
void lock_sock_nested(struct sock *sk, int subclass);
void __lock_sock(struct sock *sk);
void release_sock(struct sock *sk);
bool lock_sock_fast(struct sock *sk);
int sk_wait_data(struct sock *sk, long *timeo);
int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
// On while some sock has SOCK_MEMALLOC: a switch, so that the tests on every buffer of a sock
// that has none cost nothing.
extern struct static_key memalloc_socks;

// Buffer owners and allocations.
void sock_rfree(struct sk_buff *skb);
void sock_wfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock,
				    int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
// A page fragment that can take sz more bytes without a refill: room left, or the page is ours
// alone and starts over. In line for the stream send loop, which asks before every copy.
static inline bool skb_page_frag_ready(unsigned int sz, struct page_frag *pfrag)
{
	if (!pfrag->page)
		return false;
	if (page_count(pfrag->page) == 1) {
		pfrag->offset = 0;
		return true;
	}
	return pfrag->offset + sz <= pfrag->size;
}
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
// The least room sk_page_frag_refill makes for a stream copy.
#define SK_PAGE_FRAG_MIN 32U
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
// The refills' second half, for a caller that found skb_page_frag_ready false: a fresh page at
// offset 0, the old one's reference put.
bool skb_page_frag_renew(struct page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_renew(struct sock *sk, struct page_frag *pfrag);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);

// __sk_mem_reclaim's body, in line where a stream sock's queues go with it (every connection's
// end), where the call's frame cost nearly as much as the reclaim.
static __always_inline void __sk_mem_reclaim_inline(struct sock *sk)
{
	struct proto *prot = sk->sk_prot;

	atomic_long_sub(sk->sk_forward_alloc >> SK_MEM_QUANTUM_SHIFT, prot->memory_allocated);
	sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
	if (prot->memory_pressure && *prot->memory_pressure &&
	    atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0])
		*prot->memory_pressure = 0;
}

// Datagram receive, poll and copies.
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off,
				    int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb);
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
unsigned int datagram_poll(struct file *file, struct socket *sock,
			   struct poll_table_struct *wait);
int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to,
			   int size);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from,
				int len);
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *frm);
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to,
			       int len, __wsum *csump);
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);
// Results of a driver's busy-poll operation other than a count of packets: the context cannot
// be polled now (the caller stops), or another user holds it (the caller may try again).
#define LL_FLUSH_FAILED -1
#define LL_FLUSH_BUSY -2
bool sk_busy_loop(struct sock *sk, int nonblock);

// Stream waits.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeo_p);
void sk_stream_write_space(struct sock *sk);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);

// Receive reports as control messages.
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
void __sock_tx_timestamp(const struct sock *sk, __u8 *tx_flags);
int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp);
int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp);
}

static inline struct net *sock_net(const struct sock *sk)
{
	return sk->sk_net;
}

static inline void sock_net_set(struct sock *sk, struct net *net)
{
	sk->sk_net = net;
}

static inline void sock_hold(struct sock *sk)
{
	atomic_inc(&sk->sk_refcnt);
}

// For callers that know the count cannot reach zero here.
static inline void __sock_put(struct sock *sk)
{
	atomic_dec(&sk->sk_refcnt);
}

static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return test_bit(flag, &sk->sk_flags);
}

static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
	__set_bit(flag, &sk->sk_flags);
}

static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
	__clear_bit(flag, &sk->sk_flags);
}

static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

static inline void lock_sock(struct sock *sk)
{
	lock_sock_nested(sk, 0);
}

static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->sk_lock.slock);
}

static inline bool sock_owned_by_user(const struct sock *sk)
{
	return sk->sk_lock.owned;
}

// For whoever holds the spin lock of a sock a process owns and leaves the owner work for its
// release (a parked segment, deferred protocol work, a wait for the lock): the release's exchange,
// which expects `owned` as the lock left it, then fails however long ago it read the spin lock's
// word, and the release takes the spin lock and finds the work.
static inline void sock_owner_work_left(struct sock *sk)
{
	sk->sk_lock.owned = SOCK_OWNED_WORK_LEFT;
}

// The socket lock in either of its forms: owned by a process, or its spin lock held (softirq
// code, or a process between spin_lock_bh and taking ownership). As for spin locks, who holds it
// is not recorded.
static inline bool lockdep_sock_is_held(struct sock *sk)
{
	return sock_owned_by_user(sk) || lockdep_is_held(&sk->sk_lock.slock);
}

// For a function whose caller must hold the socket lock. Like the other lock assertions, a
// warning, not a stop.
static inline void sock_owned_by_me(struct sock *sk)
{
	// Spelled out rather than !lockdep_sock_is_held(): GCC orders the two tests better this way
	// on the paths that check on every call.
	WARN_ON(!sock_owned_by_user(sk) && !lockdep_is_held(&sk->sk_lock.slock));
}

#define bh_lock_sock(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_lock_sock_nested(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk) spin_unlock(&((__sk)->sk_lock.slock))

static inline wait_queue_head_t *sk_sleep(struct sock *sk)
{
	return &sk->sk_wq->wait;
}

// prepare_to_wait_inline for the entry the wait below has just made: not exclusive and linked
// nowhere, which the general step tests and clears again, reading the entry back from memory
// after the queue's lock.
static __always_inline void sk_prepare_to_wait_fresh(wait_queue_head_t *q, wait_queue_t *wait,
						     int state)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_add_unchecked(&wait->task_list, &q->task_list);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

static inline bool sk_has_allocations(const struct sock *sk)
{
	return atomic_read(&sk->sk_wmem_alloc) > 1 || atomic_read(&sk->sk_rmem_alloc) > 0 ||
	       sk->sk_wmem_queued > 0;
}

static inline int sk_wmem_alloc_get(const struct sock *sk)
{
	return atomic_read(&sk->sk_wmem_alloc) - 1;
}

static inline int sk_rmem_alloc_get(const struct sock *sk)
{
	return atomic_read(&sk->sk_rmem_alloc);
}

// At least half the send buffer free.
static inline bool sock_writeable(const struct sock *sk)
{
	return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1);
}

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_rcvtimeo;
}

static inline long sock_sndtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_sndtimeo;
}

static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
	int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);

	return v ? v : 1;
}

static inline int sock_intr_errno(long timeo)
{
	return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}

static inline int sock_error(struct sock *sk)
{
	int err;

	if (likely(!sk->sk_err))
		return 0;
	err = xchg(&sk->sk_err, 0);
	return -err;
}

static inline void sk_tx_queue_clear(struct sock *sk)
{
	sk->sk_tx_queue_mapping = -1;
}

static inline bool sk_unhashed(const struct sock *sk)
{
	return hlist_unhashed(&sk->sk_node);
}

static inline bool sk_hashed(const struct sock *sk)
{
	return !sk_unhashed(sk);
}

static inline bool sk_acceptq_is_full(const struct sock *sk)
{
	return sk->sk_ack_backlog > sk->sk_max_ack_backlog;
}

static inline void sk_acceptq_added(struct sock *sk)
{
	sk->sk_ack_backlog++;
}

static inline void sk_acceptq_removed(struct sock *sk)
{
	sk->sk_ack_backlog--;
}

// Detach a sock from its socket (close): from now on it is an orphan that protocol code may
// keep alive.
static inline void sock_orphan(struct sock *sk)
{
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	sk_tx_queue_clear(sk);
	sk->sk_wq = nullptr;
	write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_wq = parent->wq;
	parent->sk = sk;
	sk->sk_socket = parent;
	write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sk_wake_async(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC))
		sock_wake_async(sk->sk_socket, how, band);
}

// The default data-ready callback, and the test a sender makes before calling it: with nobody
// asleep on the socket (poll and epoll entries included) and no signal-driven I/O, the callback
// would only look and return, and the indirect call costs more than the look.
extern "C" void sock_def_readable(struct sock *sk);

static __always_inline void sk_data_ready(struct sock *sk)
{
	if (likely(sk->sk_data_ready == sock_def_readable)) {
		struct socket_wq *wq;
		bool idle;

		rcu_read_lock();
		wq = rcu_dereference(sk->sk_wq);
		idle = !(wq && wq_has_sleeper(&wq->wait)) && !sock_flag(sk, SOCK_FASYNC);
		rcu_read_unlock();
		if (idle)
			return;
	}
	sk->sk_data_ready(sk);
}

// How sock_wake_async was asked to signal.
enum {
	SOCK_WAKE_IO = 0,
	SOCK_WAKE_WAITD = 1,
	SOCK_WAKE_SPACE = 2,
	SOCK_WAKE_URG = 3,
};

// The default data-ready callback's work, for callers that already know it is the socket's
// callback and want it without the call.
static __always_inline void __sock_def_readable(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (wq && wq_has_sleeper(&wq->wait))
		wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	rcu_read_unlock();
}

// The receive-buffer room test of datagram deliveries (truesize counted).
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	unsigned int qsize = sk->sk_backlog.len + atomic_read(&sk->sk_rmem_alloc);

	return qsize > limit;
}

// Called with slock held.
static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
	sock_owner_work_left(sk);
	skb->next = nullptr;
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = skb;
	else
		sk->sk_backlog.tail->next = skb;
	sk->sk_backlog.tail = skb;
}

static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	__sk_add_backlog(sk, skb);
	sk->sk_backlog.len += skb->truesize;
	return 0;
}

static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (static_key_false(&memalloc_socks) && skb->pfmemalloc)
		return __sk_backlog_rcv(sk, skb);
	return sk->sk_backlog_rcv(sk, skb);
}

static inline bool sk_has_account(const struct sock *sk)
{
	return !!sk->sk_prot->memory_allocated;
}

// sk_wmem_schedule and sk_wmem_schedule_charge below in forms for a protocol known to account
// its memory, as the charges' _accounted forms further down.
static inline bool sk_wmem_schedule_accounted(struct sock *sk, int size)
{
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

static inline bool sk_wmem_schedule_charge_accounted(struct sock *sk, int size)
{
	if (size > sk->sk_forward_alloc && !__sk_mem_schedule(sk, size, SK_MEM_SEND))
		return false;
	sk->sk_forward_alloc -= size;
	return true;
}

static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return sk_wmem_schedule_accounted(sk, size);
}

// sk_wmem_schedule and, when it succeeds, sk_mem_charge of the same size: for a caller that
// charges at once, the accounting's test made once.
static inline bool sk_wmem_schedule_charge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return sk_wmem_schedule_charge_accounted(sk, size);
}

static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
	       skb->pfmemalloc;
}

static inline void sk_mem_reclaim(struct sock *sk)
{
	if (!sk_has_account(sk))
		return;
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

static inline void sk_mem_reclaim_partial(struct sock *sk)
{
	if (!sk_has_account(sk))
		return;
	if (sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

// The charge and its return, and skb_set_owner_r below, in forms for a protocol known to account
// its memory, as every TCP does: the test of sk_has_account is answered where they are called.
static inline void sk_mem_charge_accounted(struct sock *sk, int size)
{
	sk->sk_forward_alloc -= size;
}

static inline void sk_mem_uncharge_accounted(struct sock *sk, int size)
{
	sk->sk_forward_alloc += size;
}

static inline void sk_mem_charge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	sk_mem_charge_accounted(sk, size);
}

static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	sk_mem_uncharge_accounted(sk, size);
}

// skb_set_owner_w for a buffer just allocated, which has no owner to orphan.
static inline void skb_set_owner_w_new(struct sk_buff *skb, struct sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_wfree;
	if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
	}
	atomic_add(skb->truesize, &sk->sk_wmem_alloc);
}

static inline void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb_set_owner_w_new(skb, sk);
}

static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, skb->truesize);
}

// The size is read once: the atomic add's clobber of memory had the charge read it again.
static inline void skb_set_owner_r_accounted(struct sk_buff *skb, struct sock *sk)
{
	unsigned int truesize;

	skb_orphan(skb);
	truesize = skb->truesize;
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)truesize, &sk->sk_rmem_alloc);
	sk_mem_charge_accounted(sk, (int)truesize);
}

static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	ktime_t kt = skb->tstamp;
	struct skb_shared_hwtstamps *hwtstamps = skb_hwtstamps(skb);

	if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (kt && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (hwtstamps->hwtstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = kt;
	if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);
}

// Most sockets ask for neither time stamps nor drop counts: then only the last packet's stamp
// is kept, which is all the full version would do for them.
static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk,
					  struct sk_buff *skb)
{
	const unsigned long flags = (1UL << SOCK_RCVTSTAMP) | (1UL << SOCK_RXQ_OVFL) |
				    (1UL << SOCK_WIFI_STATUS);
	const int tsflags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
			    SOF_TIMESTAMPING_RAW_HARDWARE;

	if ((READ_ONCE(sk->sk_flags) & flags) || (sk->sk_tsflags & tsflags))
		__sock_recv_ts_and_drops(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
}

static inline void sock_tx_timestamp(const struct sock *sk, __u8 *tx_flags)
{
	if (unlikely(sk->sk_tsflags))
		__sock_tx_timestamp(sk, tx_flags);
}

// Wait, with the socket lock released, until `condition` holds or the time runs out; the
// caller queued itself on sk_sleep(sk) first. Evaluates to the condition.
#define sk_wait_event(__sk, __timeo, __condition)                                                  \
	({                                                                                         \
		int __rc;                                                                          \
		release_sock(__sk);                                                                \
		__rc = __condition;                                                                \
		if (!__rc)                                                                         \
			*(__timeo) = schedule_timeout(*(__timeo));                                 \
		lock_sock(__sk);                                                                   \
		__rc = __condition;                                                                \
		__rc;                                                                              \
	})

// The poll registration every family's poll begins with; the barrier pairs with the one in
// the wake-up callbacks' wq_has_sleeper.
static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address,
				  poll_table *p)
{
	if (!poll_does_not_wait(p) && wait_address) {
		poll_wait(filp, wait_address, p);
		smp_mb();
	}
}

// The transport's receive with the blocking mode apart from the other flags, and the length of
// the address it gave: sock_common_recvmsg and inet_recvmsg are this, inline where the socket
// layer calls the latter.
static __always_inline int __sock_common_recvmsg(struct socket *sock, struct msghdr *msg,
						 size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err;

	err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT,
				   &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
