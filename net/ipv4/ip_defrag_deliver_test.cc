// Reassembled datagrams reach their sockets whole, whatever room the fragments' buffers had.
#include "ip_rx_fixture.h"
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/udp.h>
#include <net/sock.h>
#include <net/icmp.h>

// Cuts 4008-byte UDP and ICMP messages into three IPv4 fragments, feeds them in order to the
// receive path and compares what a socket reads back with what was sent. Both tests get their
// fragments from dd_frag and vary the kind of buffer from round to round. Each round opens its
// socket before the first fragment goes in, since a datagram reaches only sockets that already
// exist, and releases it before the next round.
static constexpr __be32 dd_local(void) { return htonl(0x0a3a0001); } // 10.58.0.1
static constexpr __be32 dd_peer(void) { return htonl(0x0a3a0002); }

// One fragment of a datagram of `total` bytes (transport header included) from offset `off`,
// in a buffer as a driver allocates it (a page fragment, `dev_buf`) or with `tailroom` behind.
static struct sk_buff *dd_frag(struct net_device *dev, const u8 *dgram, int total, int off,
			       int len, int tailroom, u8 protocol = IPPROTO_UDP, bool dev_buf = false)
{
	int hlen = 20;
	// The driver form takes no notice of tailroom; only the plain form can promise a given room
	// behind the data.
	struct sk_buff *skb = dev_buf ? netdev_alloc_skb(dev, hlen + len)
				      : alloc_skb(64 + hlen + len + tailroom, GFP_KERNEL);

	if (!skb)
		return nullptr;
	if (!dev_buf)
		skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *b = (u8 *)skb_put(skb, hlen + len);
	struct iphdr *iph = (struct iphdr *)b;
	memset(iph, 0, hlen);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(hlen + len);
	// Every datagram here reuses this identifier, which works because all fragments of one are fed
	// in before the next begins.
	iph->id = htons(0x4321);
	// The offset field counts units of 8 bytes, so off must be a multiple of 8. For 4008 bytes cut
	// at 1480 the offsets are 0, 185 and 370, and the last piece, of 1048 bytes, goes without
	// IP_MF.
	iph->frag_off = htons((off / 8) | (off + len < total ? IP_MF : 0));
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->saddr = dd_peer();
	iph->daddr = dd_local();
	// Summed last, over a finished header whose check field the memset left zero.
	iph->check = ip_fast_csum(b, 5);
	memcpy(b + hlen, dgram + off, len);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

static void defrag_reaches_udp(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, dd_local(), 24);
	KTEST_ASSERT(t, dev);
	static u8 dgram[4008];
	KTEST_BIG(u8, got, 5000);
	const int total = (int)sizeof(dgram);
	struct udphdr *uh = (struct udphdr *)dgram;

	// No room behind, room behind, a driver's page-fragment buffer.
	for (int tail = 0; tail < 3; tail++) {
		for (int csum = 0; csum < 2; csum++) {
			struct socket *sock;
			KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock) == 0);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = htons(7001);
			sin.sin_addr.s_addr = dd_local();
			KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
			// The pattern shifts with tail, so bytes left in got by a round with other buffers
			// would not compare equal.
			for (int i = 8; i < total; i++)
				dgram[i] = (u8)(i * 3 + tail);
			uh->source = htons(7000);
			uh->dest = htons(7001);
			uh->len = htons((u16)total);
			// dgram is static and keeps the last round's sum: it must be zero before summing, and
			// zero also tells UDP that no checksum was sent.
			uh->check = 0;
			if (csum) {
				__wsum s = csum_partial(dgram, total, 0);
				uh->check = csum_tcpudp_magic(dd_peer(), dd_local(), (u32)total,
							      IPPROTO_UDP, s);
				// A sum that comes out as zero is sent as all ones, as zero would read as no
				// checksum.
				if (!uh->check)
					uh->check = (__sum16)0xffff;
			}
			for (int off = 0; off < total; off += 1480) {
				int len = min(1480, total - off);
				struct sk_buff *skb = dd_frag(dev, dgram, total, off, len,
							      tail == 1 ? 2048 : 0, IPPROTO_UDP,
							      tail == 2);
				KTEST_ASSERT(t, skb);
				ipt_rcv(skb);
			}
			struct msghdr msg = {};
			struct kvec vec = { got, sizeof(got) };
			int n = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(got), MSG_DONTWAIT);
			KTEST_EXPECT_MSG(t, n == total - 8, "tailroom %d checksum %d: %d", tail, csum, n);
			// A failed read gives a negative n, which as a size_t would run memcmp far past both
			// buffers.
			if (n == total - 8)
				KTEST_EXPECT(t, !memcmp(got, dgram + 8, (size_t)n));
			sock_release(sock);
		}
	}
	netkit_dev_unregister(dev);
}

// An echo reply in three fragments reaches a raw ICMP socket (a clone, read after ICMP has
// handled and freed the original) whole.
static void defrag_reaches_raw(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, dd_local(), 24);
	KTEST_ASSERT(t, dev);
	static u8 msg[4008];
	KTEST_BIG(u8, got, 5000);
	const int total = (int)sizeof(msg);
	struct icmphdr *ih = (struct icmphdr *)msg;

	for (int dev_buf = 0; dev_buf < 2; dev_buf++) {
		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &sock) == 0);
		// Clears the previous round's checksum too, which would otherwise be summed into the new
		// one.
		memset(msg, 0, 8);
		ih->type = ICMP_ECHOREPLY;
		ih->un.echo.id = htons(0x77);
		ih->un.echo.sequence = htons((u16)dev_buf);
		for (int i = 8; i < total; i++)
			msg[i] = (u8)(i * 5 + dev_buf);
		ih->checksum = csum_fold(csum_partial(msg, total, 0));
		for (int off = 0; off < total; off += 1480) {
			int len = min(1480, total - off);
			struct sk_buff *skb =
				dd_frag(dev, msg, total, off, len, 0, IPPROTO_ICMP, dev_buf);
			KTEST_ASSERT(t, skb);
			ipt_rcv(skb);
		}
		// Whatever reuses freed memory gets its chance before the read.
		for (int i = 0; i < 64; i++) {
			struct sk_buff *junk = netdev_alloc_skb(dev, 1500);
			if (junk) {
				memset(skb_put(junk, 1500), 0xee, 1500);
				kfree_skb(junk);
			}
		}
		struct msghdr m = {};
		struct kvec vec = { got, sizeof(got) };
		int n = kernel_recvmsg(sock, &m, &vec, 1, sizeof(got), MSG_DONTWAIT);
		// A raw socket hands over the IP header as well, so 4008 bytes are read as 4028 and the
		// message starts at got + 20.
		KTEST_EXPECT_MSG(t, n == total + 20, "driver buffers %d: %d", dev_buf, n);
		if (n == total + 20)
			KTEST_EXPECT_MSG(t, !memcmp(got + 20, msg, (size_t)total),
					 "driver buffers %d: data differs", dev_buf);
		sock_release(sock);
	}
	netkit_dev_unregister(dev);
}

KTEST_SUITE(ip_defrag_deliver, KTEST_CASE(defrag_reaches_udp), KTEST_CASE(defrag_reaches_raw));
