// The registry's private state and helpers, shared by the files of the crypto core: the lists,
// their semaphore, the notifier chain the algorithm manager listens on, and larvals.
//
// crypto_alg_sem guards crypto_alg_list, crypto_template_list, every cra_users list, template
// instance lists and larval answers (adult). Module requests, notifier calls and waits happen
// with it released.
#pragma once
#include <crypto/algapi.h>
#include <norvo/completion.h>
#include <norvo/notifier.h>
#include <norvo/rwsem.h>

// Ticks a lookup waits for a larval before giving up: 60 seconds.
#define CRYPTO_LARVAL_WAIT_TICKS 15000

// Events on crypto_chain.
enum {
	CRYPTO_MSG_ALG_REQUEST = 0,
	CRYPTO_MSG_ALG_REGISTER = 1,
	CRYPTO_MSG_ALG_UNREGISTER = 2,
	CRYPTO_MSG_TMPL_REGISTER = 3,
	CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *adult;
	struct completion completion;
	u32 mask;
};

extern "C" {

extern struct list_head crypto_alg_list;
extern struct list_head crypto_template_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg);
void crypto_larval_destroy(struct crypto_alg *alg);
void crypto_alg_tested(const char *name, int err);

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
			  struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

int crypto_probing_notify(unsigned long val, void *v);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

unsigned int crypto_alg_extsize(struct crypto_alg *alg);

int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);

// The self-test manager's entry: 0 when the algorithm passed or has no test.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

void crypto_init_proc(void);
void crypto_exit_proc(void);


// The start-up registrations of the built-in templates and algorithms, run in the order
// crypto_builtin_init gives.
int chainiv_module_init(void);
int eseqiv_module_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha512_generic_mod_init(void);
int aes_init(void);
int crct10dif_mod_init(void);
int lzo_mod_init(void);
int krng_mod_init(void);
}

static inline int crypto_is_larval(struct crypto_alg *alg)
{
	return alg->cra_flags & CRYPTO_F_LARVAL;
}

static inline int crypto_is_dead(struct crypto_alg *alg)
{
	return alg->cra_flags & CRYPTO_F_DEAD;
}

static inline int crypto_is_moribund(struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_F_DEAD | CRYPTO_F_DYING);
}

static inline int crypto_is_test_larval(struct crypto_larval *larval)
{
	return larval->alg.cra_driver_name[0];
}

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	atomic_inc(&alg->cra_refcnt);
	return alg;
}

static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}

static inline void crypto_notify(unsigned long val, void *v)
{
	blocking_notifier_call_chain(&crypto_chain, val, v);
}
