// "chainiv": an IV generator that hands out the chaining value the previous encryption left as
// the next IV. The chained IV is seeded from the default RNG on a transform's first encryption.
//
// Synchronous variant: ctx->lock (taken with bottom halves off) covers the whole encryption, so
// chained IVs are handed out in order; the inner mode must therefore not sleep.
// Asynchronous variant: bit CHAINIV_STATE_INUSE of ctx->state admits one encryption at a time;
// the others wait in ctx->queue (ctx->lock) and are run from the "crypto" work queue.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/bottom_half.h>
#include <norvo/workqueue.h>
#include <norvo/bitops.h>
#include <asm/barrier.h>
#include <crypto/skcipher.h>
#include <crypto/aead.h>
#include <crypto/rng.h>
#include "internal.h"

// Wraps an IV-taking cipher so that each request receives its IV from the context and leaves the
// next one there. The first givencrypt call seeds the context and then swaps the transform's
// givencrypt pointer to the regular function. In the synchronous variant a request runs entirely
// under the lock. In the asynchronous one the holder of the in-use bit owns the chained IV, and
// when it finishes it either clears the bit or passes it, still set, to a work item that runs the
// next queued request. chainiv_alloc chooses the variant from the requested type and mask.
enum {
	CHAINIV_STATE_INUSE = 0,
};

#define CHAINIV_QUEUE_LEN 100

// The trailing iv has no size of its own; chainiv_alloc adds the cipher's IV size to cra_ctxsize
// to make room for it.
struct chainiv_ctx {
	spinlock_t lock;
	char iv[];
};

// The in-use bit in state protects iv and err, while lock covers only adding to and taking from
// the queue; qlen is also read without it. err carries a result into async_chainiv_schedule_work.
struct async_chainiv_ctx {
	unsigned long state;
	spinlock_t lock;
	int err;
	struct crypto_queue queue;
	struct work_struct postponed;
	char iv[];
};

// The chained IV comes from the default RNG. A failure is reported and the transform stays in
// its first-call state, so that the next encryption tries again: a zero IV must never be used.
static int chainiv_seed(struct crypto_ablkcipher *geniv, char *iv)
{
	int err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)iv,
				       crypto_ablkcipher_ivsize(geniv));

	// Positive results become 0, so callers can treat any nonzero value as failure.
	return err < 0 ? err : 0;
}

static int chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct chainiv_ctx *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	struct ablkcipher_request *subreq =
		(struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	unsigned int ivsize;
	int err;

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	// The subrequest runs under a spinlock, so a caller's permission to sleep must not reach the
	// inner cipher.
	ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~CRYPTO_TFM_MAY_SLEEP,
					req->creq.base.complete, req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
				     req->creq.info);

	spin_lock_bh(&ctx->lock);

	ivsize = crypto_ablkcipher_ivsize(geniv);

	// giv tells the caller which IV was used; info is the working copy, which the cipher
	// overwrites with the next chaining value.
	memcpy(req->giv, ctx->iv, ivsize);
	memcpy(subreq->info, ctx->iv, ivsize);

	err = crypto_ablkcipher_encrypt(subreq);
	if (err)
		goto unlock;

	memcpy(ctx->iv, subreq->info, ivsize);

unlock:
	spin_unlock_bh(&ctx->lock);
	return err;
}

static int chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct chainiv_ctx *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	spin_lock_bh(&ctx->lock);
	// Several first callers can wait for the lock. Testing the pointer again under it lets only
	// one of them seed, so a chain already in use is not replaced.
	if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
		err = chainiv_seed(geniv, ctx->iv);
		if (!err)
			crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
	}
	// Released before chainiv_givencrypt, which takes the same lock and would otherwise deadlock.
	spin_unlock_bh(&ctx->lock);

	if (err)
		return err;
	return chainiv_givencrypt(req);
}

static int chainiv_init_common(struct crypto_tfm *tfm)
{
	// The request context has to hold the subrequest that the givencrypt functions build in it.
	tfm->crt_u.ablkcipher.reqsize = sizeof(struct ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

static int chainiv_init(struct crypto_tfm *tfm)
{
	struct chainiv_ctx *ctx = (struct chainiv_ctx *)crypto_tfm_ctx(tfm);

	spin_lock_init(&ctx->lock);
	return chainiv_init_common(tfm);
}

// ---- Asynchronous variant ----

static int async_chainiv_schedule_work(struct async_chainiv_ctx *ctx)
{
	int queued;
	// Read while the bit is still held: once it is cleared, another owner may overwrite ctx->err.
	int err = ctx->err;

	// The caller must hold the in-use bit. With requests waiting, the bit stays set and ownership
	// passes to the work item.
	if (!ctx->queue.qlen) {
		// clear_bit implies no ordering, so the barrier makes the writes to the context visible
		// before the bit appears free.
		smp_mb__before_atomic();
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);

		// A request may have been queued between the check and the clear.
		if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
			goto out;
	}

	queued = queue_work(kcrypto_wq, &ctx->postponed);
	// queue_work returns false for work that is already pending; only the owner of the bit queues
	// it, so that cannot happen here.
	BUG_ON(!queued);

out:
	return err;
}

static int async_chainiv_postpone_request(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err;

	spin_lock_bh(&ctx->lock);
	err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
	spin_unlock_bh(&ctx->lock);

	// If the bit is taken, its owner finds the new request when it checks the queue. If the owner
	// has left since this caller's earlier attempt, the caller takes over and starts the work
	// itself.
	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		return err;

	// async_chainiv_schedule_work returns ctx->err, so the enqueue result has to travel through
	// it.
	ctx->err = err;
	return async_chainiv_schedule_work(ctx);
}

// Runs with the in-use bit held and the subrequest already filled in, from the caller's context or
// from the work item. Errors also leave through async_chainiv_schedule_work, since otherwise the
// bit would stay set and the queue would stall.
static int async_chainiv_givencrypt_tail(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	struct ablkcipher_request *subreq =
		(struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

	memcpy(req->giv, ctx->iv, ivsize);
	memcpy(subreq->info, ctx->iv, ivsize);

	ctx->err = crypto_ablkcipher_encrypt(subreq);
	if (ctx->err)
		goto out;

	memcpy(ctx->iv, subreq->info, ivsize);

out:
	return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	struct ablkcipher_request *subreq =
		(struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);

	// Filled in before the bit is tried, because the work item that runs a postponed request does
	// not set these fields again.
	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	ablkcipher_request_set_callback(subreq, req->creq.base.flags, req->creq.base.complete,
					req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
				     req->creq.info);

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		goto postpone;

	// Requests already waiting go first: the bit is given back and this one joins the queue
	// instead of overtaking them.
	if (ctx->queue.qlen) {
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
		goto postpone;
	}

	return async_chainiv_givencrypt_tail(req);

postpone:
	return async_chainiv_postpone_request(req);
}

static int async_chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		goto out;

	if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
		err = chainiv_seed(geniv, ctx->iv);
		if (!err)
			crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
	}

	// Makes the seeded IV visible before the bit is released; async_chainiv_givencrypt then
	// competes for the bit like any other caller.
	smp_mb__before_atomic();
	clear_bit(CHAINIV_STATE_INUSE, &ctx->state);

	if (err)
		return err;

out:
	return async_chainiv_givencrypt(req);
}

static void async_chainiv_do_postponed(struct work_struct *work)
{
	struct async_chainiv_ctx *ctx = container_of(work, struct async_chainiv_ctx, postponed);
	struct skcipher_givcrypt_request *req;
	struct ablkcipher_request *subreq;
	int err;

	spin_lock_bh(&ctx->lock);
	req = (struct skcipher_givcrypt_request *)__crypto_dequeue_request(
		&ctx->queue, offsetof(struct skcipher_givcrypt_request, creq.base));
	spin_unlock_bh(&ctx->lock);

	if (!req) {
		async_chainiv_schedule_work(ctx);
		return;
	}

	subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	// A work item runs in process context, so the inner cipher may sleep here whatever the
	// caller's flags said.
	subreq->base.flags |= CRYPTO_TFM_MAY_SLEEP;

	err = async_chainiv_givencrypt_tail(req);

	// Completion callbacks expect bottom halves to be off, which a work item does not provide by
	// itself.
	local_bh_disable();
	skcipher_givcrypt_complete(req, err);
	local_bh_enable();
}

static int async_chainiv_init(struct crypto_tfm *tfm)
{
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);

	spin_lock_init(&ctx->lock);
	crypto_init_queue(&ctx->queue, CHAINIV_QUEUE_LEN);
	INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
	return chainiv_init_common(tfm);
}

static void async_chainiv_exit(struct crypto_tfm *tfm)
{
	struct async_chainiv_ctx *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);

	// An owner or a waiting request at this point would mean the context is freed while still in
	// use.
	BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
	skcipher_geniv_exit(tfm);
}

// ---- Template ----

static struct crypto_instance *chainiv_alloc(struct rtattr **tb);
static void chainiv_free(struct crypto_instance *inst);

static struct crypto_template chainiv_tmpl = {
	.alloc = chainiv_alloc,
	.free = chainiv_free,
	.name = "chainiv",
};

static struct crypto_instance *chainiv_alloc(struct rtattr **tb)
{
	struct crypto_attr_type *algt;
	struct crypto_instance *inst;
	int err;

	algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (struct crypto_instance *)algt;

	// The first encryption draws from the default RNG, so the instance keeps this reference until
	// chainiv_free; a failed allocation drops it at put_rng.
	err = crypto_get_default_rng();
	if (err)
		return (struct crypto_instance *)ERR_PTR(err);

	inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		goto put_rng;

	inst->alg.cra_u.ablkcipher.givencrypt = chainiv_givencrypt_first;
	inst->alg.cra_init = chainiv_init;
	inst->alg.cra_exit = skcipher_geniv_exit;
	inst->alg.cra_ctxsize = sizeof(struct chainiv_ctx);

	if (!crypto_requires_sync(algt->type, algt->mask)) {
		inst->alg.cra_flags |= CRYPTO_F_ASYNC;
		inst->alg.cra_u.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
		inst->alg.cra_init = async_chainiv_init;
		inst->alg.cra_exit = async_chainiv_exit;
		inst->alg.cra_ctxsize = sizeof(struct async_chainiv_ctx);
	}

	// Added last because the asynchronous branch assigns cra_ctxsize anew; a 16-byte IV adds 16
	// bytes in either variant.
	inst->alg.cra_ctxsize += inst->alg.cra_u.ablkcipher.ivsize;

out:
	return inst;

put_rng:
	crypto_put_default_rng();
	goto out;
}

static void chainiv_free(struct crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

int __init chainiv_module_init(void)
{
	return crypto_register_template(&chainiv_tmpl);
}
