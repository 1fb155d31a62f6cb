// Test fixture of the IPv6 core suites (test image only): a small transport of family 10 whose
// sockets carry the IPv6 state at the end of their object, as every IPv6 protocol does, with a
// port reservation that refuses one chosen port. Each including suite registers it under its
// own name.
#pragma once
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <norvo/ktest.h>
#include <norvo/string.h>

#define T6_PROTO 253
#define T6_BUSY_PORT 7777 // get_port refuses this one
#define T6_AUTO_PORT 40000 // what get_port chooses for port 0

struct t6_sock {
	struct inet_sock inet;
	u32 private_word;
	struct ipv6_pinfo inet6; // last, as the family expects
};

static int t6_inits, t6_hashes;

static void t6_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

static int t6_init(struct sock *)
{
	t6_inits++;
	return 0;
}

static void t6_destroy(struct sock *sk)
{
	inet6_destroy_sock(sk);
}

static int t6_get_port(struct sock *sk, unsigned short snum)
{
	if (snum == T6_BUSY_PORT)
		return 1;
	inet_sk(sk)->inet_num = snum ? snum : T6_AUTO_PORT;
	return 0;
}

static void t6_hash(struct sock *)
{
	t6_hashes++;
}

static void t6_unhash(struct sock *) {}

static struct proto t6_prot;
static bool t6_registered;

static struct inet_protosw t6_dgram_sw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = T6_PROTO,
	.prot = &t6_prot,
	.ops = &inet6_dgram_ops,
	.flags = 0,
};

static struct inet_protosw t6_stream_sw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = T6_PROTO,
	.prot = &t6_prot,
	.ops = &inet6_stream_ops,
	.flags = INET_PROTOSW_REUSE,
};

static struct inet_protosw t6_raw_sw = {
	.list = {},
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP,
	.prot = &t6_prot,
	.ops = &inet6_dgram_ops,
	.flags = 0,
};

static void t6_fill(struct proto *p, const char *name)
{
	strcpy(p->name, name);
	p->close = t6_close;
	p->init = t6_init;
	p->destroy = t6_destroy;
	p->get_port = t6_get_port;
	p->hash = t6_hash;
	p->unhash = t6_unhash;
	p->obj_size = sizeof(struct t6_sock);
}

static bool t6_setup(struct ktest *t)
{
	if (!t6_registered) {
		t6_fill(&t6_prot, T6_NAME);
		if (proto_register(&t6_prot, 1)) {
			KTEST_EXPECT(t, false);
			return false;
		}
		t6_registered = true;
	}
	KTEST_EXPECT(t, inet6_register_protosw(&t6_dgram_sw) == 0);
	KTEST_EXPECT(t, inet6_register_protosw(&t6_stream_sw) == 0);
	KTEST_EXPECT(t, inet6_register_protosw(&t6_raw_sw) == 0);
	return true;
}

static void t6_teardown(void)
{
	inet6_unregister_protosw(&t6_raw_sw);
	inet6_unregister_protosw(&t6_stream_sw);
	inet6_unregister_protosw(&t6_dgram_sw);
}

