// Packet sockets through the socket calls: creation rights, delivery over loopback with the
// reported address, counters and drops, binding and device events, both send paths with their
// limits, the virtio-net header, receive names and auxiliary data, options and memberships.
#include "pkt_fixture.h"

#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/bpf.h>
#include <norvo/filter.h>
#include "../ipv4/lo_fixture.h"

// ---- creation ---------------------------------------------------------------------------------

static void create_rules(struct ktest *t)
{
	// The last two types are ordinary socket types that packet sockets do not offer, so creation
	// has to fail with the type error and not with one about rights or protocol.
	static const struct {
		int type;
		int err;
	} cases[] = {
		{ SOCK_RAW, 0 },
		{ SOCK_DGRAM, 0 },
		{ SOCK_PACKET, 0 },
		{ SOCK_STREAM, -ESOCKTNOSUPPORT },
		{ SOCK_SEQPACKET, -ESOCKTNOSUPPORT },
	};

	for (const auto &c : cases) {
		struct socket *s = nullptr;
		// The protocol goes in as a network-order value, and num is compared below in that same
		// order, so no conversion is needed when reading it back.
		int err = sock_create_kern(PF_PACKET, c.type, htons(PKT_PROTO), &s);

		KTEST_EXPECT_EQ(t, err, c.err);
		// The state behind pkt_sk exists only after a successful creation. In the two refused
		// cases s is neither read nor released.
		if (!err) {
			// A protocol given at creation hooks the socket at once, on every device.
			KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 1);
			KTEST_EXPECT_EQ(t, pkt_sk(s->sk)->num, htons(PKT_PROTO));
			sock_release(s);
		}
	}

	// Creation rights are checked against the current task's credentials, so the test works on a
	// copy with CAP_NET_RAW lowered and installs it around a single call. Lowering the capability
	// in the shared credentials would affect more than this one creation.
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_RAW);
	const struct cred *old = override_creds(weak);
	struct socket *denied = nullptr;
	// The last argument is the kernel flag. Passing 0 makes this an ordinary creation, unlike the
	// sock_create_kern calls above.
	int err = __sock_create(&init_net, PF_PACKET, SOCK_RAW, htons(PKT_PROTO), &denied, 0);
	// The old credentials go back before the reference to the weak ones is dropped. In the other
	// order the task could be running on freed credentials.
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, err, -EPERM);
	// Reached with a socket only when the refusal did not happen. Releasing it keeps a failed
	// expectation from also leaking a hooked socket.
	if (!err)
		sock_release(denied);
}

// ---- loopback delivery ------------------------------------------------------------------------

// One socket sends a raw frame on loopback; another, bound to loopback and the protocol,
// receives it whole with the link-layer address of its sender, and counts it.
static void loopback_delivery(struct ktest *t)
{
	lo_guard lo_up;
	struct net_device *lo = init_net.loopback_dev;
	// The three sockets start with protocol 0, which hooks nothing. rx and other get a protocol
	// through bind, while tx stays unbound and names its device in every send.
	struct socket *rx = pkt_sock(t, SOCK_RAW, 0);
	struct socket *tx = pkt_sock(t, SOCK_RAW, 0);
	struct socket *other = pkt_sock(t, SOCK_RAW, 0);
	u8 frame[64], buf[128];

	KTEST_ASSERT(t, rx && tx && other);
	KTEST_EXPECT_EQ(t, pkt_bind(rx, lo, PKT_PROTO), 0);
	KTEST_EXPECT_EQ(t, pkt_bind(other, lo, PKT_PROTO2), 0);
	// Delivery is asynchronous here, so the receive below has to block. The one-second limit turns
	// a lost frame into a failed expectation instead of a test that never ends.
	rx->sk->sk_rcvtimeo = HZ;

	// The destination is the loopback device's own address, which is why the frame is later
	// reported as PACKET_HOST. The source is pkt_peer, the address expected back in sll_addr.
	pkt_frame(frame, sizeof(frame), lo->dev_addr, pkt_peer, PKT_PROTO, 7);
	struct sockaddr_ll to = pkt_ll(lo, PKT_PROTO);
	KTEST_EXPECT_EQ(t, pkt_send(tx, frame, sizeof(frame), &to, sizeof(to)), (int)sizeof(frame));

	struct msghdr msg = {};
	struct kvec vec = { buf, sizeof(buf) };
	struct sockaddr_ll from = {};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	int n = kernel_recvmsg(rx, &msg, &vec, 1, sizeof(buf), 0); // waits for the softirq
	KTEST_EXPECT_EQ(t, n, (int)sizeof(frame));
	KTEST_EXPECT_MEMEQ(t, buf, frame, sizeof(frame));
	// The reported length covers the address bytes in use and not the whole structure: 12 bytes
	// before sll_addr plus the 6 of an Ethernet address give 18, where sizeof(struct sockaddr_ll)
	// is 20.
	KTEST_EXPECT_EQ(t, msg.msg_namelen, 18);
	KTEST_EXPECT_EQ(t, from.sll_family, AF_PACKET);
	KTEST_EXPECT_EQ(t, from.sll_protocol, htons(PKT_PROTO));
	KTEST_EXPECT_EQ(t, from.sll_ifindex, lo->ifindex);
	KTEST_EXPECT_EQ(t, from.sll_hatype, ARPHRD_LOOPBACK);
	KTEST_EXPECT_EQ(t, from.sll_pkttype, PACKET_HOST);
	KTEST_EXPECT_EQ(t, from.sll_halen, ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, from.sll_addr, pkt_peer, ETH_ALEN);

	struct tpacket_stats st = pkt_stats(rx);
	// Read after the receive, since taking a frame off the queue does not lower the count.
	KTEST_EXPECT_EQ(t, st.tp_packets, 1u);
	KTEST_EXPECT_EQ(t, st.tp_drops, 0u);
	st = pkt_stats(rx); // reading resets
	KTEST_EXPECT_EQ(t, st.tp_packets, 0u);
	// The socket of another protocol saw nothing.
	KTEST_EXPECT_EQ(t, pkt_queued(other), 0);

	pkt_close(rx);
	pkt_close(tx);
	pkt_close(other);
}

// ---- receive ----------------------------------------------------------------------------------

// With no room left the frame is counted as dropped, in the statistics (whose packets include
// drops) and the socket's drop counter.
static void drops_when_full(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	s->sk->sk_rcvbuf = 1; // the first frame goes in, then the socket is over its buffer
	// Four frames arrive and nothing reads in between, so the buffer stays over its limit from the
	// second frame on: one is queued and three are dropped.
	for (u8 i = 0; i < 4; i++)
		pkt_rx_seq(dev, PKT_PROTO, i);
	KTEST_EXPECT_EQ(t, pkt_queued(s), 1);
	// The socket's own counter is checked before pkt_stats is called, because that call resets
	// what it reports.
	KTEST_EXPECT_EQ(t, atomic_read(&s->sk->sk_drops), 3);
	struct tpacket_stats st = pkt_stats(s);
	// The packet count is 1 queued plus 3 dropped, so the number of frames that can be read is
	// tp_packets minus tp_drops.
	KTEST_EXPECT_EQ(t, st.tp_packets, 4u);
	KTEST_EXPECT_EQ(t, st.tp_drops, 3u);
	st = pkt_stats(s);
	// Both values are unsigned, so one check of the sum against zero covers the two counters.
	KTEST_EXPECT_EQ(t, st.tp_packets + st.tp_drops, 0u);
	pkt_close(s);
	pkt_dev_free(dev);
}

// What each socket type sees of an incoming frame, and of one sent by another socket.
static void receive_by_type(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *raw = pkt_sock(t, SOCK_RAW, 0);
	struct socket *dgram = pkt_sock(t, SOCK_DGRAM, 0);
	struct socket *tx = pkt_sock(t, SOCK_RAW, 0);
	u8 frame[60], buf[128];

	KTEST_ASSERT(t, dev && raw && dgram && tx);
	// ETH_P_ALL is needed for the outgoing half of the test: frames being transmitted are shown to
	// taps for all protocols, not to a socket hooked to a single one.
	KTEST_EXPECT_EQ(t, pkt_bind(raw, dev, ETH_P_ALL), 0);
	KTEST_EXPECT_EQ(t, pkt_bind(dgram, dev, ETH_P_ALL), 0);

	// Addressed to the device itself so that the incoming copy counts as PACKET_HOST. The same
	// bytes are then sent, which shows that the outgoing type comes from the direction and not
	// from the destination address.
	pkt_frame(frame, sizeof(frame), pkt_mac, pkt_peer, PKT_PROTO, 3);
	pkt_rx(dev, frame, sizeof(frame));
	struct sockaddr_ll to = pkt_ll(dev, PKT_PROTO);
	KTEST_EXPECT_EQ(t, pkt_send(tx, frame, sizeof(frame), &to, sizeof(to)), (int)sizeof(frame));

	// The order of the rows matters. Each socket queued the incoming frame first and the sent one
	// second, and every row takes one frame off its socket's queue.
	static const struct {
		const char *what;
		int sock; // 0 raw, 1 dgram
		u8 pkttype;
		unsigned int skip; // bytes of the frame not delivered at the front
	} cases[] = {
		{ "raw, incoming", 0, PACKET_HOST, 0 },
		{ "raw, outgoing", 0, PACKET_OUTGOING, 0 },
		{ "dgram, incoming", 1, PACKET_HOST, ETH_HLEN },
		{ "dgram, outgoing", 1, PACKET_OUTGOING, ETH_HLEN },
	};
	for (const auto &c : cases) {
		struct pkt_rcv r = pkt_recv(c.sock ? dgram : raw, buf, sizeof(buf));

		// The raw socket returns all 60 bytes. The datagram socket starts after the 14-byte
		// link-layer header and returns 46.
		KTEST_EXPECT_MSG(t, r.ret == (int)(sizeof(frame) - c.skip), "%s: %d", c.what, r.ret);
		KTEST_EXPECT_MSG(t, r.sll.sll_pkttype == c.pkttype, "%s: type %d", c.what,
				 r.sll.sll_pkttype);
		// The test for a positive result comes first, since a negative error cast to size_t would
		// make memcmp run far beyond both buffers.
		KTEST_EXPECT_MSG(t, r.ret > 0 && !memcmp(buf, frame + c.skip, (size_t)r.ret), "%s",
				 c.what);
	}
	// Two frames per socket were read above, so anything left means that a frame was delivered
	// twice.
	KTEST_EXPECT_EQ(t, pkt_queued(raw) + pkt_queued(dgram), 0);
	pkt_close(raw);
	pkt_close(dgram);
	pkt_close(tx);
	pkt_dev_free(dev);
}

// A frame peeked at keeps what a later read reports: the length before trimming and the name.
static void peek_keeps_lengths(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);
	u8 buf[128];

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_AUXDATA, 1), 0);
	pkt_rx_seq(dev, PKT_PROTO, 1, 90);

	// Two peeks come before the real read. The second peek and the read would show it if an
	// earlier peek had altered the data kept with the frame.
	static const int reads[] = { MSG_PEEK, MSG_PEEK, 0 };
	for (int flags : reads) {
		// The frame has 90 bytes and the buffer takes 40, so the call returns 40 and sets
		// MSG_TRUNC, while both auxiliary lengths stay at 90: the cut was made by the reader and
		// not when the frame was captured.
		struct pkt_rcv r = pkt_recv(s, buf, 40, flags);

		KTEST_EXPECT_EQ(t, r.ret, 40);
		KTEST_EXPECT(t, r.msg_flags & MSG_TRUNC);
		KTEST_EXPECT(t, r.has_aux);
		KTEST_EXPECT_EQ(t, r.aux.tp_len, 90u);
		KTEST_EXPECT_EQ(t, r.aux.tp_snaplen, 90u);
		// Only the user bit is compared, because the status word can carry other bits as well.
		KTEST_EXPECT_EQ(t, r.aux.tp_status & TP_STATUS_USER, (u32)TP_STATUS_USER);
		KTEST_EXPECT_EQ(t, r.aux.tp_net, (u16)ETH_HLEN);
		KTEST_EXPECT_EQ(t, r.sll.sll_family, AF_PACKET);
		KTEST_EXPECT_EQ(t, r.sll.sll_protocol, htons(PKT_PROTO));
		KTEST_EXPECT_EQ(t, r.sll.sll_ifindex, dev->ifindex);
	}
	// The peeks left the frame in place and the final read removed it, so one arrival gives three
	// results and then an empty queue.
	KTEST_EXPECT_EQ(t, pkt_queued(s), 0);
	// With MSG_TRUNC the whole length is returned.
	pkt_rx_seq(dev, PKT_PROTO, 1, 90);
	KTEST_EXPECT_EQ(t, pkt_recv(s, buf, 10, MSG_TRUNC).ret, 90);
	// The read before this one emptied the queue, so -EINVAL rather than -EAGAIN shows that the
	// flags are checked before a frame is looked for.
	KTEST_EXPECT_EQ(t, pkt_recv(s, buf, 10, MSG_OOB).ret, -EINVAL);
	pkt_close(s);
	pkt_dev_free(dev);
}

// A filter's verdict: 0 drops without counting, a shorter length trims what is kept while the
// auxiliary data still gives the length before.
static void filter_snaplen(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);
	u8 buf[128];

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_AUXDATA, 1), 0);

	static const u32 verdicts[] = { 0, 20 };
	for (u32 verdict : verdicts) {
		// A program of one instruction that returns a constant: the verdict is the number of bytes
		// to keep, whatever the frame holds.
		struct sock_filter insn[] = { { BPF_RET | BPF_K, 0, 0, verdict } };
		struct sock_fprog_kern fprog = { 1, insn };
		struct bpf_prog *prog = nullptr;
		// The filter is put together by hand and stored straight into the socket instead of being
		// attached through a socket option. The test therefore owns both the wrapper and the
		// program, and must free them itself.
		struct sk_filter *f = (struct sk_filter *)kzalloc(sizeof(*f), GFP_KERNEL);

		KTEST_ASSERT(t, f);
		KTEST_ASSERT(t, bpf_prog_create(&prog, &fprog) == 0);
		f->prog = prog;
		// Published with a release store, so that the receive path, which reads the pointer under
		// RCU, cannot see the filter before its program is set.
		rcu_assign_pointer(s->sk->sk_filter, f);
		pkt_rx_seq(dev, PKT_PROTO, 9, 80);
		// Unhooking, waiting and freeing must stay in this order. synchronize_net waits for
		// receivers that may still hold the old pointer. Clearing it also keeps pkt_close from
		// finding a filter that has already been freed.
		RCU_INIT_POINTER(s->sk->sk_filter, nullptr);
		synchronize_net();
		bpf_prog_destroy(prog);
		kfree(f);

		struct pkt_rcv r = pkt_recv(s, buf, sizeof(buf));
		struct tpacket_stats st = pkt_stats(s);
		// A rejected frame leaves no trace: nothing to read and both counters at zero. This
		// differs from a full buffer, where the frame counts as a packet and as a drop.
		if (verdict == 0) {
			KTEST_EXPECT_EQ(t, r.ret, -EAGAIN);
			KTEST_EXPECT_EQ(t, st.tp_packets + st.tp_drops, 0u);
		} else {
			// The 80-byte frame is cut to 20 at capture. tp_snaplen gives the 20 bytes kept and
			// tp_len the original 80, whereas in a short read both would stay at the captured
			// length.
			KTEST_EXPECT_EQ(t, r.ret, 20);
			KTEST_EXPECT_EQ(t, r.aux.tp_len, 80u);
			KTEST_EXPECT_EQ(t, r.aux.tp_snaplen, 20u);
			KTEST_EXPECT_EQ(t, st.tp_packets, 1u);
		}
	}
	pkt_close(s);
	pkt_dev_free(dev);
}

// ---- binding and device events ----------------------------------------------------------------

static void bind_rules(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);

	KTEST_ASSERT(t, dev && s);
	struct sockaddr_ll sll = pkt_ll(dev, PKT_PROTO);
	// One byte less than the 20-byte structure is refused, although the address in it is otherwise
	// valid.
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sll, 19), -EINVAL);
	sll.sll_family = AF_INET;
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sll, sizeof(sll)), -EINVAL);
	// The address is rebuilt because the previous check spoiled the family, which would hide the
	// error expected for the unknown device.
	sll = pkt_ll(dev, PKT_PROTO);
	sll.sll_ifindex = 0x7ffffff0;
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sll, sizeof(sll)), -ENODEV);

	// Protocol 0: bound to the device, but receiving nothing.
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, 0), 0);
	// The running flag says whether the receive hook is installed. It is separate from the
	// binding, so a socket can have a device and still not be running.
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 0);
	pkt_rx_seq(dev, PKT_PROTO, 0);
	KTEST_EXPECT_EQ(t, pkt_queued(s), 0);
	// A protocol hooks it; binding with protocol 0 again keeps that protocol.
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, 0), 0);
	KTEST_EXPECT_EQ(t, pkt_sk(s->sk)->num, htons(PKT_PROTO));
	pkt_rx_seq(dev, PKT_PROTO, 0);
	// Exactly one frame: the one sent while the protocol was 0 was not kept, and binding twice did
	// not hook the socket twice.
	KTEST_EXPECT_EQ(t, pkt_queued(s), 1);

	struct sockaddr_ll name = {};
	// The length is purely a result here. It starts at 0 and comes back as 18, which is 12 fixed
	// bytes plus 6 address bytes.
	int len = 0;
	KTEST_EXPECT_EQ(t, kernel_getsockname(s, (struct sockaddr *)&name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 18);
	KTEST_EXPECT_EQ(t, name.sll_ifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, name.sll_protocol, htons(PKT_PROTO));
	KTEST_EXPECT_EQ(t, name.sll_hatype, ARPHRD_ETHER);
	KTEST_EXPECT_MEMEQ(t, name.sll_addr, pkt_mac, ETH_ALEN);
	KTEST_EXPECT_EQ(t, kernel_getpeername(s, (struct sockaddr *)&name, &len), -EOPNOTSUPP);
	pkt_close(s);
	pkt_dev_free(dev);
}

// Down unhooks with ENETDOWN reported, up hooks again; a device that goes away leaves the socket
// bound to nothing (index -1, an empty address).
static void device_events(struct ktest *t)
{
	// The second argument creates the device down, so the bind below meets the down state without
	// any event having been raised.
	struct net_device *dev = pkt_dev(t, false);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0); // down: bound, not hooked
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 0);
	// sock_error returns the pending error and clears it. Without this read, the check after the
	// device goes down later could be satisfied by the old error.
	KTEST_EXPECT_EQ(t, sock_error(s->sk), -ENETDOWN);

	// Nothing binds again here. Bringing the device up is enough to hook the socket with the
	// protocol it kept from the earlier bind.
	KTEST_EXPECT_EQ(t, pkt_set_up(dev, true), 0);
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 1);
	pkt_rx_seq(dev, PKT_PROTO, 0);
	KTEST_EXPECT_EQ(t, pkt_queued(s), 1);

	KTEST_EXPECT_EQ(t, pkt_set_up(dev, false), 0);
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 0);
	KTEST_EXPECT_EQ(t, sock_error(s->sk), -ENETDOWN);
	KTEST_EXPECT_EQ(t, pkt_set_up(dev, true), 0);
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 1);

	// Saved first, because dev must not be touched once it has been freed.
	int ifindex = dev->ifindex;
	// Unlike in the other tests, the device is freed while the socket is still open and hooked, as
	// the removal event is what is being tested.
	pkt_dev_free(dev);
	KTEST_EXPECT_EQ(t, (int)pkt_sk(s->sk)->running, 0);
	KTEST_EXPECT_EQ(t, pkt_sk(s->sk)->ifindex, -1);
	// The socket keeps a device pointer for sending. It has to be cleared with the binding, or a
	// later send would use freed memory.
	KTEST_EXPECT(t, pkt_sk(s->sk)->cached_dev == nullptr);
	struct sockaddr_ll name = {};
	int len = 0;
	KTEST_EXPECT_EQ(t, kernel_getsockname(s, (struct sockaddr *)&name, &len), 0);
	// With no device there is no hardware address to report, so the length is only the 12 bytes
	// before sll_addr.
	KTEST_EXPECT_EQ(t, len, 12);
	KTEST_EXPECT_NE(t, name.sll_ifindex, ifindex);
	u8 frame[60] = {};
	// A send without a name falls back on the bound device, and index -1 matches none.
	KTEST_EXPECT_EQ(t, pkt_send(s, frame, sizeof(frame)), -ENXIO);
	pkt_close(s);
}

// ---- send -------------------------------------------------------------------------------------

static void send_limits(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct net_device *down = pkt_dev(t, false);
	struct socket *raw = pkt_sock(t, SOCK_RAW, 0);
	struct socket *dgram = pkt_sock(t, SOCK_DGRAM, 0);
	// Large enough for the longest row, 1519 bytes, and static so that it does not take up kernel
	// stack.
	static u8 frame[1600];

	KTEST_ASSERT(t, dev && down && raw && dgram);
	pkt_frame(frame, sizeof(frame), pkt_peer, pkt_mac, PKT_PROTO);

	struct sockaddr_ll ok = pkt_ll(dev, PKT_PROTO);
	ok.sll_halen = ETH_ALEN;
	memcpy(ok.sll_addr, pkt_peer, ETH_ALEN);
	struct sockaddr_ll short_addr = ok;
	// The raw rows do not depend on the destination in the name, as their frames carry their own
	// header. A datagram send needs the address to build one, so 2 bytes where the device uses 6
	// are refused.
	short_addr.sll_halen = 2; // fewer address bytes than the device uses
	struct sockaddr_ll at_down = pkt_ll(down, PKT_PROTO);
	struct sockaddr_ll long_halen = ok;
	// Eight address bytes starting at offset 12 need a name of 20 bytes, while the row that uses
	// this passes 19.
	long_halen.sll_halen = 8;

	// The sizes follow from an MTU of 1500. A raw frame adds 14 header bytes, giving 1514, and 4
	// more only if it is tagged, giving 1518. A datagram's length is payload alone, so 1500 fits,
	// and 1505 is too long even with a tag's 4 bytes allowed.
	static const struct {
		const char *what;
		bool dgram;
		const struct sockaddr_ll *to;
		int namelen;
		unsigned int len;
		bool vlan;
		int ret; // 0: the length
	} cases[] = {
		{ "unbound, no name", false, nullptr, 0, 60, false, -ENXIO },
		{ "name too short", false, &ok, 19, 60, false, -EINVAL },
		{ "name shorter than its address", false, &long_halen, 19, 60, false, -EINVAL },
		{ "device down", false, &at_down, 20, 60, false, -ENETDOWN },
		{ "raw: header only", false, &ok, 20, ETH_HLEN, false, -EINVAL },
		{ "raw: header and one byte", false, &ok, 20, ETH_HLEN + 1, false, 0 },
		{ "raw: full size", false, &ok, 20, 1514, false, 0 },
		{ "raw: tagged, full size", false, &ok, 20, 1518, true, 0 },
		{ "raw: untagged, 1518 bytes", false, &ok, 20, 1518, false, -EMSGSIZE },
		{ "raw: tagged, too long", false, &ok, 20, 1519, true, -EMSGSIZE },
		{ "dgram: address shorter than the device's", true, &short_addr, 20, 60, false, -EINVAL },
		{ "dgram: payload", true, &ok, 20, 100, false, 0 },
		{ "dgram: full MTU", true, &ok, 20, 1500, false, 0 },
		{ "dgram: over MTU", true, &ok, 20, 1505, false, -EMSGSIZE },
	};
	for (const auto &c : cases) {
		// Bytes 12 and 13 are the EtherType, high byte first. 0x8100 marks a VLAN tag and is what
		// makes the extra 4 bytes acceptable. For a datagram send the whole buffer is payload, so
		// these bytes have no such meaning.
		frame[12] = c.vlan ? 0x81 : (u8)(PKT_PROTO >> 8);
		frame[13] = c.vlan ? 0x00 : (u8)PKT_PROTO;
		int ret = pkt_send(c.dgram ? dgram : raw, frame, c.len, (void *)c.to, c.namelen);
		int want = c.ret ? c.ret : (int)c.len;
		KTEST_EXPECT_MSG(t, ret == want, "%s: %d, want %d", c.what, ret, want);
		// Collected after every row, so a frame from one row cannot be taken for the result of the
		// next. A refused send must leave nothing at the device.
		struct sk_buff *skb = pkt_sent(dev);
		KTEST_EXPECT_MSG(t, (skb != nullptr) == (c.ret == 0), "%s: sent %d", c.what, !!skb);
		if (skb && c.dgram) {
			// The device built the header: to the address given, from itself.
			KTEST_EXPECT_EQ(t, skb->len, c.len + ETH_HLEN);
			KTEST_EXPECT_MEMEQ(t, skb->data, pkt_peer, ETH_ALEN);
			KTEST_EXPECT_MEMEQ(t, skb->data + 6, pkt_mac, ETH_ALEN);
			KTEST_EXPECT_EQ(t, skb->protocol, htons(PKT_PROTO));
		} else if (skb) {
			KTEST_EXPECT_EQ(t, skb->len, c.len);
			// The network header starts right after the 14-byte Ethernet header, in the tagged
			// rows too.
			KTEST_EXPECT_EQ(t, skb_network_offset(skb), ETH_HLEN);
		}
		// The frame belongs to the test once it is taken from the device. kfree_skb accepts null,
		// so refused rows need no separate path.
		kfree_skb(skb);
	}
	// Bound: the socket's device and protocol serve a send without a name.
	KTEST_EXPECT_EQ(t, pkt_bind(raw, dev, PKT_PROTO2), 0);
	KTEST_EXPECT_EQ(t, pkt_send(raw, frame, 60), 60);
	struct sk_buff *skb = pkt_sent(dev);
	KTEST_EXPECT(t, skb && skb->protocol == htons(PKT_PROTO2));
	kfree_skb(skb);
	pkt_close(raw);
	pkt_close(dgram);
	pkt_dev_free(down);
	pkt_dev_free(dev);
}

// The older SOCK_PACKET interface: devices by name, and frames no shorter than their header.
static void spkt_send_receive(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_PACKET, ETH_P_ALL);
	u8 frame[60], buf[128];

	KTEST_ASSERT(t, dev && s);
	pkt_frame(frame, sizeof(frame), pkt_peer, pkt_mac, PKT_PROTO);
	struct sockaddr_pkt to = {};
	to.spkt_family = AF_PACKET;
	strlcpy((char *)to.spkt_device, dev->name, sizeof(to.spkt_device));
	to.spkt_protocol = htons(PKT_PROTO);
	// Differs from the valid name in the device alone, so -ENODEV cannot be due to anything else.
	struct sockaddr_pkt nowhere = to;
	strlcpy((char *)nowhere.spkt_device, "nosuchdev", sizeof(nowhere.spkt_device));

	// The name is 18 bytes: 2 for the family, 14 for the device name and 2 for the protocol. A
	// 16-byte name simply leaves out the protocol and is accepted, while 15 bytes cut into the
	// device name. For frames, 14 bytes are refused as header without data, and 1515 is one more
	// than 1500 + 14.
	static const struct {
		const char *what;
		bool named, known;
		int namelen;
		unsigned int len;
		int ret;
	} cases[] = {
		{ "no name", false, true, 0, 60, -ENOTCONN },
		{ "name too short", true, true, 15, 60, -EINVAL },
		{ "no such device", true, false, 18, 60, -ENODEV },
		{ "shorter than the link-layer header", true, true, 18, 10, -EINVAL },
		{ "exactly the header", true, true, 18, ETH_HLEN, -EINVAL },
		{ "a frame", true, true, 18, 60, 60 },
		{ "a frame, 16-byte name", true, true, 16, 60, 60 },
		{ "too long", true, true, 18, 1515, -EMSGSIZE },
	};
	for (const auto &c : cases) {
		// Copied for each row, so whatever a send does to the name it is given does not reach the
		// next one.
		struct sockaddr_pkt name = c.known ? to : nowhere;
		int ret = pkt_send(s, frame, c.len, c.named ? &name : nullptr, c.namelen);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
		struct sk_buff *skb = pkt_sent(dev);
		KTEST_EXPECT_MSG(t, (skb != nullptr) == (c.ret > 0), "%s", c.what);
		if (skb) {
			KTEST_EXPECT_EQ(t, skb->len, c.len);
			// With the 16-byte name there was no protocol to take, and the frame goes out with
			// protocol 0 even though its own header holds one.
			KTEST_EXPECT_EQ(t, skb->protocol, c.namelen == 18 ? htons(PKT_PROTO) : 0);
		}
		kfree_skb(skb);
	}
	// The tap saw its own frames go out, but SOCK_PACKET drops nothing else: read them off.
	while (pkt_recv(s, buf, sizeof(buf)).ret > 0)
		;

	// The queue is empty by now, so the single receive below must return this frame and not one of
	// those sent above.
	pkt_rx(dev, frame, sizeof(frame));
	struct msghdr msg = {};
	struct kvec vec = { buf, sizeof(buf) };
	struct sockaddr_pkt from = {};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT), 60);
	KTEST_EXPECT_EQ(t, msg.msg_namelen, 18);
	// On receive this field holds the device's hardware type and not AF_PACKET, unlike the name
	// used for sending.
	KTEST_EXPECT_EQ(t, from.spkt_family, ARPHRD_ETHER);
	KTEST_EXPECT_STREQ(t, (const char *)from.spkt_device, dev->name);
	KTEST_EXPECT_EQ(t, from.spkt_protocol, htons(PKT_PROTO));
	KTEST_EXPECT_MEMEQ(t, buf, frame, 60);
	pkt_close(s);
	pkt_dev_free(dev);
}

// ---- virtio-net header ------------------------------------------------------------------------

static void vnet_header(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *raw = pkt_sock(t, SOCK_RAW, 0);
	struct socket *dgram = pkt_sock(t, SOCK_DGRAM, 0);
	KTEST_BIG(u8, msg, 10 + 6000);

	KTEST_ASSERT(t, dev && raw && dgram);
	// The header is for raw sockets alone. The next line shows that an option value shorter than
	// an int is refused as well.
	KTEST_EXPECT_EQ(t, pkt_setint(dgram, PACKET_VNET_HDR, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, pkt_setint(raw, PACKET_VNET_HDR, 1, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, pkt_setint(raw, PACKET_VNET_HDR, 1), 0);
	// Hooked to one protocol and not to ETH_P_ALL, so the frames sent in the loop do not end up in
	// this socket's own receive queue.
	KTEST_EXPECT_EQ(t, pkt_bind(raw, dev, PKT_PROTO), 0);
	// The limit becomes 8000 + 14, plus 4 for a possible tag. The 6000-byte frame passes, and 8020
	// is above even 8018.
	dev->mtu = 8000; // room for frames longer than a page

	// The header fields are flags, segmentation type, header length, segment size, checksum start
	// and checksum offset, 10 bytes in all. A length of 110 thus means a 100-byte frame. With
	// start 90 and offset 10 the 2-byte checksum would end at 102, beyond the frame; with 34 and
	// 16 it ends at 52. A segment size is ignored while the type is 0.
	static const struct {
		const char *what;
		struct virtio_net_hdr h;
		unsigned int len; // with the header
		int ret; // 0: the length
	} cases[] = {
		{ "shorter than the header", {}, 9, -EINVAL },
		{ "hdr_len beyond the frame", { 0, 0, 200, 0, 0, 0 }, 110, -EINVAL },
		{ "checksum start beyond the frame", { 1, 0, 0, 0, 90, 10 }, 110, -EINVAL },
		{ "unknown segmentation type", { 0, 2, 0, 1000, 0, 0 }, 110, -EINVAL },
		{ "segmentation without a size", { 0, 1, 0, 0, 0, 0 }, 110, -EINVAL },
		{ "size without segmentation, too long", { 0, 0, 0, 1000, 0, 0 }, 10 + 8020, -EMSGSIZE },
		{ "size without segmentation", { 0, 0, 0, 1000, 0, 0 }, 110, 0 },
		{ "checksum request", { 1, 0, 0, 0, 34, 16 }, 110, 0 },
		{ "short hdr_len, long frame", { 0, 0, 4, 0, 0, 0 }, 10 + 6000, 0 },
	};
	for (const auto &c : cases) {
		memcpy(msg, &c.h, sizeof(c.h));
		pkt_frame(msg + 10, sizeof(msg) - 10, pkt_peer, pkt_mac, PKT_PROTO);
		// No name is given, so the bound device is used. The returned count includes the 10 header
		// bytes, though they never reach the device.
		int ret = pkt_send(raw, msg, c.len);
		int want = c.ret ? c.ret : (int)c.len;
		KTEST_EXPECT_MSG(t, ret == want, "%s: %d, want %d", c.what, ret, want);
		struct sk_buff *skb = pkt_sent(dev);
		KTEST_EXPECT_MSG(t, (skb != nullptr) == (c.ret == 0), "%s", c.what);
		if (skb) {
			KTEST_EXPECT_EQ(t, skb->len, c.len - 10);
			// The link-layer header is always where the driver reads it.
			KTEST_EXPECT_GE(t, skb_headlen(skb), (unsigned int)ETH_HLEN);
			// Must be 0 even for the row that gave a segment size of 1000, because that row asked
			// for no segmentation.
			KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 0);
			KTEST_EXPECT_EQ(t, skb->ip_summed == CHECKSUM_PARTIAL, c.h.flags == 1);
			// The checksum start counts from the beginning of the frame and not of the message, so
			// it must arrive unchanged with the 10 header bytes gone.
			if (c.h.flags == 1)
				KTEST_EXPECT_EQ(t, skb_checksum_start_offset(skb), c.h.csum_start);
		}
		kfree_skb(skb);
	}

	// Received frames come with a header of their own.
	u8 buf[128];
	pkt_rx_seq(dev, PKT_PROTO, 0, 60);
	struct pkt_rcv r = pkt_recv(raw, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, r.ret, 10 + 60);
	// A plain received frame has no checksum or segmentation request to report, so its header is
	// all zeros.
	struct virtio_net_hdr none = {};
	KTEST_EXPECT_MEMEQ(t, buf, &none, sizeof(none));
	pkt_rx_seq(dev, PKT_PROTO, 0, 60);
	// A buffer that cannot hold the 10-byte header is an error, whereas one too short for the
	// frame only truncates it.
	KTEST_EXPECT_EQ(t, pkt_recv(raw, buf, 9).ret, -EINVAL);
	pkt_close(raw);
	pkt_close(dgram);
	pkt_dev_free(dev);
}

// The direct transmit skips the queueing discipline; a device without carrier drops the frame,
// which the sender sees as -ENOBUFS and the device counts.
static void direct_transmit(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);
	u8 frame[60];

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	// Set after the bind but before the first send, so that every frame in the table takes the
	// direct path.
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_QDISC_BYPASS, 1), 0);
	pkt_frame(frame, sizeof(frame), pkt_peer, pkt_mac, PKT_PROTO);

	// The last row repeats the first to show that a dropped frame leaves both socket and device
	// usable.
	static const struct {
		const char *what;
		bool carrier;
		int ret;
	} cases[] = {
		{ "carrier", true, 60 },
		{ "no carrier", false, -ENOBUFS },
		{ "carrier again", true, 60 },
	};
	for (const auto &c : cases) {
		if (c.carrier)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
		// The counter runs on across the rows, so each row compares the difference with its own
		// starting value: 1 without carrier, otherwise 0.
		long dropped = atomic_long_read(&dev->tx_dropped);
		int ret = pkt_send(s, frame, sizeof(frame));
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
		struct sk_buff *skb = pkt_sent(dev);
		KTEST_EXPECT_MSG(t, (skb != nullptr) == c.carrier, "%s", c.what);
		KTEST_EXPECT_EQ(t, atomic_long_read(&dev->tx_dropped) - dropped, c.carrier ? 0L : 1L);
		if (skb)
			KTEST_EXPECT_MEMEQ(t, skb->data, frame, sizeof(frame));
		kfree_skb(skb);
	}
	pkt_close(s);
	pkt_dev_free(dev);
}

// ---- options ----------------------------------------------------------------------------------

static void option_rules(struct ktest *t)
{
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);
	KTEST_ASSERT(t, s);

	// Length rules differ between options. The copy threshold and the version reject a size other
	// than 4, while auxiliary data needs at least an int and accepts 8 bytes. Options that can
	// only be read, or are unknown, give -ENOPROTOOPT. The accepted auxdata row also leaves that
	// flag set for the read-back below.
	static const struct {
		const char *what;
		int opt, val, len, ret;
	} sets[] = {
		{ "copy threshold", PACKET_COPY_THRESH, 1, 4, 0 },
		{ "copy threshold, 3 bytes", PACKET_COPY_THRESH, 1, 3, -EINVAL },
		{ "version 3", PACKET_VERSION, 3, 4, -EINVAL },
		{ "version, 8 bytes", PACKET_VERSION, 1, 8, -EINVAL },
		{ "reserve, 2 bytes", PACKET_RESERVE, 1, 2, -EINVAL },
		{ "auxdata, 2 bytes", PACKET_AUXDATA, 1, 2, -EINVAL },
		{ "auxdata, 8 bytes", PACKET_AUXDATA, 1, 8, 0 },
		{ "receive output", PACKET_RECV_OUTPUT, 1, 4, -ENOPROTOOPT },
		{ "option 4", 4, 1, 4, -ENOPROTOOPT },
		{ "statistics", PACKET_STATISTICS, 1, 4, -ENOPROTOOPT },
		{ "header length", PACKET_HDRLEN, 1, 4, -ENOPROTOOPT },
		{ "transmit timestamps", PACKET_TX_TIMESTAMP, 1, 4, -ENOPROTOOPT },
		{ "unknown", 99, 1, 4, -ENOPROTOOPT },
		{ "receive ring, short", PACKET_RX_RING, 0, 4, -EINVAL },
		{ "fan-out, 2 bytes", PACKET_FANOUT, 1, 2, -EINVAL },
	};
	for (const auto &c : sets) {
		int ret = pkt_setint(s, c.opt, c.val, c.len);
		KTEST_EXPECT_MSG(t, ret == c.ret, "set %s: %d", c.what, ret);
	}
	int v = 1;
	// A known option at a level other than SOL_PACKET is still refused, so the level is not
	// ignored.
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET + 1, PACKET_AUXDATA, (char *)&v, 4),
			-ENOPROTOOPT);

	// Values read back, and what reading is refused.
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_VERSION, TPACKET_V2), 0);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_RESERVE, 64), 0);
	// Stored as a flag: 5 goes in and 1 is read back. The reserve and the timestamp keep the
	// number they were given.
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_ORIGDEV, 5), 0);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_QDISC_BYPASS, 1), 0);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_TIMESTAMP, 3), 0);
	// The in column matters for PACKET_HDRLEN, which takes the version to ask about from the
	// caller's buffer and overwrites it with the size. It does not depend on the version set on
	// the socket.
	static const struct {
		const char *what;
		int opt, in, ret, out;
	} gets[] = {
		{ "version", PACKET_VERSION, 0, 0, TPACKET_V2 },
		{ "reserve", PACKET_RESERVE, 0, 0, 64 },
		{ "origdev", PACKET_ORIGDEV, 0, 0, 1 },
		{ "auxdata", PACKET_AUXDATA, 0, 0, 1 },
		{ "bypass", PACKET_QDISC_BYPASS, 0, 0, 1 },
		{ "timestamp", PACKET_TIMESTAMP, 0, 0, 3 },
		{ "fan-out, none", PACKET_FANOUT, 0, 0, 0 },
		{ "V1 header", PACKET_HDRLEN, TPACKET_V1, 0, 24 },
		{ "V2 header", PACKET_HDRLEN, TPACKET_V2, 0, 32 },
		{ "V3 header", PACKET_HDRLEN, TPACKET_V3, 0, 48 },
		{ "header of version 3", PACKET_HDRLEN, 3, -EINVAL, 0 },
		{ "copy threshold", PACKET_COPY_THRESH, 0, -ENOPROTOOPT, 0 },
		{ "transmit timestamps", PACKET_TX_TIMESTAMP, 0, -ENOPROTOOPT, 0 },
		{ "membership", PACKET_ADD_MEMBERSHIP, 0, -ENOPROTOOPT, 0 },
	};
	for (const auto &c : gets) {
		// Both are changed by the call, so they are set anew for every row.
		int val = c.in, len = sizeof(val);
		int ret = kernel_getsockopt(s, SOL_PACKET, c.opt, (char *)&val, &len);
		KTEST_EXPECT_MSG(t, ret == c.ret, "get %s: %d", c.what, ret);
		if (!ret)
			KTEST_EXPECT_MSG(t, val == c.out && len == 4, "get %s: %d (%d bytes)", c.what, val,
					 len);
	}
	// A negative length must be caught before it is compared with the option's size or treated as
	// unsigned.
	int len = -1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_PACKET, PACKET_VERSION, (char *)&v, &len), -EINVAL);
	// Statistics: 12 bytes for V3, 8 before; a longer buffer gets no more.
	struct tpacket_stats_v3 st3;
	// The socket is still at TPACKET_V2 from the read-back part, so this first query gives the
	// 8-byte form.
	len = 100;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, (char *)&st3, &len), 0);
	KTEST_EXPECT_EQ(t, len, 8);
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_VERSION, TPACKET_V3), 0);
	// The previous call replaced the length with 8. Unless it is raised again, the longer V3 form
	// would be cut to 8 bytes.
	len = 100;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, (char *)&st3, &len), 0);
	KTEST_EXPECT_EQ(t, len, 12);
	// A ring request on a socket with the virtio-net header is refused.
	KTEST_EXPECT_EQ(t, pkt_setint(s, PACKET_VNET_HDR, 1), 0);
	// The request has its full size, so -EINVAL is not the length error already tested with the
	// 4-byte ring request.
	struct tpacket_req3 req = {};
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_PACKET, PACKET_RX_RING, (char *)&req,
					     sizeof(req)), -EINVAL);
	pkt_close(s);
}

// ---- memberships ------------------------------------------------------------------------------

static int pfx_mreq(struct socket *s, int opt, int ifindex, int type, int alen, const u8 *addr,
		    int len = sizeof(struct packet_mreq))
{
	// The larger request type has room for addresses longer than struct packet_mreq can hold. The
	// length passed to the option is separate from mr_alen, so a caller can describe an address
	// that does not fit: 8 fixed bytes plus 12 need 20, where the request says 16.
	struct packet_mreq_max m = {};

	m.mr_ifindex = ifindex;
	m.mr_type = (unsigned short)type;
	m.mr_alen = (unsigned short)alen;
	if (addr)
		memcpy(m.mr_address, addr, (size_t)alen);
	return kernel_setsockopt(s, SOL_PACKET, opt, (char *)&m, (unsigned int)len);
}

// Runs one socket through a fixed series of joins and leaves, comparing the device's promiscuity
// and multicast counts after each, then checks the two ways a membership ends without being
// dropped: its device goes away or the socket is released.
static void memberships(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);
	static const u8 group[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x42 };

	KTEST_ASSERT(t, dev && s);
	int idx = dev->ifindex;
	// Taken as a baseline because the counts belong to the device, which may already have groups
	// of its own.
	unsigned int promisc0 = dev->promiscuity;
	int mc0 = netdev_mc_count(dev);

	// The rows build on each other and cannot be reordered; promisc and mc give the state after
	// each row, not its change. The second promiscuous join only adds a count to the socket's
	// entry, so the device stays at 1 until the second drop. Dropping an absent membership
	// succeeds without effect. The last two joins are left for the release check.
	static const struct {
		const char *what;
		int opt, ifindex_delta, type, alen, len, ret;
		unsigned int promisc; // above the start
		int mc;
	} steps[] = {
		{ "request too short", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 15, -EINVAL, 0, 0 },
		{ "address beyond the request", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_MULTICAST, 12, 16,
		  -EINVAL, 0, 0 },
		{ "no such device", PACKET_ADD_MEMBERSHIP, 1000, PACKET_MR_PROMISC, 0, 16, -ENODEV, 0, 0 },
		{ "address longer than the device's", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_MULTICAST, 7,
		  16, -EINVAL, 0, 0 },
		{ "multicast, short address", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_MULTICAST, 4, 16,
		  -EINVAL, 0, 0 },
		{ "promiscuous", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 1, 0 },
		{ "promiscuous again", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 1, 0 },
		{ "drop one", PACKET_DROP_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 1, 0 },
		{ "drop the other", PACKET_DROP_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 0, 0 },
		{ "drop one never made", PACKET_DROP_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 0, 0 },
		{ "multicast group", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_MULTICAST, 6, 16, 0, 0, 1 },
		{ "promiscuous, kept", PACKET_ADD_MEMBERSHIP, 0, PACKET_MR_PROMISC, 0, 16, 0, 1, 1 },
	};
	for (const auto &c : steps) {
		int ret = pfx_mreq(s, c.opt, idx + c.ifindex_delta, c.type, c.alen, group, c.len);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
		KTEST_EXPECT_MSG(t, dev->promiscuity == promisc0 + c.promisc, "%s: promiscuity %u",
				 c.what, dev->promiscuity);
		KTEST_EXPECT_MSG(t, netdev_mc_count(dev) == mc0 + c.mc, "%s: groups %d", c.what,
				 netdev_mc_count(dev));
	}
	// A device going away takes its memberships with it; the others stay until release, which
	// takes them off their device.
	struct net_device *gone = pkt_dev(t);
	KTEST_ASSERT(t, gone);
	KTEST_EXPECT_EQ(t, pfx_mreq(s, PACKET_ADD_MEMBERSHIP, gone->ifindex, PACKET_MR_ALLMULTI, 0,
				     nullptr), 0);
	// A new membership goes to the front of the list, so the head must be the one just made.
	KTEST_EXPECT_EQ(t, pkt_sk(s->sk)->mclist->ifindex, gone->ifindex);
	pkt_dev_free(gone);
	// Entries on the remaining device weigh 1 and others 100. The multicast and promiscuous joins
	// give 2, and a leftover entry of the removed device would make it 102.
	int left = 0;
	for (struct packet_mclist *ml = pkt_sk(s->sk)->mclist; ml; ml = ml->next)
		left += ml->ifindex == idx ? 1 : 100;
	KTEST_EXPECT_EQ(t, left, 2);
	// The socket is closed while dev still exists, so the counts can show that release took back
	// both remaining memberships.
	pkt_close(s);
	KTEST_EXPECT_EQ(t, dev->promiscuity, promisc0);
	KTEST_EXPECT_EQ(t, netdev_mc_count(dev), mc0);
	pkt_dev_free(dev);
}

// ---- ioctls -----------------------------------------------------------------------------------

static void ioctls(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s = pkt_sock(t, SOCK_RAW, 0);

	KTEST_ASSERT(t, dev && s);
	KTEST_EXPECT_EQ(t, pkt_bind(s, dev, PKT_PROTO), 0);
	// Starts at a value the call would not report, so reading 0 proves that the result was written
	// for an empty queue.
	int v = -1;
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, FIONREAD, (unsigned long)&v), 0);
	KTEST_EXPECT_EQ(t, v, 0);
	pkt_rx_seq(dev, PKT_PROTO, 0, 77);
	pkt_rx_seq(dev, PKT_PROTO, 0, 60);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, FIONREAD, (unsigned long)&v), 0);
	// The length of the first frame waiting, not the total: 77 and not 77 + 60 = 137.
	KTEST_EXPECT_EQ(t, v, 77);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, TIOCOUTQ, (unsigned long)&v), 0);
	KTEST_EXPECT_GE(t, v, 0);
	// The kernel-internal code for an unknown command comes back unchanged because the call is
	// made inside the kernel.
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, 0x12345, 0), -ENOIOCTLCMD);
	pkt_close(s);
	pkt_dev_free(dev);
}

// The test functions are static and are reached through this list, so a new one has to be added
// here to run.
KTEST_SUITE(af_packet,
	KTEST_CASE(create_rules),
	KTEST_CASE(loopback_delivery),
	KTEST_CASE(drops_when_full),
	KTEST_CASE(receive_by_type),
	KTEST_CASE(peek_keeps_lengths),
	KTEST_CASE(filter_snaplen),
	KTEST_CASE(bind_rules),
	KTEST_CASE(device_events),
	KTEST_CASE(send_limits),
	KTEST_CASE(spkt_send_receive),
	KTEST_CASE(vnet_header),
	KTEST_CASE(direct_transmit),
	KTEST_CASE(option_rules),
	KTEST_CASE(memberships),
	KTEST_CASE(ioctls));
