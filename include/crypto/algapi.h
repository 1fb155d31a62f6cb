// The interface for algorithm implementers: type front ends, templates and the instances they
// build, spawns that tie an instance to its inner algorithms, the request queue of asynchronous
// algorithms and the small block helpers.
//
// Template lists, instance lists and every cra_users list change only under crypto_alg_sem
// held for writing; a spawn's alg is read under the read lock. A crypto_queue has no lock of
// its own: its owner serialises access.
#pragma once
#include <norvo/crypto.h>
#include <norvo/list.h>
#include <norvo/kernel.h>

struct seq_file;
struct sk_buff;
struct module;

// The description of one algorithm type.
struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

// ---- Attribute vectors handed to templates ----

struct rtattr {
	unsigned short rta_len; // header plus payload
	unsigned short rta_type;
};
// The header is exactly 4 bytes, so RTA_LENGTH(0) is 4 and the payload starts right behind it
// without padding.
static_assert(sizeof(struct rtattr) == 4);

#define RTA_ALIGNTO 4U
// Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 becomes 8, while 8 stays
// 8. This works only because RTA_ALIGNTO is a power of two.
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
// Only the header is rounded here, so 5 payload bytes give 9; stepping to a following attribute
// takes another RTA_ALIGN, which makes it 12.
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
// An attribute that carries a crypto_attr_type has rta_len 12 and a payload of 8. The result is
// meaningful only when rta_len is at least 4.
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

enum crypto_attr_type_t {
	CRYPTOA_UNSPEC = 0,
	CRYPTOA_ALG = 1,
	CRYPTOA_TYPE = 2,
	CRYPTOA_U32 = 3,
};

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_attr_type {
	u32 type;
	u32 mask;
};

struct crypto_attr_u32 {
	u32 num;
};

// ---- Templates, instances, spawns ----

struct crypto_instance;

struct crypto_template {
	struct list_head list;
	struct hlist_head instances;
	struct module *module;
	struct crypto_instance *(*alloc)(struct rtattr **tb);
	void (*free)(struct crypto_instance *inst);
	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
	// Embedded by value, since crypto_tfm_alg_instance steps back from a handle's algorithm to the
	// instance around it.
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	struct hlist_node list;
	// A flexible array brings no storage of its own: whoever allocates an instance must add the
	// bytes wanted here.
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_spawn {
	struct list_head list;
	struct crypto_alg *alg;
	struct crypto_instance *inst;
	const struct crypto_type *frontend;
	u32 mask;
};

// ---- Request queue ----

struct crypto_queue {
	struct list_head list;
	// Points at the queue's own list head while nothing is backlogged, otherwise at the list
	// member of the first backlogged request; it is not NULL in the empty case. Because it can
	// point into the queue itself, a queue must not be copied by value once set up.
	struct list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

extern "C" {

int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_instance *inst);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
		      struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
		       struct crypto_instance *inst, const struct crypto_type *frontend);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
// Yields the front end's whole handle, not the crypto_tfm inside it: the hash spawns cast the
// result straight to crypto_shash or crypto_ahash, whose base is not the first member.
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
				    u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);

void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
void crypto_inc(u8 *a, unsigned int size);

// Front ends reach the registry through these.
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
				   u32 type, u32 mask);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
		       u32 mask);
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);

}

static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	return crypto_attr_alg2(rta, NULL, type, mask);
}

static inline void *crypto_instance_ctx(struct crypto_instance *inst)
{
	return inst->__ctx;
}

static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	// Valid only for a handle whose algorithm sits inside a crypto_instance. Nothing checks this,
	// and for a standalone algorithm the pointer would lead to unrelated memory.
	return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}

static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
	// The mask is the alignment minus one: with mask 15, a context at 0x1008 is moved up to
	// 0x1010, and with mask 0 it stays put. The start can move by up to the mask, so the context's
	// allocation needs that much slack.
	return PTR_ALIGN(crypto_tfm_ctx(tfm), crypto_tfm_alg_alignmask(tfm) + 1);
}

// Only peeks: the request stays queued and the backlog pointer does not move.
static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
	return queue->backlog == &queue->list ?
		       NULL :
		       container_of(queue->backlog, struct crypto_async_request, list);
}

static inline int crypto_requires_sync(u32 type, u32 mask)
{
	// Non-zero only when the mask covers CRYPTO_F_ASYNC and the type leaves it clear, that is,
	// when the caller insists on a synchronous algorithm. With the bit set in both, the XOR clears
	// it and the result is 0; with it absent from the mask, the type does not matter. The result
	// is the flag bit itself, not 1.
	return (type ^ CRYPTO_F_ASYNC) & mask & CRYPTO_F_ASYNC;
}
