// Synchronous hashes: the shash front end, the operations that bounce misaligned keys, data
// and digests, registration, the adapters that run a synchronous hash under an asynchronous
// handle, and the legacy hash transforms built on the same implementations.
//
// Nothing here takes a lock: a descriptor belongs to one operation, and a handle's key must not
// change while other operations use it. Data and digest bounce buffers live on the stack and are
// zeroed after use; only key bouncing allocates.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/scatterlist.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <crypto/internal/hash.h>
#include <crypto/cryptouser.h>
#include "internal.h"

// Selects the legacy interface's lookup type (CRYPTO_T_HASH) among the hash type codes.
#define CRYPTO_T_HASH_MASK 0x0000000e

// cond_resched may switch tasks, which atomic context forbids, so it runs only if the caller's
// flags permit sleeping.
static inline void crypto_yield(u32 flags)
{
	if (flags & CRYPTO_TFM_MAY_SLEEP)
		cond_resched();
}

// Stack room for len bytes at an address aligned to alignmask + 1, in a buffer that is itself
// aligned to CRYPTO_MINALIGN.
static inline unsigned int shash_align_buffer_size(unsigned int len, unsigned int alignmask)
{
	// Only alignment beyond what the buffer already has costs room. If CRYPTO_MINALIGN were 16, a
	// mask of 63 would add 48 bytes, the farthest a 64-byte boundary can lie from a 16-byte
	// aligned start, and a mask of 15 would add none.
	return len + (alignmask & ~(CRYPTO_MINALIGN - 1));
}

// Installed by shash_prepare_alg when an algorithm has no setkey, so crypto_shash_setkey can call
// the pointer without a null test.
static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	(void)tfm;
	(void)key;
	(void)keylen;
	return -ENOSYS;
}

// Gives the algorithm an aligned heap copy of the key. The GFP_KERNEL allocation may sleep, so a
// misaligned key must not be set from atomic context.
static int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int alignmask = crypto_shash_alignmask(tfm);
	u8 *buffer, *alignbuffer;
	int err;

	buffer = (u8 *)kmalloc(shash_align_buffer_size(keylen, alignmask), GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;

	alignbuffer = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	err = shash->setkey(tfm, alignbuffer, keylen);
	// The copy is key material, so it is zeroed before release whether or not setkey succeeded.
	// The pointer freed must be buffer, the one kmalloc returned, and not the aligned address
	// inside it.
	kzfree(buffer);
	return err;
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int alignmask = crypto_shash_alignmask(tfm);

	// The mask is the required alignment minus one, so any low bit left over means a misaligned
	// address: with mask 7, an address ending in 4 takes the copying path.
	if ((unsigned long)key & alignmask)
		return shash_setkey_unaligned(tfm, key, keylen);
	return shash->setkey(tfm, key, keylen);
}

// Only the bytes before the next aligned address are bounced; the remainder is hashed in place.
// With mask 7 and data 3 bytes past a boundary, 5 bytes go through the stack copy.
static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int alignmask = crypto_shash_alignmask(tfm);
	unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
	u8 ubuf[shash_align_buffer_size(unaligned_len, alignmask)] __aligned(CRYPTO_MINALIGN);
	u8 *buf = PTR_ALIGN(&ubuf[0], alignmask + 1);
	int err;

	// Short input can end before the boundary. The second update below then gets a length of 0,
	// which the algorithm has to accept.
	if (unaligned_len > len)
		unaligned_len = len;

	memcpy(buf, data, unaligned_len);
	err = shash->update(desc, buf, unaligned_len);
	memset(buf, 0, unaligned_len);

	// The rest now starts on an aligned address.
	return err ? err : shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned int alignmask = crypto_shash_alignmask(tfm);

	if ((unsigned long)data & alignmask)
		return shash_update_unaligned(desc, data, len);
	return crypto_shash_alg(tfm)->update(desc, data, len);
}

// Has the algorithm write its digest into an aligned stack buffer, then copies it to the caller
// and clears the buffer.
static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned int alignmask = crypto_shash_alignmask(tfm);
	unsigned int ds = crypto_shash_digestsize(tfm);
	// The array starts on a 16-byte boundary, so only stricter masks need padding: 15 adds
	// nothing, 63 adds 48 bytes.
	u8 ubuf[ds + (alignmask & ~15U)] __aligned(16);
	u8 *buf = PTR_ALIGN(&ubuf[0], alignmask + 1);
	int err;

	err = crypto_shash_alg(tfm)->final(desc, buf);
	// A failed final leaves the caller's output untouched.
	if (!err)
		memcpy(out, buf, ds);
	memset(buf, 0, ds);
	return err;
}

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned int alignmask = crypto_shash_alignmask(tfm);

	if ((unsigned long)out & alignmask)
		return shash_final_unaligned(desc, out);
	return crypto_shash_alg(tfm)->final(desc, out);
}

// Update and final each test their own pointer, so splitting the call bounces only the side that
// is misaligned.
static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len,
				 u8 *out)
{
	int err = crypto_shash_update(desc, data, len);

	return err ? err : crypto_shash_final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned int alignmask = crypto_shash_alignmask(tfm);

	// Combining both addresses tests them at once, as a low bit set in either one survives the
	// mask.
	if (((unsigned long)data | (unsigned long)out) & alignmask)
		return shash_finup_unaligned(desc, data, len, out);
	return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

// Init touches neither data nor out, so it needs no bouncing; the rest follows the split path.
static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len,
				  u8 *out)
{
	int err = crypto_shash_init(desc);

	return err ? err : shash_finup_unaligned(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned int alignmask = crypto_shash_alignmask(tfm);

	if (((unsigned long)data | (unsigned long)out) & alignmask)
		return shash_digest_unaligned(desc, data, len, out);
	return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

// Defaults for algorithms that leave operations out.

static int shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// Calls the algorithm directly, without alignment tests, because crypto_shash_finup has
	// already diverted misaligned pointers before it gets here.
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	int err = shash->update(desc, data, len);

	return err ? err : shash->final(desc, out);
}

static int shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_alg(desc->tfm)->init(desc);

	return err ? err : crypto_shash_finup(desc, data, len, out);
}

// A raw copy of the descriptor's context, so out must have room for descsize bytes. It suits
// states that stay valid when copied byte for byte.
static int shash_default_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

// ---- Asynchronous handles over a synchronous hash ----
// Each request's context holds a shash_desc; the handle's context holds the synchronous handle.

static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	// The context stores a pointer to the inner handle, written by crypto_init_shash_ops_async,
	// hence the double indirection.
	struct crypto_shash **ctx = (struct crypto_shash **)crypto_ahash_ctx(tfm);

	return crypto_shash_setkey(*ctx, key, keylen);
}

// Binds the request's descriptor to the inner handle and takes over the request's flags. Init,
// finup, digest and import come through here; update, final and export use the descriptor as it
// stands, so one of the binding calls must have run on the request before them.
static struct shash_desc *shash_async_desc(struct ahash_request *req)
{
	struct crypto_shash **ctx =
		(struct crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
	struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);

	desc->tfm = *ctx;
	desc->flags = req->base.flags;
	return desc;
}

static int shash_async_init(struct ahash_request *req)
{
	return crypto_shash_init(shash_async_desc(req));
}

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	// nbytes changes meaning within a pass: it goes in as the length of the mapped piece and comes
	// out as the update's status, which crypto_hash_walk_done turns into the next length. The loop
	// stops at zero or a negative value, and that is the result.
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
	return nbytes;
}

static int shash_async_update(struct ahash_request *req)
{
	return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_final(struct ahash_request *req)
{
	return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	nbytes = crypto_hash_walk_first(req, &walk);
	// An empty request has no last piece to hand to finup, so final alone produces the digest.
	if (!nbytes)
		return crypto_shash_final(desc, req->result);

	do {
		// The last piece goes to finup, which also writes the digest, and earlier pieces go to
		// update. The test has to come before crypto_hash_walk_done moves the walk on.
		nbytes = crypto_hash_walk_last(&walk) ?
				 crypto_shash_finup(desc, (const u8 *)walk.data, nbytes,
						    req->result) :
				 crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}

static int shash_async_finup(struct ahash_request *req)
{
	return shash_ahash_finup(req, shash_async_desc(req));
}

// Data inside the first entry's first page is hashed in one call without the walk.
static int shash_digest_one_page(struct shash_desc *desc, struct scatterlist *sg,
				 unsigned int nbytes, u8 *out, bool *done)
{
	unsigned int offset;
	struct page *page;
	u8 *data;
	int err;

	*done = false;
	// Returning 0 with done still false means "not handled", not success, so callers must look at
	// done before the result.
	if (!nbytes || !sg)
		return 0;
	// The entry's offset may exceed a page, so its whole pages select the page and the rest is the
	// offset inside it. With 4096-byte pages, offset 5000 means the second page at byte 904.
	page = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
	offset = offset_in_page(sg->offset);
	// Data that exactly fills the entry or the rest of the page still goes to the walk. Continuing
	// with byte 904 and a long entry, up to 3191 bytes are hashed here and 3192 are not.
	if (nbytes >= min(sg->length, (unsigned int)PAGE_SIZE - offset))
		return 0;

	*done = true;
	data = (u8 *)kmap_atomic(page);
	err = crypto_shash_digest(desc, data + offset, nbytes, out);
	kunmap_atomic(data);
	// Yielding has to wait until the page is unmapped, since a task may not sleep while it holds
	// an atomic mapping.
	crypto_yield(desc->flags);
	return err;
}

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	bool done;
	int err;

	err = shash_digest_one_page(desc, req->src, req->nbytes, req->result, &done);
	if (done)
		return err;

	// The shortcut leaves the descriptor untouched when it declines, so the full sequence starts
	// from init.
	err = crypto_shash_init(desc);
	return err ? err : shash_ahash_finup(req, desc);
}

static int shash_async_digest(struct ahash_request *req)
{
	return shash_ahash_digest(req, shash_async_desc(req));
}

static int shash_async_export(struct ahash_request *req, void *out)
{
	return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
}

static int shash_async_import(struct ahash_request *req, const void *in)
{
	return crypto_shash_import(shash_async_desc(req), in);
}

static void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_shash **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);

	crypto_free_shash(*ctx);
}

int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
	struct crypto_shash **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);
	struct crypto_shash *shash;

	// The inner handle holds its own reference, next to the outer handle's.
	if (!crypto_mod_get(calg))
		return -EAGAIN;

	shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
	if (IS_ERR(shash)) {
		// No handle exists to own the reference taken above, so it is given back here. Once
		// creation succeeds, freeing the handle takes over that duty.
		crypto_mod_put(calg);
		return PTR_ERR(shash);
	}

	*ctx = shash;
	// Set only after the context holds a valid handle, because the exit hook frees whatever it
	// finds there.
	tfm->exit = crypto_exit_shash_ops_async;

	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	crt->setkey = shash_async_setkey;
	// shash_prepare_alg adds its default import only along with its default export, so an
	// algorithm with its own export_ may lack import; the two are tested separately.
	if (alg->export_)
		crt->export_ = shash_async_export;
	if (alg->import)
		crt->import = shash_async_import;

	// Each request carries the descriptor header followed by the algorithm's own state, so both
	// sizes count.
	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

// ---- Legacy hash transforms ----
// The transform's context holds one descriptor, allocated with the transform.

static struct shash_desc *shash_compat_desc(struct crypto_hash *hash)
{
	// The descriptor belongs to the transform and not to the hash_desc, so two operations running
	// on one transform would overwrite each other's state.
	return *(struct shash_desc **)crypto_tfm_ctx(crypto_hash_tfm(hash));
}

static int shash_compat_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(shash_compat_desc(tfm)->tfm, key, keylen);
}

static int shash_compat_init(struct hash_desc *hdesc)
{
	struct shash_desc *desc = shash_compat_desc(hdesc->tfm);

	// Flags are taken over at this point and stay in the descriptor for the updates and the final
	// that follow.
	desc->flags = hdesc->flags;
	return crypto_shash_init(desc);
}

static int shash_compat_update(struct hash_desc *hdesc, struct scatterlist *sg,
			       unsigned int len)
{
	struct shash_desc *desc = shash_compat_desc(hdesc->tfm);
	struct crypto_hash_walk walk;
	int nbytes;

	for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
	return nbytes;
}

static int shash_compat_final(struct hash_desc *hdesc, u8 *out)
{
	return crypto_shash_final(shash_compat_desc(hdesc->tfm), out);
}

static int shash_compat_digest(struct hash_desc *hdesc, struct scatterlist *sg,
			       unsigned int nbytes, u8 *out)
{
	struct shash_desc *desc = shash_compat_desc(hdesc->tfm);
	bool done;
	int err;

	// Set here too, because the one-page shortcut can finish without passing through
	// shash_compat_init.
	desc->flags = hdesc->flags;
	err = shash_digest_one_page(desc, sg, nbytes, out, &done);
	if (done)
		return err;

	err = shash_compat_init(hdesc);
	if (err)
		return err;
	err = shash_compat_update(hdesc, sg, nbytes);
	if (err)
		return err;
	return shash_compat_final(hdesc, out);
}

static void crypto_exit_shash_ops_compat(struct crypto_tfm *tfm)
{
	struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(tfm);
	struct shash_desc *desc = *descp;

	// The handle is reached through the descriptor, so it must go first. The descriptor still
	// holds hash state and is therefore zeroed as it is freed.
	crypto_free_shash(desc->tfm);
	kzfree(desc);
}

static int crypto_init_shash_ops_compat(struct crypto_tfm *tfm)
{
	struct hash_tfm *crt = &tfm->crt_u.hash;
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);
	struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(tfm);
	struct crypto_shash *shash;
	struct shash_desc *desc;

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return PTR_ERR(shash);
	}

	// The size comes from the new handle, so the handle has to be created before this allocation.
	desc = (struct shash_desc *)kmalloc(sizeof(*desc) + crypto_shash_descsize(shash),
					    GFP_KERNEL);
	if (!desc) {
		// Freeing the handle also drops its algorithm reference, so no separate put follows. The
		// exit hook is not installed yet and will not free it again.
		crypto_free_shash(shash);
		return -ENOMEM;
	}

	*descp = desc;
	desc->tfm = shash;
	tfm->exit = crypto_exit_shash_ops_compat;

	crt->init = shash_compat_init;
	crt->update = shash_compat_update;
	crt->final = shash_compat_final;
	crt->digest = shash_compat_digest;
	crt->setkey = shash_compat_setkey;
	crt->digestsize = alg->digestsize;
	return 0;
}

int crypto_init_shash_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	(void)type;
	// Old-style transforms of a synchronous hash exist only for the legacy hash interface.
	if ((mask & CRYPTO_F_TYPE_MASK) == CRYPTO_T_HASH_MASK)
		return crypto_init_shash_ops_compat(tfm);
	return -EINVAL;
}

unsigned int crypto_shash_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	(void)alg;
	(void)type;
	// This must match the test in crypto_init_shash_ops: the legacy setup stores one descriptor
	// pointer in the context, and this reserves the room for it.
	if ((mask & CRYPTO_F_TYPE_MASK) == CRYPTO_T_HASH_MASK)
		return sizeof(struct shash_desc *);
	return 0;
}

struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask)
{
	// The caller's type bits are replaced in both words, which confines the lookup to hashes. The
	// mask value set here is the one crypto_init_shash_ops and crypto_shash_ctxsize test for.
	type &= ~CRYPTO_F_TYPE_MASK;
	mask &= ~CRYPTO_F_TYPE_MASK;
	type |= CRYPTO_T_HASH;
	mask |= CRYPTO_T_HASH_MASK;
	return __crypto_hash_cast(crypto_alloc_base(alg_name, type, mask));
}

// ---- The front end ----

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);

	hash->descsize = crypto_shash_alg(hash)->descsize;
	return 0;
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);

	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

static int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_hash r;

	// The structure is reported as a whole, so clearing it keeps stale stack bytes out of the
	// unused part of the name and any padding.
	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, "shash");
	r.blocksize = alg->cra_blocksize;
	r.digestsize = __crypto_shash_alg(alg)->digestsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, &r, sizeof(r));
}

const struct crypto_type crypto_shash_type = {
	.ctxsize = crypto_shash_ctxsize,
	.extsize = crypto_alg_extsize,
	.init = crypto_init_shash_ops,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.report = crypto_shash_report,
	.type = CRYPTO_T_SHASH,
	.maskclear = ~CRYPTO_F_TYPE_MASK,
	.maskset = CRYPTO_F_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_shash, base),
};

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}

// ---- Registration ----

static int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// The limits are checked before anything is written, so a rejected algorithm is left
	// unchanged. A statesize later defaulted from descsize is within the limit as well.
	if (alg->digestsize > HASH_MAX_SIZE || alg->descsize > HASH_MAX_SIZE ||
	    alg->statesize > HASH_MAX_SIZE)
		return -EINVAL;

	base->cra_type = &crypto_shash_type;
	// The old type bits are cleared first, as they could otherwise combine with the new ones into
	// a different type; the other flags are kept.
	base->cra_flags &= ~CRYPTO_F_TYPE_MASK;
	base->cra_flags |= CRYPTO_T_SHASH;

	if (!alg->finup)
		alg->finup = shash_finup;
	if (!alg->digest)
		alg->digest = shash_digest;
	// Export, import and statesize are replaced together, because the default copies move exactly
	// descsize bytes.
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

int crypto_register_shash(struct shash_alg *alg)
{
	int err = shash_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}

int crypto_unregister_shash(struct shash_alg *alg)
{
	return crypto_unregister_alg(&alg->base);
}

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_shash(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	// i is the entry that failed, so stepping down first undoes only those registered before it,
	// in reverse order. If the third entry fails, i is 2 and entries 1 and 0 are removed.
	for (--i; i >= 0; --i)
		crypto_unregister_shash(&algs[i]);
	return ret;
}

// A failure is logged and the remaining entries are still processed. The result is 0 in either
// case, so only the log shows that an entry stayed registered.
int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i) {
		int ret = crypto_unregister_shash(&algs[i]);

		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name,
			       algs[i].base.cra_name, ret);
	}
	return 0;
}

// A hash instance is allocated as a shash_alg whose base is the instance's algorithm: the
// template passes offsetof(struct shash_alg, base) as head to crypto_alloc_instance2.
int shash_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	// Preparation comes before registration because it sets the type and fills the operations the
	// front end calls without null tests.
	int err = shash_prepare_alg(shash_instance_alg(inst));

	if (err)
		return err;
	return crypto_register_instance(tmpl, inst);
}

void shash_free_instance(struct crypto_instance *inst)
{
	// The spawn must be the first thing in the instance's context. It is dropped before the free
	// because it lies inside the same allocation.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	// The instance is embedded in a larger shash_alg, so the enclosing structure is what has to be
	// freed.
	kfree(shash_instance_alg(inst));
}

int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
			    struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}

struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);

	// An error pointer is only cast. Converting it to the enclosing structure would subtract the
	// offset of base and spoil the error code that callers test for.
	return IS_ERR(alg) ? (struct shash_alg *)alg : __crypto_shash_alg(alg);
}
