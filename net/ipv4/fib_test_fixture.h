// Fixtures of the routing-table suites: building route requests, tables of their own (outside
// any namespace's table hash) and lookups.
#pragma once
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/byteorder.h>
#include <norvo/rcupdate.h>
#include "fib_lookup.h"

static inline __be32 fibt_ip(u8 a, u8 b, u8 c, u8 d)
{
	return htonl(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

// A request for a route; by default a host-scope local route on the loopback device, which
// needs no address or link state to be valid.
static inline struct fib_config fibt_cfg(__be32 dst, u8 plen, u8 type = RTN_LOCAL)
{
	struct fib_config cfg;

	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = dst;
	cfg.fc_dst_len = plen;
	cfg.fc_type = type;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_table = 100;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_nlinfo.nl_net = &init_net;
	if (type == RTN_LOCAL) {
		cfg.fc_scope = RT_SCOPE_HOST;
		cfg.fc_oif = init_net.loopback_dev->ifindex;
	} else if (fib_props[type <= RTN_MAX ? type : 0].error) {
		cfg.fc_scope = RT_SCOPE_UNIVERSE;
	} else {
		cfg.fc_scope = RT_SCOPE_LINK;
	}
	return cfg;
}

static inline int fibt_insert(struct fib_table *tb, struct fib_config cfg)
{
	int err;

	rtnl_lock();
	err = fib_table_insert(tb, &cfg);
	rtnl_unlock();
	return err;
}

static inline int fibt_delete(struct fib_table *tb, struct fib_config cfg)
{
	int err;

	rtnl_lock();
	err = fib_table_delete(tb, &cfg);
	rtnl_unlock();
	return err;
}

// A lookup as the packet paths make it: no reference, universe scope unless told otherwise.
static inline int fibt_lookup(struct fib_table *tb, __be32 dst, struct fib_result *res, u8 tos = 0,
			    int oif = 0)
{
	struct flowi4 fl4;
	int err;

	memset(&fl4, 0, sizeof(fl4));
	memset(res, 0, sizeof(*res));
	fl4.daddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_oif = oif;
	rcu_read_lock();
	err = fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF);
	rcu_read_unlock();
	return err;
}

// A table of its own; a case deletes its routes before freeing it.
static inline struct fib_table *fibt_table_new(struct ktest *t, u32 id = 100)
{
	struct fib_table *tb = fib_trie_table(id, nullptr);

	KTEST_EXPECT(t, tb != nullptr);
	return tb;
}

static inline void fibt_table_free(struct fib_table *tb)
{
	if (tb)
		fib_free_table(tb);
}
