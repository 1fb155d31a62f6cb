// The checks the netlink key manager makes of everything user space gives it, before any of it
// reaches the engine: selectors, SA and policy records, templates, algorithm records, SPI ranges
// and walk filters. Nothing here has state or takes locks.
#include "xfrm_user.h"
#include <norvo/errno.h>
#include <norvo/string.h>

#define XFRM_SHARE_UNIQUE 3
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define IPPROTO_ROUTING_ 43
#define IPPROTO_DSTOPTS_ 60

constinit const struct nla_policy xfrm_user_policy_table[XFRMA_MAX + 1] = {
	{}, // XFRMA_UNSPEC
	{ NLA_UNSPEC, sizeof(struct xfrm_algo) }, // XFRMA_ALG_AUTH
	{ NLA_UNSPEC, sizeof(struct xfrm_algo) }, // XFRMA_ALG_CRYPT
	{ NLA_UNSPEC, sizeof(struct xfrm_algo) }, // XFRMA_ALG_COMP
	{ NLA_UNSPEC, sizeof(struct xfrm_encap_tmpl) }, // XFRMA_ENCAP
	{ NLA_UNSPEC, sizeof(struct xfrm_user_tmpl) }, // XFRMA_TMPL
	{ NLA_UNSPEC, sizeof(struct xfrm_usersa_info) }, // XFRMA_SA
	{ NLA_UNSPEC, sizeof(struct xfrm_userpolicy_info) }, // XFRMA_POLICY
	{ NLA_UNSPEC, 8 }, // XFRMA_SEC_CTX
	{ NLA_UNSPEC, sizeof(struct xfrm_lifetime_cur) }, // XFRMA_LTIME_VAL
	{ NLA_UNSPEC, sizeof(struct xfrm_replay_state) }, // XFRMA_REPLAY_VAL
	{ NLA_U32, 0 }, // XFRMA_REPLAY_THRESH
	{ NLA_U32, 0 }, // XFRMA_ETIMER_THRESH
	{ NLA_UNSPEC, sizeof(xfrm_address_t) }, // XFRMA_SRCADDR
	{ NLA_UNSPEC, sizeof(xfrm_address_t) }, // XFRMA_COADDR
	{ NLA_U64, 0 }, // XFRMA_LASTUSED
	{ NLA_UNSPEC, sizeof(struct xfrm_userpolicy_type) }, // XFRMA_POLICY_TYPE
	{}, // XFRMA_MIGRATE
	{ NLA_UNSPEC, sizeof(struct xfrm_algo_aead) }, // XFRMA_ALG_AEAD
	{}, // XFRMA_KMADDRESS
	{ NLA_UNSPEC, sizeof(struct xfrm_algo_auth) }, // XFRMA_ALG_AUTH_TRUNC
	{ NLA_UNSPEC, sizeof(struct xfrm_mark) }, // XFRMA_MARK
	{ NLA_U32, 0 }, // XFRMA_TFCPAD
	{ NLA_UNSPEC, sizeof(struct xfrm_replay_state_esn) }, // XFRMA_REPLAY_ESN_VAL
	{ NLA_U32, 0 }, // XFRMA_SA_EXTRA_FLAGS
	{ NLA_U8, 0 }, // XFRMA_PROTO
	{ NLA_UNSPEC, sizeof(struct xfrm_address_filter) }, // XFRMA_ADDRESS_FILTER
};

static int xfrm_user_addr_bits(u16 family)
{
	switch (family) {
	case AF_INET:
		return 32;
	case AF_INET6:
		return 128;
	}
	return -1;
}

int xfrm_user_verify_selector(const struct xfrm_selector *sel, bool any_family)
{
	int bits = xfrm_user_addr_bits(sel->family);

	// An SA's selector may name no family: it then carries any traffic, and its prefixes and
	// addresses would mean nothing.
	if (sel->family == 0 && any_family)
		return sel->prefixlen_d || sel->prefixlen_s ? -EINVAL : 0;
	if (bits < 0)
		return -EINVAL;
	if (sel->prefixlen_d > bits || sel->prefixlen_s > bits)
		return -EINVAL;
	return 0;
}

// An algorithm record's key must lie within its attribute and its name must end inside it.
static bool xfrm_user_algo_ok(const struct nlattr *a, unsigned int fixed, unsigned int key_bits)
{
	const char *name = (const char *)nla_data(a);

	if ((unsigned int)nla_len(a) < fixed + (key_bits + 7) / 8)
		return false;
	return memchr(name, 0, 64) != nullptr;
}

static int xfrm_user_verify_algs(struct nlattr **attrs)
{
	const struct nlattr *a;

	static const int plain[] = { XFRMA_ALG_AUTH, XFRMA_ALG_CRYPT, XFRMA_ALG_COMP };

	for (int t : plain) {
		a = attrs[t];
		if (a && !xfrm_user_algo_ok(a, sizeof(struct xfrm_algo),
					    ((const struct xfrm_algo *)nla_data(a))->alg_key_len))
			return -EINVAL;
	}
	a = attrs[XFRMA_ALG_AUTH_TRUNC];
	if (a && !xfrm_user_algo_ok(a, sizeof(struct xfrm_algo_auth),
				    ((const struct xfrm_algo_auth *)nla_data(a))->alg_key_len))
		return -EINVAL;
	a = attrs[XFRMA_ALG_AEAD];
	if (a && !xfrm_user_algo_ok(a, sizeof(struct xfrm_algo_aead),
				    ((const struct xfrm_algo_aead *)nla_data(a))->alg_key_len))
		return -EINVAL;
	return 0;
}

int xfrm_user_verify_newsa(const struct xfrm_usersa_info *p, struct nlattr **attrs)
{
	bool auth = attrs[XFRMA_ALG_AUTH] || attrs[XFRMA_ALG_AUTH_TRUNC];
	bool crypt = attrs[XFRMA_ALG_CRYPT], comp = attrs[XFRMA_ALG_COMP];
	bool aead = attrs[XFRMA_ALG_AEAD];
	int err;

	if (p->family != AF_INET && p->family != AF_INET6)
		return -EINVAL;
	err = xfrm_user_verify_selector(&p->sel, true);
	if (err)
		return err;
	if (attrs[XFRMA_ALG_AUTH] && attrs[XFRMA_ALG_AUTH_TRUNC])
		return -EINVAL;
	switch (p->id.proto) {
	case IPPROTO_AH:
		if (!auth || crypt || comp || aead || attrs[XFRMA_TFCPAD])
			return -EINVAL;
		break;
	case IPPROTO_ESP:
		if (comp || (!auth && !crypt && !aead) || (aead && (auth || crypt)))
			return -EINVAL;
		if (attrs[XFRMA_TFCPAD] && p->mode != XFRM_MODE_TUNNEL)
			return -EINVAL;
		break;
	case IPPROTO_COMP:
		if (!comp || auth || crypt || aead || attrs[XFRMA_TFCPAD])
			return -EINVAL;
		// The compression parameter index is 16 bits wide.
		if (ntohl(p->id.spi) > 0xffff)
			return -EINVAL;
		break;
	default:
		return -EPROTONOSUPPORT;
	}
	err = xfrm_user_verify_algs(attrs);
	if (err)
		return err;
	if (p->mode >= XFRM_MODE_MAX)
		return -EINVAL;
	// Extended sequence numbers are not offered by the transforms of this system.
	if ((p->flags & XFRM_STATE_ESN) || attrs[XFRMA_REPLAY_ESN_VAL])
		return -EOPNOTSUPP;
	if (attrs[XFRMA_ENCAP]) {
		const struct xfrm_encap_tmpl *e =
			(const struct xfrm_encap_tmpl *)nla_data(attrs[XFRMA_ENCAP]);

		if (p->id.proto != IPPROTO_ESP || (e->encap_type != UDP_ENCAP_ESPINUDP_NON_IKE &&
						   e->encap_type != UDP_ENCAP_ESPINUDP))
			return -EINVAL;
	}
	return 0;
}

int xfrm_user_verify_usersa_id(const struct xfrm_usersa_id *p)
{
	return p->family == AF_INET || p->family == AF_INET6 ? 0 : -EINVAL;
}

int xfrm_user_verify_spi_request(const struct xfrm_userspi_info *p)
{
	const struct xfrm_usersa_info *info = &p->info;
	int err;

	if (info->family != AF_INET && info->family != AF_INET6)
		return -EINVAL;
	if (info->mode >= XFRM_MODE_MAX)
		return -EINVAL;
	err = xfrm_user_verify_selector(&info->sel, true);
	if (err)
		return err;
	return verify_spi_info(info->id.proto, p->min, p->max);
}

int xfrm_user_verify_policy_dir(u8 dir)
{
	return dir < XFRM_POLICY_MAX ? 0 : -EINVAL;
}

int xfrm_user_verify_newpolicy(const struct xfrm_userpolicy_info *p)
{
	int err;

	if (p->share > XFRM_SHARE_UNIQUE)
		return -EINVAL;
	if (p->action != XFRM_POLICY_ALLOW && p->action != XFRM_POLICY_BLOCK)
		return -EINVAL;
	err = xfrm_user_verify_selector(&p->sel, false);
	if (err)
		return err;
	err = xfrm_user_verify_policy_dir(p->dir);
	if (err)
		return err;
	// An index names its direction in its low bits; one that names another is not this policy.
	if (p->index && xfrm_policy_id2dir(p->index) != p->dir)
		return -EINVAL;
	return 0;
}

int xfrm_user_verify_policy_type(struct nlattr **attrs, u8 *type)
{
	*type = XFRM_POLICY_TYPE_MAIN;
	if (attrs[XFRMA_POLICY_TYPE]) {
		const struct xfrm_userpolicy_type *upt =
			(const struct xfrm_userpolicy_type *)nla_data(attrs[XFRMA_POLICY_TYPE]);

		if (upt->type >= XFRM_POLICY_TYPE_MAX)
			return -EINVAL;
		*type = upt->type;
	}
	return 0;
}

int xfrm_user_verify_tmpls(const struct xfrm_user_tmpl *ut, int n, u16 family)
{
	u16 prev = family;

	if (n < 0 || n > XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < n; i++) {
		u16 f = ut[i].family ? ut[i].family : prev;

		if (ut[i].mode >= XFRM_MODE_MAX)
			return -EINVAL;
		// Only a tunnel carries packets of one family inside another.
		if (ut[i].mode == XFRM_MODE_TRANSPORT && f != prev)
			return -EINVAL;
		if (f != AF_INET && f != AF_INET6)
			return -EINVAL;
		switch (ut[i].id.proto) {
		case IPPROTO_AH:
		case IPPROTO_ESP:
		case IPPROTO_COMP:
		case IPPROTO_ROUTING_:
		case IPPROTO_DSTOPTS_:
		case IPSEC_PROTO_ANY:
			break;
		default:
			return -EINVAL;
		}
		prev = f;
	}
	return 0;
}

int xfrm_user_verify_filter(const struct xfrm_address_filter *f)
{
	int bits = xfrm_user_addr_bits(f->family);

	if (f->family == 0)
		return f->splen || f->dplen ? -EINVAL : 0;
	if (bits < 0 || f->splen > bits || f->dplen > bits)
		return -EINVAL;
	return 0;
}
