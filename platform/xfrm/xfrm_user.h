// The NETLINK_XFRM message family as iproute2's "ip xfrm" speaks it: message numbers, the fixed
// headers of each message, attribute numbers and multicast groups. Everything here crosses the
// user-kernel boundary; the sizes are those of an i386 program (64-bit fields 4-byte aligned).
// The records the engine shares with it (selector, lifetimes, identity, statistics, algorithm
// records) are the engine's own, from <net/xfrm.h>.
#pragma once
#include <net/xfrm.h>
#include <net/netlink.h>
#include <norvo/in.h>

// Attributes.
enum {
	XFRMA_UNSPEC,
	XFRMA_ALG_AUTH,		// struct xfrm_algo
	XFRMA_ALG_CRYPT,	// struct xfrm_algo
	XFRMA_ALG_COMP,		// struct xfrm_algo
	XFRMA_ENCAP,		// struct xfrm_encap_tmpl
	XFRMA_TMPL,		// struct xfrm_user_tmpl[]
	XFRMA_SA,
	XFRMA_POLICY,
	XFRMA_SEC_CTX,
	XFRMA_LTIME_VAL,	// struct xfrm_lifetime_cur
	XFRMA_REPLAY_VAL,	// struct xfrm_replay_state
	XFRMA_REPLAY_THRESH,	// u32
	XFRMA_ETIMER_THRESH,	// u32
	XFRMA_SRCADDR,		// xfrm_address_t
	XFRMA_COADDR,		// xfrm_address_t
	XFRMA_LASTUSED,		// u64
	XFRMA_POLICY_TYPE,	// struct xfrm_userpolicy_type
	XFRMA_MIGRATE,
	XFRMA_ALG_AEAD,		// struct xfrm_algo_aead
	XFRMA_KMADDRESS,
	XFRMA_ALG_AUTH_TRUNC,	// struct xfrm_algo_auth
	XFRMA_MARK,		// struct xfrm_mark
	XFRMA_TFCPAD,		// u32
	XFRMA_REPLAY_ESN_VAL,
	XFRMA_SA_EXTRA_FLAGS,	// u32
	XFRMA_PROTO,		// u8
	XFRMA_ADDRESS_FILTER,	// struct xfrm_address_filter
	XFRMA_MAX = XFRMA_ADDRESS_FILTER,
};

#define XFRM_NR_MSGTYPES (XFRM_MSG_MAX + 1 - XFRM_MSG_BASE)
#define XFRMNLGRP_MAX XFRMNLGRP_MAPPING

struct xfrm_usersa_info {
	struct xfrm_selector sel;
	struct xfrm_id id;
	xfrm_address_t saddr;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_stats stats;
	u32 seq;
	u32 reqid;
	u16 family;
	u8 mode;
	u8 replay_window;
	u8 flags;
} __attribute__((aligned(4)));

struct xfrm_usersa_id {
	xfrm_address_t daddr;
	__be32 spi;
	u16 family;
	u8 proto;
};

struct xfrm_usersa_flush {
	u8 proto;
};

struct xfrm_userspi_info {
	struct xfrm_usersa_info info;
	u32 min;
	u32 max;
};

struct xfrm_userpolicy_info {
	struct xfrm_selector sel;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	u32 priority;
	u32 index;
	u8 dir;
	u8 action;
	u8 flags;
	u8 share;
} __attribute__((aligned(4)));

struct xfrm_userpolicy_id {
	struct xfrm_selector sel;
	u32 index;
	u8 dir;
};

struct xfrm_userpolicy_type {
	u8 type;
	u16 reserved1;
	u8 reserved2;
};

struct xfrm_user_tmpl {
	struct xfrm_id id;
	u16 family;
	xfrm_address_t saddr;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};

struct xfrm_user_expire {
	struct xfrm_usersa_info state;
	u8 hard;
};

struct xfrm_user_polexpire {
	struct xfrm_userpolicy_info pol;
	u8 hard;
};

struct xfrm_user_acquire {
	struct xfrm_id id;
	xfrm_address_t saddr;
	struct xfrm_selector sel;
	struct xfrm_userpolicy_info policy;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
	u32 seq;
};

struct xfrm_aevent_id {
	struct xfrm_usersa_id sa_id;
	xfrm_address_t saddr;
	u32 flags;
	u32 reqid;
};

// What the wire says, checked against the i386 program's layout.
static_assert(sizeof(struct xfrm_selector) == 56);
static_assert(sizeof(struct xfrm_id) == 24);
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);
static_assert(sizeof(struct xfrm_usersa_info) == 220);
static_assert(__builtin_offsetof(struct xfrm_usersa_info, lft) == 96);
static_assert(__builtin_offsetof(struct xfrm_usersa_info, stats) == 192);
static_assert(__builtin_offsetof(struct xfrm_usersa_info, reqid) == 208);
static_assert(__builtin_offsetof(struct xfrm_usersa_info, flags) == 216);
static_assert(sizeof(struct xfrm_usersa_id) == 24);
static_assert(sizeof(struct xfrm_userspi_info) == 228);
static_assert(sizeof(struct xfrm_userpolicy_info) == 164);
static_assert(__builtin_offsetof(struct xfrm_userpolicy_info, dir) == 160);
static_assert(sizeof(struct xfrm_userpolicy_id) == 64);
static_assert(sizeof(struct xfrm_user_tmpl) == 64);
static_assert(__builtin_offsetof(struct xfrm_user_tmpl, saddr) == 28);
static_assert(__builtin_offsetof(struct xfrm_user_tmpl, reqid) == 44);
static_assert(__builtin_offsetof(struct xfrm_user_tmpl, aalgos) == 52);
static_assert(sizeof(struct xfrm_user_expire) == 224);
static_assert(sizeof(struct xfrm_user_polexpire) == 168);
static_assert(sizeof(struct xfrm_user_acquire) == 276);
static_assert(sizeof(struct xfrm_aevent_id) == 48);
static_assert(sizeof(struct xfrm_userpolicy_type) == 6);
static_assert(sizeof(struct xfrm_address_filter) == 36);

extern "C" {
// The attribute table of every request: minimum lengths of the fixed-size attributes.
extern const struct nla_policy xfrm_user_policy_table[XFRMA_MAX + 1];

// Checks of what user space gives, each 0 or a negative error; none touches the engine.
int xfrm_user_verify_selector(const struct xfrm_selector *sel, bool any_family);
int xfrm_user_verify_newsa(const struct xfrm_usersa_info *p, struct nlattr **attrs);
int xfrm_user_verify_usersa_id(const struct xfrm_usersa_id *p);
int xfrm_user_verify_spi_request(const struct xfrm_userspi_info *p);
int xfrm_user_verify_newpolicy(const struct xfrm_userpolicy_info *p);
int xfrm_user_verify_policy_dir(u8 dir);
int xfrm_user_verify_policy_type(struct nlattr **attrs, u8 *type);
// Templates as given (count n); family is the policy selector's, for templates that name none.
int xfrm_user_verify_tmpls(const struct xfrm_user_tmpl *ut, int n, u16 family);
int xfrm_user_verify_filter(const struct xfrm_address_filter *f);
}

// Full record lengths of the algorithm records (key bits rounded up to bytes).
static inline unsigned int xfrm_user_algo_len(const struct xfrm_algo *a)
{
	return sizeof(*a) + (a->alg_key_len + 7) / 8;
}
static inline unsigned int xfrm_user_auth_len(const struct xfrm_algo_auth *a)
{
	return sizeof(*a) + (a->alg_key_len + 7) / 8;
}
static inline unsigned int xfrm_user_aead_len(const struct xfrm_algo_aead *a)
{
	return sizeof(*a) + (a->alg_key_len + 7) / 8;
}

// ESP, AH, IPcomp and the wildcard are found by SPI; other protocols by addresses.
static inline bool xfrm_user_id_proto_spi_keyed(u8 proto)
{
	return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP ||
	       proto == IPSEC_PROTO_ANY;
}

// Replay-event intervals reach user space in tenths of a second.
#define XFRM_AE_ETH_M 10

struct xfrm_user_link;
extern "C" int xfrm_user_check_request(const struct nlmsghdr *nlh,
				       const struct xfrm_user_link **link);
