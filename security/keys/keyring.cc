// Keyrings: the "keyring" key type, whose payload is an associative array of links to other keys,
// the lists of named keyrings, linking with cycle detection and quota, and the nested search that
// every lookup uses.
//
// A keyring's links change under its semaphore (written); searches run under RCU and see the
// array before or after any one edit. Linking a keyring also takes keyring_serialise_link_sem so
// that two cycle checks cannot pass each other. Order: keyring->sem, then
// keyring_serialise_link_sem. keyring_name_lock (a read-write spin lock) guards the name lists
// and stands alone.
//
// Objects in the array are key pointers with bit 1 set for keyrings; the index key is the hash
// of (type, description), then the length and type identity, then the description bytes. The
// hash puts every keyring under slot 0 of the top node and no ordinary key there.
#include "internal.h"
#include <norvo/assoc_array_priv.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/rcupdate.h>
#include <norvo/rwlock.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/user_namespace.h>

// Each link is charged to the keyring owner's byte quota.
#define KEYQUOTA_LINK_BYTES 4

#define KEYRING_PTR_SUBTYPE 0x2UL

static inline bool keyring_ptr_is_keyring(const void *x)
{
	return (unsigned long)x & KEYRING_PTR_SUBTYPE;
}
static inline struct key *keyring_ptr_to_key(const void *x)
{
	return (struct key *)((unsigned long)x & ~KEYRING_PTR_SUBTYPE);
}
static inline void *keyring_key_to_ptr(struct key *key)
{
	if (key->type == &key_type_keyring)
		return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
	return key;
}

#define KEYRING_NAME_HASH_SIZE 32
static struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
static DEFINE_RWLOCK(keyring_name_lock);
static DECLARE_RWSEM(keyring_serialise_link_sem);

static unsigned keyring_hash(const char *desc)
{
	unsigned bucket = 0;

	for (; *desc; desc++)
		bucket += (unsigned char)*desc;
	return bucket % KEYRING_NAME_HASH_SIZE;
}

void keyring_name_lists_init(void)
{
	for (int i = 0; i < KEYRING_NAME_HASH_SIZE; i++)
		INIT_LIST_HEAD(&keyring_name_hash[i]);
}

// ---- index keys ----

static inline unsigned long key_type_identity(const struct key_type *type)
{
	return (unsigned long)type;
}

// Multiplies by a 32-bit value and folds the product's high word back in.
static u64 mult_64x32_and_fold(u64 x, u32 y)
{
	u64 hi = (u64)(u32)(x >> 32) * y;
	u64 lo = (u64)(u32)x * y;

	return lo + ((u64)(u32)hi << 32) + (hi >> 32);
}

static u32 hash_key_type_and_desc(const struct keyring_index_key *index_key)
{
	const unsigned char *p = (const unsigned char *)index_key->description;
	size_t n = index_key->desc_len;
	u64 acc;
	u32 hash;

	acc = mult_64x32_and_fold(key_type_identity(index_key->type), n + 13);
	acc = mult_64x32_and_fold(acc, 9207);
	while (n > 0) {
		u32 piece = 0;
		size_t m = n < 4 ? n : 4;

		for (size_t i = 0; i < m; i++)
			piece |= (u32)p[i] << (8 * i);
		p += m;
		n -= m;
		acc = mult_64x32_and_fold(acc, piece);
		acc = mult_64x32_and_fold(acc, 9207);
	}
	hash = (u32)acc ^ (u32)(acc >> 32);

	if (index_key->type != &key_type_keyring && (hash & 0xf) == 0)
		hash |= (hash >> 28) | 1;
	else if (index_key->type == &key_type_keyring && (hash & 0xf) != 0)
		hash = (hash + (hash << 4)) & ~0xfU;
	return hash;
}

static inline u8 desc_byte(const struct keyring_index_key *index_key, size_t i)
{
	return i < index_key->desc_len ? (u8)index_key->description[i] : 0;
}

static unsigned long keyring_get_key_chunk(const void *data, int level)
{
	const struct keyring_index_key *index_key = (const struct keyring_index_key *)data;
	unsigned long id = key_type_identity(index_key->type);
	int chunk = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;

	switch (chunk) {
	case 0:
		return hash_key_type_and_desc(index_key);
	case 1:
		return (index_key->desc_len & 0xff) | ((id & 0xffffff) << 8);
	case 2:
		return ((id >> 24) & 0xff) | (unsigned long)desc_byte(index_key, 0) << 8 |
		       (unsigned long)desc_byte(index_key, 1) << 16 |
		       (unsigned long)desc_byte(index_key, 2) << 24;
	default: {
		size_t off = 3 + (size_t)(chunk - 3) * 4;
		unsigned long v = 0;

		for (int i = 0; i < 4; i++)
			v |= (unsigned long)desc_byte(index_key, off + i) << (8 * i);
		return v;
	}
	}
}

static unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
	return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

static bool keyring_compare_object(const void *object, const void *data)
{
	const struct keyring_index_key *index_key = (const struct keyring_index_key *)data;
	const struct key *key = keyring_ptr_to_key(object);

	return key->index_key.type == index_key->type &&
	       key->index_key.desc_len == index_key->desc_len &&
	       memcmp(key->index_key.description, index_key->description,
		      index_key->desc_len) == 0;
}

static int keyring_diff_objects(const void *object, const void *data)
{
	const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
	const struct keyring_index_key *b = (const struct keyring_index_key *)data;
	size_t len = a->desc_len > b->desc_len ? a->desc_len : b->desc_len;
	int nchunks = 3 + (len > 3 ? (int)((len - 3 + 3) / 4) : 0);

	for (int c = 0; c < nchunks; c++) {
		unsigned long x = keyring_get_key_chunk(a, c * 32) ^ keyring_get_key_chunk(b, c * 32);

		if (x)
			return c * 32 + __builtin_ctzl(x);
	}
	return -1;
}

static void keyring_free_object(void *object)
{
	key_put(keyring_ptr_to_key(object));
}

static const struct assoc_array_ops keyring_assoc_array_ops = {
	.get_key_chunk = keyring_get_key_chunk,
	.get_object_key_chunk = keyring_get_object_key_chunk,
	.compare_object = keyring_compare_object,
	.diff_objects = keyring_diff_objects,
	.free_object = keyring_free_object,
};

// ---- the keyring type ----

static int keyring_preparse(struct key_preparsed_payload *prep)
{
	return prep->datalen != 0 ? -EINVAL : 0;
}

static void keyring_free_preparse(struct key_preparsed_payload *)
{
}

static int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *)
{
	assoc_array_init(&keyring->keys);
	if (keyring->description) {
		write_lock(&keyring_name_lock);
		list_add_tail(&keyring->type_data.link,
			      &keyring_name_hash[keyring_hash(keyring->description)]);
		write_unlock(&keyring_name_lock);
	}
	return 0;
}

static void keyring_revoke(struct key *keyring)
{
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);

	if (!IS_ERR_OR_NULL(edit)) {
		assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
}

static void keyring_destroy(struct key *keyring)
{
	if (keyring->description && keyring->type_data.link.next) {
		write_lock(&keyring_name_lock);
		list_del(&keyring->type_data.link);
		write_unlock(&keyring_name_lock);
	}
	assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

static void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	if (key_is_instantiated(keyring)) {
		if (keyring->keys.nr_leaves_on_tree != 0)
			seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
		else
			seq_puts(m, ": empty");
	}
}

struct keyring_read_iterator_context {
	size_t count;
	size_t max;
	key_serial_t *buf;
};

static int keyring_read_iterator(const void *object, void *data)
{
	struct keyring_read_iterator_context *ctx = (struct keyring_read_iterator_context *)data;

	if (ctx->count >= ctx->max)
		return 1;
	ctx->buf[ctx->count++] = keyring_ptr_to_key(object)->serial;
	return 0;
}

// Called with the keyring's semaphore read-held, so the links cannot change under the copy.
static long keyring_read(const struct key *keyring, char __user *buffer, size_t buflen)
{
	struct keyring_read_iterator_context ctx;
	unsigned long nr = keyring->keys.nr_leaves_on_tree;
	long ret;

	if (buflen & (sizeof(key_serial_t) - 1))
		return -EINVAL;
	if (nr == 0)
		return 0;
	if (!buffer || buflen == 0)
		return nr * sizeof(key_serial_t);

	ctx.count = 0;
	ctx.max = buflen / sizeof(key_serial_t);
	if (ctx.max > nr)
		ctx.max = nr;
	ctx.buf = (key_serial_t *)kmalloc(ctx.max * sizeof(key_serial_t), GFP_KERNEL);
	if (!ctx.buf)
		return -ENOMEM;
	assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
	ret = ctx.count * sizeof(key_serial_t);
	if (copy_to_user(buffer, ctx.buf, ret) != 0)
		ret = -EFAULT;
	kfree(ctx.buf);
	return ret;
}

struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.preparse = keyring_preparse,
	.free_preparse = keyring_free_preparse,
	.instantiate = keyring_instantiate,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid,
			  const struct cred *cred, key_perm_t perm, unsigned long flags,
			  struct key *dest)
{
	struct key *keyring;
	int ret;

	keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags);
	if (!IS_ERR(keyring)) {
		ret = key_instantiate_and_link(keyring, NULL, 0, dest, NULL);
		if (ret < 0) {
			key_put(keyring);
			keyring = (struct key *)ERR_PTR(ret);
		}
	}
	return keyring;
}

// ---- searching ----

bool key_default_cmp(const struct key *key, const struct key_match_data *match_data)
{
	return strcmp(key->description, (const char *)match_data->raw_data) == 0;
}

static int keyring_search_iterator(const void *object, void *iterator_data)
{
	struct keyring_search_context *ctx = (struct keyring_search_context *)iterator_data;
	const struct key *key = keyring_ptr_to_key(object);
	unsigned long kflags = READ_ONCE(key->flags);

	if (key->type != ctx->index_key.type)
		return 0;

	if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
		if (kflags & (KEY_FLAG(KEY_FLAG_INVALIDATED) | KEY_FLAG(KEY_FLAG_REVOKED))) {
			ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
			return ctx->skipped_ret;
		}
		if (key->expiry && ctx->now >= key->expiry) {
			if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
				ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
			return ctx->skipped_ret;
		}
	}

	if (!ctx->match_data.cmp(key, &ctx->match_data))
		return 0;

	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = (key_ref_t)ERR_PTR(-EACCES);
		return ctx->skipped_ret;
	}

	if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && (kflags & KEY_FLAG(KEY_FLAG_NEGATIVE))) {
		smp_rmb(); // pairs with the barrier before the negative bit is set
		ctx->result = (key_ref_t)ERR_PTR(key->type_data.reject_error);
		return ctx->skipped_ret;
	}

	ctx->result = make_key_ref(key, ctx->possessed);
	if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME))
		((struct key *)key)->last_used_at = ctx->now;
	return 1;
}

struct nested_search {
	struct keyring_search_context *ctx;
	int depth;
	int ret; // 1 found, -ELOOP too deep, 0 go on
};

static int search_one_keyring(struct key *keyring, struct keyring_search_context *ctx, int depth);

static int search_nested_iterator(const void *object, void *data)
{
	struct nested_search *ns = (struct nested_search *)data;
	struct key *keyring;

	if (!keyring_ptr_is_keyring(object))
		return 0;
	keyring = keyring_ptr_to_key(object);
	if (ns->depth + 1 > KEYRING_SEARCH_MAX_DEPTH) {
		if (ns->ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
			ns->ret = -ELOOP;
			return 1;
		}
		return 0;
	}
	if (!(ns->ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_key_ref(keyring, ns->ctx->possessed), ns->ctx->cred,
				KEY_NEED_SEARCH) < 0)
		return 0;
	ns->ret = search_one_keyring(keyring, ns->ctx, ns->depth + 1);
	return ns->ret != 0;
}

// Searches one keyring's own links and then, depth first, its nested keyrings. Runs under RCU.
static int search_one_keyring(struct key *keyring, struct keyring_search_context *ctx, int depth)
{
	struct nested_search ns = { .ctx = ctx, .depth = depth, .ret = 0 };

	if (key_flag(keyring, KEY_FLAG_REVOKED) || key_flag(keyring, KEY_FLAG_INVALIDATED))
		return 0;

	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE) {
		if (assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) == 1)
			goto found;
	} else {
		const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops,
						      &ctx->index_key);

		if (object && ctx->iterator(object, ctx) == 1)
			goto found;
	}

	assoc_array_iterate(&keyring->keys, search_nested_iterator, &ns);
	if (ns.ret == 1)
		goto found;
	return ns.ret;

found:
	// Every keyring on the path back to the start was used to reach the key.
	if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME))
		keyring->last_used_at = ctx->now;
	return 1;
}

// Returns true when the search found something; the result is in ctx->result.
static bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx)
{
	ctx->skipped_ret = 0;
	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
	    keyring_compare_object(keyring, &ctx->index_key)) {
		// The starting keyring itself is a candidate; a state failure of it ends the search.
		ctx->skipped_ret = 2;
		switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
		case 1:
			return true;
		case 2:
			return false;
		}
		ctx->skipped_ret = 0;
	}

	int ret = search_one_keyring(keyring, ctx, 0);

	if (ret < 0) {
		ctx->result = (key_ref_t)ERR_PTR(ret);
		return false;
	}
	return ret == 1;
}

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	long err;

	if (keyring->type != &key_type_keyring)
		return (key_ref_t)ERR_PTR(-ENOTDIR);
	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
		err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (err < 0)
			return (key_ref_t)ERR_PTR(err);
	}

	ctx->iterator = keyring_search_iterator;
	ctx->possessed = is_key_possessed(keyring_ref);
	ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);

	rcu_read_lock();
	ctx->now = key_now();
	if (search_nested_keyrings(keyring, ctx))
		__key_get(key_ref_to_ptr(ctx->result));
	rcu_read_unlock();
	return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
	struct keyring_search_context ctx;
	key_ref_t key;
	int ret;

	memset(&ctx, 0, sizeof(ctx));
	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;

	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
	}
	key = keyring_search_aux(keyring, &ctx);
	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

// A key directly in the keyring with the given identity that may be updated in place; the
// caller holds the keyring's semaphore.
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref), *key;
	const void *object;

	object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
	if (!object)
		return NULL;
	key = keyring_ptr_to_key(object);
	if (key->flags & (KEY_FLAG(KEY_FLAG_INVALIDATED) | KEY_FLAG(KEY_FLAG_REVOKED)))
		return NULL;
	__key_get(key);
	return make_key_ref(key, is_key_possessed(keyring_ref));
}

struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
	struct key *keyring;

	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);

	read_lock(&keyring_name_lock);
	list_for_each_entry(keyring, &keyring_name_hash[keyring_hash(name)], type_data.link) {
		if (!kuid_has_mapping(current_user_ns(), keyring->user->uid))
			continue;
		if (key_flag(keyring, KEY_FLAG_REVOKED))
			continue;
		if (strcmp(keyring->description, name) != 0)
			continue;
		if (!skip_perm_check &&
		    key_task_permission(make_key_ref(keyring, false), current_cred(),
					KEY_NEED_SEARCH) < 0)
			continue;
		// A keyring on its way to the collector is not revived.
		if (!atomic_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_used_at = key_now();
		read_unlock(&keyring_name_lock);
		return keyring;
	}
	read_unlock(&keyring_name_lock);
	return (struct key *)ERR_PTR(-ENOKEY);
}

// ---- linking ----

static int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
	struct keyring_search_context *ctx = (struct keyring_search_context *)iterator_data;

	// Another keyring may share the index key; only the very keyring closes a cycle.
	if (keyring_ptr_to_key(object) != ctx->match_data.raw_data)
		return 0;
	ctx->result = (key_ref_t)ERR_PTR(-EDEADLK);
	return 1;
}

// Whether linking keyring B into keyring A would close a cycle: search B for A.
static int keyring_detect_cycle(struct key *A, struct key *B)
{
	struct keyring_search_context ctx;

	memset(&ctx, 0, sizeof(ctx));
	ctx.index_key = A->index_key;
	ctx.match_data.raw_data = A;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.iterator = keyring_detect_cycle_iterator;
	ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME |
		    KEYRING_SEARCH_NO_CHECK_PERM | KEYRING_SEARCH_DETECT_TOO_DEEP;
	ctx.result = (key_ref_t)ERR_PTR(-EAGAIN);

	rcu_read_lock();
	search_nested_keyrings(B, &ctx);
	rcu_read_unlock();
	return PTR_ERR(ctx.result) == -EAGAIN ? 0 : PTR_ERR(ctx.result);
}

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **_edit)
{
	struct assoc_array_edit *edit;
	int ret;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;

	down_write(&keyring->sem);
	ret = -EKEYREVOKED;
	if (key_flag(keyring, KEY_FLAG_REVOKED))
		goto error_krsem;
	if (index_key->type == &key_type_keyring)
		down_write(&keyring_serialise_link_sem);

	// A link with the same index key is replaced, and then no more bytes are charged.
	edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, NULL);
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
		goto error_sem;
	}
	if (!edit->dead_leaf) {
		ret = key_payload_reserve(keyring, keyring->datalen + KEYQUOTA_LINK_BYTES);
		if (ret < 0)
			goto error_cancel;
	}
	*_edit = edit;
	return 0;

error_cancel:
	assoc_array_cancel_edit(edit);
error_sem:
	if (index_key->type == &key_type_keyring)
		up_write(&keyring_serialise_link_sem);
error_krsem:
	up_write(&keyring->sem);
	return ret;
}

int __key_link_check_live_key(struct key *keyring, struct key *key)
{
	if (key->type == &key_type_keyring)
		return keyring_detect_cycle(keyring, key);
	return 0;
}

void __key_link(struct key *key, struct assoc_array_edit **_edit)
{
	__key_get(key);
	assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(key));
	assoc_array_apply_edit(*_edit);
	*_edit = NULL;
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
		    struct assoc_array_edit *edit)
{
	if (index_key->type == &key_type_keyring)
		up_write(&keyring_serialise_link_sem);
	if (edit) {
		if (!edit->dead_leaf)
			key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
		assoc_array_cancel_edit(edit);
	}
	up_write(&keyring->sem);
}

int key_link(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit = NULL;
	int ret;

	if (key_flag(keyring, KEY_FLAG_TRUSTED_ONLY) && !key_flag(key, KEY_FLAG_TRUSTED))
		return -EPERM;
	ret = __key_link_begin(keyring, &key->index_key, &edit);
	if (ret == 0) {
		ret = __key_link_check_live_key(keyring, key);
		if (ret == 0)
			__key_link(key, &edit);
		__key_link_end(keyring, &key->index_key, edit);
	}
	return ret;
}

int key_unlink(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
	} else if (!edit) {
		ret = -ENOENT;
	} else {
		assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
	}
	up_write(&keyring->sem);
	return ret;
}

int keyring_clear(struct key *keyring)
{
	struct assoc_array_edit *edit;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
	} else {
		if (edit)
			assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
	up_write(&keyring->sem);
	return ret;
}

// ---- garbage collection of links ----

bool key_is_dead(const struct key *key, time64_t limit)
{
	if (key->flags & (KEY_FLAG(KEY_FLAG_DEAD) | KEY_FLAG(KEY_FLAG_INVALIDATED)))
		return true;
	return key->expiry && limit >= key->expiry;
}

static int keyring_gc_check_iterator(const void *object, void *iterator_data)
{
	return key_is_dead(keyring_ptr_to_key(object), *(time64_t *)iterator_data) ? 1 : 0;
}

static bool keyring_gc_select_iterator(void *object, void *iterator_data)
{
	struct key *key = keyring_ptr_to_key(object);

	if (key_is_dead(key, *(time64_t *)iterator_data))
		return false;
	__key_get(key); // the copied tree's reference
	return true;
}

void keyring_gc(struct key *keyring, time64_t limit)
{
	int result;

	if (keyring->flags & (KEY_FLAG(KEY_FLAG_REVOKED) | KEY_FLAG(KEY_FLAG_INVALIDATED)))
		return;
	rcu_read_lock();
	result = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
	rcu_read_unlock();
	if (result) {
		down_write(&keyring->sem);
		if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops,
				   keyring_gc_select_iterator, &limit) == 0)
			key_payload_reserve(keyring,
					    keyring->keys.nr_leaves_on_tree * KEYQUOTA_LINK_BYTES);
		up_write(&keyring->sem);
	}
}
