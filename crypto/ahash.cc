// Asynchronous hashes: the ahash front end, the scatterlist walk shared by every hash
// interface, bouncing of misaligned keys and results, the default finup for algorithms that
// lack one, and registration.
//
// A request whose result is bounced keeps its caller's callback, data and result in an
// ahash_request_priv (req->priv) until the operation finishes; while an operation is in flight
// (-EINPROGRESS, or -EBUSY on a backlog) that state stays in place and belongs to the request.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/scatterlist.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <crypto/internal/hash.h>
#include <crypto/cryptouser.h>
#include "internal.h"

// Runs hash requests through function pointers that crypto_ahash_init_tfm sets on each handle, and
// feeds message data to hash code one mapped piece at a time. Hash code starts a walk with one of
// the first functions, consumes the returned number of bytes at walk->data, then calls
// crypto_hash_walk_done for the next piece. final, finup and digest pass through crypto_ahash_op,
// which lends the request an aligned result buffer when the caller's is misaligned. The caller's
// result pointer and callback are put back before that callback reports the end. Registration
// stamps the ahash type on an algorithm, and that type later decides how its handles are set up.
static inline void crypto_yield(u32 flags)
{
	if (flags & CRYPTO_TFM_MAY_SLEEP)
		cond_resched();
}

// ---- The hash walk ----

static int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - offset);

	// The asynchronous walk uses kmap so that its user may sleep while holding the piece. The
	// other uses kmap_atomic, so nothing may sleep until crypto_hash_walk_done has unmapped the
	// page.
	if (walk->flags & CRYPTO_F_ASYNC)
		walk->data = (char *)kmap(walk->pg);
	else
		walk->data = (char *)kmap_atomic(walk->pg);
	walk->data += offset;

	// Only the first piece of a misaligned entry is short: it ends where alignment begins.
	if (offset & alignmask) {
		// With alignmask 3 and offset 5, this gives 3 + 1 - 1 = 3 bytes, covering offsets 5 to 7.
		// The formula relies on alignmask being a power of two minus one, which crypto_check_alg
		// enforces.
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);

		if (nbytes > unaligned)
			nbytes = unaligned;
	}

	// From here entrylen counts only what the entry holds beyond this piece. walk->offset stays at
	// the start of the piece, because crypto_hash_walk_done subtracts it to find the page start
	// again.
	walk->entrylen -= nbytes;
	return nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg = walk->sg;

	// An entry's offset may reach past its first page: with 4096-byte pages, offset 5000 selects
	// the second page and offset 904 within it.
	walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
	walk->offset = offset_in_page(sg->offset);
	walk->entrylen = sg->length;
	// The list may hold more data than the request covers, so the last entry is cut to what
	// remains. After the subtraction below, total counts only the bytes in later entries.
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

// Must also be called when hashing a piece failed: a nonzero err goes straight to the unmapping
// and is then returned, whereas abandoning the walk would leave the page mapped.
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int nbytes = walk->entrylen;

	// Undoes the offset added at mapping time, so that data is the page start again.
	walk->data -= walk->offset;

	if (nbytes && (walk->offset & alignmask) && !err) {
		walk->offset = ALIGN(walk->offset, alignmask + 1);
		walk->data += walk->offset;

		nbytes = min(nbytes, (unsigned int)PAGE_SIZE - walk->offset);
		walk->entrylen -= nbytes;
		return nbytes;
	}

	if (walk->flags & CRYPTO_F_ASYNC) {
		kunmap(walk->pg);
	} else {
		kunmap_atomic(walk->data);
		// Yielding has to wait until the atomic mapping is gone, since cond_resched may schedule.
		crypto_yield(walk->flags);
	}

	if (err)
		return err;

	// The entry runs on into the next page. With 4096-byte pages, a 300-byte entry at aligned
	// offset 4000 gives 96 bytes first, then 204 from offset 0 of the following page.
	if (nbytes) {
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}

	if (!walk->total)
		return 0;

	// The list must cover the whole requested length: sg_next gives NULL at its end, and
	// hash_walk_new_entry reads the entry without checking.
	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}

static int hash_walk_first(struct crypto_hash_walk *walk, struct scatterlist *sg,
			   unsigned int total, unsigned int alignmask, u32 flags)
{
	walk->total = total;
	// An empty message maps nothing and never reads the scatterlist. No crypto_hash_walk_done call
	// is needed to release anything.
	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}
	walk->alignmask = alignmask;
	walk->sg = sg;
	walk->flags = flags;
	return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_first(walk, req->src, req->nbytes,
			       crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
			       req->base.flags & CRYPTO_TFM_REQ_MASK);
}

int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_first(walk, req->src, req->nbytes,
			       crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
			       (req->base.flags & CRYPTO_TFM_REQ_MASK) | CRYPTO_F_ASYNC);
}

int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
				  struct scatterlist *sg, unsigned int len)
{
	return hash_walk_first(walk, sg, len,
			       crypto_tfm_alg_alignmask(crypto_hash_tfm(hdesc->tfm)),
			       hdesc->flags & CRYPTO_TFM_REQ_MASK);
}

// ---- Keys ----

static int ahash_setkey_unaligned(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned int alignmask = crypto_ahash_alignmask(tfm);
	u8 *buffer, *alignbuffer;
	int ret;

	// Rounding the pointer up can skip as many as alignmask bytes, hence the extra room. The
	// allocation may sleep, so a misaligned key must not be set from atomic context.
	buffer = (u8 *)kmalloc(keylen + alignmask, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;

	alignbuffer = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	ret = tfm->setkey(tfm, alignbuffer, keylen);
	// Wipes the copied key before freeing it, whether or not setkey succeeded. The start of the
	// allocation is freed, not the aligned pointer.
	kzfree(buffer);
	return ret;
}

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned int alignmask = crypto_ahash_alignmask(tfm);

	if ((unsigned long)key & alignmask)
		return ahash_setkey_unaligned(tfm, key, keylen);
	return tfm->setkey(tfm, key, keylen);
}

static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	(void)tfm;
	(void)key;
	(void)keylen;
	return -ENOSYS;
}

static int ahash_no_export(struct ahash_request *req, void *out)
{
	(void)req;
	(void)out;
	return -ENOSYS;
}

static int ahash_no_import(struct ahash_request *req, const void *in)
{
	(void)req;
	(void)in;
	return -ENOSYS;
}

// ---- Result bouncing ----

static inline bool ahash_in_flight(struct ahash_request *req, int err)
{
	// -EBUSY has two meanings: with CRYPTO_TFM_MAY_BACKLOG the request was queued and will
	// complete later, as in crypto_enqueue_request; without it the request was refused and is
	// already over.
	return err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & CRYPTO_TFM_MAY_BACKLOG));
}

static int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned int alignmask = crypto_ahash_alignmask(tfm);
	unsigned int ds = crypto_ahash_digestsize(tfm);
	struct ahash_request_priv *priv;
	gfp_t gfp = (req->base.flags & CRYPTO_TFM_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;

	// ubuf is taken to start on a CRYPTO_MINALIGN boundary, so only alignment beyond that needs
	// spare bytes. If CRYPTO_MINALIGN were 8, an alignmask of 63 would add 56 bytes and an
	// alignmask of 7 none.
	priv = (struct ahash_request_priv *)kmalloc(
		sizeof(*priv) + ds + (alignmask & ~(CRYPTO_MINALIGN - 1)), gfp);
	if (!priv)
		return -ENOMEM;

	priv->result = req->result;
	priv->complete = req->base.complete;
	priv->data = req->base.data;

	// The request is changed only after the allocation has succeeded, so on -ENOMEM the caller
	// gets it back untouched. Pointing data at the request lets the completion handlers find it
	// through areq->data.
	req->result = PTR_ALIGN((u8 *)priv->ubuf, alignmask + 1);
	req->base.complete = cplt;
	req->base.data = req;
	req->priv = priv;
	return 0;
}

static void ahash_restore_req(struct ahash_request *req)
{
	struct ahash_request_priv *priv = (struct ahash_request_priv *)req->priv;

	req->result = priv->result;
	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->priv = NULL;
	kzfree(priv);
}

static void ahash_op_unaligned_finish(struct ahash_request *req, int err)
{
	struct ahash_request_priv *priv = (struct ahash_request_priv *)req->priv;

	// The operation may still write to the bounce buffer and will need the saved callback, so
	// nothing is copied or freed yet.
	if (ahash_in_flight(req, err))
		return;
	// The digest must be copied before ahash_restore_req frees the buffer that req->result points
	// into. On failure the caller's result is left unwritten.
	if (!err)
		memcpy(priv->result, req->result,
		       crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	ahash_restore_req(req);
}

// Tells the caller that a backlogged request has started, leaving the bounce state in place.
static void ahash_notify_einprogress(struct ahash_request *req)
{
	struct ahash_request_priv *priv = (struct ahash_request_priv *)req->priv;
	struct crypto_async_request oreq;

	// A copy on the stack carries the caller's data pointer, because the live request must keep
	// pointing at itself for the completion still to come.
	oreq = req->base;
	oreq.data = priv->data;
	priv->complete(&oreq, -EINPROGRESS);
}

static void ahash_op_unaligned_done(struct crypto_async_request *areq, int err)
{
	struct ahash_request *req = (struct ahash_request *)areq->data;

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(req);
		return;
	}
	// This puts the caller's callback back into req->base, so the call below reaches the caller
	// and not this handler again.
	ahash_op_unaligned_finish(req, err);
	req->base.complete(&req->base, err);
}

static int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	int err = ahash_save_req(req, ahash_op_unaligned_done);

	if (err)
		return err;
	// If op finishes at once, the result is copied and the request restored here. If it goes in
	// flight, ahash_op_unaligned_done does that later.
	err = op(req);
	ahash_op_unaligned_finish(req, err);
	return err;
}

static int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	unsigned int alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));

	if ((unsigned long)req->result & alignmask)
		return ahash_op_unaligned(req, op);
	return op(req);
}

// This and the next two functions differ only in the operation they pick; the alignment check is
// shared in crypto_ahash_op.
int crypto_ahash_final(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final);
}

int crypto_ahash_finup(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup);
}

int crypto_ahash_digest(struct ahash_request *req)
{
	return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest);
}

// ---- Default finup: update, then final ----

static void ahash_def_finup_done2(struct crypto_async_request *areq, int err)
{
	struct ahash_request *req = (struct ahash_request *)areq->data;

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(req);
		return;
	}
	ahash_op_unaligned_finish(req, err);
	req->base.complete(&req->base, err);
}

static int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	// A failed update skips final but still goes through the cleanup, so the caller's callback and
	// result pointer come back.
	if (err)
		goto out;

	// final may be reached from a completion handler, which must not sleep.
	req->base.complete = ahash_def_finup_done2;
	req->base.flags &= ~CRYPTO_TFM_MAY_SLEEP;

	// Called directly and not through crypto_ahash_final, since req->result already points to the
	// aligned buffer from ahash_save_req.
	err = crypto_ahash_reqtfm(req)->final(req);
	if (ahash_in_flight(req, err))
		return err;
out:
	ahash_op_unaligned_finish(req, err);
	return err;
}

static void ahash_def_finup_done1(struct crypto_async_request *areq, int err)
{
	struct ahash_request *req = (struct ahash_request *)areq->data;

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(req);
		return;
	}
	err = ahash_def_finup_finish1(req, err);
	// When final went asynchronous in turn, its own handler reports.
	if (ahash_in_flight(req, err))
		return;
	req->base.complete(&req->base, err);
}

static int ahash_def_finup(struct ahash_request *req)
{
	// The request is saved even when the result is aligned: two operations run in turn, and each
	// needs its own completion handler in place of the caller's.
	int err = ahash_save_req(req, ahash_def_finup_done1);

	if (err)
		return err;
	err = crypto_ahash_reqtfm(req)->update(req);
	if (ahash_in_flight(req, err))
		return err;
	return ahash_def_finup_finish1(req, err);
}

// ---- The front end ----

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	struct ahash_alg *alg;

	// These stubs are set before the type check, so both kinds of handle start with callable
	// pointers, and an operation the algorithm lacks answers -ENOSYS.
	hash->setkey = ahash_nosetkey;
	hash->export_ = ahash_no_export;
	hash->import = ahash_no_import;

	if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
		return crypto_init_shash_ops_async(tfm);

	alg = __crypto_ahash_alg(tfm->__crt_alg);
	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	// finup is optional and falls back to update followed by final. init, update, final and digest
	// are copied with no fallback, so an algorithm has to supply those it wants called.
	hash->finup = alg->finup ? alg->finup : ahash_def_finup;
	hash->digest = alg->digest;
	if (alg->setkey)
		hash->setkey = alg->setkey;
	if (alg->export_)
		hash->export_ = alg->export_;
	if (alg->import)
		hash->import = alg->import;
	return 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	// Over a synchronous hash the context holds the inner synchronous handle.
	if (alg->cra_type != &crypto_ahash_type)
		return sizeof(struct crypto_shash *);
	return alg->cra_ctxsize;
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

static int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_hash r;

	// The whole structure goes into the report, so it is cleared first to keep stale stack bytes
	// out of the unused parts.
	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, "ahash");
	r.blocksize = alg->cra_blocksize;
	r.digestsize = __crypto_hash_alg_common(alg)->digestsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, &r, sizeof(r));
}

// The address of this object also serves as a mark: comparing cra_type with it tells an algorithm
// registered as ahash from a synchronous one.
const struct crypto_type crypto_ahash_type = {
	.extsize = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.report = crypto_ahash_report,
	.type = CRYPTO_T_AHASH,
	.maskclear = ~CRYPTO_F_TYPE_MASK,
	// Type codes 8 to 0x0b: an asynchronous lookup also finds synchronous hashes.
	.maskset = 0x0000000c,
	.tfmsize = offsetof(struct crypto_ahash, base),
};

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}

struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
	struct ahash_request *req;

	// The request and the driver's per-request context share one zeroed block sized for this
	// handle, so the request must not be moved to a handle that needs a larger context.
	req = (struct ahash_request *)kzalloc(sizeof(*req) + crypto_ahash_reqsize(tfm), gfp);
	if (req)
		ahash_request_set_tfm(req, tfm);
	return req;
}

void ahash_request_free(struct ahash_request *req)
{
	// Wiped because the context behind the request can hold intermediate hash state.
	kzfree(req);
}

// ---- Registration ----

static int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;

	// A state size of 0 is refused even when the algorithm offers no export or import.
	if (alg->halg.digestsize > HASH_MAX_SIZE || alg->halg.statesize > HASH_MAX_SIZE ||
	    alg->halg.statesize == 0)
		return -EINVAL;

	base->cra_type = &crypto_ahash_type;
	// The type bits are replaced and other flags kept. This must precede registration, where the
	// test larval takes its flags from cra_flags.
	base->cra_flags &= ~CRYPTO_F_TYPE_MASK;
	base->cra_flags |= CRYPTO_T_AHASH;
	return 0;
}

// A return of 0 means the algorithm is listed, not that it passed its test; crypto_register_alg
// does not report a failed test.
int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->halg.base);
}

int crypto_unregister_ahash(struct ahash_alg *alg)
{
	return crypto_unregister_alg(&alg->halg.base);
}

int ahash_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	int err = ahash_prepare_alg(ahash_instance_alg(inst));

	if (err)
		return err;
	return crypto_register_instance(tmpl, inst);
}

void ahash_free_instance(struct crypto_instance *inst)
{
	// The spawn lives in the instance's own context, so it must leave the algorithm's user list
	// before that memory is freed. crypto_drop_spawn takes crypto_alg_sem for writing, so the
	// caller must not hold it.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(ahash_instance_alg(inst));
}

// Fails with -EINVAL when the algorithm's type does not fit the ahash mask, and with -EAGAIN when
// it is already on its way out. After success, crypto_drop_spawn undoes the link.
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}

struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);

	// An error pointer is passed on unchanged, since it is no real algorithm to convert; callers
	// must test the result with IS_ERR.
	return IS_ERR(alg) ? (struct hash_alg_common *)alg : __crypto_hash_alg_common(alg);
}
