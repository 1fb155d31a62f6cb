// The shared pieces of the IPsec suites' fixture (see xfrm_fixture.h).
#include "xfrm_fixture.h"

struct xfx_km xfx_km_current;

static void xfx_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi4 *fl4 = &fl->u.ip4;

	sel->daddr.a4 = fl4->daddr;
	sel->saddr.a4 = fl4->saddr;
	sel->family = AF_INET;
	sel->prefixlen_d = 32;
	sel->prefixlen_s = 32;
	sel->proto = fl4->flowi4_proto;
	sel->ifindex = fl4->flowi4_oif;
}

static void xfx_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
			     const xfrm_address_t *daddr, const xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	if (x->id.daddr.a4 == 0)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (x->props.saddr.a4 == 0)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET;
}

static struct xfrm_state_afinfo xfx_afinfo4 = {
	.family = AF_INET,
	.proto = IPPROTO_IPIP,
	.init_tempsel = xfx_init_tempsel,
	.init_temprop = xfx_init_temprop,
};

static int xfx_type_init(struct xfrm_state *x)
{
	x->props.header_len = 24;
	return 0;
}

static const struct xfrm_type xfx_type_ah = {
	.description = "ktest-AH",
	.proto = IPPROTO_AH,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = xfx_type_init,
};

static struct xfrm_mode xfx_mode_transport = { .encap = XFRM_MODE_TRANSPORT };
static struct xfrm_mode xfx_mode_tunnel = { .encap = XFRM_MODE_TUNNEL,
					    .flags = XFRM_MODE_FLAG_TUNNEL };

void xfx_engine_ready(void)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(AF_INET);

	if (afinfo)
		xfrm_state_put_afinfo(afinfo);
	else
		xfrm_state_register_afinfo(&xfx_afinfo4);
	// Slots the system already filled keep their owners: -EEXIST is fine here.
	xfrm_register_type(&xfx_type_ah, AF_INET);
	xfrm_register_mode(&xfx_mode_transport, AF_INET);
	xfrm_register_mode(&xfx_mode_tunnel, AF_INET);
}
