// Memory-mapped rings of packet sockets: the ring request, the shared memory and its mapping,
// receive into V1/V2 frames and V3 blocks (tpacket_rcv), the V3 block retirement timer, and
// transmission from the ring with its completion.
//
// Every header in a ring is shared with user space, which may rewrite it at any moment: the kernel
// reads each field it acts on (a status, a length, an offset) exactly once into a local, checks the
// local, and uses only the local. Status words are written last, after a write barrier, so that a
// reader who sees a frame or block as its own also sees the data and header.
//
// Locks: pg_vec_lock serialises ring changes, mapping and ring transmission; the receive ring's
// head and the V3 block state change under the receive queue's lock (receive softirq on any CPU
// and the retirement timer), the copy into a V3 block happens outside it and is counted in
// blk_fill_in_prog so that closing the block waits for it. The version and geometry a ring
// request uses are read under the socket lock, which the option that changes the version also
// takes.
#include "internal.h"
#include <norvo/etherdevice.h>
#include <norvo/ethtool.h>
#include <norvo/flow_dissector.h>
#include <norvo/if_vlan.h>
#include <norvo/jiffies.h>
#include <norvo/log2.h>
#include <norvo/mm.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/timekeeping.h>
#include <norvo/uio.h>
#include <norvo/vmalloc.h>
#include <net/rtnetlink.h>

extern "C" {

#define BLK_HDR_LEN ((unsigned int)ALIGN(sizeof(struct tpacket_block_desc), 8))
#define BLK_PLUS_PRIV(sz_of_priv) (BLK_HDR_LEN + ALIGN((unsigned int)(sz_of_priv), 8))
#define TOTAL_PKT_LEN_INCL_ALIGN(length) ALIGN((unsigned int)(length), 8)

static struct page *pgv_to_page(void *addr)
{
	if (is_vmalloc_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

// ---- frames of V1/V2 rings ------------------------------------------------------------------

union tpacket_uhdr {
	struct tpacket_hdr *h1;
	struct tpacket2_hdr *h2;
	struct tpacket3_hdr *h3;
	void *raw;
};

static void *packet_lookup_frame(const struct packet_ring_buffer *rb, unsigned int position)
{
	unsigned int pg_vec_pos = position / rb->frames_per_block;
	unsigned int frame_offset = position % rb->frames_per_block;

	return rb->pg_vec[pg_vec_pos].buffer + frame_offset * rb->frame_size;
}

// The frame's status word as user space left it, read once; the rest of the frame is read after.
static unsigned int __packet_get_status(const struct packet_sock *po, void *frame)
{
	union tpacket_uhdr h;
	unsigned int status;

	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		status = READ_ONCE(h.h1->tp_status);
		break;
	case TPACKET_V2:
		status = READ_ONCE(h.h2->tp_status);
		break;
	default:
		WARN(1, "TPACKET version not supported.\n");
		return 0;
	}
	smp_rmb();
	return status;
}

static void __packet_set_status(const struct packet_sock *po, void *frame, unsigned int status)
{
	union tpacket_uhdr h;

	h.raw = frame;
	// The header and data written before must be visible before the frame changes hands.
	smp_wmb();
	switch (po->tp_version) {
	case TPACKET_V1:
		WRITE_ONCE(h.h1->tp_status, status);
		break;
	case TPACKET_V2:
		WRITE_ONCE(h.h2->tp_status, status);
		break;
	default:
		WARN(1, "TPACKET version not supported.\n");
		break;
	}
	smp_wmb();
}

// The frame at `position` when its status is `status`, else null.
static void *packet_lookup_frame_status(const struct packet_sock *po,
					const struct packet_ring_buffer *rb, unsigned int position,
					unsigned int status)
{
	void *frame = packet_lookup_frame(rb, position);

	return __packet_get_status(po, frame) == status ? frame : nullptr;
}

static void *packet_current_frame(const struct packet_sock *po,
				  const struct packet_ring_buffer *rb, unsigned int status)
{
	return packet_lookup_frame_status(po, rb, rb->head, status);
}

static unsigned int packet_previous_index(const struct packet_ring_buffer *rb)
{
	return rb->head ? rb->head - 1 : rb->frame_max;
}

static void packet_increment_head(struct packet_ring_buffer *rb)
{
	rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}

static unsigned int tpacket_stamp(struct sk_buff *skb, unsigned int tsflags, struct timespec64 *ts)
{
	struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);

	if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp) {
		*ts = ktime_to_timespec64(shhwtstamps->hwtstamp);
		return TP_STATUS_TS_RAW_HARDWARE;
	}
	if (skb->tstamp) {
		*ts = ktime_to_timespec64(skb->tstamp);
		return TP_STATUS_TS_SOFTWARE;
	}
	return 0;
}

// ---- V3 blocks --------------------------------------------------------------------------------

#define GET_PBDQC_FROM_RB(x) ((struct tpacket_kbdq_core *)&(x)->prb_bdqc)
#define GET_PBLOCK_DESC(x, bid) ((struct tpacket_block_desc *)((x)->pkbdq[(bid)].buffer))
#define GET_CURR_PBLOCK_DESC_FROM_CORE(x) GET_PBLOCK_DESC(x, (x)->kactive_blk_num)

static unsigned int prb_block_status(const struct tpacket_block_desc *pbd)
{
	unsigned int status = READ_ONCE(pbd->hdr.bh1.block_status);

	smp_rmb();
	return status;
}

static unsigned int prb_next_blk_idx(const struct tpacket_kbdq_core *pkc)
{
	return pkc->kactive_blk_num < pkc->knum_blocks - 1 ? pkc->kactive_blk_num + 1 : 0;
}

static unsigned int prb_prev_blk_idx(const struct tpacket_kbdq_core *pkc)
{
	return pkc->kactive_blk_num ? pkc->kactive_blk_num - 1 : pkc->knum_blocks - 1;
}

static void prb_rearm_timer(struct tpacket_kbdq_core *pkc)
{
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

static void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	struct timespec64 ts;

	getnstimeofday64(&ts);
	h1->seq_num = pkc->knxt_seq_num++;
	h1->num_pkts = 0;
	h1->blk_len = BLK_PLUS_PRIV(pkc->blk_sizeof_priv);
	h1->offset_to_first_pkt = BLK_PLUS_PRIV(pkc->blk_sizeof_priv);
	h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
	h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	pbd->offset_to_priv = BLK_HDR_LEN;
	pbd->version = pkc->version;

	pkc->pkblk_start = (char *)pbd;
	pkc->nxt_offset = pkc->pkblk_start + BLK_PLUS_PRIV(pkc->blk_sizeof_priv);
	pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
	pkc->prev = pkc->nxt_offset;
	pkc->reset_pending_on_curr_blk = 0;
	// The block header is complete before packets land in the block.
	smp_wmb();
	prb_rearm_timer(pkc);
}

// Whether packets were placed in the current block, from the kernel's own cursor: the block
// header's count is user space's to scribble on.
static bool prb_curr_blk_has_pkts(const struct tpacket_kbdq_core *pkc)
{
	return pkc->nxt_offset != pkc->pkblk_start + BLK_PLUS_PRIV(pkc->blk_sizeof_priv);
}

static void prb_wait_for_fill(struct tpacket_kbdq_core *pkc)
{
	while (atomic_read(&pkc->blk_fill_in_prog))
		cpu_relax();
}

static void prb_close_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd,
			    struct packet_sock *po, unsigned int stat)
{
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	unsigned int status = TP_STATUS_USER | stat;
	struct sock *sk = &po->sk;

	if (READ_ONCE(h1->block_status) != TP_STATUS_KERNEL)
		return;
	if (!(stat & TP_STATUS_BLK_TMO))
		prb_wait_for_fill(pkc);
	if (po->stats.stats3.tp_drops)
		status |= TP_STATUS_LOSING;

	if (prb_curr_blk_has_pkts(pkc)) {
		struct tpacket3_hdr *last = (struct tpacket3_hdr *)pkc->prev;

		last->tp_next_offset = 0;
		h1->ts_last_pkt.ts_sec = last->tp_sec;
		h1->ts_last_pkt.ts_nsec = last->tp_nsec;
	} else {
		struct timespec64 ts;

		getnstimeofday64(&ts);
		h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
		h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	}
	smp_wmb();
	WRITE_ONCE(h1->block_status, status);
	sk->sk_data_ready(sk);
	pkc->kactive_blk_num = prb_next_blk_idx(pkc);
}

static void prb_freeze_queue(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	pkc->reset_pending_on_curr_blk = 1;
	po->stats.stats3.tp_freeze_q_cnt++;
}

// Opens the current block when user space has given it back; else the ring freezes and null is
// returned.
static void *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	struct tpacket_block_desc *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);

	if (prb_block_status(pbd) != TP_STATUS_KERNEL) {
		prb_freeze_queue(pkc, po);
		return nullptr;
	}
	prb_open_block(pkc, pbd);
	return (void *)pkc->nxt_offset;
}

static bool prb_curr_blk_in_use(const struct tpacket_block_desc *pbd)
{
	return prb_block_status(pbd) & TP_STATUS_USER;
}

static void prb_retire_rx_blk_timer_expired(unsigned long data)
{
	struct packet_sock *po = (struct packet_sock *)data;
	struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
	struct tpacket_block_desc *pbd;
	unsigned int frozen;

	spin_lock(&po->sk.sk_receive_queue.lock);
	frozen = pkc->reset_pending_on_curr_blk;
	pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);

	if (pkc->delete_blk_timer)
		goto out;

	// A copy may still be filling the block a packet was placed in.
	if (prb_curr_blk_has_pkts(pkc))
		prb_wait_for_fill(pkc);

	if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
		if (!frozen) {
			if (!prb_curr_blk_has_pkts(pkc)) {
				// An empty block is never handed over: wait for traffic.
				goto refresh_timer;
			}
			prb_close_block(pkc, pbd, po, TP_STATUS_BLK_TMO);
			if (!prb_dispatch_next_block(pkc, po))
				goto refresh_timer;
			goto out;
		}
		if (prb_curr_blk_in_use(pbd))
			goto refresh_timer;
		// User space gave the block that froze the ring back: reopen it.
		prb_open_block(pkc, pbd);
		goto out;
	}

refresh_timer:
	prb_rearm_timer(pkc);
out:
	spin_unlock(&po->sk.sk_receive_queue.lock);
}

static int prb_calc_retire_blk_tmo(struct packet_sock *po, int blk_size_in_bytes)
{
	struct net *net = sock_net(&po->sk);
	struct ethtool_cmd ecmd;
	struct net_device *dev;
	unsigned int mbits, msec;
	int err;

	rtnl_lock();
	dev = __dev_get_by_index(net, po->ifindex);
	if (dev == nullptr) {
		rtnl_unlock();
		return 8;
	}
	err = __ethtool_get_settings(dev, &ecmd);
	rtnl_unlock();
	if (err)
		return 0;
	unsigned int speed = ((unsigned int)ecmd.speed_hi << 16) | ecmd.speed;
	// 0xffffffff: the speed is unknown.
	if (speed < 1000 || speed == 0xffffffffu)
		return 8;
	mbits = (unsigned int)(blk_size_in_bytes * 8) / (1024 * 1024);
	msec = mbits / (speed / 1000);
	return (int)(msec + 1);
}

static void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
			  const struct tpacket_req3 *req3)
{
	struct tpacket_kbdq_core *p1 = GET_PBDQC_FROM_RB(rb);

	memset(p1, 0, sizeof(*p1));
	p1->knxt_seq_num = 1;
	p1->pkbdq = pg_vec;
	p1->kblk_size = (int)req3->tp_block_size;
	p1->knum_blocks = req3->tp_block_nr;
	p1->hdrlen = po->tp_hdrlen;
	p1->version = (u16)po->tp_version;
	po->stats.stats3.tp_freeze_q_cnt = 0;
	p1->blk_sizeof_priv = (u16)req3->tp_sizeof_priv;
	p1->max_frame_len = p1->kblk_size - BLK_PLUS_PRIV(p1->blk_sizeof_priv);
	p1->feature_req_word = req3->tp_feature_req_word;
	if (req3->tp_retire_blk_tov)
		p1->retire_blk_tov = (u16)req3->tp_retire_blk_tov;
	else
		p1->retire_blk_tov = (u16)prb_calc_retire_blk_tmo(po, (int)req3->tp_block_size);
	p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
	setup_timer(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, (unsigned long)po);
	prb_open_block(p1, GET_CURR_PBLOCK_DESC_FROM_CORE(p1));
}

// Places a packet of `len` bytes (header included) in the current block, moving to the next block
// when it does not fit. Null when the ring is frozen. Called under the receive queue's lock.
static void *packet_current_rx_block(struct packet_sock *po, struct sk_buff *skb,
				     unsigned int len)
{
	lockdep_assert_held(&po->sk.sk_receive_queue.lock);
	struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
	struct tpacket_block_desc *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
	char *curr, *end;

	if (pkc->reset_pending_on_curr_blk) {
		if (prb_curr_blk_in_use(pbd))
			return nullptr;
		prb_open_block(pkc, pbd);
	}

	curr = pkc->nxt_offset;
	pkc->skb = skb;
	end = pkc->pkblk_end;
	// A packet that ends exactly at the block's end still fits: closing the block instead
	// would hand user space an empty one.
	if (curr + TOTAL_PKT_LEN_INCL_ALIGN(len) > end) {
		prb_close_block(pkc, pbd, po, 0);
		curr = (char *)prb_dispatch_next_block(pkc, po);
		if (curr == nullptr)
			return nullptr;
		pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
	}

	struct tpacket3_hdr *ppd = (struct tpacket3_hdr *)curr;
	unsigned int step = TOTAL_PKT_LEN_INCL_ALIGN(len);

	ppd->tp_next_offset = step;
	pkc->prev = curr;
	pkc->nxt_offset += step;
	pbd->hdr.bh1.blk_len += step;
	pbd->hdr.bh1.num_pkts += 1;
	atomic_inc(&pkc->blk_fill_in_prog);

	if (skb_vlan_tag_present(skb)) {
		ppd->hv1.tp_vlan_tci = (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT);
		ppd->hv1.tp_vlan_tpid = ntohs(skb->vlan_proto);
		ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else {
		ppd->hv1.tp_vlan_tci = 0;
		ppd->hv1.tp_vlan_tpid = 0;
		ppd->tp_status = 0;
	}
	ppd->hv1.tp_padding = 0;
	ppd->hv1.tp_rxhash =
		(pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(pkc->skb) : 0;
	return curr;
}

static void *packet_current_rx_frame(struct packet_sock *po, struct sk_buff *skb,
				     unsigned int status, unsigned int len)
{
	switch (po->tp_version) {
	case TPACKET_V1:
	case TPACKET_V2:
		return packet_current_frame(po, &po->rx_ring, status);
	case TPACKET_V3:
		return packet_current_rx_block(po, skb, len);
	default:
		WARN(1, "TPACKET version not supported\n");
		return nullptr;
	}
}

// ---- receive ----------------------------------------------------------------------------------

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev)
{
	struct sock *sk;
	struct packet_sock *po;
	struct sockaddr_ll *sll;
	union tpacket_uhdr h;
	u8 *skb_head = skb->data;
	int skb_len = (int)skb->len;
	unsigned int snaplen, res;
	unsigned int status = TP_STATUS_USER;
	unsigned short macoff, netoff, hdrlen;
	struct sk_buff *copy_skb = nullptr;
	struct timespec64 ts;
	unsigned int ts_status;

	sk = (struct sock *)pt->af_packet_priv;
	po = pkt_sk(sk);

	res = packet_rcv_prepare(sk, skb, dev);
	if (!res)
		goto drop;
	snaplen = skb->len;

	if (skb->ip_summed == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;
	else if (skb->pkt_type != PACKET_OUTGOING &&
		 (skb->ip_summed == CHECKSUM_COMPLETE || skb_csum_unnecessary(skb)))
		status |= TP_STATUS_CSUM_VALID;

	if (snaplen > res)
		snaplen = res;

	// Offsets are computed wide: a large reserve must not wrap the 16-bit fields that carry
	// them to user space and move the copy to the wrong place.
	unsigned int macoff32, netoff32;
	if (sk->sk_type == SOCK_DGRAM) {
		macoff32 = netoff32 = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
	} else {
		unsigned int maclen = (unsigned int)skb_network_offset(skb);

		netoff32 = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
		macoff32 = netoff32 - maclen;
	}
	if (netoff32 > 0xffff) {
		spin_lock(&sk->sk_receive_queue.lock);
		po->stats.stats1.tp_drops++;
		spin_unlock(&sk->sk_receive_queue.lock);
		goto drop_n_restore;
	}
	macoff = (unsigned short)macoff32;
	netoff = (unsigned short)netoff32;
	if (po->tp_version <= TPACKET_V2) {
		if (macoff + snaplen > po->rx_ring.frame_size) {
			if (po->copy_thresh &&
			    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
				if (skb_shared(skb)) {
					copy_skb = skb_clone(skb, GFP_ATOMIC);
				} else {
					copy_skb = skb_get(skb);
					skb_head = skb->data;
				}
				if (copy_skb) {
					// recvmsg reports the address from the control block: fill
					// it as the plain receive path does, never leave the layer
					// below's bytes there.
					struct sockaddr_ll *csll = &PACKET_SKB_CB(copy_skb)->sa.ll;

					csll->sll_hatype = dev->type;
					csll->sll_pkttype = copy_skb->pkt_type;
					csll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
					csll->sll_halen = (unsigned char)dev_parse_header(copy_skb,
											  csll->sll_addr);
					PACKET_SKB_CB(copy_skb)->sa.origlen = copy_skb->len;
					SOCK_SKB_CB(copy_skb)->dropcount = (u32)atomic_read(&sk->sk_drops);
					skb_set_owner_r(copy_skb, sk);
				}
			}
			snaplen = po->rx_ring.frame_size - macoff;
			if ((int)snaplen < 0)
				snaplen = 0;
		}
	} else if (macoff + snaplen > GET_PBDQC_FROM_RB(&po->rx_ring)->max_frame_len) {
		u32 nval = GET_PBDQC_FROM_RB(&po->rx_ring)->max_frame_len - macoff;

		pr_err_once("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n",
			    snaplen, nval, macoff);
		snaplen = nval;
		if ((int)snaplen < 0) {
			snaplen = 0;
			macoff = (unsigned short)GET_PBDQC_FROM_RB(&po->rx_ring)->max_frame_len;
		}
	}

	spin_lock(&sk->sk_receive_queue.lock);
	h.raw = packet_current_rx_frame(po, skb, TP_STATUS_KERNEL, macoff + snaplen);
	if (h.raw == nullptr)
		goto ring_is_full;
	if (po->tp_version <= TPACKET_V2) {
		packet_increment_head(&po->rx_ring);
		if (po->stats.stats1.tp_drops)
			status |= TP_STATUS_LOSING;
	}
	po->stats.stats1.tp_packets++;
	if (copy_skb) {
		status |= TP_STATUS_COPY;
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	spin_unlock(&sk->sk_receive_queue.lock);

	skb_copy_bits(skb, 0, (u8 *)h.raw + macoff, (int)snaplen);

	ts_status = tpacket_stamp(skb, po->tp_tstamp, &ts);
	if (!ts_status)
		getnstimeofday64(&ts);
	status |= ts_status;

	switch (po->tp_version) {
	case TPACKET_V1:
		h.h1->tp_len = skb->len;
		h.h1->tp_snaplen = snaplen;
		h.h1->tp_mac = macoff;
		h.h1->tp_net = netoff;
		h.h1->tp_sec = (unsigned int)ts.tv_sec;
		h.h1->tp_usec = (unsigned int)ts.tv_nsec / NSEC_PER_USEC;
		hdrlen = sizeof(*h.h1);
		break;
	case TPACKET_V2:
		h.h2->tp_len = skb->len;
		h.h2->tp_snaplen = snaplen;
		h.h2->tp_mac = macoff;
		h.h2->tp_net = netoff;
		h.h2->tp_sec = (unsigned int)ts.tv_sec;
		h.h2->tp_nsec = (unsigned int)ts.tv_nsec;
		if (skb_vlan_tag_present(skb)) {
			h.h2->tp_vlan_tci = (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT);
			h.h2->tp_vlan_tpid = ntohs(skb->vlan_proto);
			status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		} else {
			h.h2->tp_vlan_tci = 0;
			h.h2->tp_vlan_tpid = 0;
		}
		memset(h.h2->tp_padding, 0, sizeof(h.h2->tp_padding));
		hdrlen = sizeof(*h.h2);
		break;
	case TPACKET_V3:
		// The kernel owns the packet's header until the block is closed: the status word
		// here is only ever written by the kernel.
		h.h3->tp_status |= status;
		h.h3->tp_len = skb->len;
		h.h3->tp_snaplen = snaplen;
		h.h3->tp_mac = macoff;
		h.h3->tp_net = netoff;
		h.h3->tp_sec = (unsigned int)ts.tv_sec;
		h.h3->tp_nsec = (unsigned int)ts.tv_nsec;
		memset(h.h3->tp_padding, 0, sizeof(h.h3->tp_padding));
		hdrlen = sizeof(*h.h3);
		break;
	default:
		BUG();
	}

	sll = (struct sockaddr_ll *)((u8 *)h.raw + TPACKET_ALIGN(hdrlen));
	sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
	sll->sll_family = AF_PACKET;
	sll->sll_hatype = dev->type;
	sll->sll_protocol = skb->protocol;
	sll->sll_pkttype = skb->pkt_type;
	if (po->origdev)
		sll->sll_ifindex = orig_dev->ifindex;
	else
		sll->sll_ifindex = dev->ifindex;

	smp_mb();

	if (po->tp_version <= TPACKET_V2) {
		__packet_set_status(po, h.raw, status);
		sk->sk_data_ready(sk);
	} else {
		atomic_dec(&GET_PBDQC_FROM_RB(&po->rx_ring)->blk_fill_in_prog);
	}

drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = (unsigned int)skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;

ring_is_full:
	po->stats.stats1.tp_drops++;
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk);
	kfree_skb(copy_skb);
	goto drop_n_restore;
}

// ---- poll -------------------------------------------------------------------------------------

static bool packet_rx_ring_readable(struct packet_sock *po)
{
	const struct packet_ring_buffer *rb = &po->rx_ring;

	if (rb->pg_vec == nullptr)
		return false;
	if (po->tp_version == TPACKET_V3) {
		const struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;

		return prb_block_status(GET_PBLOCK_DESC(pkc, prb_prev_blk_idx(pkc))) !=
		       TP_STATUS_KERNEL;
	}
	return packet_lookup_frame_status(po, rb, packet_previous_index(rb), TP_STATUS_KERNEL) ==
	       nullptr;
}

static bool packet_tx_ring_writable(struct packet_sock *po)
{
	const struct packet_ring_buffer *rb = &po->tx_ring;

	return rb->pg_vec != nullptr &&
	       packet_current_frame(po, rb, TP_STATUS_AVAILABLE) != nullptr;
}

unsigned int packet_poll_ring(struct packet_sock *po)
{
	struct sock *sk = &po->sk;
	unsigned int mask = 0;

	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (packet_rx_ring_readable(po))
		mask |= POLLIN | POLLRDNORM;
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	spin_lock_bh(&sk->sk_write_queue.lock);
	if (packet_tx_ring_writable(po))
		mask |= POLLOUT | POLLWRNORM;
	spin_unlock_bh(&sk->sk_write_queue.lock);
	return mask;
}

bool packet_ring_has_room(struct packet_sock *po)
{
	struct packet_ring_buffer *rb = &po->rx_ring;

	if (rb->pg_vec == nullptr)
		return false;
	if (po->tp_version == TPACKET_V3) {
		const struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;

		return prb_block_status(GET_CURR_PBLOCK_DESC_FROM_CORE(pkc)) == TP_STATUS_KERNEL;
	}
	return packet_current_frame(po, rb, TP_STATUS_KERNEL) != nullptr;
}

// ---- transmit ---------------------------------------------------------------------------------

unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
	unsigned int __percpu *pending = rb->pending_refcnt;
	unsigned int refcnt = 0;
	int cpu;

	if (pending == nullptr)
		return 0;
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(pending, cpu);
	return refcnt;
}

static void packet_inc_pending(struct packet_ring_buffer *rb)
{
	this_cpu_inc(*rb->pending_refcnt);
}

static void packet_dec_pending(struct packet_ring_buffer *rb)
{
	this_cpu_dec(*rb->pending_refcnt);
}

// Writes the completion time into a transmitted frame; the timestamp-source bit, or 0.
static unsigned int tpacket_set_tx_stamp(struct packet_sock *po, void *frame, struct sk_buff *skb)
{
	union tpacket_uhdr h;
	struct timespec64 ts;
	unsigned int ts_status = tpacket_stamp(skb, po->tp_tstamp, &ts);

	if (!ts_status)
		return 0;
	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		h.h1->tp_sec = (unsigned int)ts.tv_sec;
		h.h1->tp_usec = (unsigned int)ts.tv_nsec / NSEC_PER_USEC;
		break;
	case TPACKET_V2:
		h.h2->tp_sec = (unsigned int)ts.tv_sec;
		h.h2->tp_nsec = (unsigned int)ts.tv_nsec;
		break;
	default:
		WARN(1, "TPACKET version not supported.\n");
		return 0;
	}
	return ts_status;
}

// The ring frame a transmitted buffer came from travels in its control block's first word.
static void *tpacket_skb_frame(const struct sk_buff *skb)
{
	void *frame;

	memcpy(&frame, skb->cb, sizeof(frame));
	return frame;
}

void tpacket_destruct_skb(struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(skb->sk);

	if (po->tx_ring.pg_vec) {
		void *ph = tpacket_skb_frame(skb);
		unsigned int ts;

		packet_dec_pending(&po->tx_ring);
		ts = tpacket_set_tx_stamp(po, ph, skb);
		__packet_set_status(po, ph, TP_STATUS_AVAILABLE | ts);
	}
	sock_wfree(skb);
}

// Unless the transport header is known, it is found by dissecting the flow, or taken to start
// where the data does.
static void tpacket_probe_transport_header(struct sk_buff *skb)
{
	struct flow_keys keys;

	if (skb_transport_header_was_set(skb))
		return;
	if (skb_flow_dissect(skb, &keys))
		skb_set_transport_header(skb, keys.thoff);
	else
		skb_set_transport_header(skb, 0);
}

// Fills `skb` from the frame `frame` whose length user space gave as `tp_len` (read once by the
// caller). The data beyond the link-layer header stays in the ring: the buffer points at the
// ring's pages. The frame's length, or a negative error.
static int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame,
			    struct net_device *dev, unsigned int size_max, __be16 proto,
			    unsigned char *addr, int hlen, unsigned int tp_len)
{
	union tpacket_uhdr ph;
	int to_write, offset, len, nr_frags, len_max;
	struct socket *sock = po->sk.sk_socket;
	struct page *page;
	char *data;
	int err;

	ph.raw = frame;

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = po->sk.sk_priority;
	skb->mark = po->sk.sk_mark;
	sock_tx_timestamp(&po->sk, &skb_shinfo(skb)->tx_flags);
	memcpy(skb->cb, &frame, sizeof(frame));

	if (tp_len > size_max) {
		pr_err("packet size is too long (%d > %d)\n", (int)tp_len, (int)size_max);
		return -EMSGSIZE;
	}

	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);

	if (unlikely(po->tp_tx_has_off)) {
		unsigned int off_min = po->tp_hdrlen - sizeof(struct sockaddr_ll);
		unsigned int off_max = po->tx_ring.frame_size - tp_len;
		unsigned int off;

		if (sock->type == SOCK_DGRAM)
			off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_net)
							   : READ_ONCE(ph.h1->tp_net);
		else
			off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_mac)
							   : READ_ONCE(ph.h1->tp_mac);
		if (unlikely(off < off_min || off > off_max || tp_len > po->tx_ring.frame_size))
			return -EINVAL;
		data = (char *)frame + off;
	} else {
		data = (char *)frame + po->tp_hdrlen - sizeof(struct sockaddr_ll);
	}
	to_write = (int)tp_len;

	if (sock->type == SOCK_DGRAM) {
		err = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, tp_len);
		if (unlikely(err < 0))
			return -EINVAL;
	} else if (dev->hard_header_len) {
		if (tp_len <= dev->hard_header_len) {
			pr_warn_ratelimited("%s: packet size is too short (%d <= %d)\n",
					     current->comm, (int)tp_len, (int)dev->hard_header_len);
			return -EINVAL;
		}
		skb_push(skb, dev->hard_header_len);
		err = skb_store_bits(skb, 0, data, dev->hard_header_len);
		if (unlikely(err))
			return err;
		data += dev->hard_header_len;
		to_write -= dev->hard_header_len;
	}

	offset = (int)offset_in_page(data);
	len_max = (int)PAGE_SIZE - offset;
	len = (to_write > len_max) ? len_max : to_write;

	skb->data_len = (unsigned int)to_write;
	skb->len += (unsigned int)to_write;
	skb->truesize += (unsigned int)to_write;
	atomic_add(to_write, &po->sk.sk_wmem_alloc);

	while (likely(to_write)) {
		nr_frags = skb_shinfo(skb)->nr_frags;

		if (unlikely(nr_frags >= (int)MAX_SKB_FRAGS)) {
			pr_err("Packet exceed the number of skb frags(%lu)\n",
			       (unsigned long)MAX_SKB_FRAGS);
			return -EFAULT;
		}

		page = pgv_to_page(data);
		data += len;
		get_page(page);
		skb_fill_page_desc(skb, nr_frags, page, offset, len);
		to_write -= len;
		offset = 0;
		len_max = (int)PAGE_SIZE;
		len = ((to_write > len_max) ? len_max : to_write);
	}

	if (po->xmit != packet_direct_xmit)
		tpacket_probe_transport_header(skb);

	return (int)tp_len;
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
	struct sk_buff *skb;
	struct net_device *dev;
	__be16 proto;
	int err, reserve = 0;
	void *ph;
	struct sockaddr_ll *saddr = (struct sockaddr_ll *)msg->msg_name;
	bool need_wait = !(msg->msg_flags & MSG_DONTWAIT);
	int tp_len, size_max;
	unsigned char *addr;
	int len_sum = 0;
	int status = TP_STATUS_AVAILABLE;
	int hlen, tlen;

	mutex_lock(&po->pg_vec_lock);

	if (likely(saddr == nullptr)) {
		dev = packet_cached_dev_get(po);
		proto = po->num;
		addr = nullptr;
	} else {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
			goto out;
		if (msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
			goto out;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
		dev = dev_get_by_index(sock_net(&po->sk), saddr->sll_ifindex);
	}

	err = -ENXIO;
	if (unlikely(dev == nullptr))
		goto out;
	err = -ENETDOWN;
	if (unlikely(!(dev->flags & IFF_UP)))
		goto out_put;

	reserve = dev->hard_header_len + VLAN_HLEN;
	size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
	if (size_max > (int)(dev->mtu + reserve))
		size_max = (int)(dev->mtu + reserve);

	do {
		ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
		if (unlikely(ph == nullptr)) {
			if (need_wait && need_resched())
				schedule();
			continue;
		}

		// The length user space wrote, read once: everything below uses this copy.
		tp_len = po->tp_version == TPACKET_V2 ? (int)READ_ONCE(((struct tpacket2_hdr *)ph)->tp_len)
						      : (int)READ_ONCE(((struct tpacket_hdr *)ph)->tp_len);

		status = TP_STATUS_SEND_REQUEST;
		hlen = (int)ll_reserved_space(dev);
		tlen = dev->needed_tailroom;
		skb = sock_alloc_send_skb(&po->sk, hlen + tlen + sizeof(struct sockaddr_ll),
					  !need_wait, &err);
		if (unlikely(skb == nullptr)) {
			// The frame stays a send request for the next call.
			if (likely(len_sum > 0))
				err = len_sum;
			goto out_status;
		}
		tp_len = tpacket_fill_skb(po, skb, ph, dev, (unsigned int)size_max, proto, addr,
					  hlen, (unsigned int)tp_len);
		if (likely(tp_len >= 0) && tp_len > (int)(dev->mtu + dev->hard_header_len)) {
			struct ethhdr *ehdr;

			// Earlier code assumed this would be a VLAN packet: check.
			skb_reset_mac_header(skb);
			ehdr = eth_hdr(skb);
			if (ehdr->h_proto != htons(ETH_P_8021Q))
				tp_len = -EMSGSIZE;
		}
		if (unlikely(tp_len < 0)) {
			if (po->tp_loss) {
				__packet_set_status(po, ph, TP_STATUS_AVAILABLE);
				packet_increment_head(&po->tx_ring);
				kfree_skb(skb);
				continue;
			}
			status = TP_STATUS_WRONG_FORMAT;
			err = tp_len;
			goto out_status;
		}

		packet_pick_tx_queue(dev, skb);

		skb->destructor = tpacket_destruct_skb;
		__packet_set_status(po, ph, TP_STATUS_SENDING);
		packet_inc_pending(&po->tx_ring);

		status = TP_STATUS_SEND_REQUEST;
		err = po->xmit(skb);
		if (unlikely(err > 0)) {
			err = net_xmit_errno(err);
			if (err && __packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
				// The frame already completed: the buffer was dropped.
				skb = nullptr;
				goto out_status;
			}
			// Congestion or dropped after sending started: count it as sent.
			err = 0;
		}
		packet_increment_head(&po->tx_ring);
		len_sum += tp_len;
	} while (likely((ph != nullptr) ||
			// Wait for completion only when the caller blocks and frames are out.
			(need_wait && packet_read_pending(&po->tx_ring))));

	err = len_sum;
	goto out_put;

out_status:
	__packet_set_status(po, ph, (unsigned int)status);
	kfree_skb(skb);
out_put:
	dev_put(dev);
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

// ---- ring request -----------------------------------------------------------------------------

static void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		if (likely(pg_vec[i].buffer)) {
			if (is_vmalloc_addr(pg_vec[i].buffer))
				vfree(pg_vec[i].buffer);
			else
				free_pages((unsigned long)pg_vec[i].buffer, order);
			pg_vec[i].buffer = nullptr;
		}
	}
	kfree(pg_vec);
}

static char *alloc_one_pg_vec_page(unsigned long order)
{
	char *buffer;
	gfp_t gfp_flags = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;

	buffer = (char *)__get_free_pages(gfp_flags, order);
	if (buffer)
		return buffer;
	buffer = (char *)vzalloc((1UL << order) * PAGE_SIZE);
	if (buffer)
		return buffer;
	gfp_flags = (gfp_t)(gfp_flags & ~__GFP_NORETRY);
	return (char *)__get_free_pages(gfp_flags, order);
}

static struct pgv *alloc_pg_vec(const struct tpacket_req *req, unsigned int order)
{
	unsigned int block_nr = req->tp_block_nr;
	struct pgv *pg_vec;

	pg_vec = (struct pgv *)kcalloc(block_nr, sizeof(struct pgv), GFP_KERNEL);
	if (unlikely(pg_vec == nullptr))
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i].buffer = alloc_one_pg_vec_page(order);
		if (unlikely(pg_vec[i].buffer == nullptr)) {
			free_pg_vec(pg_vec, order, block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

// Checks a request's geometry for `version` and the socket's header length and reserve. All
// arithmetic is done in 64 bits: a 32-bit sum of a huge private area could wrap and let the first
// packet's offset point past the block.
static int packet_check_ring_req(const union tpacket_req_u *req_u, int version,
				 unsigned int hdrlen, unsigned int reserve)
{
	const struct tpacket_req *req = &req_u->req;

	if (unlikely((int)req->tp_block_size <= 0))
		return -EINVAL;
	if (unlikely(req->tp_block_size & (PAGE_SIZE - 1)))
		return -EINVAL;
	if (version == TPACKET_V3) {
		u64 priv = req_u->req3.tp_sizeof_priv;

		// blk_sizeof_priv keeps 16 bits: a larger area could not be described.
		if (priv > 0xffff)
			return -EINVAL;
		// Block header, private area and one packet header must fit.
		if ((u64)BLK_HDR_LEN + ALIGN(priv, 8) + hdrlen + reserve >= req->tp_block_size)
			return -EINVAL;
	}
	if (unlikely((u64)req->tp_frame_size < (u64)hdrlen + reserve))
		return -EINVAL;
	if (unlikely(req->tp_frame_size & (TPACKET_ALIGNMENT - 1)))
		return -EINVAL;
	unsigned int frames_per_block = req->tp_block_size / req->tp_frame_size;
	if (unlikely(frames_per_block == 0))
		return -EINVAL;
	if (unlikely((u64)frames_per_block * req->tp_block_nr != req->tp_frame_nr))
		return -EINVAL;
	// The block array and every frame index must stay addressable.
	if (unlikely(req->tp_block_nr > 0x0fffffff))
		return -EINVAL;
	return 0;
}

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring)
{
	struct pgv *pg_vec = nullptr;
	struct packet_sock *po = pkt_sk(sk);
	int was_running;
	unsigned int order = 0;
	struct packet_ring_buffer *rb;
	struct sk_buff_head *rb_queue;
	__be16 num;
	int err = -EINVAL;
	// A V1/V2 request is the head of a V3 one.
	struct tpacket_req *req = &req_u->req;

	// The version, reserve and mapping state are read under the socket lock, which the
	// options that change them also take: a request checked for one version cannot be
	// installed as another.
	lock_sock(sk);

	if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
		WARN(1, "Tx-ring is not supported.\n");
		goto out;
	}

	rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

	err = -EBUSY;
	if (!closing) {
		if (atomic_read(&po->mapped))
			goto out;
		if (packet_read_pending(rb))
			goto out;
	}

	if (req->tp_block_nr) {
		// Sanity tests and some calculations.
		err = -EBUSY;
		if (unlikely(rb->pg_vec))
			goto out;

		switch (po->tp_version) {
		case TPACKET_V1:
			po->tp_hdrlen = TPACKET_HDRLEN;
			break;
		case TPACKET_V2:
			po->tp_hdrlen = TPACKET2_HDRLEN;
			break;
		case TPACKET_V3:
			po->tp_hdrlen = TPACKET3_HDRLEN;
			break;
		}

		err = packet_check_ring_req(req_u, po->tp_version, po->tp_hdrlen, po->tp_reserve);
		if (err)
			goto out;

		err = -ENOMEM;
		order = (unsigned int)order_base_2((req->tp_block_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		pg_vec = alloc_pg_vec(req, order);
		if (unlikely(pg_vec == nullptr))
			goto out;
		rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
		if (po->tp_version == TPACKET_V3 && !tx_ring)
			init_prb_bdqc(po, rb, pg_vec, &req_u->req3);
	} else {
		err = -EINVAL;
		if (unlikely(req->tp_frame_nr))
			goto out;
	}

	// Detach the socket from the network while the ring changes.
	spin_lock(&po->bind_lock);
	was_running = po->running;
	num = po->num;
	if (was_running) {
		po->num = 0;
		__unregister_prot_hook(sk, false);
	}
	spin_unlock(&po->bind_lock);

	synchronize_net();

	err = -EBUSY;
	mutex_lock(&po->pg_vec_lock);
	if (closing || atomic_read(&po->mapped) == 0) {
		err = 0;
		spin_lock_bh(&rb_queue->lock);
		swap(rb->pg_vec, pg_vec);
		rb->frame_max = req->tp_frame_nr - 1;
		rb->head = 0;
		rb->frame_size = req->tp_frame_size;
		spin_unlock_bh(&rb_queue->lock);

		swap(rb->pg_vec_order, order);
		swap(rb->pg_vec_len, req->tp_block_nr);

		rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
		po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
		skb_queue_purge(rb_queue);
		if (atomic_read(&po->mapped))
			pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
	}
	mutex_unlock(&po->pg_vec_lock);

	spin_lock(&po->bind_lock);
	if (was_running) {
		po->num = num;
		register_prot_hook(sk);
	}
	spin_unlock(&po->bind_lock);

	// The retired V3 ring's timer may still run on its blocks: stop it before they go, whether
	// the ring goes at release or by an all-zero request.
	if (!tx_ring && pg_vec && rb->prb_bdqc.pkbdq == pg_vec) {
		struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(rb);

		spin_lock_bh(&rb_queue->lock);
		pkc->delete_blk_timer = 1;
		spin_unlock_bh(&rb_queue->lock);
		del_timer_sync(&pkc->retire_blk_timer);
		pkc->pkbdq = nullptr;
	}

	if (pg_vec)
		free_pg_vec(pg_vec, order, req->tp_block_nr);
out:
	release_sock(sk);
	return err;
}

// ---- mapping ----------------------------------------------------------------------------------

static void packet_mm_open(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct socket *sock = (struct socket *)file->private_data;

	if (sock->sk)
		atomic_inc(&pkt_sk(sock->sk)->mapped);
}

static void packet_mm_close(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct socket *sock = (struct socket *)file->private_data;

	if (sock->sk)
		atomic_dec(&pkt_sk(sock->sk)->mapped);
}

static const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	unsigned long size, expected_size;
	struct packet_ring_buffer *rb;
	unsigned long start;
	int err = -EINVAL;

	if (vma->vm_pgoff)
		return -EINVAL;

	mutex_lock(&po->pg_vec_lock);

	expected_size = 0;
	for (rb = &po->rx_ring; rb <= &po->tx_ring; rb++) {
		if (rb->pg_vec)
			expected_size += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	}
	if (expected_size == 0)
		goto out;

	size = vma->vm_end - vma->vm_start;
	if (size != expected_size)
		goto out;

	start = vma->vm_start;
	for (rb = &po->rx_ring; rb <= &po->tx_ring; rb++) {
		if (rb->pg_vec == nullptr)
			continue;
		for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
			char *kaddr = rb->pg_vec[i].buffer;

			for (unsigned int pg_num = 0; pg_num < rb->pg_vec_pages; pg_num++) {
				struct page *page = pgv_to_page(kaddr);

				err = vm_insert_page(vma, start, page);
				if (unlikely(err))
					goto out;
				start += PAGE_SIZE;
				kaddr += PAGE_SIZE;
			}
		}
	}

	atomic_inc(&po->mapped);
	vma->vm_ops = &packet_mmap_ops;
	err = 0;
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

} // extern "C"
