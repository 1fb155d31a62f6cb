// Socket buffers: the header (sk_buff) that carries a packet through the stack, the data area it
// points into with the shared information (skb_shared_info) at its end, and the locked queues
// buffers wait in.
//
// The linear part runs from `data` for len − data_len bytes; the page fragments follow it, then
// the buffers of the fragment list. Header offsets (mac/network/transport) count from `head`, so
// they move with the data area when it is reallocated. Several headers may share one data area
// (clones): nothing may write into a data area that skb_cloned() reports shared before making it
// private (pskb_expand_head and the helpers built on it).
//
// Locking: a header has one owner at a time; only `users`, `dataref` and `fclone_ref` change
// atomically. sk_buff_head queues are protected by their own lock, taken with interrupts saved.
//
// Protection keys used on the header's fields:
//   (o) the owner: the one layer, queue or sock that holds the header now writes it alone (the
//       data area of a clone is shared: see above)
//   (q) the lock of the sk_buff_head the buffer is queued on, or the owner of a private list
//   (a) atomic operations
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/atomic.h>
#include <norvo/spinlock.h>
#include <norvo/rbtree.h>
#include <norvo/ktime.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <norvo/checksum.h>
#include <asm/percpu.h>
#include <norvo/errno.h>
#include <asm/cache.h>

struct net_device;
struct sock;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct napi_struct;
struct scatterlist;
struct ts_config;
struct ts_state;
struct pipe_inode_info;
struct iov_iter;
struct msghdr;
struct partial_page;
struct splice_pipe_desc;

// Checksum state of a buffer (ip_summed).
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

// The largest number of additional checksums csum_level can record.
#define SKB_MAX_CSUM_LEVEL 3

// Every size in the data area is counted in cache lines.
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
// Usable linear bytes of a data area of X bytes, and the memory charged for X usable bytes.
#define SKB_WITH_OVERHEAD(X) ((X) - SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))
#define SKB_TRUESIZE(X) \
	((X) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))

// 64 KiB of payload in pages, plus one for a payload that does not start on a page boundary.
#define MAX_SKB_FRAGS (65536 / PAGE_SIZE + 1)

// Head room that receive allocations leave for link-layer headers.
#define NET_SKB_PAD 64

// Allocation flags of __alloc_skb.
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02
#define SKB_ALLOC_NAPI 0x04

// The fast-clone kind of a header (fclone).
enum {
	SKB_FCLONE_UNAVAILABLE = 0, // plain header from skbuff_head_cache
	SKB_FCLONE_ORIG = 1,	    // parent of a pair
	SKB_FCLONE_CLONE = 2,	    // companion of a pair
};

// tx_flags of the shared information.
enum {
	SKBTX_HW_TSTAMP = 1 << 0,
	SKBTX_SW_TSTAMP = 1 << 1,
	SKBTX_IN_PROGRESS = 1 << 2,
	SKBTX_DEV_ZEROCOPY = 1 << 3, // user pages; destructor_arg is a ubuf_info
	SKBTX_WIFI_STATUS = 1 << 4,
	SKBTX_SHARED_FRAG = 1 << 5,
	SKBTX_SCHED_TSTAMP = 1 << 6,
	SKBTX_ACK_TSTAMP = 1 << 7,
};
#define SKBTX_ANY_SW_TSTAMP (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP)
#define SKBTX_ANY_TSTAMP (SKBTX_HW_TSTAMP | SKBTX_ANY_SW_TSTAMP)

// gso_type of the shared information.
enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_UDP = 1 << 1,
	SKB_GSO_DODGY = 1 << 2,
	SKB_GSO_TCP_ECN = 1 << 3,
	SKB_GSO_TCPV6 = 1 << 4,
	SKB_GSO_FCOE = 1 << 5,
	SKB_GSO_GRE = 1 << 6,
	SKB_GSO_GRE_CSUM = 1 << 7,
	SKB_GSO_IPIP = 1 << 8,
	SKB_GSO_SIT = 1 << 9,
	SKB_GSO_UDP_TUNNEL = 1 << 10,
	SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
	SKB_GSO_TUNNEL_REMCSUM = 1 << 12,
};

// Transmit timestamp types reported in the error queue's ee_info.
enum {
	SCM_TSTAMP_SND = 0,
	SCM_TSTAMP_SCHED = 1,
	SCM_TSTAMP_ACK = 2,
};

// The out-of-band VLAN tag: vlan_tci with this bit set carries a tag.
#define VLAN_TAG_PRESENT 0x1000
#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18

// Zero-copy completion record: callback(record, true) when the data left from the user's pages,
// false when they were copied and released early.
struct ubuf_info {
	void (*callback)(struct ubuf_info *, bool zerocopy_success);
	void *ctx;
	unsigned long desc;
};

struct skb_frag_struct {
	struct page *page;
	u16 page_offset;
	u16 size;
};
typedef struct skb_frag_struct skb_frag_t;
static_assert(sizeof(skb_frag_t) == 8);

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
};

// At `end` of the data area. Allocation clears the fields before dataref only.
struct skb_shared_info {
	unsigned char nr_frags;
	u8 tx_flags;
	unsigned short gso_size;
	unsigned short gso_segs;
	unsigned short gso_type;
	struct sk_buff *frag_list; // chained through next
	struct skb_shared_hwtstamps hwtstamps;
	u32 tskey;
	__be32 ip6_frag_id;
	// Low 16 bits: headers using the data; high 16 bits: headers using only the payload (nohdr).
	atomic_t dataref;
	void *destructor_arg; // a ubuf_info while SKBTX_DEV_ZEROCOPY is set
	skb_frag_t frags[MAX_SKB_FRAGS];
};
static_assert(MAX_SKB_FRAGS == 17);

#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

// TCP's view of tstamp.
struct skb_mstamp {
	union {
		u64 v64;
		struct {
			u32 stamp_us;
			u32 stamp_jiffies;
		};
	};
};

typedef unsigned char *sk_buff_data_t;

struct sk_buff {
	union {
		struct {
			struct sk_buff *next; // (q)
			struct sk_buff *prev; // (q)
		};
		struct rb_node rbnode; // (o); protocols that keep buffers in a tree
	};
	union {
		ktime_t tstamp; // (o)
		struct skb_mstamp skb_mstamp; // (o)
	};
	struct sock *sk; // (o)
	struct net_device *dev; // (o)
	// Private to the layer that owns the buffer now; copied on clone.
	char cb[48] __attribute__((aligned(8))); // (o)
	unsigned long _skb_refdst; // (o); dst_entry pointer; bit 0: no reference held
	void (*destructor)(struct sk_buff *skb); // (o)
	struct sec_path *sp; // (o) the path itself is shared by reference count
	struct nf_conntrack *nfct; // (o)
	struct nf_bridge_info *nf_bridge; // (o)
	unsigned int len; // (o)
	unsigned int data_len; // (o)
	u16 mac_len; // (o)
	u16 hdr_len; // (o); clone: header bytes (from head) it may write
	u16 queue_mapping; // (o)
	// The byte the next bit-fields live in, for tests and stores of several at once (the
	// SKB_*_BITS masks below).
	u8 __cloned_offset[0];
	// (o) cloned and fclone set by the clone, under the original's owner
	u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, xmit_more : 1;

	// From here to headers_end the header is copied wholesale by clones and copies.
	u32 headers_start[0];
	// The byte pkt_type lives in, for loads that cannot take a bit-field's address.
	u8 __pkt_type_offset[0];
	u8 pkt_type : 3, pfmemalloc : 1, ignore_df : 1, nfctinfo : 3; // (o)
	// (o)
	u8 nf_trace : 1, ip_summed : 2, ooo_okay : 1, l4_hash : 1, sw_hash : 1, wifi_acked_valid : 1,
		wifi_acked : 1;
	// (o)
	u8 no_fcs : 1, encapsulation : 1, encap_hdr_csum : 1, csum_valid : 1, csum_complete_sw : 1,
		csum_level : 2, csum_bad : 1;
	// (o) ip_hdr_summed: IPv4 output summed the header at the network header and nothing that
	// may rewrite it (a filter hook) has seen the packet since; the receive of this host
	// trusts the sum then, and takes the mark off.
	u8 ndisc_nodetype : 2, ipvs_property : 1, inner_protocol_type : 1, remcsum_offload : 1,
		ip_hdr_summed : 1;
	u16 tc_index; // (o)
	u16 tc_verd; // (o)
	union {
		__wsum csum; // (o); CHECKSUM_COMPLETE
		struct {     // CHECKSUM_PARTIAL
			u16 csum_start; // (o); from head
			u16 csum_offset; // (o); from csum_start
		};
	};
	u32 priority; // (o)
	int skb_iif; // (o)
	u32 hash; // (o)
	__be16 vlan_proto; // (o)
	u16 vlan_tci; // (o)
	union {
		unsigned int napi_id; // (o)
		unsigned int sender_cpu; // (o)
	};
	u32 secmark; // (o)
	union {
		u32 mark; // (o)
		u32 reserved_tailroom; // (o)
	};
	union {
		__be16 inner_protocol; // (o)
		u8 inner_ipproto; // (o)
	};
	u16 inner_transport_header; // (o)
	u16 inner_network_header; // (o)
	u16 inner_mac_header; // (o)
	__be16 protocol; // (o)
	u16 transport_header; // (o)
	u16 network_header; // (o)
	u16 mac_header; // (o)
	u32 headers_end[0];

	sk_buff_data_t tail; // (o)
	// (o) moves only when the owner reallocates the data area
	sk_buff_data_t end; // start of skb_shared_info
	unsigned char *head; // (o) as end
	unsigned char *data; // (o)
	unsigned int truesize; // (o) charged to the sock it belongs to
	atomic_t users; // (a)
};

// The bits of the byte at __cloned_offset, from the low bit up, in the order the bit-fields are
// declared (the i386 ABI allocates bit-fields from the low bit; the socket-buffer tests check it).
#define SKB_CLONED_BITS 0x01
#define SKB_NOHDR_BITS 0x02
#define SKB_FCLONE_SHIFT 2
#define SKB_FCLONE_BITS (3 << SKB_FCLONE_SHIFT)
#define SKB_HEAD_FRAG_BITS 0x20

static inline u8 *__skb_clone_bits(struct sk_buff *skb)
{
	return (u8 *)skb + __builtin_offsetof(struct sk_buff, __cloned_offset);
}
static inline u8 skb_clone_bits(const struct sk_buff *skb)
{
	return *((const u8 *)skb + __builtin_offsetof(struct sk_buff, __cloned_offset));
}

// A header pair allocated together; fclone_ref counts the members in use.
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	atomic_t fclone_ref;
};

// Its first two fields are laid out like a buffer's, so the head is the sentinel of the ring.
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};
static_assert(__builtin_offsetof(struct sk_buff_head, next) == __builtin_offsetof(struct sk_buff, next));
static_assert(__builtin_offsetof(struct sk_buff_head, prev) == __builtin_offsetof(struct sk_buff, prev));

// Pluggable sum of __skb_checksum: update sums a flat block, combine joins a block's sum at a
// byte position of the range.
struct skb_checksum_ops {
	__wsum (*update)(const void *mem, int len, __wsum wsum);
	__wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

// A sequential read over [lower_offset, upper_offset) of a buffer's byte space.
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data; // atomic mapping of the current fragment, or NULL
};

// Unset header offset.
#define SKB_HEADER_UNSET 0xffffU

extern "C" {
// Caches and allocation.
void skb_init(void);
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags);
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *__alloc_skb_head(gfp_t priority);
struct sk_buff *__alloc_rx_skb(unsigned int length, gfp_t gfp_mask, int flags);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int length, gfp_t gfp_mask);
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len,
				     int max_page_order, int *errcode, gfp_t gfp_mask);

// Clones and copies.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t priority);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);

// Freeing.
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
// __kfree_skb for an acknowledged segment of a stream's write queue, the parent of its pair;
// the same for any buffer, in fewer steps for a parent whose companion is still out.
void __kfree_skb_sent(struct sk_buff *skb);
void skb_recycle(struct sk_buff *skb);
bool __skb_spare_keep(struct sk_buff *skb);
bool __skb_fclone_spare_keep(struct sk_buff *skb);
bool __skb_fclone_spare_keep_fin(struct sk_buff *skb);
// Frees the spare of a CPU that is gone; of every CPU (memory checks count only what is in use).
void skb_spare_drop(int cpu);
void skb_spares_drain(void);
// A compound page of 2^SKB_FRAG_PAGE_ORDER frames for a sender's fragments, one reference held.
// Its last put_page keeps it for the next call while a few are kept; NULL when none is to be had.
#define SKB_FRAG_PAGE_ORDER 3 // 32768 bytes
struct page *skb_frag_page_alloc(gfp_t gfp);
void kfree_skb_or_spare(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void skb_tx_error(struct sk_buff *skb);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);

// Data operations.
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
int skb_pad(struct sk_buff *skb, int pad);
int skb_ensure_writable(struct sk_buff *skb, int write_len);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
		     unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd,
					   struct sk_buff *skb),
			    void *from, int length);
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
int skb_vlan_pop(struct sk_buff *skb);

// Locked queues.
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);

// Checksums, scatterlists and sequential reads.
__wsum csum_partial_ext(const void *buff, int len, __wsum sum);
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len);
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to,
			  struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to,
			   struct ts_config *config);

// Zero-copy, splice, transmit timestamps and the error queue.
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int len, unsigned int flags);
void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i);
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
void sock_rmem_free(struct sk_buff *skb);
void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps,
		     struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps);
void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
extern int sysctl_tstamp_allow_data;

// Datagram copies to and from message iterators (the datagram layer provides them).
int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to, int size);
// skb_copy_datagram_iter for a range known not to lie in the linear part alone.
int skb_copy_datagram_pages(const struct sk_buff *from, int offset, struct iov_iter *to, int size);
// skb_copy_datagram_pages for a cursor of one user segment (read(2)'s), offset inside the buffer.
int skb_copy_datagram_pages_one(const struct sk_buff *from, int offset, struct iov_iter *to,
				int size);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *frm);
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to,
			       int len, __wsum *csump);

// Page fragments (net/core/skbuff.cc): receive buffers carved from per-CPU pages.
void *netdev_alloc_frag(unsigned int fragsz);
void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
void *napi_alloc_frag(unsigned int fragsz);
}

// ---- Shared information, room and lengths ----

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
	return skb->end - skb->head;
}

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb_end_pointer(skb);
}

// No page fragments and no transmit flags: the two adjacent bytes read as one half-word, the
// test that every freed buffer a spare may take makes.
static inline bool skb_shinfo_no_frags_no_tx_flags(const struct skb_shared_info *shinfo)
{
	typedef u16 __attribute__((may_alias)) u16_alias;
	static_assert(sizeof(shinfo->nr_frags) == 1 && sizeof(shinfo->tx_flags) == 1 &&
		      __builtin_offsetof(struct skb_shared_info, tx_flags) ==
			      __builtin_offsetof(struct skb_shared_info, nr_frags) + 1 &&
		      __builtin_offsetof(struct skb_shared_info, nr_frags) % 2 == 0);
	return *(const u16_alias *)&shinfo->nr_frags == 0;
}

// A plain buffer: its own kmalloc'd head, no fragments, nobody else holding it or its data.
static inline bool skb_recyclable(const struct sk_buff *skb)
{
	// Not cloned, its own kmalloc'd head, no pair: three bit-fields of one byte, tested in one.
	return atomic_read(&skb->users) == 1 &&
	       !(skb_clone_bits(skb) & (SKB_CLONED_BITS | SKB_HEAD_FRAG_BITS | SKB_FCLONE_BITS)) &&
	       !skb->data_len && !skb->pfmemalloc &&
	       skb_shinfo_no_frags_no_tx_flags(skb_shinfo(skb)) && !skb_shinfo(skb)->frag_list;
}

// The size classes a spare is kept from: 512 bytes up, where every class is twice the one below,
// to a full Ethernet frame's.
#define SKB_SPARE_MIN 512U
#define SKB_SPARE_MAX 2048U

static __always_inline bool skb_spare_class(const struct sk_buff *skb)
{
	unsigned int class_size = skb_end_offset(skb) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));

	return class_size >= SKB_SPARE_MIN && class_size <= SKB_SPARE_MAX;
}

// This CPU's spare plain buffer (skbuff.cc); only the keep and the take below, the received
// packet's keep in net/dst.h and skbuff.cc touch it.
DECLARE_PER_CPU(struct sk_buff *, skb_spare);

// The words of a buffer in this CPU's plain place that hold their cleared value already: every
// keep takes only a buffer without paged data (skb_recyclable), the in-line ones only one with
// no security path or tracking, the out-of-line one emptying what it gives up of those, and a
// take that puts the buffer back has changed nothing. A taker of the place may leave them
// uncleared.
static constexpr bool skb_spare_word_clear(unsigned int offset)
{
	return offset == __builtin_offsetof(struct sk_buff, sp) ||
	       offset == __builtin_offsetof(struct sk_buff, nfct) ||
	       offset == __builtin_offsetof(struct sk_buff, nf_bridge) ||
	       offset == __builtin_offsetof(struct sk_buff, data_len);
}
static_assert(sizeof(((struct sk_buff *)0)->sp) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->nfct) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->nf_bridge) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->data_len) == sizeof(u32));

// Nothing left to give up before the buffer is kept as it is: no counted route, security path,
// tracking or destructor. A route borrowed without a reference, as received segments hold one,
// has nothing to give back, and the take sets the header up afresh before anything reads it:
// with `borrowed_ok` such a buffer is bare. A sent segment, the pair's keep, holds no borrowed
// route, and takes its one test of the route word.
template <bool borrowed_ok = true> static __always_inline bool skb_bare(const struct sk_buff *skb)
{
	unsigned long refdst = skb->_skb_refdst;

	// Bit 0 of the route word: no reference held (net/dst.h's SKB_DST_NOREF).
	return !((borrowed_ok ? refdst && !(refdst & 1UL) : refdst) || skb->destructor ||
		 ((unsigned long)skb->sp | (unsigned long)skb->nfct | (unsigned long)skb->nf_bridge));
}

// Keeps a freed plain buffer, its owner already detached, as this CPU's spare for the next
// allocation of its size class; false when it is not kept (the caller frees it). In line for a
// buffer with nothing left to give up (no route, security path, tracking or destructor), as a
// datagram reader's is: it goes into the place as it is, or, the place full, back to the caller.
// Anything else is __skb_spare_keep's, which gives those up first.
static __always_inline bool skb_spare_keep(struct sk_buff *skb)
{
	if (unlikely(!skb_bare(skb)))
		return __skb_spare_keep(skb);
	return skb_spare_class(skb) && skb_recyclable(skb) &&
	       this_cpu_cmpxchg(skb_spare, (struct sk_buff *)NULL, skb) == NULL;
}

// The parent of a pair whose companion is free again and whose data area nobody else holds (its
// own payload reference counted as the release counts it), linear and from the ordinary
// reserves: what skb_recyclable asks of a plain buffer.
static __always_inline bool skb_fclone_recyclable(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	// The parent of a pair with a head of its own: the two tested in one.
	return (skb_clone_bits(skb) & (SKB_FCLONE_BITS | SKB_HEAD_FRAG_BITS)) ==
		       SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT &&
	       atomic_read(&container_of(skb, struct sk_buff_fclones, skb1)->fclone_ref) == 1 &&
	       atomic_read(&skb->users) == 1 &&
	       atomic_read(&shinfo->dataref) == (skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1) &&
	       !skb->pfmemalloc && skb_shinfo_no_frags_no_tx_flags(shinfo) && !shinfo->frag_list;
}

DECLARE_PER_CPU(struct sk_buff *, skb_fclone_spare);

// The same as skb_spare_keep for the parent of a fast-clone pair that its owner has done with,
// its companion free. Paged buffers, the bulk of a stream's, never qualify. In line for a
// segment with nothing left to give up, as an acknowledged one's is; the rest is
// __skb_fclone_spare_keep's.
static __always_inline bool skb_fclone_spare_keep(struct sk_buff *skb)
{
	// A full place is common where a connection's segments come and go in bursts: one look.
	if (skb->data_len || this_cpu_read(skb_fclone_spare))
		return false;
	if (unlikely(!skb_bare<false>(skb)))
		return __skb_fclone_spare_keep(skb);
	return skb_spare_class(skb) && skb_fclone_recyclable(skb) &&
	       this_cpu_cmpxchg(skb_fclone_spare, (struct sk_buff *)NULL, skb) == NULL;
}

// The words of a pair in this CPU's place (skb_fclone_spare), or in the FIN's place
// (skb_fclone_spare_fin), that hold their cleared value already: either place takes only a pair
// without paged data and with no route, destructor, security path or tracking, the out-of-line
// keeps emptying what they give up, and a take that puts the pair back has changed nothing. A
// taker of either place may leave them uncleared.
static constexpr bool skb_fclone_spare_word_clear(unsigned int offset)
{
	return offset == __builtin_offsetof(struct sk_buff, _skb_refdst) ||
	       offset == __builtin_offsetof(struct sk_buff, destructor) ||
	       offset == __builtin_offsetof(struct sk_buff, sp) ||
	       offset == __builtin_offsetof(struct sk_buff, nfct) ||
	       offset == __builtin_offsetof(struct sk_buff, nf_bridge) ||
	       offset == __builtin_offsetof(struct sk_buff, data_len);
}
static_assert(sizeof(((struct sk_buff *)0)->_skb_refdst) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->destructor) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->sp) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->nfct) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->nf_bridge) == sizeof(u32) &&
	      sizeof(((struct sk_buff *)0)->data_len) == sizeof(u32));

// The words of a pair in this CPU's place, or the FIN's, that hold their set-up value already:
// the count of users is 1, as the places' keeps require of every pair they take
// (skb_fclone_recyclable), and nothing holds a pair there to count it again. A taker of either
// place may leave them unstored.
static constexpr bool skb_fclone_spare_word_set(unsigned int offset)
{
	return offset == __builtin_offsetof(struct sk_buff, users);
}

DECLARE_PER_CPU(struct sk_buff *, skb_fclone_spare_fin);

// skb_fclone_spare_keep for the place that only a connection's FIN takes from (alloc_skb_fclone,
// where the first place is empty): a FIN's pair acknowledged where the first place is full.
static __always_inline bool skb_fclone_spare_keep_fin(struct sk_buff *skb)
{
	if (skb->data_len || this_cpu_read(skb_fclone_spare_fin))
		return false;
	if (unlikely(!skb_bare<false>(skb)))
		return __skb_fclone_spare_keep_fin(skb);
	return skb_spare_class(skb) && skb_fclone_recyclable(skb) &&
	       this_cpu_cmpxchg(skb_fclone_spare_fin, (struct sk_buff *)NULL, skb) == NULL;
}

static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb)
{
	return &skb_shinfo(skb)->hwtstamps;
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return skb->data - skb->head;
}
// Paged data leaves no room at the tail: bytes put there would land before the fragments.
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}
static inline int skb_availroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail - skb->reserved_tailroom;
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
	skb->tail = skb->data + offset;
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}
static inline bool skb_has_frag_list(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->frag_list != NULL;
}
static inline void skb_frag_list_init(struct sk_buff *skb) { skb_shinfo(skb)->frag_list = NULL; }
#define skb_walk_frags(skb, iter) \
	for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = 0;

	for (int i = skb_shinfo(skb)->nr_frags - 1; i >= 0; i--)
		len += skb_shinfo(skb)->frags[i].size;
	return len + skb_headlen(skb);
}

// ---- Sharing ----

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}
static inline int skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
// The data area is shared with another header.
static inline int skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
// Another header may write the protocol headers of the shared data area.
static inline int skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return 0;
	int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
	return dataref != 1;
}

// Makes the data area private and gives it at least headroom bytes in front, growing by whole
// 64-byte steps so that repeated growth stays rare.
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	unsigned int delta = 0;

	if (headroom > skb_headroom(skb))
		delta = headroom - skb_headroom(skb);
	if (delta || skb_cloned(skb))
		return pskb_expand_head(skb, (int)((delta + 63) & ~63u), 0, GFP_ATOMIC);
	return 0;
}
// This header will use only the payload: the headers before data may be written by others.
static inline void skb_header_release(struct sk_buff *skb)
{
	BUG_ON(skb->nohdr);
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}
static inline bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb)
{
	const struct sk_buff_fclones *fclones =
		(const struct sk_buff_fclones *)((const char *)skb -
						 __builtin_offsetof(struct sk_buff_fclones, skb1));

	return skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones->fclone_ref) > 1 &&
	       fclones->skb2.sk == sk;
}
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, pri);

		if (likely(nskb))
			consume_skb(skb);
		else
			kfree_skb(skb);
		skb = nskb;
	}
	return skb;
}
// A private copy when the data is shared; the original reference is consumed.
static inline struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
	if (skb_cloned(skb)) {
		struct sk_buff *nskb = skb_copy(skb, pri);

		if (likely(nskb))
			consume_skb(skb);
		else
			kfree_skb(skb);
		skb = nskb;
	}
	return skb;
}

// ---- Header set-up and the spare's take ----
// Shared by the allocators of skbuff.cc and by the datagram build, which takes the CPU's spare in
// line (alloc_skb_spare_first).

// same_area: the data area was a plain buffer's, whose fragment list was found empty (see
// skb_init_header). `released`: the header is released as it is set up (skb_header_release's
// count of the payload's users taken in the same store).
template <bool same_area, bool released = false>
static __always_inline void skb_init_shinfo(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// Field by field: a memset of this size compiles to a loop, and every buffer runs it.
	static_assert(__builtin_offsetof(struct skb_shared_info, dataref) ==
		      __builtin_offsetof(struct skb_shared_info, ip6_frag_id) + sizeof(__be32));
	shinfo->nr_frags = 0;
	shinfo->tx_flags = 0;
	shinfo->gso_size = 0;
	shinfo->gso_segs = 0;
	shinfo->gso_type = 0;
	if (!same_area)
		shinfo->frag_list = NULL;
	shinfo->hwtstamps = {};
	shinfo->tskey = 0;
	shinfo->ip6_frag_id = 0;
	atomic_set(&shinfo->dataref, released ? (1 << SKB_DATAREF_SHIFT) + 1 : 1);
}

// The common part of every header over a fresh data area of `size` usable bytes. same_area: the
// header keeps the data area it had, as a spare or a recycled buffer does; its head and end are
// then in place already, and its fragment list empty, as skb_recyclable and the pair's keep
// require and nothing changes while it waits.
template <bool same_area = false>
static __always_inline void skb_init_header(struct sk_buff *skb, unsigned char *data,
					    unsigned int size)
{
	// The last two words before the tail are the protocol and the three header offsets, two of
	// them unset: they are stored whole, not cleared and then half overwritten.
	constexpr size_t offsets = __builtin_offsetof(struct sk_buff, protocol);
	static_assert(offsets % sizeof(u32) == 0 &&
		      offsets + 2 * sizeof(u32) == __builtin_offsetof(struct sk_buff, tail));
	static_assert(__builtin_offsetof(struct sk_buff, transport_header) == offsets + 2 &&
		      __builtin_offsetof(struct sk_buff, network_header) == offsets + 4 &&
		      __builtin_offsetof(struct sk_buff, mac_header) == offsets + 6);
	// A header is aligned as its type is: said so, the clearing is one word loop without the
	// head and tail stores that an unknown alignment needs.
	memset(__builtin_assume_aligned(skb, alignof(struct sk_buff)), 0, offsets);
	if (same_area) {
		// Read again past the clearing, which leaves them: cheaper than keeping them across
		// it in the registers the clearing takes.
		barrier();
		data = skb->head;
		size = skb_end_offset(skb);
	}
	u32 *offset_words = (u32 *)((char *)skb + offsets);
	offset_words[0] = (u32)SKB_HEADER_UNSET << 16; // protocol 0, transport header unset
	offset_words[1] = (u32)SKB_HEADER_UNSET << 16; // network header 0, MAC header unset
	skb->truesize = SKB_TRUESIZE(size);
	atomic_set(&skb->users, 1);
	if (!same_area) {
		skb->head = data;
		skb->end = data + size;
	}
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb_init_shinfo<same_area>(skb);
}

static __always_inline void skb_reinit_header(struct sk_buff *skb)
{
	skb_init_header<true>(skb, NULL, 0);
}

// The words of a header that skb_reinit_header_taken clears: all below the offsets' two words
// but the owner, its destructor, the length, the priority and the mark.
static constexpr bool skb_word_left_to_taker(unsigned int offset)
{
	return offset == __builtin_offsetof(struct sk_buff, sk) ||
	       offset == __builtin_offsetof(struct sk_buff, destructor) ||
	       offset == __builtin_offsetof(struct sk_buff, len) ||
	       offset == __builtin_offsetof(struct sk_buff, priority) ||
	       offset == __builtin_offsetof(struct sk_buff, mark);
}

template <unsigned int word, unsigned int end, bool (*left)(unsigned int)>
static __always_inline void skb_clear_words_leaving(u32 *words)
{
	if constexpr (word < end) {
		if constexpr (!left(word * sizeof(u32)))
			words[word] = 0;
		skb_clear_words_leaving<word + 1, end, left>(words);
	}
}

// What every re-set of a taken spare's header stores after its clearing: the offsets' two
// words whole, the size, the count, the data and the tail, the shared info. The head and the
// end are read again here, not kept from the take's fit test across the stores in registers
// that the caller then has to save. `left`, when given, may name the size, which its taker
// then stores itself, or the count of users, which a pair of the CPU's place holds already
// (skb_fclone_spare_word_set).
template <bool (*left)(unsigned int) = nullptr, bool released = false>
static __always_inline void skb_reinit_header_rest(struct sk_buff *skb)
{
	constexpr size_t offsets = __builtin_offsetof(struct sk_buff, protocol);
	u32 *words = (u32 *)skb;

	words[offsets / sizeof(u32)] = (u32)SKB_HEADER_UNSET << 16;
	words[offsets / sizeof(u32) + 1] = (u32)SKB_HEADER_UNSET << 16;
	if constexpr (left == nullptr || !left(__builtin_offsetof(struct sk_buff, truesize)))
		skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
	if constexpr (left == nullptr || !left(__builtin_offsetof(struct sk_buff, users)))
		atomic_set(&skb->users, 1);
	skb->data = skb->head;
	skb_reset_tail_pointer(skb);
	skb_init_shinfo<true, released>(skb);
}

// skb_reinit_header for a spare whose taker stores its owner, destructor, length, priority and
// mark before anything reads them, as the one-buffer datagram build does (a buffer it frees on
// a failed copy has its owner, destructor and length stored by then, and the free reads neither
// the priority nor the mark). The other words are cleared one store each: the memset's string
// store takes a step a word as well, and three registers set up for it around the call site.
static __always_inline void skb_reinit_header_taken(struct sk_buff *skb)
{
	constexpr size_t offsets = __builtin_offsetof(struct sk_buff, protocol);
	static_assert(offsets % sizeof(u32) == 0 &&
		      __builtin_offsetof(struct sk_buff, sk) % sizeof(u32) == 0 &&
		      sizeof(skb->sk) == sizeof(u32) && sizeof(skb->destructor) == sizeof(u32) &&
		      sizeof(skb->len) == sizeof(u32) && sizeof(skb->priority) == sizeof(u32) &&
		      sizeof(skb->mark) == sizeof(u32) && alignof(struct sk_buff) >= alignof(u32));
	u32 *words = (u32 *)skb;

	barrier();
	skb_clear_words_leaving<0, offsets / sizeof(u32), skb_word_left_to_taker>(words);
	skb_reinit_header_rest(skb);
}

// skb_reinit_header for a spare whose taker stores the words `left` names (by offset) before
// anything reads them. The words up to the last one left are cleared one store each; the run
// past it, which nobody leaves, in one string store. Past the clearing only the size may be
// left (skb_reinit_header_rest).
template <bool (*left)(unsigned int), bool released = false>
static __always_inline void skb_reinit_header_leaving(struct sk_buff *skb)
{
	constexpr unsigned int offsets = __builtin_offsetof(struct sk_buff, protocol);
	constexpr unsigned int run = [] {
		unsigned int first = 0;

		for (unsigned int w = 0; w < offsets / sizeof(u32); w++)
			if (left(w * sizeof(u32)))
				first = w + 1;
		return first;
	}();
	static_assert(offsets % sizeof(u32) == 0 && alignof(struct sk_buff) >= alignof(u32));
	u32 *words = (u32 *)skb;

	barrier();
	skb_clear_words_leaving<0, run, left>(words);
	memset(__builtin_assume_aligned(words + run, sizeof(u32)), 0, offsets - run * sizeof(u32));
	skb_reinit_header_rest<left, released>(skb);
}

// A taken spare that the request did not fit, back in its place or freed (skbuff.cc); out of
// line: few requests miss their class.
extern "C" void skb_spare_put_back(struct sk_buff *spare);
extern "C" void skb_fclone_spare_put_back(struct sk_buff *spare);

// The data area a request of `total` bytes gets from the class of a spare whose data ends
// `end_offset` bytes into it.
static __always_inline bool skb_spare_fits(unsigned int end_offset, unsigned int total)
{
	unsigned int class_size = end_offset + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));

	return total <= class_size && total > class_size / 2;
}

// `left`, when given: the taker stores the words it names before anything reads them, as
// skb_reinit_header_leaving has it; `released` as there, with `left` alone.
template <bool fclone, bool taker_owns = false, bool (*left)(unsigned int) = nullptr,
	  bool released = false>
static __always_inline struct sk_buff *skb_spare_take(unsigned int total, gfp_t gfp_mask)
{
	// The plain place is often empty where many buffers are built in a row (a connection's
	// control segments): a look first spares those the exchange. A stream finds its pair's
	// place full as a rule, and takes at once.
	if ((!fclone && !this_cpu_read(skb_spare)) || (gfp_mask & (__GFP_DMA | __GFP_ZERO)))
		return NULL;

	// Taken first, then measured: once out of the place the buffer is ours, where a size read
	// while it sat there could be that of another buffer that an interrupt put at the same
	// address meanwhile. One that does not fit goes back (skbuff.cc).
	struct sk_buff *spare = fclone ? this_cpu_xchg(skb_fclone_spare, (struct sk_buff *)NULL)
				       : this_cpu_xchg(skb_spare, (struct sk_buff *)NULL);
	if (!spare)
		return NULL;
	if (unlikely(!skb_spare_fits(skb_end_offset(spare), total))) {
		if (fclone)
			skb_fclone_spare_put_back(spare);
		else
			skb_spare_put_back(spare);
		return NULL;
	}
	if (taker_owns)
		skb_reinit_header_taken(spare);
	else if constexpr (left != nullptr)
		skb_reinit_header_leaving<left, released>(spare);
	else
		skb_reinit_header(spare);
	return spare;
}

// alloc_skb for a caller that allocates a buffer for every message it sends, as the datagram
// build does: the CPU's spare is taken in line, without the call; anything else is
// __alloc_skb's, whose own look at the place then finds it empty or the spare put back.
static __always_inline struct sk_buff *alloc_skb_spare_first(unsigned int size, gfp_t priority)
{
	struct sk_buff *spare = skb_spare_take<false>(
		SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)), priority);

	return likely(spare) ? spare : __alloc_skb(size, priority, 0);
}


// alloc_skb_spare_first for such a taker: a spare taken has only the words it does not store
// cleared; anything else is __alloc_skb's, whose header is cleared whole.
template <bool (*left)(unsigned int)>
static __always_inline struct sk_buff *alloc_skb_spare_first_leaving(unsigned int size,
								     gfp_t priority)
{
	unsigned int total = SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	struct sk_buff *spare;

	if (!this_cpu_read(skb_spare) || (priority & (__GFP_DMA | __GFP_ZERO)))
		goto caches;
	// Taken first, then measured, as skb_spare_take does.
	spare = this_cpu_xchg(skb_spare, (struct sk_buff *)NULL);
	if (!spare)
		goto caches;
	if (unlikely(!skb_spare_fits(skb_end_offset(spare), total))) {
		skb_spare_put_back(spare);
		goto caches;
	}
	skb_reinit_header_leaving<left>(spare);
	return spare;
caches:
	return __alloc_skb(size, priority, 0);
}

// ---- Allocation front ends ----

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0);
}
// A fast-clone pair, the CPU's spare pair when it fits.
extern "C" struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority);
// alloc_skb_fclone past its look at the CPU's pair place: the stash, else the caches.
extern "C" struct sk_buff *alloc_skb_fclone_unplaced(unsigned int size, gfp_t priority);

// alloc_skb_fclone for a caller that builds a pair for every write, as a stream's send does: the
// place's pair is taken in line, without the call; anything else goes on where the call would.
// `left` as for skb_spare_take: a pair from the caches comes cleared whole. `released`: the
// pair comes with its header released, as skb_header_release leaves it, for a taker that would
// release it at once: the place's pair in the stores of its set-up, no one else having it yet.
template <bool (*left)(unsigned int) = nullptr, bool released = false>
static __always_inline struct sk_buff *alloc_skb_fclone_spare_first(unsigned int size,
								     gfp_t priority)
{
	static_assert(!released || left != nullptr);
	struct sk_buff *spare = skb_spare_take<true, false, left, released>(
		SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)), priority);

	if (unlikely(!spare)) {
		spare = alloc_skb_fclone_unplaced(size, priority);
		if (released && spare)
			skb_header_release(spare);
		return spare;
	}
	// The set-up cleared the byte the mark lives in: it is stored whole.
	*__skb_clone_bits(spare) =
		(u8)((released ? SKB_NOHDR_BITS : 0) | SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT);
	return spare;
}
// For a stream's bulk write: the CPU's stash of pairs before the place (skbuff.cc).
extern "C" struct sk_buff *alloc_skb_fclone_stash_first(unsigned int size, gfp_t priority);
static inline struct sk_buff *alloc_skb_head(gfp_t priority) { return __alloc_skb_head(priority); }
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length)
{
	return netdev_alloc_skb(NULL, length);
}
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int length)
{
	return __napi_alloc_skb(napi, length, GFP_ATOMIC);
}
static inline struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, headroom, gfp_mask, false);
}
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy(skb, skb_headroom(skb), gfp_mask);
}
static inline struct sk_buff *pskb_copy_for_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, skb_headroom(skb), gfp_mask, true);
}

// ---- Unchecked data operations (the caller has checked the room) ----

static inline unsigned char *__skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);

	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline unsigned char *__skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	BUG_ON(skb->len < skb->data_len);
	return skb->data += len;
}
static inline unsigned char *skb_pull_inline(struct sk_buff *skb, unsigned int len)
{
	return unlikely(len > skb->len) ? NULL : __skb_pull(skb, len);
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(skb_is_nonlinear(skb))) {
		WARN_ON(1);
		return;
	}
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	return (len < skb->len) ? __pskb_trim(skb, len) : 0;
}
// True when the first len bytes are (or could be made) linear.
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	return __pskb_pull_tail(skb, len - skb_headlen(skb)) != NULL;
}
static inline unsigned char *__pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, len - skb_headlen(skb)))
		return NULL;
	skb->len -= len;
	return skb->data += len;
}
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	return unlikely(len > skb->len) ? NULL : __pskb_pull(skb, len);
}
static inline int skb_linearize(struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM) : 0;
}
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
	unsigned int size = skb->len;

	if (likely(size >= len))
		return 0;
	return skb_pad(skb, len - size);
}
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	int hlen = skb_headlen(skb);

	if (hlen - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return NULL;
	return buffer;
}
static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to,
					     const unsigned int len)
{
	memcpy(to, skb->data, len);
}
static inline void skb_copy_to_linear_data(struct sk_buff *skb, const void *from,
					   const unsigned int len)
{
	memcpy(skb->data, from, len);
}

// ---- Header offsets ----

static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
static inline int skb_mac_header_was_set(const struct sk_buff *skb)
{
	return skb->mac_header != SKB_HEADER_UNSET;
}
static inline int skb_transport_header_was_set(const struct sk_buff *skb)
{
	return skb->transport_header != SKB_HEADER_UNSET;
}
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = skb->data - skb->head; }
static inline void skb_set_mac_header(struct sk_buff *skb, const int offset)
{
	skb_reset_mac_header(skb);
	skb->mac_header += offset;
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = skb->data - skb->head;
}
static inline void skb_set_network_header(struct sk_buff *skb, const int offset)
{
	skb_reset_network_header(skb);
	skb->network_header += offset;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = skb->data - skb->head;
}
static inline void skb_set_transport_header(struct sk_buff *skb, const int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header += offset;
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return skb_network_header(skb) - skb->data;
}
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return skb_transport_header(skb) - skb->data;
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	skb->mac_len = skb->network_header - skb->mac_header;
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	return skb->csum_start - skb_headroom(skb);
}
static inline bool skb_vlan_tag_present(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_TAG_PRESENT;
}

// ---- Page fragments ----

static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->page; }
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->size = size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->size += delta; }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->size -= delta; }
static inline void *skb_frag_address(const skb_frag_t *frag)
{
	return (char *)page_address(skb_frag_page(frag)) + frag->page_offset;
}
static inline void __skb_frag_ref(skb_frag_t *frag) { get_page(skb_frag_page(frag)); }
static inline void skb_frag_ref(struct sk_buff *skb, int f) { __skb_frag_ref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_frag_unref(skb_frag_t *frag) { put_page(skb_frag_page(frag)); }
static inline void skb_frag_unref(struct sk_buff *skb, int f)
{
	__skb_frag_unref(&skb_shinfo(skb)->frags[f]);
}
static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off,
					int size)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

	frag->page = page;
	frag->page_offset = off;
	skb_frag_size_set(frag, size);
	// The reserve mark is on the head page of a compound page.
	if (page_is_pfmemalloc(compound_head(page)))
		skb->pfmemalloc = true;
}
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off,
				      int size)
{
	__skb_fill_page_desc(skb, i, page, off, size);
	skb_shinfo(skb)->nr_frags = i + 1;
}

// User pages of a device zero-copy buffer are replaced by kernel copies before the buffer is
// cloned, copied or expanded: the user may reuse them once told.
static inline int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (likely(!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

// ---- Clones ----

// The part of a clone that takes no reference: the header in one block copy, from the send time
// (or, for a transmit's clone, from the first field its caller does not set itself) to the true
// size, and then the few fields that are the clone's own. Its place in a pair (fclone) is the
// target's, which the caller knows. skb_clone adds the references the copied route and security
// path stand for; a buffer without either needs nothing more. `owner_set`: the caller stores the
// clone's owner and destructor itself before anything reads them, as a transmit charging the
// clone to its sock does, so the clone's own stores of NULL there would be overwritten unread.
// `fresh`: the source is a parent that skb_clone_companion_xmit_new takes, whose byte of marks
// is known.
template <size_t from, bool owner_set = false, bool fresh = false>
static __always_inline struct sk_buff *__skb_clone_header_from(struct sk_buff *n,
							       struct sk_buff *skb, u8 fclone)
{
	constexpr size_t to = __builtin_offsetof(struct sk_buff, users);
	static_assert(__builtin_offsetof(struct sk_buff, truesize) + sizeof(skb->truesize) == to);

	static_assert(from % sizeof(u32) == 0 && (to - from) % sizeof(u32) == 0);
	// Both ends are word aligned in headers aligned as their type is: the copy is then one
	// word loop, without the head and tail moves that an unknown alignment needs.
	memcpy(__builtin_assume_aligned((char *)n + from, sizeof(u32)),
	       __builtin_assume_aligned((const char *)skb + from, sizeof(u32)), to - from);
	n->next = n->prev = NULL;
	if (!owner_set) {
		n->sk = NULL;
		n->destructor = NULL;
	}
	if (fresh) {
		// The source's header released, its head its own and nothing else of its byte
		// set: the clone's byte is its own two marks alone.
		n->hdr_len = skb_headroom(skb);
		*__skb_clone_bits(n) = SKB_CLONED_BITS | fclone << SKB_FCLONE_SHIFT;
	} else {
		n->hdr_len = skb->nohdr ? skb_headroom(skb) : skb->hdr_len;
		n->cloned = 1;
		n->nohdr = 0;
		n->fclone = fclone;
		n->peeked = 0;
		n->xmit_more = 0;
	}
	atomic_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

static __always_inline struct sk_buff *__skb_clone_header(struct sk_buff *n, struct sk_buff *skb,
							  u8 fclone)
{
	return __skb_clone_header_from<__builtin_offsetof(struct sk_buff, tstamp)>(n, skb, fclone);
}

// skb_clone in line for what a stream's transmit meets on nearly every segment: the parent of a
// pair whose companion is free, with no route or security path yet (the IP layer sets the route
// on the clone) and no user pages to orphan. Anything else takes the call.
static __always_inline struct sk_buff *skb_clone_companion(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	if (likely(skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones->fclone_ref) == 1 &&
		   !skb->_skb_refdst && !skb->sp &&
		   !(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY))) {
		// Only the parent's owner can hand out the companion: a plain store suffices.
		atomic_set(&fclones->fclone_ref, 2);
		return __skb_clone_header(&fclones->skb2, skb, SKB_FCLONE_CLONE);
	}
	return skb_clone(skb, gfp_mask);
}

// skb_clone_companion for a transmit whose clone goes to the layer below at once: its send time
// and the first cb_own bytes of its control area, which the caller sets or every reader fills
// before anything reads them (the layer below owns that part from then on), are left out of the
// block copy, and the caller reads the sender's part of the control area from the original.
// Fields and references are otherwise those __skb_clone_header gives, but for the owner and the
// destructor, which the caller stores before anything reads them (the clone is charged to its
// sock); any other buffer takes the full clone, which clears them.
template <size_t cb_own>
static __always_inline struct sk_buff *skb_clone_companion_xmit(struct sk_buff *skb,
								gfp_t gfp_mask)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	constexpr size_t from = __builtin_offsetof(struct sk_buff, cb) + cb_own;

	static_assert(cb_own <= sizeof(skb->cb) && from % sizeof(u32) == 0);
	static_assert(__builtin_offsetof(struct sk_buff, dev) < from &&
		      __builtin_offsetof(struct sk_buff, sk) < from);
	if (likely(skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones->fclone_ref) == 1 &&
		   !skb->_skb_refdst && !skb->sp &&
		   !(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY))) {
		struct sk_buff *n = &fclones->skb2;

		atomic_set(&fclones->fclone_ref, 2);
		n->dev = skb->dev;
		return __skb_clone_header_from<from, true>(n, skb, SKB_FCLONE_CLONE);
	}
	return skb_clone(skb, gfp_mask);
}

// Whether skb_clone_companion_xmit_new gives what skb_clone_companion_xmit would: a parent
// never cloned, whose byte of marks is its header's release and its place in the pair alone,
// with its companion free and no route, security path or user pages. A stream's segment on its
// first transmit is one, whoever sends it.
static __always_inline bool skb_clone_companion_xmit_new_ok(const struct sk_buff *skb)
{
	const struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	return skb_clone_bits(skb) == (SKB_NOHDR_BITS | SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT) &&
	       atomic_read(&fclones->fclone_ref) == 1 && !(skb->_skb_refdst | (unsigned long)skb->sp) &&
	       !(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY);
}

// skb_clone_companion_xmit for the parent its caller has just built and never cloned nor sent:
// its companion is free and it holds no route, security path or user pages yet, which the
// tests there would find again. Its header is released (its queueing did it), its head is its
// own, as every pair's allocator gives it, and it is neither peeked nor marked for more to
// come: of its byte of marks only the header's release and its place in the pair are set.
template <size_t cb_own>
static __always_inline struct sk_buff *skb_clone_companion_xmit_new(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	constexpr size_t from = __builtin_offsetof(struct sk_buff, cb) + cb_own;
	struct sk_buff *n = &fclones->skb2;

	static_assert(cb_own <= sizeof(skb->cb) && from % sizeof(u32) == 0);
	atomic_set(&fclones->fclone_ref, 2);
	n->dev = skb->dev;
	return __skb_clone_header_from<from, true, true>(n, skb, SKB_FCLONE_CLONE);
}

// ---- Owner ----

// Releases the owner's charge (its destructor) and detaches the buffer from the socket.
static inline void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = NULL;
		skb->sk = NULL;
	} else {
		BUG_ON(skb->sk);
	}
}

// ---- Checksum state ----

static inline __wsum skb_checksum_complete_sum(const struct sk_buff *skb, int offset, int len)
{
	return skb_checksum(skb, offset, len, 0);
}
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}
// Keeps a complete sum right when the first len bytes at start leave the packet.
static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(start, len, 0));
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_add(skb->csum, csum_partial(start, len, 0));
}

// ---- Queues: the unlocked forms take the caller's lock ----

static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == (const struct sk_buff *)list;
}
static inline bool skb_queue_is_first(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->prev == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;

	return skb == (const struct sk_buff *)list ? NULL : skb;
}
static inline struct sk_buff *skb_peek_next(struct sk_buff *skb, const struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next;

	return next == (const struct sk_buff *)list ? NULL : next;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;

	return skb == (const struct sk_buff *)list ? NULL : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev,
				     struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next,
				      struct sk_buff *newsk)
{
	__skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next, *prev = skb->prev;

	list->qlen--;
	skb->next = skb->prev = NULL;
	next->prev = prev;
	prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);

	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);

	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(list)) != NULL)
		kfree_skb(skb);
}
// For a queue that is mostly empty when purged (a sock's at its end): the emptiness test comes
// first, one compare, where the loop's own test also asks for a null head.
static __always_inline void __skb_queue_purge_mostly_empty(struct sk_buff_head *list)
{
	if (!skb_queue_empty(list))
		__skb_queue_purge(list);
}
// Moves every buffer of list to the end of head; list is left empty.
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (skb_queue_empty(list))
		return;
	struct sk_buff *first = list->next, *last = list->prev, *next = (struct sk_buff *)head;
	struct sk_buff *prev = head->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
	head->qlen += list->qlen;
	__skb_queue_head_init(list);
}

#define skb_queue_walk(queue, skb) \
	for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); \
	     skb = tmp, tmp = skb->next)
#define skb_queue_reverse_walk(queue, skb) \
	for (skb = (queue)->prev; skb != (struct sk_buff *)(queue); skb = skb->prev)

// Segmentation, receive merging, coalescing, shifting and splitting (net/core/skb_gso.cc).
// `features` is a netdev_features_t.
extern "C" {
struct sk_buff *skb_segment(struct sk_buff *head_skb, u64 features);
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
bool __skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
			int *delta_truesize);
int skb_prepare_for_shift(struct sk_buff *skb);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
}

// A linear part in a head of its own (not a page fragment) cannot be given away and, larger than
// the tail room, cannot be copied either: a stream's segments on a route that gathers mostly
// arrive so, and refusing them without the call spares it. The full checks decide every other
// case.
static inline bool skb_coalesce_refused_at_once(const struct sk_buff *to, const struct sk_buff *from)
{
	return !from->head_frag && skb_headlen(from) && (int)from->len > skb_tailroom(to);
}

static inline bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
				    int *delta_truesize)
{
	if (skb_coalesce_refused_at_once(to, from)) {
		*fragstolen = false;
		return false;
	}
	return __skb_try_coalesce(to, from, fragstolen, delta_truesize);
}
