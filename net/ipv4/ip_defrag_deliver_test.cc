// Reassembled datagrams reach their sockets whole, whatever room the fragments' buffers had.
#include "ip_rx_fixture.h"
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/udp.h>
#include <net/sock.h>

static constexpr __be32 dd_local(void) { return htonl(0x0a3a0001); } // 10.58.0.1
static constexpr __be32 dd_peer(void) { return htonl(0x0a3a0002); }

// One fragment of a UDP datagram of `total` bytes (header included) from offset `off`.
static struct sk_buff *dd_frag(struct net_device *dev, const u8 *dgram, int total, int off,
			       int len, int tailroom)
{
	int hlen = 20;
	struct sk_buff *skb = alloc_skb(64 + hlen + len + tailroom, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *b = (u8 *)skb_put(skb, hlen + len);
	struct iphdr *iph = (struct iphdr *)b;
	memset(iph, 0, hlen);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(hlen + len);
	iph->id = htons(0x4321);
	iph->frag_off = htons((off / 8) | (off + len < total ? IP_MF : 0));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = dd_peer();
	iph->daddr = dd_local();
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
	static u8 got[5000];
	const int total = (int)sizeof(dgram);
	struct udphdr *uh = (struct udphdr *)dgram;

	for (int tail = 0; tail < 2; tail++) {
		for (int csum = 0; csum < 2; csum++) {
			struct socket *sock;
			KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock) == 0);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = htons(7001);
			sin.sin_addr.s_addr = dd_local();
			KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
			for (int i = 8; i < total; i++)
				dgram[i] = (u8)(i * 3 + tail);
			uh->source = htons(7000);
			uh->dest = htons(7001);
			uh->len = htons((u16)total);
			uh->check = 0;
			if (csum) {
				__wsum s = csum_partial(dgram, total, 0);
				uh->check = csum_tcpudp_magic(dd_peer(), dd_local(), (u32)total,
							      IPPROTO_UDP, s);
				if (!uh->check)
					uh->check = (__sum16)0xffff;
			}
			for (int off = 0; off < total; off += 1480) {
				int len = min(1480, total - off);
				struct sk_buff *skb =
					dd_frag(dev, dgram, total, off, len, tail ? 2048 : 0);
				KTEST_ASSERT(t, skb);
				ipt_rcv(skb);
			}
			struct msghdr msg = {};
			struct kvec vec = { got, sizeof(got) };
			int n = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(got), MSG_DONTWAIT);
			KTEST_EXPECT_MSG(t, n == total - 8, "tailroom %d checksum %d: %d", tail, csum, n);
			if (n == total - 8)
				KTEST_EXPECT(t, !memcmp(got, dgram + 8, (size_t)n));
			sock_release(sock);
		}
	}
	ipt_cap_unregister(dev);
}

KTEST_SUITE(ip_defrag_deliver, KTEST_CASE(defrag_reaches_udp));
