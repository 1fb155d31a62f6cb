// Shared set-up of the IPsec engine's suites: a scratch namespace with its own policy and SA
// tables (so that cases never see each other's entries, nor the system's), a recording key
// manager, IPv4 SA operations when none are registered yet, and a do-nothing transform type
// and modes so that SAs can be made valid.
#pragma once
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/workqueue.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <norvo/inetdevice.h>

// IPv4 addresses in network order from four bytes (this machine is little-endian; constant so
// that tables of addresses need no constructor).
static constexpr __be32 xfx_ip4(u8 a, u8 b, u8 c, u8 d)
{
	return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

static constexpr xfrm_address_t xfx_addr4(u8 a, u8 b, u8 c, u8 d)
{
	xfrm_address_t x = { .a4 = xfx_ip4(a, b, c, d) };

	return x;
}

// Only the engine's members of the namespace are used; IPv4 routing sees its generation bumped.
static inline struct net *xfx_net_create(void)
{
	struct net *net = (struct net *)kzalloc(sizeof(*net), GFP_KERNEL);

	if (!net)
		return NULL;
	if (xfrm_policy_init(net)) {
		kfree(net);
		return NULL;
	}
	if (xfrm_state_init(net)) {
		xfrm_policy_fini(net);
		kfree(net);
		return NULL;
	}
	net->xfrm.sysctl_acq_expires = 30;
	net->xfrm.sysctl_larval_drop = 1;
	return net;
}

static inline void xfx_net_destroy(struct net *net)
{
	// Teardown spares what is not ESP, AH or IPcomp; the cases may leave such SAs behind.
	xfrm_state_flush(net, 0, false);
	xfrm_policy_fini(net);
	xfrm_state_fini(net);
	// Timers of killed policies hold no references any more; their callbacks may still be
	// finishing on another CPU.
	msleep(20);
	kfree(net);
}

// ---- a key manager that records what it is told ----

struct xfx_km {
	struct xfrm_mgr mgr;
	struct net *net; // events of other namespaces are not ours
	int acquire_result;
	int acquires;
	int expires_soft;
	int expires_hard;
	int polexpires_soft;
	int polexpires_hard;
	int aevents;
	u32 last_aevent;
};

// One recorder at a time: the cases register it around their work.
extern "C" struct xfx_km xfx_km_current;

static inline int xfx_km_notify(struct xfrm_state *x, const struct km_event *c)
{
	struct xfx_km *k = &xfx_km_current;

	if (xs_net(x) != k->net)
		return 0;
	if (c->event == XFRM_MSG_EXPIRE) {
		if (c->data.hard)
			k->expires_hard++;
		else
			k->expires_soft++;
	} else if (c->event == XFRM_MSG_NEWAE) {
		k->aevents++;
		k->last_aevent = c->data.aevent;
	}
	return 0;
}

static inline int xfx_km_acquire(struct xfrm_state *x, struct xfrm_tmpl *, struct xfrm_policy *)
{
	struct xfx_km *k = &xfx_km_current;

	if (xs_net(x) != k->net)
		return -EINVAL;
	k->acquires++;
	return k->acquire_result;
}

static inline int xfx_km_notify_policy(struct xfrm_policy *xp, int, const struct km_event *c)
{
	struct xfx_km *k = &xfx_km_current;

	if (xp_net(xp) != k->net || c->event != XFRM_MSG_POLEXPIRE)
		return 0;
	if (c->data.hard)
		k->polexpires_hard++;
	else
		k->polexpires_soft++;
	return 0;
}

static inline bool xfx_km_is_alive(const struct km_event *c)
{
	return c->net == xfx_km_current.net;
}

static inline struct xfx_km *xfx_km_start(struct net *net)
{
	struct xfx_km *k = &xfx_km_current;

	memset(k, 0, sizeof(*k));
	k->net = net;
	k->mgr.id = "ktest";
	k->mgr.notify = xfx_km_notify;
	k->mgr.acquire = xfx_km_acquire;
	k->mgr.notify_policy = xfx_km_notify_policy;
	k->mgr.is_alive = xfx_km_is_alive;
	xfrm_register_km(&k->mgr);
	return k;
}

static inline void xfx_km_stop(struct xfx_km *k)
{
	xfrm_unregister_km(&k->mgr);
	k->net = NULL;
}

// ---- SAs ----

// IPv4 SA operations, transform type and modes, registered once when the system has none.
extern "C" void xfx_engine_ready(void);

// The test transform behind protocol 51 ("ktest-AH"): AH's header layout (next header, length,
// reserved, SPI, sequence number) followed by a check value over the payload, so that an
// altered payload fails as an integrity failure. It follows the encapsulation modes' layout
// contract: on output the transport header marks its gap and the mac header the byte that names
// the next protocol; on input it leaves the data at the payload and the transport header where
// the headers in front of it must move.
#define XFX_AH_HLEN 24
#define XFX_AH_ICV_OFF 12

struct xfx_ah_ctl {
	// Asynchronous input: the next packet is kept here and -EINPROGRESS returned; the case
	// resumes it with xfrm_input_resume(held, held_nexthdr).
	bool input_async;
	struct sk_buff *held;
	int held_nexthdr;
	// Asynchronous output, the same: resumed with xfrm_output_resume(held_out, 0).
	bool output_async;
	struct sk_buff *held_out;
	int inputs;
	int outputs;
};

extern "C" struct xfx_ah_ctl xfx_ah;
// Writes the test header at hdr for a payload of len bytes behind it.
extern "C" void xfx_ah_header(u8 *hdr, u8 nexthdr, __be32 spi, u32 seq, const u8 *payload,
			      unsigned int len);

// A valid-looking SA (not bound to type or modes) for the tables' own tests.
static inline struct xfrm_state *xfx_state(struct net *net, u8 proto, u32 spi, xfrm_address_t d,
					   xfrm_address_t s, u32 reqid, u8 mode)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return NULL;
	x->id.daddr = d;
	x->id.spi = htonl(spi);
	x->id.proto = proto;
	x->props.saddr = s;
	x->props.family = AF_INET;
	x->props.reqid = reqid;
	x->props.mode = mode;
	x->km.state = XFRM_STATE_VALID;
	return x;
}

// IPv4 flow key.
static inline struct flowi xfx_flow4(__be32 s, __be32 d, u8 proto, u16 sport, u16 dport)
{
	struct flowi fl;

	memset(&fl, 0, sizeof(fl));
	fl.u.ip4.saddr = s;
	fl.u.ip4.daddr = d;
	fl.u.ip4.flowi4_proto = proto;
	fl.u.ip4.fl4_sport = htons(sport);
	fl.u.ip4.fl4_dport = htons(dport);
	return fl;
}

// Loopback routes bypass IPsec by default (disable_xfrm); a case that wants its policies applied
// to 127.0.0.1 lifts that for its run.
struct xfx_lo_xfrm_guard {
	int was;

	__always_inline xfx_lo_xfrm_guard()
	{
		struct in_device *in_dev;

		rtnl_lock();
		in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
		was = IN_DEV_CONF_GET(in_dev, NOXFRM);
		IN_DEV_CONF_SET(in_dev, NOXFRM, 0);
		rt_cache_flush(&init_net);
		rtnl_unlock();
	}
	__always_inline ~xfx_lo_xfrm_guard()
	{
		rtnl_lock();
		IN_DEV_CONF_SET(__in_dev_get_rtnl(init_net.loopback_dev), NOXFRM, was);
		rt_cache_flush(&init_net);
		rtnl_unlock();
	}
};
