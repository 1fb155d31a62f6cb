// Audit records of IPsec events (record type 1415): database changes and packet-level
// failures, one text line each, "op=<operation>" first.
//
// Records go to the sink a running audit subsystem installs; with none installed auditing is
// off and nothing is formatted at all.
#include <net/xfrm.h>
#include <norvo/ip.h>
#include <norvo/ipv6.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/export.h>
#include <norvo/string.h>

// (r) RCU: the audit subsystem's receiver of finished records, NULL while auditing is off.
void (*xfrm_audit_sink)(int type, const char *text) __rcu;

#define XFRM_AUDIT_TYPE 1415
// The limit counts the terminating NUL, so a record carries at most 511 characters. The buffer
// sits on the stack of the function that builds the record, so raising this raises stack use in
// packet paths too.
#define XFRM_AUDIT_BUF 512

namespace {

// Text is kept NUL-terminated, and len is the offset of that NUL, where the next field is written.
struct audit_buf {
	char text[XFRM_AUDIT_BUF];
	size_t len;
};

__printf(2, 3) void abuf_format(struct audit_buf *ab, const char *fmt, ...)
{
	va_list args;

	// Once len reaches 511 only the NUL fits, so later fields are dropped whole without an error.
	// A field that starts earlier is cut at the end of the buffer.
	if (ab->len >= sizeof(ab->text) - 1)
		return;
	va_start(args, fmt);
	// vscnprintf returns the characters stored, not the length the full text would have had. That
	// keeps len at 511 or below and the remaining size from wrapping around.
	ab->len += vscnprintf(ab->text + ab->len, sizeof(ab->text) - ab->len, fmt, args);
	va_end(args);
}

// NULL when auditing is off; the buffer is the caller's to send or drop.
struct audit_buf *xfrm_audit_start(struct audit_buf *ab, const char *op)
{
	// Only a cheap test for whether formatting is worth the work. The pointer isn't called here,
	// so no RCU section is needed; xfrm_audit_end reads it again.
	if (!READ_ONCE(xfrm_audit_sink))
		return NULL;
	ab->len = 0;
	ab->text[0] = '\0';
	abuf_format(ab, "op=%s", op);
	return ab;
}

// The sink may have been removed since xfrm_audit_start, in which case the finished record is
// dropped. The sink runs inside the RCU read section, so it must not sleep, and it must copy the
// text, which lives on the caller's stack.
void xfrm_audit_end(struct audit_buf *ab)
{
	void (*sink)(int, const char *);

	rcu_read_lock();
	sink = rcu_dereference(xfrm_audit_sink);
	if (sink)
		sink(XFRM_AUDIT_TYPE, ab->text);
	rcu_read_unlock();
}

// With task_valid false, current is not the originator of the event, so both fields are written as
// the unset value, 4294967295.
void xfrm_audit_helper_usrinfo(bool task_valid, struct audit_buf *ab)
{
	uid_t auid;
	unsigned int ses;

	if (task_valid) {
		auid = from_kuid(&init_user_ns, current->loginuid);
		ses = current->sessionid;
	} else {
		auid = from_kuid(&init_user_ns, INVALID_UID);
		ses = (unsigned int)-1;
	}
	abuf_format(ab, " auid=%u ses=%u", auid, ses);
}

// Without a security context the fields are left out altogether. The precision limits sec_obj to
// ctx_len bytes, so the string needs no NUL within that length.
void xfrm_audit_secctx(struct audit_buf *ab, const struct xfrm_sec_ctx *ctx)
{
	if (ctx)
		abuf_format(ab, " sec_alg=%u sec_doi=%u sec_obj=%.*s", ctx->ctx_alg, ctx->ctx_doi,
			    (int)ctx->ctx_len, ctx->ctx_str);
}

void xfrm_audit_common_policyinfo(struct xfrm_policy *xp, struct audit_buf *ab)
{
	const struct xfrm_selector *sel = &xp->selector;

	xfrm_audit_secctx(ab, xp->security);
	switch (sel->family) {
	case AF_INET:
		abuf_format(ab, " src=%pI4", &sel->saddr.a4);
		if (sel->prefixlen_s != 32)
			abuf_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		abuf_format(ab, " dst=%pI4", &sel->daddr.a4);
		if (sel->prefixlen_d != 32)
			abuf_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
		break;
	case AF_INET6:
		abuf_format(ab, " src=%pI6", sel->saddr.a6);
		if (sel->prefixlen_s != 128)
			abuf_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		abuf_format(ab, " dst=%pI6", sel->daddr.a6);
		if (sel->prefixlen_d != 128)
			abuf_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
		break;
	}
}

void xfrm_audit_helper_sainfo(struct xfrm_state *x, struct audit_buf *ab)
{
	// The two ends of an SA come from different places: the destination is part of its identity in
	// id, the source is in props.
	xfrm_audit_secctx(ab, x->security);
	switch (x->props.family) {
	case AF_INET:
		abuf_format(ab, " src=%pI4 dst=%pI4", &x->props.saddr.a4, &x->id.daddr.a4);
		break;
	case AF_INET6:
		abuf_format(ab, " src=%pI6 dst=%pI6", x->props.saddr.a6, x->id.daddr.a6);
		break;
	}
	abuf_format(ab, " spi=%u(0x%x)", ntohl(x->id.spi), ntohl(x->id.spi));
}

// Addresses are read from the packet's network header, not from an SA. That header must be set and
// must match family, since nothing here compares it with the IP version; another family adds no
// fields.
void xfrm_audit_helper_pktinfo(struct sk_buff *skb, u16 family, struct audit_buf *ab)
{
	switch (family) {
	case AF_INET: {
		const struct iphdr *iph4 = ip_hdr(skb);

		abuf_format(ab, " src=%pI4 dst=%pI4", &iph4->saddr, &iph4->daddr);
		break;
	}
	case AF_INET6: {
		const struct ipv6hdr *iph6 = ipv6_hdr(skb);

		// The flow label is 20 bits: the low four of the first byte, whose upper bits belong to
		// the traffic class, then two whole bytes. Bytes 0x61 0x02 0x03 print as 0x10203.
		abuf_format(ab, " src=%pI6 dst=%pI6 flowlbl=0x%x%02x%02x", &iph6->saddr,
			    &iph6->daddr, iph6->flow_lbl[0] & 0x0f, iph6->flow_lbl[1],
			    iph6->flow_lbl[2]);
		break;
	}
	}
}

void xfrm_audit_policy(struct xfrm_policy *xp, int result, bool task_valid, const char *op)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, op);

	if (!ab)
		return;
	xfrm_audit_helper_usrinfo(task_valid, ab);
	// Here res comes before the selector, whereas xfrm_audit_state puts it last. Consumers
	// matching on the text depend on either order.
	abuf_format(ab, " res=%u", result);
	xfrm_audit_common_policyinfo(xp, ab);
	xfrm_audit_end(ab);
}

void xfrm_audit_state(struct xfrm_state *x, int result, bool task_valid, const char *op)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, op);

	if (!ab)
		return;
	xfrm_audit_helper_usrinfo(task_valid, ab);
	xfrm_audit_helper_sainfo(x, ab);
	abuf_format(ab, " res=%u", result);
	xfrm_audit_end(ab);
}

// SPI and sequence number of a packet's transform header, when its protocol has them.
int xfrm_audit_parse_spi(struct sk_buff *skb, u8 proto, __be32 *spi, __be32 *seq)
{
	const u8 *h = skb_transport_header(skb);
	unsigned int off = skb_transport_offset(skb);

	// Returns 0 with both values in network order, -EINVAL when the header is too short, or 1 for
	// a protocol without an SPI. In the last two cases spi and seq stay unwritten.
	switch (proto) {
	case IPPROTO_ESP:
		if (!pskb_may_pull(skb, off + 8))
			return -EINVAL;
		// pskb_may_pull can reallocate the packet's linear data, which would leave the earlier h
		// dangling, so each case fetches it again.
		h = skb_transport_header(skb);
		memcpy(spi, h, 4);
		memcpy(seq, h + 4, 4);
		return 0;
	case IPPROTO_AH:
		if (!pskb_may_pull(skb, off + 12))
			return -EINVAL;
		h = skb_transport_header(skb);
		// In AH the SPI follows four bytes of next header, length and reserved field, hence
		// offsets 4 and 8 instead of ESP's 0 and 4.
		memcpy(spi, h + 4, 4);
		memcpy(seq, h + 8, 4);
		return 0;
	// IPComp has a 16-bit CPI at offset 2 and no sequence number. The CPI is widened to a 32-bit
	// SPI, so bytes 0x12 0x34 become 0x1234, and seq is reported as 0.
	case IPPROTO_COMP:
		if (!pskb_may_pull(skb, off + 4))
			return -EINVAL;
		h = skb_transport_header(skb);
		*spi = htonl((u32)((h[2] << 8) | h[3]));
		*seq = 0;
		return 0;
	}
	(void)h;
	return 1;
}

} // namespace

void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid)
{
	xfrm_audit_policy(xp, result, task_valid, "SPD-add");
}
EXPORT_SYMBOL(xfrm_audit_policy_add);

void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid)
{
	xfrm_audit_policy(xp, result, task_valid, "SPD-delete");
}
EXPORT_SYMBOL(xfrm_audit_policy_delete);

void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid)
{
	xfrm_audit_state(x, result, task_valid, "SAD-add");
}
EXPORT_SYMBOL(xfrm_audit_state_add);

void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid)
{
	xfrm_audit_state(x, result, task_valid, "SAD-delete");
}
EXPORT_SYMBOL(xfrm_audit_state_delete);

void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, "SA-replay-overflow");
	u32 spi;

	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	// The SPI is taken from the SA, so the packet's transform header is not read.
	spi = ntohl(x->id.spi);
	abuf_format(ab, " spi=%u(0x%x)", spi, spi);
	xfrm_audit_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay_overflow);

void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, "SA-replayed-pkt");
	u32 spi;

	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	spi = ntohl(x->id.spi);
	abuf_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	xfrm_audit_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay);

// For lookups that failed without an SPI to report; the operation name is the same as in
// xfrm_audit_state_notfound, but the record ends after the packet fields.
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, "SA-notfound");

	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, family, ab);
	xfrm_audit_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound_simple);

// No SA exists to supply family or SPI, so the caller passes both, with SPI and sequence number
// still in network order.
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi, __be32 net_seq)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, "SA-notfound");
	u32 spi;

	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, family, ab);
	spi = ntohl(net_spi);
	abuf_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	xfrm_audit_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound);

void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto)
{
	struct audit_buf buf, *ab = xfrm_audit_start(&buf, "SA-icv-failure");
	__be32 net_spi, net_seq;

	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	// SPI and sequence number come from the packet itself. If they can't be read, the record is
	// still sent, only without those two fields.
	if (xfrm_audit_parse_spi(skb, proto, &net_spi, &net_seq) == 0) {
		u32 spi = ntohl(net_spi);

		abuf_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	}
	xfrm_audit_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_icvfail);
