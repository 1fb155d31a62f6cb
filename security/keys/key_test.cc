// What user space cannot reach: how often a type's operations run (a second instantiation and a
// second revocation call nothing), and the killing of every key of a type when it is
// unregistered (the key turns dead, its payload is destroyed once, its mask is cleared, and its
// link is pruned), on a counting fixture type.
#include <norvo/ktest.h>
#include <norvo/key-type.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "internal.h"

// ---- a counting key type ----

static int g_instantiates, g_revokes, g_destroys;

static int counting_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	g_instantiates++;
	key->payload.data[0] = (void *)prep->data;
	return 0;
}

static void counting_revoke(struct key *)
{
	g_revokes++;
}

static void counting_destroy(struct key *)
{
	g_destroys++;
}

static struct key_type counting_type = {
	.name = "ktest_counting",
	.instantiate = counting_instantiate,
	.revoke = counting_revoke,
	.destroy = counting_destroy,
};

static void counters_reset(void)
{
	g_instantiates = g_revokes = g_destroys = 0;
}

static struct key *counting_key(const char *desc, struct key *dest)
{
	struct key *key = key_alloc(&counting_type, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
				    current_cred(), KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);

	if (IS_ERR(key))
		return key;
	if (key_instantiate_and_link(key, "payload", 7, dest, NULL) < 0) {
		key_put(key);
		return (struct key *)ERR_PTR(-EIO);
	}
	return key;
}

// ---- cases ----

static void instantiate_and_revoke_once(struct ktest *t)
{
	struct key *key;

	counters_reset();
	KTEST_ASSERT(t, register_key_type(&counting_type) == 0);
	KTEST_EXPECT_EQ(t, register_key_type(&counting_type), -EEXIST);

	key = counting_key("once", NULL);
	KTEST_ASSERT(t, !IS_ERR(key));
	KTEST_EXPECT_EQ(t, g_instantiates, 1);
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(key, "other", 5, NULL, NULL), -EBUSY);
	KTEST_EXPECT_EQ(t, g_instantiates, 1);
	KTEST_EXPECT(t, key->payload.data[0] != NULL &&
				memcmp(key->payload.data[0], "payload", 7) == 0);

	key_revoke(key);
	key_revoke(key);
	KTEST_EXPECT_EQ(t, g_revokes, 1);
	KTEST_EXPECT_EQ(t, key_validate(key), -EKEYREVOKED);
	key_put(key);
	unregister_key_type(&counting_type);
}

static void unregister_kills_keys(struct ktest *t)
{
	struct key *ring, *key;

	counters_reset();
	KTEST_ASSERT(t, register_key_type(&counting_type) == 0);
	ring = keyring_alloc("ktest-ring", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
			     KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA, NULL);
	KTEST_ASSERT(t, !IS_ERR(ring));
	key = counting_key("doomed", ring);
	KTEST_ASSERT(t, !IS_ERR(key));
	KTEST_EXPECT_EQ(t, ring->keys.nr_leaves_on_tree, 1UL);

	// Returns only once the collector has marked, unlinked and destroyed the type's keys.
	unregister_key_type(&counting_type);
	KTEST_EXPECT(t, key->type == &key_type_dead);
	KTEST_EXPECT(t, key_flag(key, KEY_FLAG_DEAD));
	KTEST_EXPECT_EQ(t, key->perm, 0U);
	KTEST_EXPECT_EQ(t, key_validate(key), -EKEYREVOKED);
	KTEST_EXPECT_EQ(t, g_destroys, 1);
	KTEST_EXPECT_EQ(t, ring->keys.nr_leaves_on_tree, 0UL);
	struct key_type *found = key_type_lookup("ktest_counting");
	KTEST_EXPECT(t, IS_ERR(found));
	if (!IS_ERR(found))
		key_type_put(found);

	key_put(key);
	key_put(ring);
}

KTEST_SUITE(keys,
	KTEST_CASE(instantiate_and_revoke_once),
	KTEST_CASE(unregister_kills_keys));
