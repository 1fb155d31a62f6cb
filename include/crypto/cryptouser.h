// The algorithm reports of the crypto configuration interface: one netlink attribute per
// front end, a fixed record with NUL-padded names and host-order sizes. The records' layout is
// what user space reads.
#pragma once
#include <norvo/types.h>
#include <norvo/crypto.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <net/netlink.h>

enum crypto_attr_type_cfg {
	CRYPTOCFGA_UNSPEC = 0,
	CRYPTOCFGA_PRIORITY_VAL = 1,
	CRYPTOCFGA_REPORT_LARVAL = 2,
	CRYPTOCFGA_REPORT_HASH = 3,
	CRYPTOCFGA_REPORT_BLKCIPHER = 4,
	CRYPTOCFGA_REPORT_AEAD = 5,
	CRYPTOCFGA_REPORT_COMPRESS = 6,
	CRYPTOCFGA_REPORT_RNG = 7,
	CRYPTOCFGA_REPORT_CIPHER = 8,
};

#define CRYPTO_MAX_NAME CRYPTO_MAX_ALG_NAME

struct crypto_report_blkcipher {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	unsigned int blocksize;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};
static_assert(sizeof(struct crypto_report_blkcipher) == 144);

struct crypto_report_aead {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	unsigned int blocksize;
	unsigned int maxauthsize;
	unsigned int ivsize;
};
static_assert(sizeof(struct crypto_report_aead) == 140);

struct crypto_report_hash {
	char type[CRYPTO_MAX_NAME];
	unsigned int blocksize;
	unsigned int digestsize;
};
static_assert(sizeof(struct crypto_report_hash) == 72);

struct crypto_report_comp {
	char type[CRYPTO_MAX_NAME];
};
static_assert(sizeof(struct crypto_report_comp) == 64);

struct crypto_report_rng {
	char type[CRYPTO_MAX_NAME];
	unsigned int seedsize;
};
static_assert(sizeof(struct crypto_report_rng) == 68);

// A name into a fixed field: cut to leave the last byte NUL, the rest of the field zero.
static inline void crypto_report_name(char *field, const char *name)
{
	strncpy(field, name, CRYPTO_MAX_NAME - 1);
	field[CRYPTO_MAX_NAME - 1] = '\0';
}

// The record as one attribute; -EMSGSIZE when the packet has no room for it.
static inline int crypto_report_put(struct sk_buff *skb, int attrtype, const void *rec, int len)
{
	return nla_put(skb, attrtype, len, rec) ? -EMSGSIZE : 0;
}
