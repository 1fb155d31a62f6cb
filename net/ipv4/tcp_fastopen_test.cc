// Fast Open on the server side: cookies of known keys, the key's installation rules, what a
// listener does with a SYN that carries a cookie, a cookie request or data, the limit on pending
// children with its list of reset requests, the queue that listen() makes from the sysctl's bits,
// and a client's data in its SYN reaching the reader of the accepted socket over loopback.
//
// SYNs go through the real passive open of IPv4 with one change: the SYN-ACK is recorded instead
// of sent, so that a case sees the cookie and acknowledgement number the client would get.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <norvo/socket.h>
#include <norvo/skbuff.h>
#include <norvo/uio.h>
#include <norvo/rcupdate.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include "lo_fixture.h"
#include "../core/net_testkit.h"

#define FO_LISTEN_ADDR 0x7f000001 // 127.0.0.1
#define FO_PEER_ADDR 0x7f000002 // 127.0.0.2: routed to loopback, but nobody answers there
#define FO_PORT_BASE 7400
#define FO_PEER_PORT 41000
#define FO_IRS 0x70000000u

static const u8 fo_key[16] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
			       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };
// The first 8 bytes of AES-128 under fo_key of the block (127.0.0.2, 127.0.0.1, 0, 0).
static const u8 fo_cookie_peer[8] = { 0x93, 0x38, 0x78, 0x74, 0xdf, 0x1e, 0xae, 0x19 };

static unsigned long fo_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

// Puts back the sysctls and the key that the system had before the case. The passive open's
// flood rules are kept out of the way: SYN cookies only when the table is full, and a SYN
// backlog far above what a case queues.
struct fo_guard {
	int fastopen, syncookies, syn_backlog;
	bool had_key;
	u8 key[TCP_FASTOPEN_KEY_LENGTH];

	__always_inline fo_guard()
		: fastopen(sysctl_tcp_fastopen), syncookies(sysctl_tcp_syncookies),
		  syn_backlog(sysctl_max_syn_backlog), had_key(false)
	{
		struct tcp_fastopen_context *ctx;

		sysctl_tcp_syncookies = 1;
		sysctl_max_syn_backlog = 256;

		rcu_read_lock();
		ctx = rcu_dereference(tcp_fastopen_ctx);
		if (ctx) {
			memcpy(key, ctx->key, sizeof(key));
			had_key = true;
		}
		rcu_read_unlock();
	}
	__always_inline ~fo_guard()
	{
		sysctl_tcp_fastopen = fastopen;
		sysctl_tcp_syncookies = syncookies;
		sysctl_max_syn_backlog = syn_backlog;
		if (had_key)
			tcp_fastopen_reset_cipher(key, sizeof(key));
	}
};


// ---- the recorded SYN-ACK -------------------------------------------------------------------

struct fo_synack {
	int count;
	u32 ack; // what it acknowledges
	struct tcp_fastopen_cookie foc;
};

static struct fo_synack *fo_rec;
// Only the SYN-ACK of the SYN being delivered is recorded: the timers of earlier requests and
// children retransmit theirs through the same operation.
static struct task_struct *fo_delivering;

static int fo_send_synack(struct sock *, struct dst_entry *dst, struct flowi *,
			  struct request_sock *req, u16, struct tcp_fastopen_cookie *foc)
{
	dst_release(dst);
	if (!fo_rec || fo_delivering != current)
		return 0;
	fo_rec->count++;
	fo_rec->ack = tcp_rsk(req)->rcv_nxt;
	if (foc)
		fo_rec->foc = *foc;
	else
		fo_rec->foc.len = -1;
	return 0;
}

static struct tcp_request_sock_ops fo_af_ops;

static void fo_ops_init(void)
{
	fo_af_ops = tcp_request_sock_ipv4_ops;
	fo_af_ops.send_synack = fo_send_synack;
}

// ---- sockets ----------------------------------------------------------------------------------

static int fo_setopt(struct socket *s, int level, int name, int val)
{
	return kernel_setsockopt(s, level, name, (char *)&val, sizeof(val));
}

// Closes with a reset, so that no FIN handshake or TIME-WAIT outlives the case.
static void fo_abort(struct socket *s)
{
	struct linger lg = { 1, 0 };

	if (!s)
		return;
	kernel_setsockopt(s, SOL_SOCKET, SO_LINGER, (char *)&lg, sizeof(lg));
	sock_release(s);
}

static struct sockaddr_in fo_addr(u32 addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(addr);
	sin.sin_port = htons(port);
	return sin;
}

// A listener on 127.0.0.1:port; qlen > 0 gives it a Fast Open queue through the socket option.
static struct socket *fo_listener(struct ktest *t, u16 port, int qlen, int backlog = 16)
{
	struct sockaddr_in sin = fo_addr(FO_LISTEN_ADDR, port);
	struct socket *s = nullptr;

	s = netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP);
	if (!s)
		return nullptr;
	fo_setopt(s, SOL_SOCKET, SO_REUSEADDR, 1);
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	if (qlen > 0)
		KTEST_EXPECT_EQ(t, fo_setopt(s, SOL_TCP, TCP_FASTOPEN, qlen), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(s, backlog), 0);
	return s;
}

// ---- SYNs -------------------------------------------------------------------------------------

enum fo_opt { FO_NONE, FO_EMPTY, FO_EMPTY_EXP, FO_RIGHT, FO_WRONG, FO_PREFIX4 };

// A SYN from 127.0.0.2:from to 127.0.0.1:to as TCP input holds it: data at the TCP header, the
// IP header before it, the control block filled. Payload bytes count up from 'a'.
static struct sk_buff *fo_syn(u16 from, u16 to, enum fo_opt opt, unsigned int payload)
{
	u8 opts[20];
	unsigned int optlen = 0;
	struct sk_buff *skb;
	struct iphdr *iph;
	struct tcphdr *th;

	switch (opt) {
	case FO_NONE:
		break;
	case FO_EMPTY:
		opts[0] = TCPOPT_FASTOPEN;
		opts[1] = 2;
		opts[2] = opts[3] = TCPOPT_NOP;
		optlen = 4;
		break;
	case FO_EMPTY_EXP:
		opts[0] = TCPOPT_EXP;
		opts[1] = 4;
		opts[2] = TCPOPT_FASTOPEN_MAGIC >> 8;
		opts[3] = TCPOPT_FASTOPEN_MAGIC & 0xff;
		optlen = 4;
		break;
	case FO_RIGHT:
	case FO_WRONG:
		opts[0] = TCPOPT_FASTOPEN;
		opts[1] = 10;
		memcpy(opts + 2, fo_cookie_peer, 8);
		if (opt == FO_WRONG)
			opts[9] ^= 0x01;
		opts[10] = opts[11] = TCPOPT_NOP;
		optlen = 12;
		break;
	case FO_PREFIX4:
		opts[0] = TCPOPT_FASTOPEN;
		opts[1] = 6;
		memcpy(opts + 2, fo_cookie_peer, 4);
		opts[6] = opts[7] = TCPOPT_NOP;
		optlen = 8;
		break;
	}

	skb = alloc_skb(MAX_TCP_HEADER + sizeof(*th) + optlen + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER - sizeof(*iph));
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = htonl(FO_PEER_ADDR);
	iph->daddr = htonl(FO_LISTEN_ADDR);
	iph->tot_len = htons((u16)(sizeof(*iph) + sizeof(*th) + optlen + payload));
	__skb_pull(skb, sizeof(*iph));

	th = (struct tcphdr *)skb_put(skb, sizeof(*th));
	memset(th, 0, sizeof(*th));
	skb_reset_transport_header(skb);
	th->source = htons(from);
	th->dest = htons(to);
	th->seq = htonl(FO_IRS);
	th->doff = (u16)((sizeof(*th) + optlen) / 4);
	th->syn = 1;
	th->window = htons(29200);
	memcpy(skb_put(skb, optlen), opts, optlen);
	u8 *data = (u8 *)skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		data[i] = (u8)('a' + i % 26);

	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = FO_IRS;
	TCP_SKB_CB(skb)->end_seq = FO_IRS + 1 + payload;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// Hands the SYN to the listener as TCP input does: in softirq context, under its lock.
static void fo_deliver(struct socket *l, struct sk_buff *skb)
{
	struct sock *sk = l->sk;

	local_bh_disable();
	bh_lock_sock(sk);
	fo_delivering = current;
	tcp_conn_request(&tcp_request_sock_ops, &fo_af_ops, sk, skb);
	fo_delivering = nullptr;
	bh_unlock_sock(sk);
	local_bh_enable();
	// The passive open leaves the buffer to its caller, who frees it.
	kfree_skb(skb);
}

// Reads what the accepted socket has now; the length or the error.
static int fo_read(struct socket *s, char *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec iov = { buf, len };

	return kernel_recvmsg(s, &msg, &iov, 1, len, MSG_DONTWAIT);
}

static bool fo_payload_ok(const char *buf, int n)
{
	for (int i = 0; i < n; i++)
		if ((u8)buf[i] != (u8)('a' + i % 26))
			return false;
	return true;
}

// ---- cases ------------------------------------------------------------------------------------

// The cookie is the first half of one AES block of the address pair; known answers under two
// keys pin the block's layout (source, destination, then zeros) and the byte order.
static void cookie_known_answers(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 key[16];
		u32 saddr, daddr; // host order
		u8 cookie[8];
	} cases[] = {
		{ "loopback pair",
		  { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
		    0x0d, 0x0e, 0x0f },
		  0x7f000002, 0x7f000001,
		  { 0x93, 0x38, 0x78, 0x74, 0xdf, 0x1e, 0xae, 0x19 } },
		{ "another source",
		  { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
		    0x0d, 0x0e, 0x0f },
		  0x7f000003, 0x7f000001,
		  { 0x06, 0xe2, 0xbb, 0x76, 0xf3, 0x08, 0x09, 0xa8 } },
		{ "another key",
		  { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09,
		    0xcf, 0x4f, 0x3c },
		  0x0a000001, 0x0a000002,
		  { 0xa7, 0xad, 0xd1, 0x64, 0x96, 0x1e, 0x71, 0xca } },
	};
	fo_guard g;

	for (const auto &c : cases) {
		__be32 path[4] = { htonl(c.saddr), htonl(c.daddr), 0, 0 };
		struct tcp_fastopen_cookie foc = { .len = -1 };

		KTEST_ASSERT(t, tcp_fastopen_reset_cipher((void *)c.key, 16) == 0);
		KTEST_EXPECT_MSG(t, __tcp_fastopen_cookie_gen(path, &foc), "%s: no cookie", c.what);
		KTEST_EXPECT_MSG(t, foc.len == TCP_FASTOPEN_COOKIE_SIZE, "%s: length %d", c.what,
				 foc.len);
		KTEST_EXPECT_MSG(t, memcmp(foc.val, c.cookie, 8) == 0,
				 "%s: cookie %*phN", c.what, 8, foc.val);
	}
}

// A key of any other length than 16 bytes is refused and the installed key stays; the sysctl
// installs the key it shows, and a text that is not four words changes nothing.
static void key_installation(struct ktest *t)
{
	static const u8 long_key[32] = { 0x55 };
	// fo_key's bytes read as four little-endian words.
	static const char fo_key_text[] = "03020100-07060504-0b0a0908-0f0e0d0c";
	const __be32 path[4] = { htonl(FO_PEER_ADDR), htonl(FO_LISTEN_ADDR), 0, 0 };
	struct tcp_fastopen_cookie foc;
	char buf[64];
	fo_guard g;

	KTEST_ASSERT(t, tcp_fastopen_reset_cipher((void *)fo_key, 16) == 0);
	KTEST_EXPECT_EQ(t, tcp_fastopen_reset_cipher((void *)long_key, sizeof(long_key)), -EINVAL);
	KTEST_EXPECT_EQ(t, tcp_fastopen_reset_cipher((void *)long_key, 8), -EINVAL);
	KTEST_ASSERT(t, __tcp_fastopen_cookie_gen(path, &foc));
	KTEST_EXPECT(t, memcmp(foc.val, fo_cookie_peer, 8) == 0);

	// Through /proc/sys: another key first, then fo_key as text.
	sys_mkdir(ktest_user_str("/kt-tfo-proc"), 0755);
	if (!S_ISDIR(ktest_mode_of("/kt-tfo-proc/sys")))
		KTEST_ASSERT(t, sys_mount(ktest_user_str("proc"), ktest_user_str("/kt-tfo-proc"),
					  ktest_user_str("proc"), 0, nullptr) == 0);
#define FO_KEY_FILE "/kt-tfo-proc/sys/net/ipv4/tcp_fastopen_key"
	KTEST_EXPECT_EQ(t, ktest_write_file(FO_KEY_FILE, "1-2-3-4", 7), 7L);
	KTEST_ASSERT(t, __tcp_fastopen_cookie_gen(path, &foc));
	KTEST_EXPECT(t, memcmp(foc.val, fo_cookie_peer, 8) != 0);
	KTEST_EXPECT_EQ(t, ktest_write_file(FO_KEY_FILE, fo_key_text, strlen(fo_key_text)),
			(long)strlen(fo_key_text));
	KTEST_ASSERT(t, __tcp_fastopen_cookie_gen(path, &foc));
	KTEST_EXPECT_MSG(t, memcmp(foc.val, fo_cookie_peer, 8) == 0, "cookie %*phN", 8, foc.val);
	KTEST_EXPECT_EQ(t, ktest_write_file(FO_KEY_FILE, "1-2-3", 5), (long)-EINVAL);
	KTEST_ASSERT(t, __tcp_fastopen_cookie_gen(path, &foc));
	KTEST_EXPECT(t, memcmp(foc.val, fo_cookie_peer, 8) == 0);
	KTEST_EXPECT(t, ktest_read_file(FO_KEY_FILE, buf, sizeof(buf)) > 0);
	KTEST_EXPECT_MSG(t, strncmp(buf, fo_key_text, strlen(fo_key_text)) == 0, "shows %s", buf);
#undef FO_KEY_FILE
}

// What a listener does with one SYN: whether a child is made, the cookie and acknowledgement
// of the SYN-ACK, and which counters move.
static void syn_decisions(struct ktest *t)
{
	enum { REQD, PASSIVE, FAIL, OVERFLOW, NMIB };
	static const int mibs[NMIB] = { NORVO_MIB_TCPFASTOPENCOOKIEREQD,
					NORVO_MIB_TCPFASTOPENPASSIVE,
					NORVO_MIB_TCPFASTOPENPASSIVEFAIL,
					NORVO_MIB_TCPFASTOPENLISTENOVERFLOW };
	static const struct {
		const char *what;
		int sysctl, qlen;
		enum fo_opt opt;
		unsigned int data;
		bool child, cookie, exp;
		unsigned long delta[NMIB];
	} cases[] = {
		{ "no data, no option", 0x3, 5, FO_NONE, 0, false, false, false, { 0, 0, 0, 0 } },
		{ "cookie request", 0x3, 5, FO_EMPTY, 0, false, true, false, { 1, 0, 0, 0 } },
		{ "cookie request, experimental kind", 0x3, 5, FO_EMPTY_EXP, 0, false, true, true,
		  { 1, 0, 0, 0 } },
		{ "cookie request with data", 0x3, 5, FO_EMPTY, 300, false, true, false,
		  { 1, 0, 0, 0 } },
		{ "right cookie with data", 0x3, 5, FO_RIGHT, 300, true, false, false, { 0, 1, 0, 0 } },
		{ "right cookie, no data", 0x3, 5, FO_RIGHT, 0, true, false, false, { 0, 1, 0, 0 } },
		{ "wrong cookie with data", 0x3, 5, FO_WRONG, 300, false, true, false, { 0, 0, 1, 0 } },
		{ "4-byte prefix of the cookie", 0x3, 5, FO_PREFIX4, 300, false, true, false,
		  { 0, 0, 1, 0 } },
		{ "data without option, cookie required", 0x3, 5, FO_NONE, 300, false, false, false,
		  { 0, 0, 0, 0 } },
		{ "data without option, cookie not required", 0x203, 5, FO_NONE, 300, true, false,
		  false, { 0, 1, 0, 0 } },
		{ "no data, cookie not required", 0x203, 5, FO_NONE, 0, false, false, false,
		  { 0, 0, 0, 0 } },
		{ "server side off", 0x1, 5, FO_RIGHT, 300, false, false, false, { 0, 0, 0, 0 } },
		{ "server side off, cookie request", 0x1, 5, FO_EMPTY, 0, false, false, false,
		  { 1, 0, 0, 0 } },
		{ "listener without a Fast Open queue", 0x3, 0, FO_RIGHT, 300, false, false, false,
		  { 0, 0, 0, 0 } },
	};
	lo_guard lo;
	fo_guard g;
	u16 port = FO_PORT_BASE;

	fo_ops_init();
	KTEST_ASSERT(t, tcp_fastopen_reset_cipher((void *)fo_key, 16) == 0);
	for (const auto &c : cases) {
		struct fo_synack rec = {};
		unsigned long before[NMIB];
		struct socket *l, *child = nullptr;
		struct sk_buff *skb;
		char buf[512];
		int err;

		port++;
		sysctl_tcp_fastopen = c.sysctl;
		l = fo_listener(t, port, c.qlen);
		if (!l)
			return;
		skb = fo_syn(FO_PEER_PORT, port, c.opt, c.data);
		KTEST_ASSERT(t, skb != nullptr);
		for (int i = 0; i < NMIB; i++)
			before[i] = fo_mib(mibs[i]);
		fo_rec = &rec;
		fo_deliver(l, skb);
		fo_rec = nullptr;

		for (int i = 0; i < NMIB; i++)
			KTEST_EXPECT_MSG(t, fo_mib(mibs[i]) - before[i] == c.delta[i],
					 "%s: counter %d moved by %lu", c.what, i,
					 fo_mib(mibs[i]) - before[i]);
		KTEST_EXPECT_MSG(t, rec.count == 1, "%s: %d SYN-ACKs", c.what, rec.count);
		// Only a child's SYN-ACK acknowledges the data.
		KTEST_EXPECT_MSG(t, rec.ack == FO_IRS + 1 + (c.child ? c.data : 0),
				 "%s: SYN-ACK acknowledges %#x", c.what, rec.ack);
		if (c.cookie) {
			KTEST_EXPECT_MSG(t, rec.foc.len == 8 &&
						    memcmp(rec.foc.val, fo_cookie_peer, 8) == 0,
					 "%s: SYN-ACK cookie of length %d", c.what, rec.foc.len);
			KTEST_EXPECT_MSG(t, rec.foc.exp == c.exp, "%s: experimental kind %d", c.what,
					 rec.foc.exp);
		} else {
			KTEST_EXPECT_MSG(t, rec.foc.len < 0, "%s: SYN-ACK carries a cookie", c.what);
		}

		err = kernel_accept(l, &child, O_NONBLOCK);
		if (!c.child) {
			KTEST_EXPECT_MSG(t, err == -EAGAIN, "%s: accept gave %d", c.what, err);
			if (!err)
				fo_abort(child);
			fo_abort(l);
			continue;
		}
		KTEST_EXPECT_MSG(t, err == 0, "%s: accept gave %d", c.what, err);
		if (err) {
			fo_abort(l);
			continue;
		}
		struct sock *sk = child->sk;
		struct fastopen_queue *fq = inet_csk(l->sk)->icsk_accept_queue.fastopenq;

		// Accepted before the handshake completed, still tied to its request, which now
		// waits for the ACK and retransmits the SYN-ACK from the child's timer.
		KTEST_EXPECT_MSG(t, sk->sk_state == TCP_SYN_RECV, "%s: state %d", c.what,
				 sk->sk_state);
		KTEST_EXPECT(t, tcp_sk(sk)->fastopen_rsk != nullptr);
		KTEST_EXPECT_EQ(t, (int)inet_csk(sk)->icsk_pending, (int)ICSK_TIME_RETRANS);
		KTEST_EXPECT_EQ(t, fq->qlen, 1);
		KTEST_EXPECT_EQ(t, tcp_sk(sk)->rcv_nxt, FO_IRS + 1 + c.data);
		KTEST_EXPECT_EQ(t, tcp_sk(sk)->snd_wnd, 29200u);
		KTEST_EXPECT_EQ(t, (u32)tcp_sk(sk)->bytes_received, c.data);

		int n = fo_read(child, buf, sizeof(buf));
		if (c.data) {
			KTEST_EXPECT_MSG(t, n == (int)c.data, "%s: read %d", c.what, n);
			KTEST_EXPECT(t, n <= 0 || fo_payload_ok(buf, n));
		} else {
			KTEST_EXPECT_MSG(t, n == -EAGAIN, "%s: read %d", c.what, n);
		}
		fo_abort(child);
		// Closing the child before its handshake gave the request back.
		KTEST_EXPECT_EQ(t, fq->qlen, 0);
		fo_abort(l);
	}
}

// With max_qlen children pending, further SYNs take the ordinary handshake and count an
// overflow; a reset child's request keeps its place until its keeping time is over, and only
// then makes room.
static void pending_limit(struct ktest *t)
{
	lo_guard lo;
	fo_guard g;
	struct fo_synack rec = {};
	u16 port = FO_PORT_BASE + 50;
	struct socket *l, *first = nullptr;
	struct fastopen_queue *fq;
	struct request_sock *req;
	unsigned long overflow = fo_mib(NORVO_MIB_TCPFASTOPENLISTENOVERFLOW);
	unsigned long passive = fo_mib(NORVO_MIB_TCPFASTOPENPASSIVE);

	fo_ops_init();
	sysctl_tcp_fastopen = 0x203;
	l = fo_listener(t, port, 2);
	KTEST_ASSERT(t, l != nullptr);
	fq = inet_csk(l->sk)->icsk_accept_queue.fastopenq;
	KTEST_ASSERT(t, fq != nullptr);
	fo_rec = &rec;

	static const struct {
		const char *what;
		bool child;
		int qlen;
		unsigned long overflows;
	} steps[] = {
		{ "first", true, 1, 0 },
		{ "second", true, 2, 0 },
		{ "third, queue full", false, 2, 1 },
	};
	u16 from = FO_PEER_PORT;
	for (const auto &s : steps) {
		from++;
		fo_deliver(l, fo_syn(from, port, FO_NONE, 100));
		KTEST_EXPECT_MSG(t, (rec.ack == FO_IRS + 101) == s.child, "%s: ack %#x", s.what,
				 rec.ack);
		KTEST_EXPECT_MSG(t, fq->qlen == s.qlen, "%s: qlen %d", s.what, fq->qlen);
		KTEST_EXPECT_MSG(t, fo_mib(NORVO_MIB_TCPFASTOPENLISTENOVERFLOW) - overflow ==
					    s.overflows,
				 "%s: overflows", s.what);
	}
	KTEST_EXPECT_EQ(t, fo_mib(NORVO_MIB_TCPFASTOPENPASSIVE) - passive, 2UL);

	// The first child is accepted and then reset by its peer.
	KTEST_ASSERT(t, kernel_accept(l, &first, O_NONBLOCK) == 0);
	lock_sock(first->sk);
	req = tcp_sk(first->sk)->fastopen_rsk;
	KTEST_EXPECT(t, req != nullptr);
	if (req)
		reqsk_fastopen_remove(first->sk, req, true);
	release_sock(first->sk);
	KTEST_EXPECT(t, fq->rskq_rst_head == req);
	KTEST_EXPECT_EQ(t, fq->qlen, 2);

	// Still counted while its keeping time runs.
	fo_deliver(l, fo_syn(++from, port, FO_NONE, 100));
	KTEST_EXPECT_EQ(t, rec.ack, FO_IRS + 1);
	KTEST_EXPECT_EQ(t, fo_mib(NORVO_MIB_TCPFASTOPENLISTENOVERFLOW) - overflow, 2UL);

	// Expired: it is dropped and the new SYN gets its child.
	spin_lock_bh(&fq->lock);
	if (fq->rskq_rst_head)
		fq->rskq_rst_head->rsk_timer.expires = jiffies - 1;
	spin_unlock_bh(&fq->lock);
	fo_deliver(l, fo_syn(++from, port, FO_NONE, 100));
	KTEST_EXPECT_EQ(t, rec.ack, FO_IRS + 101);
	KTEST_EXPECT(t, fq->rskq_rst_head == nullptr);
	KTEST_EXPECT_EQ(t, fq->qlen, 2);
	KTEST_EXPECT_EQ(t, fo_mib(NORVO_MIB_TCPFASTOPENLISTENOVERFLOW) - overflow, 2UL);
	KTEST_EXPECT_EQ(t, fo_mib(NORVO_MIB_TCPFASTOPENPASSIVE) - passive, 3UL);

	fo_rec = nullptr;
	fo_abort(first);
	// The listener takes its unaccepted children and pending requests with it.
	fo_abort(l);
}

// A child orphaned while its handshake is still open stays tied to its request; ended by the
// protocol (a timeout, or a reset that did not come through the request), it gives the request
// back to the listener's queue before it is destroyed, and goes as an orphan. (A real close's
// FIN would bring the loopback peer's reset back through the request, which removes it first.)
static void orphan_child_done(struct ktest *t)
{
	lo_guard lo;
	fo_guard g;
	struct fo_synack rec = {};
	u16 port = FO_PORT_BASE + 70;
	struct socket *l, *child = nullptr;
	struct fastopen_queue *fq;
	struct sock *sk;

	fo_ops_init();
	sysctl_tcp_fastopen = 0x203;
	l = fo_listener(t, port, 2);
	KTEST_ASSERT(t, l != nullptr);
	fq = inet_csk(l->sk)->icsk_accept_queue.fastopenq;
	KTEST_ASSERT(t, fq != nullptr);
	fo_rec = &rec;
	fo_deliver(l, fo_syn(FO_PEER_PORT + 70, port, FO_NONE, 100));
	fo_rec = nullptr;
	KTEST_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
	sk = child->sk;
	sock_hold(sk);

	// The close's orphaning, without its FIN.
	const int orphans = tcp_orphan_count_sum();
	lock_sock(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	sock_orphan(sk);
	release_sock(sk);
	child->sk = nullptr;
	sock_release(child);
	local_bh_disable();
	this_cpu_inc(*sk->sk_prot->orphan_count);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, (int)sk->sk_state, TCP_SYN_RECV);
	KTEST_EXPECT(t, tcp_sk(sk)->fastopen_rsk != nullptr);
	KTEST_EXPECT_EQ(t, fq->qlen, 1);

	local_bh_disable();
	bh_lock_sock(sk);
	tcp_done(sk);
	bh_unlock_sock(sk);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, (int)sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT(t, tcp_sk(sk)->fastopen_rsk == nullptr);
	KTEST_EXPECT_EQ(t, fq->qlen, 0);
	KTEST_EXPECT(t, fq->rskq_rst_head == nullptr);
	KTEST_EXPECT_EQ(t, tcp_orphan_count_sum(), orphans);
	KTEST_EXPECT(t, sk_unhashed(sk));
	KTEST_EXPECT_EQ(t, (int)inet_csk(sk)->icsk_pending, 0);
	KTEST_EXPECT(t, !timer_pending(&inet_csk(sk)->icsk_retransmit_timer));
	// Only this test's hold is left.
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
	sock_put(sk);
	fo_abort(l);
}

// listen() gives a socket without the option a Fast Open queue only when the server bit and one
// of the two queue bits are set; the socket option's queue is kept.
static void listen_makes_queue(struct ktest *t)
{
	static const struct {
		const char *what;
		int sysctl, sockopt, backlog, max_qlen; // max_qlen -1: no queue
	} cases[] = {
		{ "client only", 0x1, 0, 8, -1 },
		{ "server, no queue bit", 0x3, 0, 8, -1 },
		{ "queue bit without the server bit", 0x401, 0, 8, -1 },
		{ "queue of the backlog", 0x403, 0, 8, 8 },
		{ "queue of the high half", 0x803 | (5 << 16), 0, 8, 5 },
		{ "both queue bits", 0xc03 | (5 << 16), 0, 8, 8 },
		{ "socket option first", 0x403, 3, 8, 3 },
	};
	fo_guard g;
	u16 port = FO_PORT_BASE + 100;

	for (const auto &c : cases) {
		struct socket *l;
		int val = -1, len = sizeof(val);

		sysctl_tcp_fastopen = c.sysctl;
		l = fo_listener(t, ++port, c.sockopt, c.backlog);
		if (!l)
			return;
		struct fastopen_queue *fq = inet_csk(l->sk)->icsk_accept_queue.fastopenq;

		KTEST_EXPECT_MSG(t, (fq != nullptr) == (c.max_qlen >= 0), "%s: queue %p", c.what, fq);
		if (fq && c.max_qlen >= 0)
			KTEST_EXPECT_MSG(t, fq->max_qlen == c.max_qlen, "%s: max_qlen %d", c.what,
					 fq->max_qlen);
		KTEST_EXPECT_EQ(t, kernel_getsockopt(l, SOL_TCP, TCP_FASTOPEN, (char *)&val, &len),
				0);
		KTEST_EXPECT_MSG(t, val == (c.max_qlen < 0 ? 0 : c.max_qlen), "%s: option shows %d",
				 c.what, val);
		if (c.sysctl & TFO_SERVER_ENABLE)
			KTEST_EXPECT(t, rcu_access_pointer(tcp_fastopen_ctx) != nullptr);
		sock_release(l);
	}
}

// A real client over loopback: with cookie-less Fast Open on both ends the data rides in the
// SYN and is the accepted socket's at once; a server that wants a cookie takes the data only
// after the handshake and the client counts the failure.
static void loopback_syn_data(struct ktest *t)
{
	static const char msg[] = "fast open payload";
	static const struct {
		const char *what;
		int sysctl;
		unsigned long passive, active, active_fail;
	} cases[] = {
		{ "no cookie needed", 0x207, 1, 1, 0 },
		{ "server wants a cookie", 0x007, 0, 0, 1 },
	};
	lo_guard lo;
	fo_guard g;
	u16 port = FO_PORT_BASE + 150;

	for (const auto &c : cases) {
		unsigned long passive = fo_mib(NORVO_MIB_TCPFASTOPENPASSIVE);
		unsigned long active = fo_mib(NORVO_MIB_TCPFASTOPENACTIVE);
		unsigned long active_fail = fo_mib(NORVO_MIB_TCPFASTOPENACTIVEFAIL);
		struct sockaddr_in sin = fo_addr(FO_LISTEN_ADDR, ++port);
		struct socket *l, *cl = nullptr, *acc = nullptr;
		struct kvec iov = { (void *)msg, sizeof(msg) };
		struct msghdr m = {};
		char buf[64] = {};
		int n = 0;

		sysctl_tcp_fastopen = c.sysctl;
		l = fo_listener(t, port, 4);
		KTEST_ASSERT(t, l != nullptr);
		l->sk->sk_rcvtimeo = 5 * HZ;
		KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &cl) == 0);
		cl->sk->sk_sndtimeo = 5 * HZ;
		m.msg_name = &sin;
		m.msg_namelen = sizeof(sin);
		m.msg_flags = MSG_FASTOPEN;
		n = kernel_sendmsg(cl, &m, &iov, 1, sizeof(msg));
		KTEST_EXPECT_MSG(t, n == (int)sizeof(msg), "%s: send gave %d", c.what, n);
		KTEST_EXPECT_EQ(t, kernel_accept(l, &acc, 0), 0);
		if (acc) {
			struct msghdr rm = {};
			struct kvec riov = { buf, sizeof(msg) };

			acc->sk->sk_rcvtimeo = 5 * HZ;
			n = kernel_recvmsg(acc, &rm, &riov, 1, sizeof(msg), MSG_WAITALL);
		}
		KTEST_EXPECT_MSG(t, n == (int)sizeof(msg) && memcmp(buf, msg, sizeof(msg)) == 0,
				 "%s: read %d", c.what, n);
		KTEST_EXPECT_MSG(t, fo_mib(NORVO_MIB_TCPFASTOPENPASSIVE) - passive == c.passive,
				 "%s: passive", c.what);
		KTEST_EXPECT_MSG(t, fo_mib(NORVO_MIB_TCPFASTOPENACTIVE) - active == c.active,
				 "%s: active", c.what);
		KTEST_EXPECT_MSG(t, fo_mib(NORVO_MIB_TCPFASTOPENACTIVEFAIL) - active_fail ==
					    c.active_fail,
				 "%s: active failures", c.what);
		fo_abort(acc);
		fo_abort(cl);
		fo_abort(l);
	}
}

KTEST_SUITE(tcp_fastopen, KTEST_CASE(cookie_known_answers), KTEST_CASE(key_installation),
	    KTEST_CASE(syn_decisions), KTEST_CASE(pending_limit), KTEST_CASE(orphan_child_done),
	    KTEST_CASE(listen_makes_queue),
	    KTEST_CASE(loopback_syn_data));
