// Moving a policy and its SAs to new tunnel endpoints without renegotiating keys: the policy's
// templates take the new addresses, every affected SA is cloned with them (keys, counters and
// sequence numbers included) and inserted, then the old SAs go.
//
// Until the last step nothing visible changes for traffic: a failure deletes the clones and
// leaves the old SAs and templates as they were.
//
// Locks: the namespace's policy lock (read) to find the policy, the policy's own lock to change
// its templates, xfrm_state_lock for SA lookups and insertions.
#include <net/xfrm.h>
#include "xfrm_internal.h"
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/export.h>

static bool xfrm_migrate_selector_match(const struct xfrm_selector *sel_cmp,
					const struct xfrm_selector *sel_tgt)
{
	if (sel_cmp->proto == IPSEC_PROTO_ANY) {
		return sel_tgt->family == sel_cmp->family &&
		       xfrm_addr_equal(&sel_tgt->daddr, &sel_cmp->daddr, sel_cmp->family) &&
		       xfrm_addr_equal(&sel_tgt->saddr, &sel_cmp->saddr, sel_cmp->family) &&
		       sel_tgt->prefixlen_d == sel_cmp->prefixlen_d &&
		       sel_tgt->prefixlen_s == sel_cmp->prefixlen_s;
	}
	return memcmp(sel_tgt, sel_cmp, sizeof(*sel_tgt)) == 0;
}

static struct xfrm_policy *xfrm_migrate_policy_find(const struct xfrm_selector *sel, u8 dir,
						    u8 type, struct net *net)
{
	struct xfrm_policy *pol, *ret = NULL;
	u32 priority = ~0U;

	if (dir >= XFRM_POLICY_MAX)
		return NULL;
	read_lock_bh(&net->xfrm.xfrm_policy_lock);
	hlist_for_each_entry(pol, xfrm_policy_chain_direct(net, &sel->daddr, &sel->saddr,
							    sel->family, dir), bydst) {
		if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type) {
			ret = pol;
			priority = ret->priority;
			break;
		}
	}
	hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
		if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type &&
		    pol->priority < priority) {
			ret = pol;
			break;
		}
	}
	if (ret)
		xfrm_pol_hold(ret);
	read_unlock_bh(&net->xfrm.xfrm_policy_lock);
	return ret;
}

static bool migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
	if (t->mode != m->mode || t->id.proto != m->proto)
		return false;
	if (m->reqid && t->reqid != m->reqid)
		return false;
	switch (t->mode) {
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return xfrm_addr_equal(&t->id.daddr, &m->old_daddr, m->old_family) &&
		       xfrm_addr_equal(&t->saddr, &m->old_saddr, m->old_family);
	}
	// Transport templates carry no addresses.
	return true;
}

static int xfrm_policy_migrate(struct xfrm_policy *pol, struct xfrm_migrate *m, int num_migrate)
{
	struct xfrm_migrate *mp;
	int i, j, n = 0;

	write_lock_bh(&pol->lock);
	if (unlikely(pol->walk.dead)) {
		write_unlock_bh(&pol->lock);
		return -ENOENT;
	}

	for (i = 0; i < pol->xfrm_nr; i++) {
		for (j = 0, mp = m; j < num_migrate; j++, mp++) {
			if (!migrate_tmpl_match(mp, &pol->xfrm_vec[i]))
				continue;
			n++;
			if (pol->xfrm_vec[i].mode != XFRM_MODE_TUNNEL &&
			    pol->xfrm_vec[i].mode != XFRM_MODE_BEET)
				continue;
			memcpy(&pol->xfrm_vec[i].id.daddr, &mp->new_daddr, sizeof(xfrm_address_t));
			memcpy(&pol->xfrm_vec[i].saddr, &mp->new_saddr, sizeof(xfrm_address_t));
			pol->xfrm_vec[i].encap_family = mp->new_family;
			// Bundles built on the old endpoints are stale now.
			atomic_inc(&pol->genid);
		}
	}
	write_unlock_bh(&pol->lock);

	if (!n)
		return -ENODATA;
	return 0;
}

static bool xfrm_migrate_family_ok(u16 family)
{
	return family == AF_INET || family == AF_INET6;
}

static int xfrm_migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
	int i, j;

	if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
		return -EINVAL;

	for (i = 0; i < num_migrate; i++) {
		// The families index address comparisons and hashes: refuse what they cannot.
		if (!xfrm_migrate_family_ok(m[i].old_family) ||
		    !xfrm_migrate_family_ok(m[i].new_family) || m[i].mode >= XFRM_MODE_MAX)
			return -EINVAL;
		if (xfrm_addr_equal(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
		    xfrm_addr_equal(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family))
			return -EINVAL;
		if (xfrm_addr_any(&m[i].new_daddr, m[i].new_family) ||
		    xfrm_addr_any(&m[i].new_saddr, m[i].new_family))
			return -EINVAL;

		for (j = i + 1; j < num_migrate; j++) {
			if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
			    !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) &&
			    m[i].proto == m[j].proto && m[i].mode == m[j].mode &&
			    m[i].reqid == m[j].reqid && m[i].old_family == m[j].old_family)
				return -EINVAL;
		}
	}
	return 0;
}

struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net)
{
	struct xfrm_state *x, *found = NULL;
	struct hlist_head *head;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	if (m->reqid) {
		unsigned int h = m->old_family ^ m->reqid;
		u32 a = 0;

		// The destination hash of the SA tables, computed the way they do.
		if (m->old_family == AF_INET)
			a = ntohl(m->old_daddr.a4 + m->old_saddr.a4);
		else if (m->old_family == AF_INET6)
			a = ntohl(m->old_daddr.a6[2] ^ m->old_daddr.a6[3] ^ m->old_saddr.a6[2] ^
				  m->old_saddr.a6[3]);
		h ^= a;
		head = net->xfrm.state_bydst + ((h ^ (h >> 16)) & net->xfrm.state_hmask);
		hlist_for_each_entry(x, head, bydst) {
			if (x->props.mode != m->mode || x->id.proto != m->proto)
				continue;
			if (x->props.reqid != m->reqid)
				continue;
			if (!xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
			    !xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
				continue;
			found = x;
			break;
		}
	} else {
		unsigned int h = m->old_family;
		u32 a = 0;

		if (m->old_family == AF_INET)
			a = ntohl(m->old_daddr.a4 + m->old_saddr.a4);
		else if (m->old_family == AF_INET6)
			a = ntohl(m->old_daddr.a6[2] ^ m->old_daddr.a6[3] ^ m->old_saddr.a6[2] ^
				  m->old_saddr.a6[3]);
		h ^= a;
		head = net->xfrm.state_bysrc + ((h ^ (h >> 16)) & net->xfrm.state_hmask);
		hlist_for_each_entry(x, head, bysrc) {
			if (x->props.mode != m->mode || x->id.proto != m->proto)
				continue;
			if (!xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
			    !xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
				continue;
			found = x;
			break;
		}
	}
	if (found)
		xfrm_state_hold(found);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return found;
}
EXPORT_SYMBOL(xfrm_migrate_state_find);

static void *xfrm_dup(const void *src, size_t len)
{
	void *p = kmalloc(len, GFP_KERNEL);

	if (p)
		memcpy(p, src, len);
	return p;
}

static struct xfrm_state *xfrm_state_clone(struct xfrm_state *orig)
{
	struct net *net = xs_net(orig);
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return NULL;

	memcpy(&x->id, &orig->id, sizeof(x->id));
	memcpy(&x->sel, &orig->sel, sizeof(x->sel));
	memcpy(&x->lft, &orig->lft, sizeof(x->lft));
	x->props.mode = orig->props.mode;
	x->props.replay_window = orig->props.replay_window;
	x->props.reqid = orig->props.reqid;
	x->props.family = orig->props.family;
	x->props.saddr = orig->props.saddr;

	if (orig->aalg) {
		x->aalg = (struct xfrm_algo_auth *)xfrm_dup(orig->aalg,
							    xfrm_alg_auth_len(orig->aalg));
		if (!x->aalg)
			goto error;
	}
	x->props.aalgo = orig->props.aalgo;

	if (orig->aead) {
		x->aead = (struct xfrm_algo_aead *)xfrm_dup(orig->aead, aead_len(orig->aead));
		if (!x->aead)
			goto error;
	}
	if (orig->ealg) {
		x->ealg = (struct xfrm_algo *)xfrm_dup(orig->ealg, xfrm_alg_len(orig->ealg));
		if (!x->ealg)
			goto error;
	}
	x->props.ealgo = orig->props.ealgo;

	if (orig->calg) {
		x->calg = (struct xfrm_algo *)xfrm_dup(orig->calg, xfrm_alg_len(orig->calg));
		if (!x->calg)
			goto error;
	}
	x->props.calgo = orig->props.calgo;

	if (orig->encap) {
		x->encap = (struct xfrm_encap_tmpl *)xfrm_dup(orig->encap, sizeof(*x->encap));
		if (!x->encap)
			goto error;
	}
	if (orig->coaddr) {
		x->coaddr = (xfrm_address_t *)xfrm_dup(orig->coaddr, sizeof(*x->coaddr));
		if (!x->coaddr)
			goto error;
	}

	// The clone carries on where the original stands: a peer that sees sequence numbers
	// start again from zero would refuse them as replays, and an SA that sends numbers it
	// already used gives away its protection.
	if (orig->replay_esn) {
		unsigned int len = xfrm_replay_state_esn_len(orig->replay_esn);

		x->replay_esn = (struct xfrm_replay_state_esn *)kmalloc(len, GFP_KERNEL);
		x->preplay_esn = (struct xfrm_replay_state_esn *)kmalloc(len, GFP_KERNEL);
		if (!x->replay_esn || !x->preplay_esn)
			goto error;
	}
	// One snapshot of the counters, taken under the lock the packet paths update them under.
	spin_lock_bh(&orig->lock);
	if (orig->replay_esn) {
		unsigned int len = xfrm_replay_state_esn_len(orig->replay_esn);

		memcpy(x->replay_esn, orig->replay_esn, len);
		memcpy(x->preplay_esn, orig->preplay_esn ? orig->preplay_esn : orig->replay_esn,
		       len);
		x->preplay_esn->bmp_len = x->replay_esn->bmp_len;
	}
	x->replay = orig->replay;
	x->preplay = orig->preplay;
	spin_unlock_bh(&orig->lock);

	memcpy(&x->mark, &orig->mark, sizeof(x->mark));

	if (xfrm_init_state(x) < 0)
		goto error;

	x->props.flags = orig->props.flags;
	x->props.extra_flags = orig->props.extra_flags;
	x->tfcpad = orig->tfcpad;
	x->replay_maxdiff = orig->replay_maxdiff;
	x->replay_maxage = orig->replay_maxage;
	x->curlft.add_time = orig->curlft.add_time;
	x->km.state = orig->km.state;
	x->km.seq = orig->km.seq;
	return x;

error:
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	return NULL;
}

struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
	struct xfrm_state *xc;

	xc = xfrm_state_clone(x);
	if (!xc)
		return NULL;

	memcpy(&xc->id.daddr, &m->new_daddr, sizeof(xc->id.daddr));
	memcpy(&xc->props.saddr, &m->new_saddr, sizeof(xc->props.saddr));

	if (xfrm_addr_equal(&x->id.daddr, &m->new_daddr, m->new_family)) {
		// The destination/SPI/protocol triple stays the same, and the old SA still holds
		// it: insert beside it instead of adding (which would refuse the duplicate).
		xfrm_state_insert(xc);
	} else {
		if (xfrm_state_add(xc) < 0)
			goto error;
	}
	return xc;
error:
	xc->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(xc);
	return NULL;
}
EXPORT_SYMBOL(xfrm_state_migrate);

static void xfrm_states_put(struct xfrm_state **states, int n)
{
	for (int i = 0; i < n; i++)
		xfrm_state_put(states[i]);
}

static void xfrm_states_delete(struct xfrm_state **states, int n)
{
	for (int i = 0; i < n; i++)
		xfrm_state_delete(states[i]);
}

int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m,
		 int num_migrate, struct xfrm_kmaddress *k, struct net *net)
{
	int i, err, nx_cur = 0, nx_new = 0;
	struct xfrm_policy *pol = NULL;
	struct xfrm_state *x, *xc;
	struct xfrm_state *x_cur[XFRM_MAX_DEPTH];
	struct xfrm_state *x_new[XFRM_MAX_DEPTH];
	struct xfrm_migrate *mp;

	err = xfrm_migrate_check(m, num_migrate);
	if (err < 0)
		goto out;

	pol = xfrm_migrate_policy_find(sel, dir, type, net);
	if (!pol) {
		err = -ENOENT;
		goto out;
	}

	for (i = 0, mp = m; i < num_migrate; i++, mp++) {
		x = xfrm_migrate_state_find(mp, net);
		if (x) {
			x_cur[nx_cur] = x;
			nx_cur++;
			xc = xfrm_state_migrate(x, mp);
			if (xc) {
				x_new[nx_new] = xc;
				nx_new++;
			} else {
				err = -ENODATA;
				goto restore_state;
			}
		}
	}

	err = xfrm_policy_migrate(pol, m, num_migrate);
	if (err < 0)
		goto restore_state;

	if (nx_cur) {
		xfrm_states_put(x_cur, nx_cur);
		xfrm_states_delete(x_cur, nx_cur);
	}

	km_migrate(sel, dir, type, m, num_migrate, k);
	xfrm_pol_put(pol);
	return 0;
out:
	return err;

restore_state:
	if (pol)
		xfrm_pol_put(pol);
	if (nx_cur)
		xfrm_states_put(x_cur, nx_cur);
	if (nx_new)
		xfrm_states_delete(x_new, nx_new);
	return err;
}
EXPORT_SYMBOL(xfrm_migrate);
