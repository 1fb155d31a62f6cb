// Packet socket rings seen from inside: the geometry a ring request accepts, receive into V1/V2
// frames and V3 blocks (offsets, status words, drops, freezing, the retirement timer), the copy
// that goes to the queue beside a truncated frame, poll, and transmission from the ring on lo.
//
// Frames are handed to the socket's hook directly, with bottom halves off as the receive softirq
// would have them, so that every case sees exactly the frames it made; transmission goes through
// lo and a second socket checks what came out.
#include "internal.h"
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/bottom_half.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/etherdevice.h>
#include <norvo/if_ether.h>
#include <norvo/kthread.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/mm.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/poll.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/timekeeping.h>
#include <norvo/uio.h>
#include "../core/net_testkit.h"

// A local experimental ethertype: nothing else in the image sends it.
#define RT_PROTO 0x88b5

static struct net_device *lo(void)
{
	return init_net.loopback_dev;
}

static struct socket *rt_open(struct ktest *t, int type)
{
	return netkit_socket(t, PF_PACKET, type, 0);
}

static int rt_setopt(struct socket *s, int opt, int val)
{
	return kernel_setsockopt(s, SOL_PACKET, opt, (char *)&val, sizeof(val));
}

static int rt_ring(struct socket *s, int opt, const void *req, unsigned int len)
{
	return kernel_setsockopt(s, SOL_PACKET, opt, (char *)req, len);
}

// A frame as lo hands it up: link-layer header pulled, network header at the data start, the
// payload filled with `fill`.
static struct sk_buff *rt_frame(unsigned int payload, u8 fill)
{
	struct sk_buff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_ATOMIC);
	struct ethhdr *eh;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	eh = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eh->h_dest, 0x11, ETH_ALEN);
	memset(eh->h_source, 0x22, ETH_ALEN);
	eh->h_proto = htons(RT_PROTO);
	memset(skb_put(skb, payload), fill, payload);
	skb->dev = lo();
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb->protocol = htons(RT_PROTO);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

// Hands a frame to the socket's current hook as the receive softirq would.
static void rt_deliver_skb(struct socket *s, struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(s->sk);

	if (!skb)
		return;
	local_bh_disable();
	po->prot_hook.func(skb, lo(), &po->prot_hook, lo());
	local_bh_enable();
}

static void rt_deliver(struct socket *s, unsigned int payload, u8 fill)
{
	rt_deliver_skb(s, rt_frame(payload, fill));
}

static void *rt_frame_at(struct socket *s, unsigned int i)
{
	const struct packet_ring_buffer *rb = &pkt_sk(s->sk)->rx_ring;

	return rb->pg_vec[i / rb->frames_per_block].buffer + (i % rb->frames_per_block) * rb->frame_size;
}

static struct tpacket_block_desc *rt_block(struct socket *s, unsigned int i)
{
	return (struct tpacket_block_desc *)pkt_sk(s->sk)->rx_ring.pg_vec[i].buffer;
}

static struct tpacket_stats_v3 rt_stats(struct ktest *t, struct socket *s)
{
	struct tpacket_stats_v3 st = {};
	int len = sizeof(st);

	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len), 0);
	return st;
}

// ---- ring requests ----------------------------------------------------------------------------

struct req_case {
	const char *what;
	int version;
	int tx;
	unsigned int block_size, block_nr, frame_size, frame_nr, sizeof_priv;
	int want;
};

static const struct req_case req_cases[] = {
	{ "V1 2048-byte frames, 4 blocks, 8 frames", TPACKET_V1, 0, 4096, 4, 2048, 8, 0, 0 },
	{ "V1 frame count not blocks * frames per block", TPACKET_V1, 0, 4096, 4, 2048, 7, 0, -EINVAL },
	{ "V2 frame size not a multiple of 16", TPACKET_V2, 0, 8192, 1, 2056, 3, 0, -EINVAL },
	{ "V2 block size not a multiple of the page", TPACKET_V2, 0, 6000, 2, 2048, 4, 0, -EINVAL },
	{ "V2 frame smaller than the header", TPACKET_V2, 0, 4096, 1, 32, 128, 0, -EINVAL },
	{ "V2 frame larger than the block", TPACKET_V2, 0, 4096, 1, 8192, 0, 0, -EINVAL },
	{ "V2 transmit ring", TPACKET_V2, 1, 4096, 2, 2048, 4, 0, 0 },
	// 2 frames per block times 0x80000001 blocks is 2 in 32 bits.
	{ "V1 block count whose frame product wraps", TPACKET_V1, 0, 4096, 0x80000001u, 2048, 2, 0,
	  -EINVAL },
	{ "V3 two 64 KiB blocks", TPACKET_V3, 0, 65536, 2, 2048, 64, 0, 0 },
	{ "V3 with a private area", TPACKET_V3, 0, 8192, 2, 2048, 8, 200, 0 },
	// 48 + 0xfffffff8 wraps to 64 in 32 bits; the first packet would sit past the block.
	{ "V3 private area that wraps the sum", TPACKET_V3, 0, 8192, 2, 2048, 8, 0xfffffff8u,
	  -EINVAL },
	// Passes "block > header + private area" but leaves no room for one packet header.
	{ "V3 private area leaving no room for a packet", TPACKET_V3, 0, 4096, 2, 2048, 4, 4000,
	  -EINVAL },
	// 0x10000 would be 0 in the core's 16-bit field.
	{ "V3 private area beyond 16 bits", TPACKET_V3, 0, 131072, 1, 2048, 64, 0x10000, -EINVAL },
	{ "V3 block size zero", TPACKET_V3, 0, 0, 2, 2048, 0, 0, -EINVAL },
};

static void ring_request_geometry(struct ktest *t)
{
	for (const struct req_case &c : req_cases) {
		struct socket *s = rt_open(t, SOCK_RAW);
		struct tpacket_req3 req = { c.block_size, c.block_nr, c.frame_size, c.frame_nr,
					    100, c.sizeof_priv, 0 };
		unsigned int len = c.version == TPACKET_V3 ? sizeof(req) : sizeof(struct tpacket_req);

		if (!s)
			return;
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, c.version), 0);
		int got = rt_ring(s, c.tx ? PACKET_TX_RING : PACKET_RX_RING, &req, len);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: got %d want %d", c.what, got, c.want);
		struct packet_ring_buffer *rb = c.tx ? &pkt_sk(s->sk)->tx_ring : &pkt_sk(s->sk)->rx_ring;
		KTEST_EXPECT_MSG(t, (rb->pg_vec != nullptr) == (c.want == 0), "%s: ring state", c.what);
		if (got == 0) {
			KTEST_EXPECT_EQ(t, rb->frame_max, c.frame_nr - 1);
			KTEST_EXPECT_EQ(t, rb->pg_vec_len, c.block_nr);
			KTEST_EXPECT_EQ(t, rb->pg_vec_pages, c.block_size / PAGE_SIZE);
			// The ring is there: a second request, a version change and a reserve
			// change are refused.
			KTEST_EXPECT_EQ(t, rt_ring(s, c.tx ? PACKET_TX_RING : PACKET_RX_RING, &req, len),
					-EBUSY);
			KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V1), -EBUSY);
			KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_RESERVE, 64), -EBUSY);
		}
		sock_release(s);
	}
}

// Removal needs an all-zero request; a mapped ring stays.
static void ring_removal(struct ktest *t)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req req = { 4096, 2, 2048, 4 };
	struct tpacket_req bad = { 0, 0, 0, 3 }, none = {};
	struct ktest_log log;

	KTEST_ASSERT(t, s != nullptr);
	struct packet_sock *po = pkt_sk(s->sk);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &bad, sizeof(bad)), -EINVAL);
	KTEST_EXPECT(t, po->rx_ring.pg_vec != nullptr);

	// As a live mapping of the ring would count itself.
	atomic_inc(&po->mapped);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &none, sizeof(none)), -EBUSY);
	KTEST_EXPECT(t, po->rx_ring.pg_vec != nullptr);
	atomic_dec(&po->mapped);

	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &none, sizeof(none)), 0);
	KTEST_EXPECT(t, po->rx_ring.pg_vec == nullptr);
	KTEST_EXPECT(t, po->prot_hook.func == packet_rcv);
	// Again, now as a fresh ring.
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
	KTEST_EXPECT(t, po->prot_hook.func == tpacket_rcv);

	// Release with the ring still mapped takes it down and says so.
	atomic_inc(&po->mapped);
	ktest_log_start(&log);
	union tpacket_req_u zero = {};
	KTEST_EXPECT_EQ(t, packet_set_ring(s->sk, &zero, 1, 0), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "packet_mmap: vma is busy: 1"), 1);
	KTEST_EXPECT(t, po->rx_ring.pg_vec == nullptr);
	atomic_dec(&po->mapped);
	sock_release(s);
}

// A mapping must start at offset 0 and cover both rings exactly; without a ring there is
// nothing to map. None of these touches the area.
static void mmap_refusals(struct ktest *t)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req rx = { 8192, 2, 2048, 8 }, tx = { 4096, 1, 2048, 2 };
	static const struct {
		unsigned long size, pgoff;
		bool rings;
	} cases[] = {
		{ 5 * PAGE_SIZE, 0, false },
		{ 5 * PAGE_SIZE, 1, true },
		{ 4 * PAGE_SIZE, 0, true },
		{ 6 * PAGE_SIZE, 0, true },
	};

	KTEST_ASSERT(t, s != nullptr);
	for (const auto &c : cases) {
		struct vm_area_struct vma = {};

		if (c.rings && !pkt_sk(s->sk)->rx_ring.pg_vec) {
			KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &rx, sizeof(rx)), 0);
			KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_TX_RING, &tx, sizeof(tx)), 0);
		}
		vma.vm_start = 0x40000000;
		vma.vm_end = vma.vm_start + c.size;
		vma.vm_pgoff = c.pgoff;
		KTEST_EXPECT_EQ(t, packet_mmap(nullptr, s, &vma), -EINVAL);
		KTEST_EXPECT_EQ(t, atomic_read(&pkt_sk(s->sk)->mapped), 0);
	}
	sock_release(s);
}

static void tx_ring_v3_refused(struct ktest *t)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req3 req = { 4096, 2, 2048, 4, 10, 0, 0 };
	struct ktest_log log;

	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V3), 0);
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	int got = rt_ring(s, PACKET_TX_RING, &req, sizeof(req));
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, got, -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Tx-ring is not supported."), 1);
	KTEST_EXPECT(t, pkt_sk(s->sk)->tx_ring.pg_vec == nullptr);
	sock_release(s);
}

// ---- V1 / V2 receive --------------------------------------------------------------------------

struct rx_case {
	int version;
	int type;
	unsigned int reserve;
	unsigned int mac, net; // expected offsets
};

// Header lengths 52 (V1/V2): SOCK_RAW puts the 14-byte link header so that the network header
// is at align16(52 + 16) + reserve; SOCK_DGRAM starts at align16(52) + 16 + reserve.
static const struct rx_case rx_cases[] = {
	{ TPACKET_V1, SOCK_RAW, 0, 80 - ETH_HLEN, 80 },
	{ TPACKET_V2, SOCK_RAW, 0, 80 - ETH_HLEN, 80 },
	{ TPACKET_V2, SOCK_RAW, 32, 112 - ETH_HLEN, 112 },
	{ TPACKET_V2, SOCK_DGRAM, 0, 80, 80 },
};

static void rx_frames_v1_v2(struct ktest *t)
{
	for (const struct rx_case &c : rx_cases) {
		struct socket *s = rt_open(t, c.type);
		struct tpacket_req req = { 4096, 2, 1024, 8 };

		KTEST_ASSERT(t, s != nullptr);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, c.version), 0);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_RESERVE, (int)c.reserve), 0);
		KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
		KTEST_EXPECT_EQ(t, packet_poll_ring(pkt_sk(s->sk)) & POLLIN, 0u);

		for (unsigned int i = 0; i < 8; i++)
			rt_deliver(s, 100 + i, (u8)('a' + i));
		KTEST_EXPECT(t, packet_poll_ring(pkt_sk(s->sk)) & POLLIN);

		unsigned int caplen = (c.type == SOCK_RAW ? ETH_HLEN : 0);
		for (unsigned int i = 0; i < 8; i++) {
			u8 *f = (u8 *)rt_frame_at(s, i);
			unsigned int status, len, snap, mac, net;
			struct sockaddr_ll *sll = (struct sockaddr_ll *)(f + 32);

			if (c.version == TPACKET_V1) {
				struct tpacket_hdr *h = (struct tpacket_hdr *)f;
				status = (unsigned int)h->tp_status;
				len = h->tp_len, snap = h->tp_snaplen, mac = h->tp_mac, net = h->tp_net;
			} else {
				struct tpacket2_hdr *h = (struct tpacket2_hdr *)f;
				status = h->tp_status;
				len = h->tp_len, snap = h->tp_snaplen, mac = h->tp_mac, net = h->tp_net;
				KTEST_EXPECT_EQ(t, h->tp_vlan_tci, 0);
			}
			KTEST_EXPECT_EQ(t, status & 0xff, (unsigned)TP_STATUS_USER);
			KTEST_EXPECT_EQ(t, len, 100 + i + caplen);
			KTEST_EXPECT_EQ(t, snap, 100 + i + caplen);
			KTEST_EXPECT_EQ(t, mac, c.mac);
			KTEST_EXPECT_EQ(t, net, c.net);
			KTEST_EXPECT_EQ(t, f[net], (u8)('a' + i));
			KTEST_EXPECT_EQ(t, f[net + 99 + i], (u8)('a' + i));
			if (c.type == SOCK_RAW)
				KTEST_EXPECT_EQ(t, f[mac + 12] << 8 | f[mac + 13], RT_PROTO);
			KTEST_EXPECT_EQ(t, sll->sll_family, AF_PACKET);
			KTEST_EXPECT_EQ(t, ntohs(sll->sll_protocol), RT_PROTO);
			KTEST_EXPECT_EQ(t, sll->sll_ifindex, lo()->ifindex);
			KTEST_EXPECT_EQ(t, sll->sll_pkttype, PACKET_HOST);
		}

		// Full: the next frame is lost and counted; once frame 0 is given back the next
		// lands there and shows the loss until statistics are read.
		rt_deliver(s, 60, 'x');
		struct tpacket_stats_v3 st = rt_stats(t, s);
		KTEST_EXPECT_EQ(t, st.tp_packets, 9u);
		KTEST_EXPECT_EQ(t, st.tp_drops, 1u);
		rt_deliver(s, 60, 'y');
		*(u32 *)rt_frame_at(s, 0) = TP_STATUS_KERNEL;
		rt_deliver(s, 60, 'z');
		KTEST_EXPECT_EQ(t, *(u32 *)rt_frame_at(s, 0) & 0xff,
				(unsigned)(TP_STATUS_USER | TP_STATUS_LOSING));
		st = rt_stats(t, s);
		KTEST_EXPECT_EQ(t, st.tp_packets, 2u);
		KTEST_EXPECT_EQ(t, st.tp_drops, 1u);
		sock_release(s);
	}
}

// A frame longer than the ring frame is cut in the ring; with copy_thresh a full copy goes to
// the receive queue and the ring frame says so.
static void rx_copy_beside_truncated_frame(struct ktest *t)
{
	for (int thresh = 0; thresh <= 1; thresh++) {
		struct socket *s = rt_open(t, SOCK_RAW);
		struct tpacket_req req = { 4096, 1, 256, 16 };

		KTEST_ASSERT(t, s != nullptr);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V2), 0);
		if (thresh)
			KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_COPY_THRESH, 1), 0);
		KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
		rt_deliver(s, 600, 'q');

		struct tpacket2_hdr *h = (struct tpacket2_hdr *)rt_frame_at(s, 0);
		KTEST_EXPECT_EQ(t, h->tp_len, 600u + ETH_HLEN);
		KTEST_EXPECT_EQ(t, h->tp_snaplen, 256u - h->tp_mac);
		KTEST_EXPECT_EQ(t, h->tp_status & TP_STATUS_COPY, thresh ? (unsigned)TP_STATUS_COPY : 0u);
		KTEST_EXPECT_EQ(t, skb_queue_len(&s->sk->sk_receive_queue), (u32)thresh);

		if (thresh) {
			u8 buf[700];
			struct sockaddr_ll from = {};
			struct msghdr msg = {};
			struct kvec iov = { buf, sizeof(buf) };

			msg.msg_name = &from;
			msg.msg_namelen = sizeof(from);
			int n = kernel_recvmsg(s, &msg, &iov, 1, sizeof(buf), MSG_DONTWAIT);
			KTEST_EXPECT_EQ(t, n, 600 + ETH_HLEN);
			KTEST_EXPECT_EQ(t, buf[ETH_HLEN + 599], 'q');
			KTEST_EXPECT_EQ(t, from.sll_ifindex, lo()->ifindex);
			KTEST_EXPECT_EQ(t, from.sll_pkttype, PACKET_HOST);
			KTEST_EXPECT_EQ(t, from.sll_halen, ETH_ALEN);
			KTEST_EXPECT_EQ(t, from.sll_addr[0], 0x22);
		}
		sock_release(s);
	}
}

// A reserve so large that the offsets no longer fit their 16-bit header fields: the frame is
// counted as lost instead of being placed at a wrapped offset.
static void rx_reserve_beyond_header_fields(struct ktest *t)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req req = { 131072, 1, 131072, 1 };

	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V2), 0);
	KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_RESERVE, 65500), 0);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
	rt_deliver(s, 100, 'r');
	struct tpacket2_hdr *h = (struct tpacket2_hdr *)rt_frame_at(s, 0);
	KTEST_EXPECT_EQ(t, h->tp_status, 0u);
	KTEST_EXPECT_EQ(t, h->tp_mac, 0);
	KTEST_EXPECT_EQ(t, rt_stats(t, s).tp_drops, 1u);
	sock_release(s);
}

// The time a frame carries and where it came from, and its VLAN tag, as V2 and V3 headers
// report them.
struct stamp_case {
	int version;
	unsigned int tsflags; // PACKET_TIMESTAMP
	s64 sw_ns, hw_ns; // 0: none on the frame
	u16 vlan; // 0: untagged
	u32 want_src;
	s64 want_ns; // -1: the current time
};

static const struct stamp_case stamp_cases[] = {
	{ TPACKET_V2, 0, 5000000123LL, 0, 0, TP_STATUS_TS_SOFTWARE, 5000000123LL },
	{ TPACKET_V2, SOF_TIMESTAMPING_RAW_HARDWARE, 5000000123LL, 7000000456LL, 0,
	  TP_STATUS_TS_RAW_HARDWARE, 7000000456LL },
	// A hardware stamp not asked for is not used.
	{ TPACKET_V2, 0, 0, 7000000456LL, 0, 0, -1 },
	{ TPACKET_V2, 0, 5000000123LL, 0, 42, TP_STATUS_TS_SOFTWARE, 5000000123LL },
	{ TPACKET_V3, 0, 9000000789LL, 0, 7, TP_STATUS_TS_SOFTWARE, 9000000789LL },
	{ TPACKET_V3, 0, 0, 0, 0, 0, -1 },
};

static void rx_stamps_and_vlan(struct ktest *t)
{
	for (const struct stamp_case &c : stamp_cases) {
		struct socket *s = rt_open(t, SOCK_RAW);
		struct tpacket_req3 req = { 4096, 2, 2048, 4, 60000, 0, 0 };

		KTEST_ASSERT(t, s != nullptr);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, c.version), 0);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_TIMESTAMP, (int)c.tsflags), 0);
		KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req,
					   c.version == TPACKET_V3 ? sizeof(req) : sizeof(struct tpacket_req)),
				0);
		struct sk_buff *skb = rt_frame(80, 's');
		KTEST_ASSERT(t, skb != nullptr);
		skb->tstamp = c.sw_ns;
		skb_hwtstamps(skb)->hwtstamp = c.hw_ns;
		if (c.vlan) {
			skb->vlan_proto = htons(ETH_P_8021Q);
			skb->vlan_tci = VLAN_TAG_PRESENT | c.vlan;
		}
		struct timespec64 before;
		getnstimeofday64(&before);
		rt_deliver_skb(s, skb);

		u32 status, sec, nsec, tci, tpid;
		if (c.version == TPACKET_V2) {
			struct tpacket2_hdr *h = (struct tpacket2_hdr *)rt_frame_at(s, 0);
			status = h->tp_status, sec = h->tp_sec, nsec = h->tp_nsec;
			tci = h->tp_vlan_tci, tpid = h->tp_vlan_tpid;
		} else {
			struct tpacket3_hdr *h = (struct tpacket3_hdr *)((u8 *)rt_block(s, 0) + 48);
			status = h->tp_status, sec = h->tp_sec, nsec = h->tp_nsec;
			tci = h->hv1.tp_vlan_tci, tpid = h->hv1.tp_vlan_tpid;
		}
		KTEST_EXPECT_EQ(t, status & (TP_STATUS_TS_SOFTWARE | TP_STATUS_TS_RAW_HARDWARE),
				c.want_src);
		if (c.want_ns >= 0) {
			KTEST_EXPECT_EQ(t, sec, (u32)(c.want_ns / 1000000000));
			KTEST_EXPECT_EQ(t, nsec, (u32)(c.want_ns % 1000000000));
		} else {
			KTEST_EXPECT_GE(t, sec, (u32)before.tv_sec);
		}
		u32 vbits = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		KTEST_EXPECT_EQ(t, status & vbits, c.vlan ? vbits : 0u);
		KTEST_EXPECT_EQ(t, tci, (u32)c.vlan);
		KTEST_EXPECT_EQ(t, tpid, c.vlan ? (u32)ETH_P_8021Q : 0u);
		sock_release(s);
	}
}

// ---- V3 blocks --------------------------------------------------------------------------------

static struct socket *rt_open_v3(struct ktest *t, unsigned int blocks, unsigned int tov,
				 unsigned int priv)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req3 req = { 4096, blocks, 2048, blocks * 2, tov, priv, 0 };

	if (!s)
		return nullptr;
	KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V3), 0);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
	return s;
}

// Walks a closed block's packet chain: the count, and that every packet lies inside the block.
static unsigned int rt_walk_block(struct ktest *t, struct tpacket_block_desc *b, u8 *first_fill,
				  unsigned int block_size = 4096)
{
	u8 *base = (u8 *)b;
	unsigned int off = b->hdr.bh1.offset_to_first_pkt, n = 0;

	for (unsigned int i = 0; i < b->hdr.bh1.num_pkts; i++) {
		struct tpacket3_hdr *p = (struct tpacket3_hdr *)(base + off);

		KTEST_EXPECT_LE(t, off + p->tp_mac + p->tp_snaplen, block_size);
		KTEST_EXPECT_EQ(t, p->tp_status & TP_STATUS_USER, (unsigned)TP_STATUS_USER);
		if (i == 0 && first_fill)
			*first_fill = base[off + p->tp_net];
		n++;
		if (i + 1 == b->hdr.bh1.num_pkts) {
			KTEST_EXPECT_EQ(t, p->tp_next_offset, 0u);
			break;
		}
		KTEST_EXPECT_EQ(t, p->tp_next_offset % 8, 0u);
		KTEST_EXPECT_GT(t, p->tp_next_offset, 0u);
		off += p->tp_next_offset;
	}
	return n;
}

static void v3_blocks_fill_and_freeze(struct ktest *t)
{
	// A generous timeout: only filling closes blocks here.
	struct socket *s = rt_open_v3(t, 2, 60000, 24);

	KTEST_ASSERT(t, s != nullptr);
	struct tpacket_kbdq_core *pkc = &pkt_sk(s->sk)->rx_ring.prb_bdqc;
	struct tpacket_block_desc *b0 = rt_block(s, 0), *b1 = rt_block(s, 1);

	KTEST_EXPECT_EQ(t, b0->version, (u32)TPACKET_V3);
	KTEST_EXPECT_EQ(t, b0->offset_to_priv, 48u);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.offset_to_first_pkt, 48u + 24u);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.seq_num, 1ull);
	KTEST_EXPECT_EQ(t, pkc->max_frame_len, 4096u - 72u);

	// Each packet takes align8(macoff + len): macoff = 96 - 14 = 82, 82 + 14 + 300 = 396 -> 400.
	// Ten fit in 4096 - 72 bytes; the eleventh closes block 0.
	for (int i = 0; i < 10; i++)
		rt_deliver(s, 300, (u8)('A' + i));
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.block_status, 0u);
	KTEST_EXPECT_EQ(t, packet_poll_ring(pkt_sk(s->sk)) & POLLIN, 0u);
	rt_deliver(s, 300, 'K');
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.block_status, (u32)TP_STATUS_USER);
	KTEST_EXPECT(t, packet_poll_ring(pkt_sk(s->sk)) & POLLIN);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.num_pkts, 10u);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.blk_len, 72u + 10u * 400u);
	u8 first = 0;
	KTEST_EXPECT_EQ(t, rt_walk_block(t, b0, &first), 10u);
	KTEST_EXPECT_EQ(t, first, 'A');
	KTEST_EXPECT_EQ(t, b1->hdr.bh1.seq_num, 2ull);
	KTEST_EXPECT_EQ(t, b1->hdr.bh1.num_pkts, 1u);

	// Block 1 fills; with block 0 still user space's the ring freezes, once.
	for (int i = 0; i < 12; i++)
		rt_deliver(s, 300, 'L');
	KTEST_EXPECT_EQ(t, b1->hdr.bh1.block_status, (u32)TP_STATUS_USER);
	KTEST_EXPECT_EQ(t, pkc->reset_pending_on_curr_blk, 1);
	struct tpacket_stats_v3 st = rt_stats(t, s);
	KTEST_EXPECT_EQ(t, st.tp_freeze_q_cnt, 1u);
	KTEST_EXPECT_EQ(t, st.tp_packets, 23u);
	KTEST_EXPECT_EQ(t, st.tp_drops, 3u);

	// Giving block 0 back thaws the ring: the next packet opens it as sequence 3.
	b0->hdr.bh1.block_status = TP_STATUS_KERNEL;
	rt_deliver(s, 300, 'M');
	KTEST_EXPECT_EQ(t, pkc->reset_pending_on_curr_blk, 0);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.seq_num, 3ull);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.num_pkts, 1u);
	st = rt_stats(t, s);
	KTEST_EXPECT_EQ(t, st.tp_freeze_q_cnt, 0u);
	KTEST_EXPECT_EQ(t, st.tp_drops, 0u);
	sock_release(s);
}

// On an idle link a partly filled block is handed over by the timer with the time-out bit; an
// empty block never is.
static void v3_block_timeout(struct ktest *t)
{
	struct socket *s = rt_open_v3(t, 3, 10, 0);

	KTEST_ASSERT(t, s != nullptr);
	struct tpacket_block_desc *b0 = rt_block(s, 0), *b1 = rt_block(s, 1);

	// A count user space wrote into the empty block does not make it non-empty.
	b0->hdr.bh1.num_pkts = 3;
	msleep(50);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.block_status, 0u);
	b0->hdr.bh1.num_pkts = 0;
	rt_deliver(s, 64, 'T');
	msleep(50);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.block_status, (u32)(TP_STATUS_USER | TP_STATUS_BLK_TMO));
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.num_pkts, 1u);
	KTEST_EXPECT_EQ(t, rt_walk_block(t, b0, nullptr), 1u);
	KTEST_EXPECT_GE(t, b0->hdr.bh1.ts_last_pkt.ts_sec, b0->hdr.bh1.ts_first_pkt.ts_sec);
	msleep(50);
	KTEST_EXPECT_EQ(t, b1->hdr.bh1.block_status, 0u);
	KTEST_EXPECT_EQ(t, b1->hdr.bh1.seq_num, 2ull);
	sock_release(s);
}

// A V3 ring removed by an all-zero request leaves no timer behind to touch its freed blocks.
static void v3_removal_stops_timer(struct ktest *t)
{
	struct socket *s = rt_open_v3(t, 2, 5, 0);
	struct tpacket_req3 none = {};

	KTEST_ASSERT(t, s != nullptr);
	struct tpacket_kbdq_core *pkc = &pkt_sk(s->sk)->rx_ring.prb_bdqc;
	rt_deliver(s, 64, 'R');
	KTEST_EXPECT(t, timer_pending(&pkc->retire_blk_timer));
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &none, sizeof(none)), 0);
	KTEST_EXPECT(t, !timer_pending(&pkc->retire_blk_timer));
	msleep(30);
	KTEST_EXPECT(t, !timer_pending(&pkc->retire_blk_timer));
	sock_release(s);
}

// A packet bigger than a block's room is cut to it, with a message once.
static void v3_oversized_packet_clamped(struct ktest *t)
{
	struct socket *s = rt_open_v3(t, 2, 60000, 0);
	struct ktest_log log;

	KTEST_ASSERT(t, s != nullptr);
	ktest_log_start(&log);
	rt_deliver(s, 5000, 'O');
	rt_deliver(s, 5000, 'P');
	KTEST_EXPECT_LE(t, ktest_log_count(&log, "tpacket_rcv: packet too big, clamped from"), 1);
	struct tpacket_block_desc *b0 = rt_block(s, 0);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.block_status, (u32)TP_STATUS_USER);
	KTEST_EXPECT_EQ(t, b0->hdr.bh1.num_pkts, 1u);
	struct tpacket3_hdr *p = (struct tpacket3_hdr *)((u8 *)b0 + 48);
	KTEST_EXPECT_EQ(t, p->tp_len, 5000u + ETH_HLEN);
	KTEST_EXPECT_EQ(t, p->tp_snaplen, 4096u - 48u - p->tp_mac);
	KTEST_EXPECT_EQ(t, ((u8 *)b0)[4095], 'O');
	sock_release(s);
}

// Several CPUs filling one V3 ring at once: every packet counted lands in exactly one block.
struct v3_race {
	struct socket *s;
	int per_thread;
	struct completion done;
};

static int v3_race_thread(void *arg)
{
	struct v3_race *r = (struct v3_race *)arg;

	for (int i = 0; i < r->per_thread; i++)
		rt_deliver(r->s, 40 + (i % 64), 'C');
	complete(&r->done);
	return 0;
}

static void v3_concurrent_fill(struct ktest *t)
{
	struct socket *s = rt_open(t, SOCK_RAW);
	struct tpacket_req3 req = { 16384, 64, 2048, 512, 2, 0, 0 };
	const int threads = 4;
	struct v3_race r[threads];

	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V3), 0);
	KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_RX_RING, &req, sizeof(req)), 0);
	for (int i = 0; i < threads; i++) {
		r[i].s = s;
		r[i].per_thread = 300;
		init_completion(&r[i].done);
		struct task_struct *k = kthread_run(v3_race_thread, &r[i], "ringrace%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	for (int i = 0; i < threads; i++)
		wait_for_completion(&r[i].done);
	// Let the timer hand over the last partly filled block.
	msleep(30);

	struct tpacket_stats_v3 st = rt_stats(t, s);
	unsigned int in_blocks = 0;
	for (unsigned int b = 0; b < 64; b++) {
		struct tpacket_block_desc *d = rt_block(s, b);

		if (d->hdr.bh1.block_status & TP_STATUS_USER)
			in_blocks += rt_walk_block(t, d, nullptr, 16384);
	}
	KTEST_EXPECT_EQ(t, st.tp_packets, (unsigned)(threads * 300));
	KTEST_EXPECT_EQ(t, st.tp_packets - st.tp_drops, in_blocks);
	sock_release(s);
}

// ---- transmit ---------------------------------------------------------------------------------

// Writes an Ethernet frame of `len` bytes (RT_PROTO, payload `fill`) into transmit frame i and
// marks it a send request.
static void rt_tx_fill(struct socket *s, unsigned int i, unsigned int len, u8 fill,
		       u16 mac = TPACKET2_HDRLEN - sizeof(struct sockaddr_ll))
{
	const struct packet_ring_buffer *rb = &pkt_sk(s->sk)->tx_ring;
	u8 *f = (u8 *)rb->pg_vec[i / rb->frames_per_block].buffer +
		(i % rb->frames_per_block) * rb->frame_size;
	struct tpacket2_hdr *h = (struct tpacket2_hdr *)f;
	u8 *data = f + TPACKET2_HDRLEN - sizeof(struct sockaddr_ll);

	memset(data, 0, ETH_HLEN);
	data[12] = RT_PROTO >> 8;
	data[13] = RT_PROTO & 0xff;
	if (len > ETH_HLEN && len <= rb->frame_size - 32)
		memset(data + ETH_HLEN, fill, len - ETH_HLEN);
	h->tp_len = len;
	h->tp_mac = mac;
	smp_wmb();
	h->tp_status = TP_STATUS_SEND_REQUEST;
}

static u32 rt_tx_status(struct socket *s, unsigned int i)
{
	const struct packet_ring_buffer *rb = &pkt_sk(s->sk)->tx_ring;

	return *(volatile u32 *)(rb->pg_vec[i / rb->frames_per_block].buffer +
				 (i % rb->frames_per_block) * rb->frame_size);
}

static int rt_tx_send(struct socket *s)
{
	struct sockaddr_ll to = {};
	struct msghdr msg = {};

	to.sll_family = AF_PACKET;
	to.sll_protocol = htons(RT_PROTO);
	to.sll_ifindex = lo()->ifindex;
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	return kernel_sendmsg(s, &msg, nullptr, 0, 0);
}

// A catcher on lo for RT_PROTO with a V2 receive ring: counts what came out of the wire.
static struct socket *rt_catcher(struct ktest *t)
{
	struct socket *c = rt_open(t, SOCK_RAW);
	struct tpacket_req req = { 4096, 4, 1024, 16 };
	struct sockaddr_ll a = {};

	if (!c)
		return nullptr;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(lo()), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, rt_setopt(c, PACKET_VERSION, TPACKET_V2), 0);
	KTEST_EXPECT_EQ(t, rt_ring(c, PACKET_RX_RING, &req, sizeof(req)), 0);
	a.sll_family = AF_PACKET;
	a.sll_protocol = htons(RT_PROTO);
	a.sll_ifindex = lo()->ifindex;
	KTEST_EXPECT_EQ(t, kernel_bind(c, (struct sockaddr *)&a, sizeof(a)), 0);
	return c;
}

struct tx_case {
	const char *what;
	int loss;
	int has_off; // frames carry their data offset; the middle one gets second_mac
	u16 second_mac;
	unsigned int second_len; // the middle frame's length; 0: valid
	int want; // sendmsg's result
	u32 second_status; // the middle frame's status after
	unsigned int caught;
};

static const struct tx_case tx_cases[] = {
	{ "three good frames", 0, 0, 0, 0, 3 * 100, TP_STATUS_AVAILABLE, 3 },
	{ "too long, stops", 0, 0, 0, 3000, -EMSGSIZE, TP_STATUS_WRONG_FORMAT, 1 },
	{ "too long, skipped with tp_loss", 1, 0, 0, 3000, 2 * 100, TP_STATUS_AVAILABLE, 2 },
	{ "no more than the link header", 0, 0, 0, ETH_HLEN, -EINVAL, TP_STATUS_WRONG_FORMAT, 1 },
	{ "own offsets, all inside", 0, 1, 32, 0, 3 * 100, TP_STATUS_AVAILABLE, 3 },
	{ "own offset inside the header", 0, 1, 16, 0, -EINVAL, TP_STATUS_WRONG_FORMAT, 1 },
	// 2000 + 100 runs past the 2048-byte frame.
	{ "own offset running past the frame", 0, 1, 2000, 0, -EINVAL, TP_STATUS_WRONG_FORMAT, 1 },
};

static void tx_ring_frames(struct ktest *t)
{
	for (const struct tx_case &c : tx_cases) {
		struct socket *s = rt_open(t, SOCK_RAW), *catcher = rt_catcher(t);
		struct tpacket_req req = { 4096, 2, 2048, 4 };

		KTEST_ASSERT(t, s && catcher);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_VERSION, TPACKET_V2), 0);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_LOSS, c.loss), 0);
		KTEST_EXPECT_EQ(t, rt_setopt(s, PACKET_TX_HAS_OFF, c.has_off), 0);
		KTEST_EXPECT_EQ(t, rt_ring(s, PACKET_TX_RING, &req, sizeof(req)), 0);
		KTEST_EXPECT(t, packet_poll_ring(pkt_sk(s->sk)) & POLLOUT);

		rt_tx_fill(s, 0, 100, '0');
		if (c.second_mac)
			rt_tx_fill(s, 1, c.second_len ? c.second_len : 100, '1', c.second_mac);
		else
			rt_tx_fill(s, 1, c.second_len ? c.second_len : 100, '1');
		rt_tx_fill(s, 2, 100, '2');
		int got = rt_tx_send(s);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: sent %d want %d", c.what, got, c.want);
		// lo hands frames up through the backlog: give it time.
		msleep(20);
		KTEST_EXPECT_EQ(t, rt_tx_status(s, 0) & 0xff, (u32)TP_STATUS_AVAILABLE);
		KTEST_EXPECT_MSG(t, (rt_tx_status(s, 1) & 0xff) == c.second_status,
				 "%s: status %u", c.what, rt_tx_status(s, 1));
		KTEST_EXPECT_EQ(t, packet_read_pending(&pkt_sk(s->sk)->tx_ring), 0u);
		KTEST_EXPECT_EQ(t, rt_stats(t, catcher).tp_packets, c.caught);
		// The first frame arrived whole.
		struct tpacket2_hdr *h = (struct tpacket2_hdr *)rt_frame_at(catcher, 0);
		KTEST_EXPECT_EQ(t, h->tp_len, 100u);
		KTEST_EXPECT_EQ(t, ((u8 *)h)[h->tp_mac + 99], '0');
		sock_release(s);
		sock_release(catcher);
	}
}

KTEST_SUITE(packet_ring,
	KTEST_CASE(ring_request_geometry),
	KTEST_CASE(ring_removal),
	KTEST_CASE(mmap_refusals),
	KTEST_CASE(tx_ring_v3_refused),
	KTEST_CASE(rx_frames_v1_v2),
	KTEST_CASE(rx_copy_beside_truncated_frame),
	KTEST_CASE(rx_reserve_beyond_header_fields),
	KTEST_CASE(rx_stamps_and_vlan),
	KTEST_CASE(v3_blocks_fill_and_freeze),
	KTEST_CASE(v3_block_timeout),
	KTEST_CASE(v3_removal_stops_timer),
	KTEST_CASE(v3_oversized_packet_clamped),
	KTEST_CASE(v3_concurrent_fill),
	KTEST_CASE(tx_ring_frames));
