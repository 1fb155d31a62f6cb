// The registry through its interfaces: registration checks and name clashes, lookup by generic
// and driver name with priorities, internal algorithms, lookups that wait on a test larval,
// templates built on demand by the manager (argument parsing included), instances replaced by a
// better implementation, removal while a transform is in use, /proc/crypto records, and the
// helpers (queue, counter, XOR, constant-time comparison).
//
// Test algorithms are SHA-1 hashes from ktest_hash.h under "ktest-" names. A notifier placed in
// front of the manager holds back the self-test of every algorithm named "ktest-held...", so
// that a case can look at its test larval and answer the test itself.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fips.h>
#include <norvo/kthread.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <crypto/internal/hash.h>
#include "internal.h"
#include "ktest_hash.h"
#include "../fs/proc/proc_fixture.h"

// Runs test cases against the live algorithm registry and its helpers. The cases that register
// algorithms or templates take them out again at their end, so later ones can reuse the names and
// records. Algorithms are exercised by hashing known messages into the single buffer below and
// comparing it with the SHA-1 vectors, so two cases must not hash at the same time. Where a call
// would block, a helper thread makes it while the case polls for the state it wants, then lets the
// thread go on by reporting a test result with crypto_alg_tested().
static u8 ktest_digest[20];

// The digest of msg through a fresh handle of name, or a negative error.
static int ktest_digest_by_name(const char *name, const char *msg)
{
	// Generic and driver names both work here. An error leaves an earlier digest in the shared
	// buffer, so callers check the return value as well as the bytes.
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	struct ktest_sha1_desc d;
	int err;

	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	err = crypto_shash_digest(ktest_desc(&d, tfm), (const u8 *)msg, strlen(msg), ktest_digest);
	crypto_free_shash(tfm);
	return err;
}

// ---- Held self-tests ----

static int ktest_hold_notify(struct notifier_block *nb, unsigned long msg, void *data)
{
	(void)nb;
	// The message is checked before the cast, since data is read as an algorithm only for a
	// registration. Ten characters are compared, so the name is a prefix: ktest-held and
	// ktest-held-proc both match.
	if (msg == CRYPTO_MSG_ALG_REGISTER &&
	    !strncmp(((struct crypto_alg *)data)->cra_name, "ktest-held", 10))
		return NOTIFY_STOP;
	return NOTIFY_DONE;
}

// Blocks with a higher priority run earlier in a notifier chain; this is what lets NOTIFY_STOP
// keep the message from the manager.
static struct notifier_block ktest_hold_nb = {
	.notifier_call = ktest_hold_notify,
	.priority = 1,
};

// One blocking call made in a thread. It lives on the stack of the case, which therefore has to
// wait for done before it leaves the scope. Registration reads alg, lookup reads name.
struct ktest_call {
	struct completion done;
	struct shash_alg *alg;
	const char *name;
	long result; // error, or the algorithm found
};

static int ktest_register_thread(void *data)
{
	struct ktest_call *c = (struct ktest_call *)data;

	// Blocks until the self-test has a verdict, which for a held algorithm comes from the case
	// itself.
	c->result = crypto_register_shash(c->alg);
	// The result is stored before this, so a waiter sees it complete. Afterwards c must not be
	// touched, because the case may already have left its scope.
	complete(&c->done);
	return 0;
}

static int ktest_lookup_thread(void *data)
{
	struct ktest_call *c = (struct ktest_call *)data;

	// Holds either a pointer or a negative error in one long, so the case can compare it with
	// -EAGAIN directly. A found algorithm comes with a reference that the case has to put.
	c->result = (long)crypto_alg_mod_lookup(c->name, 0, 0);
	complete(&c->done);
	return 0;
}

// Takes no reference on what it returns: after the lock is dropped, the pointer is good only as
// long as the held test keeps the larval in place.
static struct crypto_alg *ktest_find_larval(const char *driver)
{
	struct crypto_alg *q, *found = NULL;

	down_read(&crypto_alg_sem);
	// The algorithm under test is listed with the same driver name, so the larval check is what
	// tells the two apart.
	list_for_each_entry(q, &crypto_alg_list, cra_list)
		if (crypto_is_larval(q) && !crypto_is_moribund(q) && !strcmp(q->cra_driver_name, driver))
			found = q;
	up_read(&crypto_alg_sem);
	return found;
}

// Polls (cheaply: guest time is skipped while idle) until cond holds or about 10 s passed.
#define KTEST_WAIT_FOR(cond)                                           \
	({                                                             \
		int __i;                                               \
		for (__i = 0; __i < 10000 && !(cond); __i++)           \
			msleep(1);                                     \
		(bool)(cond);                                          \
	})

// Starts the registration of alg in a thread; returns its test larval once listed.
static struct crypto_alg *ktest_hold_start(struct ktest *t, struct ktest_call *reg)
{
	struct crypto_alg *larval = NULL;

	// Has to come before the thread starts, which may complete it at once.
	init_completion(&reg->done);
	KTEST_EXPECT(t, !IS_ERR(kthread_run(ktest_register_thread, reg, "ktest-crypto-reg")));
	// The driver name is read again on each poll because registration, running in the thread,
	// fills it in when it is empty: ktest-held-proc becomes ktest-held-proc-generic. If the time
	// runs out, larval stays NULL and the callers give up.
	KTEST_EXPECT(t, KTEST_WAIT_FOR((larval = ktest_find_larval(reg->alg->base.cra_driver_name))));
	return larval;
}

// ---- Registration ----

static struct shash_alg ktest_scratch;

static void registration_checks(struct ktest *t)
{
	// The limit comes from the derived driver name, not the name itself: 55 characters plus the 8
	// of "-generic" make 63, which with the terminator is 64 bytes. With 56 characters the name
	// still fits but the derived one does not.
	static const char name55[] = "ktest-0123456789012345678901234567890123456789abcdefghi";
	static const char name56[] = "ktest-0123456789012345678901234567890123456789abcdefghij";
	// Pairs on either side of a limit. A mask must be all ones from the lowest bit: 3 & 4 is 0,
	// but 5 & 6 is 4, so 5 is refused. A block of 512 bytes is accepted and 513 is not, and a
	// priority may not be negative.
	static const struct {
		const char *name;
		unsigned int alignmask, blocksize;
		int priority;
		int err;
	} cases[] = {
		{ "ktest-mask5", 5, 64, 0, -EINVAL },
		{ "ktest-mask0", 0, 64, 0, 0 },
		{ "ktest-mask3", 3, 64, 0, 0 },
		{ "ktest-mask15", 15, 64, 0, 0 },
		{ "ktest-bs512", 0, 512, 0, 0 },
		{ "ktest-bs513", 0, 513, 0, -EINVAL },
		{ "ktest-prio-neg", 0, 64, -1, -EINVAL },
		{ name55, 0, 64, 0, 0 },
		{ name56, 0, 64, 0, -ENAMETOOLONG },
	};

	static_assert(sizeof(name55) - 1 == 55 && sizeof(name56) - 1 == 56);
	for (const auto &c : cases) {
		struct shash_alg a = KTEST_SHA1_ALG("", "", 0, 0);
		char expect[CRYPTO_MAX_ALG_NAME];
		int err;

		// The registry links the record itself, so it is static, and it may be overwritten only
		// because the previous round either failed to register it or unregistered it. The full
		// copy also clears the driver name and flags left by that round.
		ktest_scratch = a;
		strlcpy(ktest_scratch.base.cra_name, c.name, CRYPTO_MAX_ALG_NAME);
		ktest_scratch.base.cra_alignmask = c.alignmask;
		ktest_scratch.base.cra_blocksize = c.blocksize;
		ktest_scratch.base.cra_priority = c.priority;

		err = crypto_register_shash(&ktest_scratch);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: registration gave %d, expected %d", c.name, err,
				 c.err);
		if (err)
			continue;
		snprintf(expect, sizeof(expect), "%s-generic", c.name);
		// The row gave no driver name, so this one was made by the registration.
		KTEST_EXPECT_STREQ(t, ktest_scratch.base.cra_driver_name, expect);
		KTEST_EXPECT_EQ(t, ktest_digest_by_name(c.name, "abc"), 0);
		KTEST_EXPECT_MEMEQ(t, ktest_digest, ktest_sha1_vectors[0].digest, 20);
		KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_scratch), 0);
	}
}

static struct shash_alg ktest_clash[] = {
	KTEST_SHA1_ALG("ktest-clash", "ktest-clash-a", 0, 0),
	KTEST_SHA1_ALG("ktest-clash-a", "ktest-clash-b", 0, 0), // generic name = a driver name
	KTEST_SHA1_ALG("ktest-other", "ktest-clash", 0, 0),    // driver name = a generic name
	KTEST_SHA1_ALG("ktest-clash", "ktest-clash-c", 0, 0),   // same generic name: fine
};

static void name_clashes_are_refused(struct ktest *t)
{
	// Can live on the stack because it is never registered and so never linked into the list.
	struct shash_alg never = KTEST_SHA1_ALG("ktest-never", "ktest-never-a", 0, 0);

	KTEST_ASSERT(t, crypto_register_shash(&ktest_clash[0]) == 0);
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_clash[1]), -EEXIST);
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_clash[2]), -EEXIST);
	// Offering the record that is already listed is refused too, and the listed one survives it:
	// its removal below still gives 0.
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_clash[0]), -EEXIST);
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_clash[3]), 0);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&never), -ENOENT);

	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_clash[3]), 0);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_clash[0]), 0);
	// The first removal took it off the list, so a second finds nothing to remove.
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_clash[0]), -ENOENT);
}

// ---- Lookup ----

static struct shash_alg ktest_prio[] = {
	KTEST_SHA1_ALG("ktest-prio", "ktest-prio-a", 100, 0),
	KTEST_SHA1_ALG("ktest-prio", "ktest-prio-b", 300, 0),
	KTEST_SHA1_ALG("ktest-prio", "ktest-prio-c", 300, 0),
};

static void lookup_expect(struct ktest *t, const char *name, struct shash_alg *want)
{
	// Compares the record and not just its name, so two implementations of one generic name cannot
	// be mixed up. A successful lookup holds a reference, which is put at the end; an error
	// pointer must be neither read nor put.
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, 0, 0);

	KTEST_EXPECT_MSG(t, alg == &want->base, "%s found %s, expected %s", name,
			 IS_ERR(alg) ? "an error" : alg->cra_driver_name, want->base.cra_driver_name);
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
}

static void lookup_by_name_and_priority(struct ktest *t)
{
	// Only the first two go in now; the third is kept back to test a later arrival.
	KTEST_ASSERT(t, crypto_register_shashes(ktest_prio, 2) == 0);
	// The generic name gives the highest priority, 300 over 100. A driver name gives exactly that
	// implementation, so ktest-prio-a is still reachable with its 100.
	lookup_expect(t, "ktest-prio", &ktest_prio[1]);
	lookup_expect(t, "ktest-prio-a", &ktest_prio[0]);
	lookup_expect(t, "ktest-prio-b", &ktest_prio[1]);

	// Equal priority: the later registration wins.
	KTEST_ASSERT(t, crypto_register_shash(&ktest_prio[2]) == 0);
	lookup_expect(t, "ktest-prio", &ktest_prio[2]);

	KTEST_EXPECT_EQ(t, crypto_unregister_shashes(ktest_prio, 3), 0);
	// With all three gone the generic name leads nowhere, and no template can build it.
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest-prio", 0, 0), 0);
}

static struct shash_alg ktest_internal = KTEST_SHA1_ALG("ktest-internal", "", 0, 0);

static void internal_algorithms_need_the_bit(struct ktest *t)
{
	struct crypto_alg *alg;

	ktest_internal.base.cra_flags = CRYPTO_F_INTERNAL;
	KTEST_ASSERT(t, crypto_register_shash(&ktest_internal) == 0);

	// Type and mask 0 ask for nothing in particular, and that is not enough to see an internal
	// algorithm. The lookup below finds it because the bit is set in both type and mask.
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest-internal", 0, 0), 0);
	alg = crypto_alg_mod_lookup("ktest-internal", CRYPTO_F_INTERNAL, CRYPTO_F_INTERNAL);
	KTEST_EXPECT(t, alg == &ktest_internal.base);
	if (!IS_ERR(alg))
		crypto_mod_put(alg);

	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_internal), 0);
}

// ---- Larvals ----

static struct shash_alg ktest_held = KTEST_SHA1_ALG("ktest-held", "ktest-held-a", 100, 0);

// A lookup during the self-test finds the test larval and waits for the verdict.
static void lookup_waits_for_the_self_test(struct ktest *t)
{
	// The verdict handed to the self-test and whether the waiting lookup then gets the algorithm.
	static const struct {
		int test_result;
		bool found;
	} cases[] = { { 0, true }, { -EINVAL, false } };

	// Has to be in place before the registration starts, or the manager would get the message and
	// the test would not be held.
	KTEST_ASSERT(t, crypto_register_notifier(&ktest_hold_nb) == 0);
	for (const auto &c : cases) {
		struct ktest_call reg = { .alg = &ktest_held }, look = { .name = "ktest-held" };
		struct crypto_alg *larval;

		// Removal leaves the record marked dead; each round registers it afresh.
		ktest_held.base.cra_flags = 0;
		larval = ktest_hold_start(t, &reg);

		if (!larval)
			break;
		init_completion(&look.done);
		KTEST_EXPECT(t, !IS_ERR(kthread_run(ktest_lookup_thread, &look, "ktest-crypto-look")));
		// The waiting lookup holds a reference on the larval.
		KTEST_EXPECT(t, KTEST_WAIT_FOR(atomic_read(&larval->cra_refcnt) >= 2));
		// The reference count showed that the lookup has reached the larval, so being unfinished
		// here means it waits and not that its thread has yet to start.
		KTEST_EXPECT(t, !completion_done(&look.done));

		// Takes the driver name, not the generic one. This one call releases both the lookup and
		// the registration.
		crypto_alg_tested("ktest-held-a", c.test_result);
		// Both threads write to structures on this stack frame, so both are waited for before the
		// round ends.
		wait_for_completion(&look.done);
		wait_for_completion(&reg.done);

		// A failed test is no registration error: the algorithm stays listed, untested.
		KTEST_EXPECT_EQ(t, reg.result, 0);
		if (c.found) {
			KTEST_EXPECT(t, look.result == (long)&ktest_held.base);
			// Gives back the reference the lookup thread took, before the algorithm is
			// unregistered.
			crypto_mod_put(&ktest_held.base);
		} else {
			// The lookup that was waiting is told to try again, while a new one, below, simply
			// does not find the untested algorithm.
			KTEST_EXPECT_EQ(t, look.result, -EAGAIN);
			KTEST_EXPECT(t, !(ktest_held.base.cra_flags & CRYPTO_F_TESTED));
			KTEST_EXPECT_EQ(t, crypto_has_alg("ktest-held", 0, 0), 0);
		}
		KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_held), 0);
	}
	crypto_unregister_notifier(&ktest_hold_nb);
}

// ---- Templates ----

struct ktest_wrap_ctx {
	// Each transform owns its own child handle, made in ktest_wrap_init_tfm and freed in
	// ktest_wrap_exit_tfm.
	struct crypto_shash *child;
};

// The child's descriptor lies in the context area of the wrapper's own, which ktest_wrap_create
// sized for it. Only the handle and flags are written, and they are refilled at each step; the
// inner hash state behind them is left alone, so it carries over from init through update to
// final.
static struct shash_desc *ktest_wrap_child(struct shash_desc *desc)
{
	struct ktest_wrap_ctx *ctx = (struct ktest_wrap_ctx *)crypto_shash_ctx(desc->tfm);
	struct shash_desc *child = (struct shash_desc *)shash_desc_ctx(desc);

	child->tfm = ctx->child;
	child->flags = desc->flags;
	return child;
}

static int ktest_wrap_init(struct shash_desc *desc)
{
	return crypto_shash_init(ktest_wrap_child(desc));
}

static int ktest_wrap_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return crypto_shash_update(ktest_wrap_child(desc), data, len);
}

static int ktest_wrap_final(struct shash_desc *desc, u8 *out)
{
	return crypto_shash_final(ktest_wrap_child(desc), out);
}

static int ktest_wrap_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct ktest_wrap_ctx *ctx = (struct ktest_wrap_ctx *)crypto_tfm_ctx(tfm);
	struct crypto_shash *child;

	// The instance context holds the spawn set up by ktest_wrap_create, which leads to the inner
	// algorithm. An error is passed on, and then there is no child to free.
	child = crypto_spawn_shash((struct crypto_shash_spawn *)crypto_instance_ctx(inst));
	if (IS_ERR(child))
		return PTR_ERR(child);
	ctx->child = child;
	return 0;
}

static void ktest_wrap_exit_tfm(struct crypto_tfm *tfm)
{
	crypto_free_shash(((struct ktest_wrap_ctx *)crypto_tfm_ctx(tfm))->child);
}

// Builds one instance around the algorithm named by the first argument. Errors leave in two
// stages: until the spawn is set up plain kfree is enough, after that the instance has to be freed
// through shash_free_instance.
static int ktest_wrap_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_instance *inst;
	struct shash_alg *salg, *ialg;
	void *p;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_T_SHASH);
	if (err)
		return err;
	// tb[0] is the type record, so the first argument is tb[1]. The reference taken here is put at
	// out_put_alg on success as well as on failure.
	salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return PTR_ERR(salg);

	// Asks for room in front of the instance for the shash_alg fields that precede base. So p is
	// the start of the shash_alg, and the crypto_instance starts at its base.
	p = crypto_alloc_instance2("ktest_wrap", &salg->base, offsetof(struct shash_alg, base));
	// For a valid pointer this value means nothing; the spawn call below overwrites it.
	err = PTR_ERR(p);
	if (IS_ERR(p))
		goto out_put_alg;
	ialg = (struct shash_alg *)p;
	inst = (struct crypto_instance *)&ialg->base;

	err = crypto_init_shash_spawn((struct crypto_shash_spawn *)crypto_instance_ctx(inst), salg,
				      inst);
	if (err) {
		kfree(p);
		goto out_put_alg;
	}

	ialg->init = ktest_wrap_init;
	ialg->update = ktest_wrap_update;
	ialg->final = ktest_wrap_final;
	ialg->digestsize = salg->digestsize;
	// Room for what ktest_wrap_child lays out: the child's descriptor followed by the inner
	// algorithm's state.
	ialg->descsize = sizeof(struct shash_desc) + salg->descsize;
	ialg->base.cra_blocksize = salg->base.cra_blocksize;
	// The wrapper ranks as its inner algorithm does, so one built on a better implementation is
	// itself preferred.
	ialg->base.cra_priority = salg->base.cra_priority;
	ialg->base.cra_ctxsize = sizeof(struct ktest_wrap_ctx);
	ialg->base.cra_init = ktest_wrap_init_tfm;
	ialg->base.cra_exit = ktest_wrap_exit_tfm;

	// On success the instance belongs to the registry and is later freed through the template's
	// free hook; on failure it is still ours to free.
	err = shash_register_instance(tmpl, inst);
	if (err)
		shash_free_instance(inst);
out_put_alg:
	crypto_mod_put(&salg->base);
	return err;
}

static struct crypto_template ktest_wrap_tmpl = {
	.free = shash_free_instance,
	.create = ktest_wrap_create,
	.name = "ktest_wrap",
};

static struct shash_alg ktest_inner = KTEST_SHA1_ALG("ktest-inner", "", 0, 0);

static void template_builds_instance_on_lookup(struct ktest *t)
{
	struct crypto_shash *tfm;
	struct ktest_sha1_desc d;

	KTEST_ASSERT(t, crypto_register_shash(&ktest_inner) == 0);
	KTEST_ASSERT(t, crypto_register_template(&ktest_wrap_tmpl) == 0);
	KTEST_EXPECT_EQ(t, crypto_register_template(&ktest_wrap_tmpl), -EEXIST);

	// No algorithm of this name has been registered, so the lookup has to have the instance built
	// from the template and the inner name.
	tfm = crypto_alloc_shash("ktest_wrap(ktest-inner)", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		struct crypto_alg *alg = crypto_shash_tfm(tfm)->__crt_alg;

		// The generic name repeats what was asked for, while the driver name is formed from the
		// inner driver name. This shows which implementation was picked.
		KTEST_EXPECT_STREQ(t, alg->cra_name, "ktest_wrap(ktest-inner)");
		KTEST_EXPECT_STREQ(t, alg->cra_driver_name, "ktest_wrap(ktest-inner-generic)");
		KTEST_EXPECT(t, alg->cra_flags & CRYPTO_F_INSTANCE);
		for (const auto &v : ktest_sha1_vectors) {
			KTEST_EXPECT_EQ(t, crypto_shash_digest(ktest_desc(&d, tfm), (const u8 *)v.msg,
							       strlen(v.msg), ktest_digest), 0);
			KTEST_EXPECT_MEMEQ(t, ktest_digest, v.digest, 20);
		}
		crypto_free_shash(tfm);
	}

	// A second lookup finds the instance built the first time.
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest_wrap(ktest-inner-generic)", 0, 0), 1);
	// An inner algorithm that does not exist builds nothing.
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest_wrap(ktest-missing)", 0, 0), 0);

	// Takes the instances built from the template with it. The handle on the instance was freed
	// before this, and the inner algorithm goes last because the instance was built on it.
	crypto_unregister_template(&ktest_wrap_tmpl);
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest_wrap(ktest-inner-generic)", 0, 0), 0);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_inner), 0);
}

// What the argument-recording template was handed by the manager.
static struct {
	int calls;
	u32 type;
	int nargs;
	u16 kind[4];
	char name[4][CRYPTO_MAX_ALG_NAME];
	u32 num[4];
} ktest_args_seen;

static int ktest_args_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);

	(void)tmpl;
	ktest_args_seen.calls++;
	ktest_args_seen.type = IS_ERR(algt) ? 0 : algt->type;
	// Arguments start at 1, after the type record, and end at the first NULL. As nargs was zeroed
	// before the lookup, argument i lands in slot i - 1.
	for (int i = 1; tb[i] && i <= 4; i++) {
		int n = ktest_args_seen.nargs++;
		const char *name;

		ktest_args_seen.kind[n] = tb[i]->rta_type;
		if (tb[i]->rta_type == CRYPTOA_U32) {
			crypto_attr_u32(tb[i], &ktest_args_seen.num[n]);
			continue;
		}
		name = crypto_attr_alg_name(tb[i]);
		if (!IS_ERR(name))
			strlcpy(ktest_args_seen.name[n], name, CRYPTO_MAX_ALG_NAME);
	}
	// Nothing is built: the lookup ends with -ENOENT.
	return -ENOENT;
}

static struct crypto_template ktest_args_tmpl = {
	.create = ktest_args_create,
	.name = "ktest_args",
};

static void manager_parses_template_arguments(struct ktest *t)
{
	// A leading zero means octal, so 010 is 8, but 0x10 is not all digits and is taken as a name.
	// In "cbc(aes),7" the inner parentheses belong to the first argument, and the comma after them
	// starts the second, the number 7. An empty argument, a missing parenthesis or no parentheses
	// at all must stop the parse before any build, hence 0 calls.
	static const struct {
		const char *lookup;
		int calls, nargs;
		u16 kind0;
		const char *name0;
		u32 num0;
		u16 kind1;
		const char *name1;
		u32 num1;
	} cases[] = {
		{ "ktest_args(8)", 1, 1, CRYPTOA_U32, "", 8 },
		{ "ktest_args(010)", 1, 1, CRYPTOA_U32, "", 8 },
		{ "ktest_args(0x10)", 1, 1, CRYPTOA_ALG, "0x10", 0 },
		{ "ktest_args(cbc(aes),7)", 1, 2, CRYPTOA_ALG, "cbc(aes)", 0, CRYPTOA_U32, "", 7 },
		{ "ktest_args(eseqiv(cbc(aes)))", 1, 1, CRYPTOA_ALG, "eseqiv(cbc(aes))", 0 },
		{ "ktest_args(", 0, 0 },
		{ "ktest_args()", 0, 0 },
		{ "ktest_args(a,)", 0, 0 },
		{ "ktest_args(a(b)", 0, 0 },
		{ "ktest_args", 0, 0 },
	};

	KTEST_ASSERT(t, crypto_register_template(&ktest_args_tmpl) == 0);
	for (const auto &c : cases) {
		// Clears what the previous row left, since the create hook only adds to the counts.
		memset(&ktest_args_seen, 0, sizeof(ktest_args_seen));
		KTEST_EXPECT_MSG(t, crypto_has_alg(c.lookup, 0, 0) == 0, "%s was found", c.lookup);
		KTEST_EXPECT_MSG(t, ktest_args_seen.calls == c.calls, "%s: %d builds, expected %d",
				 c.lookup, ktest_args_seen.calls, c.calls);
		if (!c.calls)
			continue;
		KTEST_EXPECT_MSG(t, ktest_args_seen.nargs == c.nargs, "%s: %d arguments", c.lookup,
				 ktest_args_seen.nargs);
		// The type record carries the larval's flags without the tested bit.
		KTEST_EXPECT_EQ(t, ktest_args_seen.type, CRYPTO_F_LARVAL);
		// The table has columns for two arguments. Numbers and names are kept in separate arrays,
		// so the kind decides which one is compared.
		for (int i = 0; i < c.nargs && i < 2; i++) {
			u16 kind = i ? c.kind1 : c.kind0;
			const char *name = i ? c.name1 : c.name0;
			u32 num = i ? c.num1 : c.num0;

			KTEST_EXPECT_MSG(t, ktest_args_seen.kind[i] == kind, "%s: argument %d kind %u",
					 c.lookup, i, ktest_args_seen.kind[i]);
			if (kind == CRYPTOA_U32)
				KTEST_EXPECT_MSG(t, ktest_args_seen.num[i] == num,
						 "%s: argument %d is %u", c.lookup, i,
						 ktest_args_seen.num[i]);
			else
				KTEST_EXPECT_STREQ(t, ktest_args_seen.name[i], name);
		}
	}
	crypto_unregister_template(&ktest_args_tmpl);
}

static struct shash_alg ktest_base[] = {
	KTEST_SHA1_ALG("ktest-base", "ktest-base-a", 100, 0),
	KTEST_SHA1_ALG("ktest-base", "ktest-base-b", 200, 0),
};

// When a better implementation of an inner algorithm passes its test, instances on the old one
// are removed; handles that hold them keep working.
static void better_inner_algorithm_replaces_instance(struct ktest *t)
{
	struct crypto_shash *old_tfm, *new_tfm;
	struct ktest_sha1_desc d;

	// Only the implementation with priority 100 exists at first, so the instance has to be built
	// on it.
	KTEST_ASSERT(t, crypto_register_shash(&ktest_base[0]) == 0);
	KTEST_ASSERT(t, crypto_register_template(&ktest_wrap_tmpl) == 0);

	old_tfm = crypto_alloc_shash("ktest_wrap(ktest-base)", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(old_tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_shash_tfm(old_tfm)),
			   "ktest_wrap(ktest-base-a)");

	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_base[1]), 0);
	// The dead record can still be read because old_tfm holds it; a lookup no longer returns it.
	KTEST_EXPECT(t, crypto_shash_tfm(old_tfm)->__crt_alg->cra_flags & CRYPTO_F_DEAD);
	KTEST_EXPECT_EQ(t, crypto_shash_digest(ktest_desc(&d, old_tfm), (const u8 *)"abc", 3,
					       ktest_digest), 0);
	KTEST_EXPECT_MEMEQ(t, ktest_digest, ktest_sha1_vectors[0].digest, 20);

	// Same name as before, but the old instance is out of the running, so a new one is built on
	// the inner algorithm with priority 200.
	new_tfm = crypto_alloc_shash("ktest_wrap(ktest-base)", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(new_tfm));
	if (!IS_ERR(new_tfm)) {
		KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_shash_tfm(new_tfm)),
				   "ktest_wrap(ktest-base-b)");
		crypto_free_shash(new_tfm);
	}
	// Both handles are gone before the template and then the inner algorithms are removed.
	crypto_free_shash(old_tfm);

	crypto_unregister_template(&ktest_wrap_tmpl);
	KTEST_EXPECT_EQ(t, crypto_unregister_shashes(ktest_base, 2), 0);
}

static int ktest_destroyed;

static void ktest_count_destroy(struct crypto_alg *alg)
{
	(void)alg;
	ktest_destroyed++;
}

static struct shash_alg ktest_inuse = KTEST_SHA1_ALG("ktest-inuse", "", 0, 0);

static void unregister_while_transform_in_use(struct ktest *t)
{
	struct crypto_shash *tfm;
	struct ktest_sha1_desc d;

	ktest_destroyed = 0;
	// Set before registration, so the hook is there whenever the last reference goes.
	ktest_inuse.base.cra_destroy = ktest_count_destroy;
	KTEST_ASSERT(t, crypto_register_shash(&ktest_inuse) == 0);
	tfm = crypto_alloc_shash("ktest-inuse", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));

	// Removal succeeds although a handle is open: it only hides the name. The destroy count stays
	// 0 and the handle still hashes correctly.
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_inuse), 0);
	KTEST_EXPECT_EQ(t, crypto_has_alg("ktest-inuse", 0, 0), 0);
	KTEST_EXPECT_EQ(t, ktest_destroyed, 0);
	KTEST_EXPECT_EQ(t, crypto_shash_digest(ktest_desc(&d, tfm), (const u8 *)"abc", 3,
					       ktest_digest), 0);
	KTEST_EXPECT_MEMEQ(t, ktest_digest, ktest_sha1_vectors[0].digest, 20);

	// Drops the last reference, and only now does the destroy hook run, exactly once.
	crypto_free_shash(tfm);
	KTEST_EXPECT_EQ(t, ktest_destroyed, 1);
}

// ---- /proc/crypto ----

// Copies the /proc/crypto record whose driver line names driver (the first one in text), from
// its name line through its closing empty line.
static bool ktest_proc_record(const char *text, const char *driver, char *out, size_t size)
{
	char line[96];
	const char *p, *start, *end;

	// The newlines on both sides force a whole-line match, so a driver name that is merely the
	// start of a longer one is not taken for it.
	snprintf(line, sizeof(line), "\ndriver       : %s\n", driver);
	p = text ? strstr(text, line) : NULL;
	if (!p)
		return false;
	// The match begins at the newline that ends the name line, so walking back to the newline
	// before it, or to the start of text, reaches the start of the record.
	for (start = p; start > text && start[-1] != '\n'; start--)
		;
	end = strstr(p + 1, "\n\n");
	if (!end)
		return false;
	// Copies up to and including the empty line, plus one byte for the terminator; a smaller out
	// cuts the record short. When the function returns false, out is left as it was.
	strlcpy(out, start, min(size, (size_t)(end + 2 - start) + 1));
	return true;
}

#define PROC_MNT "/proc-crypto-test"

static struct shash_alg ktest_proc = KTEST_SHA1_ALG("ktest-held-proc", "", 7, 0);

static void proc_crypto_lists_records(struct ktest *t)
{
	static const char larval[] = "name         : ktest-held-proc\n"
				     "driver       : ktest-held-proc-generic\n"
				     "module       : kernel\n"
				     "priority     : 7\n"
				     "refcnt       : 1\n"
				     "selftest     : passed\n"
				     "internal     : no\n"
				     "type         : larval\n"
				     "flags        : 0x419\n"
				     "\n";
	static const char untested[] = "name         : ktest-held-proc\n"
				       "driver       : ktest-held-proc-generic\n"
				       "module       : kernel\n"
				       "priority     : 7\n"
				       "refcnt       : 2\n"
				       "selftest     : unknown\n"
				       "internal     : no\n"
				       "type         : shash\n"
				       "blocksize    : 64\n"
				       "digestsize   : 20\n"
				       "\n";
	const size_t size = 32768;
	char *text = (char *)kmalloc(size, GFP_KERNEL), record[512];
	struct ktest_call reg = { .alg = &ktest_proc };
	const char *p;
	long n;

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, proc_fixture_mount(PROC_MNT) == 0);
	KTEST_ASSERT(t, crypto_register_notifier(&ktest_hold_nb) == 0);
	if (!ktest_hold_start(t, &reg))
		goto out;

	// While the test runs: the larval first (newest first), then the algorithm, which the
	// larval's reference on it shows.
	n = ktest_read_file(PROC_MNT "/crypto", text, size);
	KTEST_EXPECT_GT(t, n, 0);
	KTEST_EXPECT(t, ktest_proc_record(text, "ktest-held-proc-generic", record, sizeof(record)));
	KTEST_EXPECT_STREQ(t, record, larval);
	p = strstr(text, larval);
	// The search resumes at the last newline of the larval's record, so the next match is the
	// second record with the same driver name, that of the algorithm.
	KTEST_EXPECT(t, p && ktest_proc_record(p + sizeof(larval) - 2, "ktest-held-proc-generic",
					       record, sizeof(record)));
	KTEST_EXPECT_STREQ(t, record, untested);

	// A failed test leaves the algorithm listed as untested, with only the registry's reference.
	crypto_alg_tested("ktest-held-proc-generic", -EINVAL);
	// Once the registration has returned, its thread no longer uses reg, and the count read next
	// has settled.
	wait_for_completion(&reg.done);
	n = ktest_read_file(PROC_MNT "/crypto", text, size);
	KTEST_EXPECT(t, ktest_proc_record(text, "ktest-held-proc-generic", record, sizeof(record)));
	// Checks two adjacent lines as one string, so both are known to come from the same place in
	// the record.
	KTEST_EXPECT(t, strstr(record, "refcnt       : 1\nselftest     : unknown\n"));
	KTEST_EXPECT(t, strstr(record, "type         : shash\n"));
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_proc), 0);
	n = ktest_read_file(PROC_MNT "/crypto", text, size);
	KTEST_EXPECT(t, !strstr(text, "ktest-held-proc"));

	// The FIPS switch as decided at boot, read-only.
	KTEST_EXPECT_EQ(t, ktest_read_file(PROC_MNT "/sys/crypto/fips_enabled", text, size), 2);
	KTEST_EXPECT_STREQ(t, text, fips_enabled ? "1\n" : "0\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC_MNT "/sys/crypto/fips_enabled") & 0777, 0444);
out:
	crypto_unregister_notifier(&ktest_hold_nb);
	proc_fixture_unmount(PROC_MNT);
	kfree(text);
}

// ---- Helpers ----

static void counter_and_xor(struct ktest *t)
{
	// The counter is big-endian, so the last byte is the lowest: 00 00 00 ff becomes 00 00 01 00.
	// All ones wrap to zero without an error. Sizes 3 and 5 are not whole 32-bit words, and the
	// carry has to cross from one part to the other, as in 01 ff ff ff ff, which becomes 02 00 00
	// 00 00.
	static const struct {
		unsigned int size;
		u8 in[5], out[5];
	} inc[] = {
		{ 4, { 0x00, 0x00, 0x00, 0xff }, { 0x00, 0x00, 0x01, 0x00 } },
		{ 4, { 0xff, 0xff, 0xff, 0xff }, { 0x00, 0x00, 0x00, 0x00 } },
		{ 3, { 0xff, 0xff, 0xff }, { 0x00, 0x00, 0x00 } },
		{ 5, { 0x01, 0xff, 0xff, 0xff, 0xff }, { 0x02, 0x00, 0x00, 0x00, 0x00 } },
		{ 5, { 0x01, 0x00, 0x00, 0x01, 0xff }, { 0x01, 0x00, 0x00, 0x02, 0x00 } },
	};
	u8 a[7] = { 1, 2, 3, 4, 5, 6, 7 }, b[7] = { 0xff, 0, 0xf0, 4, 1, 1, 0x80 };
	static const u8 x[7] = { 0xfe, 2, 0xf3, 0, 4, 7, 0x87 };

	for (const auto &c : inc) {
		u8 buf[5];

		memcpy(buf, c.in, sizeof(buf));
		crypto_inc(buf, c.size);
		KTEST_EXPECT_MEMEQ(t, buf, c.out, c.size);
	}
	// The result replaces a: 0x01 ^ 0xff is 0xfe, and equal bytes, 4 ^ 4, give 0. Seven bytes
	// again leave a tail after the last whole word.
	crypto_xor(a, b, 7);
	KTEST_EXPECT_MEMEQ(t, a, x, 7);
}

static void queue_backlog(struct ktest *t)
{
	struct crypto_queue q;
	struct crypto_async_request r[3] = {};

	crypto_init_queue(&q, 1);
	KTEST_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	// The queue holds one request and this one does not allow a backlog, so it is dropped and the
	// length stays 1.
	KTEST_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[1]), -EBUSY);
	KTEST_EXPECT_EQ(t, q.qlen, 1);
	KTEST_EXPECT(t, crypto_get_backlog(&q) == NULL);

	r[2].flags = CRYPTO_TFM_MAY_BACKLOG;
	// Gives the same -EBUSY as the dropped request, yet this one is queued beyond the limit. Only
	// the flag tells a caller which of the two happened.
	KTEST_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[2]), -EBUSY);
	KTEST_EXPECT_EQ(t, q.qlen, 2);
	KTEST_EXPECT(t, crypto_get_backlog(&q) == &r[2]);

	// Requests leave in the order they came, the backlogged one included; r[1] never shows up, and
	// an empty queue gives NULL.
	KTEST_EXPECT(t, crypto_dequeue_request(&q) == &r[0]);
	KTEST_EXPECT(t, crypto_dequeue_request(&q) == &r[2]);
	KTEST_EXPECT(t, crypto_dequeue_request(&q) == NULL);
}

static void memneq_compares_every_byte(struct ktest *t)
{
	u8 a[37], b[37];

	for (unsigned int i = 0; i < sizeof(a); i++)
		a[i] = b[i] = (u8)(i * 7 + 1);
	// Covers no bytes at all, which count as equal, fewer than a word, exactly 16, and lengths
	// with a tail after 16.
	static const size_t sizes[] = { 0, 3, 16, 17, 37 };

	for (size_t size : sizes) {
		KTEST_EXPECT_MSG(t, __crypto_memneq(a, b, size) == 0, "size %zu equal", size);
		for (size_t i = 0; i < size; i++) {
			// One bit in one byte differs at a time, and it is flipped back afterwards, so a
			// position the comparison skips would show up by its number.
			b[i] ^= 0x10;
			KTEST_EXPECT_MSG(t, __crypto_memneq(a, b, size) != 0, "size %zu byte %zu", size,
					 i);
			b[i] ^= 0x10;
		}
	}
	// Unaligned starts are fine.
	KTEST_EXPECT_EQ(t, __crypto_memneq(a + 1, b + 1, 16), 0);
}

KTEST_SUITE(crypto_api, KTEST_CASE(registration_checks), KTEST_CASE(name_clashes_are_refused),
	    KTEST_CASE(lookup_by_name_and_priority), KTEST_CASE(internal_algorithms_need_the_bit),
	    KTEST_CASE(lookup_waits_for_the_self_test),
	    KTEST_CASE(template_builds_instance_on_lookup),
	    KTEST_CASE(manager_parses_template_arguments),
	    KTEST_CASE(better_inner_algorithm_replaces_instance),
	    KTEST_CASE(unregister_while_transform_in_use), KTEST_CASE(proc_crypto_lists_records),
	    KTEST_CASE(counter_and_xor), KTEST_CASE(queue_backlog),
	    KTEST_CASE(memneq_compares_every_byte));
