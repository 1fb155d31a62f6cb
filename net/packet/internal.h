// Packet sockets' private state, shared by the socket code (af_packet.cc), its options
// (af_packet_sockopt.cc), fan-out groups (af_packet_fanout.cc) and the memory-mapped rings
// (af_packet_ring.cc).
//
// Locks: bind_lock (a spin lock) covers the hook state: running, num, ifindex, prot_hook,
// cached_dev, and a member's place in its fan-out group's array. pg_vec_lock (a mutex) serialises
// ring changes, mmap and ring transmission. A fan-out group's arr and num_members change under the
// group's lock and are read by the receive path without it. fanout_mutex covers the list of groups
// and every join and leave; a join also holds the socket lock and bind_lock so that it cannot
// interleave with a rebind.
#pragma once

#include <norvo/atomic.h>
#include <norvo/if_packet.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/spinlock.h>
#include <norvo/timer_types.h>
#include <norvo/types.h>
#include <net/sock.h>

extern "C" {

struct packet_fanout;

// One membership (PACKET_ADD_MEMBERSHIP) with the number of identical requests.
struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[32];
};

// One ring block: its memory (page-allocated, or virtually allocated when pages of its order are
// not to be had).
struct pgv {
	char *buffer;
};

// Receive state of a TPACKET_V3 ring.
struct tpacket_kbdq_core {
	struct pgv *pkbdq;
	unsigned int feature_req_word;
	unsigned int hdrlen;
	unsigned char reset_pending_on_curr_blk;
	unsigned char delete_blk_timer;
	unsigned short kactive_blk_num;
	unsigned short blk_sizeof_priv;
	unsigned short last_kactive_blk_num;
	char *pkblk_start;
	char *pkblk_end;
	int kblk_size;
	unsigned int max_frame_len;
	unsigned int knum_blocks;
	uint64_t knxt_seq_num;
	char *prev;
	char *nxt_offset;
	struct sk_buff *skb;
	atomic_t blk_fill_in_prog;
	unsigned short retire_blk_tov;
	unsigned short version;
	unsigned long tov_in_jiffies;
	struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
	struct pgv *pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	unsigned int __percpu *pending_refcnt; // transmit ring only
	struct tpacket_kbdq_core prb_bdqc; // V3 only
};

#define PACKET_FANOUT_MAX_MEMBERS 256

struct packet_fanout {
	struct net *net;
	unsigned int num_members; // linked in arr
	u16 id;
	u8 type; // PACKET_FANOUT_HASH ...
	u8 flags; // PACKET_FANOUT_FLAG_* >> 8
	atomic_t rr_cur;
	struct list_head list;
	struct sock *arr[PACKET_FANOUT_MAX_MEMBERS];
	int next[PACKET_FANOUT_MAX_MEMBERS]; // rollover cursors
	spinlock_t lock;
	atomic_t sk_ref; // joined
	struct packet_type prot_hook;
};

struct packet_sock {
	struct sock sk; // first: a sock pointer is a packet_sock pointer
	struct packet_fanout *fanout;
	union tpacket_stats_u stats;
	struct packet_ring_buffer rx_ring;
	struct packet_ring_buffer tx_ring;
	int copy_thresh;
	spinlock_t bind_lock;
	struct mutex pg_vec_lock;
	unsigned int running : 1, auxdata : 1, origdev : 1, has_vnet_hdr : 1;
	int ifindex; // 0 any device, -1 after the bound device went away
	__be16 num; // bound protocol, 0 none
	struct packet_mclist *mclist;
	atomic_t mapped;
	enum tpacket_versions tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	unsigned int tp_loss : 1;
	unsigned int tp_tx_has_off : 1;
	unsigned int tp_tstamp;
	struct net_device __rcu *cached_dev;
	int (*xmit)(struct sk_buff *skb);
	struct packet_type prot_hook;
};

static inline struct packet_sock *pkt_sk(struct sock *sk)
{
	return (struct packet_sock *)sk;
}

// Where a queued frame keeps what recvmsg reports: the address, whose first four bytes hold the
// frame's length before trimming until recvmsg fills in family and protocol.
struct packet_skb_cb {
	union {
		struct sockaddr_pkt pkt;
		union {
			unsigned int origlen;
			struct sockaddr_ll ll;
		};
	} sa;
};

#define PACKET_SKB_CB(__skb) ((struct packet_skb_cb *)((__skb)->cb))

// ---- af_packet.cc ----
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	       struct net_device *orig_dev);
// Steps 1-3 of receive shared with the ring: drops looped-back and foreign frames, places the
// data start for the socket type and runs the filter. Returns the snap length, or 0 to drop (the
// frame's data start is then already restored).
unsigned int packet_rcv_prepare(struct sock *sk, struct sk_buff *skb, struct net_device *dev);
void register_prot_hook(struct sock *sk); // bind_lock held
void __unregister_prot_hook(struct sock *sk, bool sync); // bind_lock held
void unregister_prot_hook(struct sock *sk, bool sync); // bind_lock held
int packet_direct_xmit(struct sk_buff *skb);
int packet_queue_xmit(struct sk_buff *skb); // the core's queueing transmit
u16 packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb);
struct net_device *packet_cached_dev_get(struct packet_sock *po);
unsigned int packet_rcv_has_room_plain(struct sock *sk, struct sk_buff *skb);
void packet_sock_destruct(struct sock *sk);
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;

// ---- af_packet_sockopt.cc ----
int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
		      unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
		      int __user *optlen);
void packet_flush_mclist(struct sock *sk);
void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp);

// ---- af_packet_fanout.cc ----
int fanout_add(struct sock *sk, u16 id, u16 type_flags);
void fanout_release(struct sock *sk);
void __fanout_link(struct sock *sk, struct packet_sock *po);
void __fanout_unlink(struct sock *sk, struct packet_sock *po);
int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev);
bool match_fanout_group(struct packet_type *ptype, struct sock *sk);
void fanout_dev_unregister(struct net_device *dev);

// ---- af_packet_ring.cc (the rings) ----
// Install (closing = 0) or tear down (closing = 1, all-zero request) a ring. Without ring support:
// a zero request succeeds, others -EINVAL.
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev);
// Transmission from the transmit ring inside sendmsg; called with a ring present.
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);
// The ring side of poll: readable/writable bits to add to the datagram mask.
unsigned int packet_poll_ring(struct packet_sock *po);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
// Room test of a member with a receive ring (fan-out); true when the head frame/block is free.
bool packet_ring_has_room(struct packet_sock *po);
// Frames still in flight from the transmit ring (used at release and ring change).
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);

} // extern "C"
