// /proc/keys and /proc/key-users. A key is listed to a reader with view permission on it,
// possession counted; keys and quota records of owners without a mapping in the reader's user
// namespace are left out. Each line is produced with a reference on its key and no lock held, so
// that the possession search and the type's describe may sleep.
#include "internal.h"
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/err.h>
#include <norvo/user_namespace.h>

// The first key with a serial of at least `from`, with a reference, or NULL.
static struct key *key_next_from(key_serial_t from, struct user_namespace *ns)
{
	struct rb_node *n, *best = NULL;
	struct key *key = NULL;

	spin_lock(&key_serial_lock);
	n = key_serial_tree.rb_node;
	while (n) {
		struct key *k = rb_entry(n, struct key, serial_node);

		if (k->serial >= from) {
			best = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	for (; best; best = rb_next(best)) {
		struct key *k = rb_entry(best, struct key, serial_node);

		if (!kuid_has_mapping(ns, k->user->uid))
			continue;
		if (atomic_inc_not_zero(&k->usage)) {
			key = k;
			break;
		}
	}
	spin_unlock(&key_serial_lock);
	return key;
}

static void proc_keys_timeout(char *buf, size_t size, const struct key *key, time64_t now)
{
	unsigned long timo;

	if (key->expiry == 0) {
		snprintf(buf, size, "perm");
	} else if (now >= key->expiry) {
		snprintf(buf, size, "expd");
	} else {
		timo = key->expiry - now;
		if (timo < 60)
			snprintf(buf, size, "%lus", timo);
		else if (timo < 60 * 60)
			snprintf(buf, size, "%lum", timo / 60);
		else if (timo < 60 * 60 * 24)
			snprintf(buf, size, "%luh", timo / (60 * 60));
		else if (timo < 60 * 60 * 24 * 7)
			snprintf(buf, size, "%lud", timo / (60 * 60 * 24));
		else
			snprintf(buf, size, "%luw", timo / (60 * 60 * 24 * 7));
	}
}

static void proc_keys_show_one(struct seq_file *m, struct key *key)
{
	const struct cred *cred = current_cred();
	key_ref_t key_ref = make_key_ref(key, false);
	char xbuf[16];

	// Possession is looked for only when it could make the difference.
	if (key->perm & KEY_POS_VIEW) {
		struct keyring_search_context ctx;
		key_ref_t skey_ref;

		memset(&ctx, 0, sizeof(ctx));
		ctx.index_key = key->index_key;
		ctx.cred = cred;
		ctx.match_data.cmp = lookup_user_key_possessed;
		ctx.match_data.raw_data = key;
		ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
		ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
		skey_ref = search_my_process_keyrings(&ctx);
		if (!IS_ERR(skey_ref)) {
			key_ref_put(skey_ref);
			key_ref = make_key_ref(key, true);
		}
	}
	if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0)
		return;

	proc_keys_timeout(xbuf, sizeof(xbuf), key, key_now());
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   key_flag(key, KEY_FLAG_INSTANTIATED) ? 'I' : '-',
		   key_flag(key, KEY_FLAG_REVOKED) ? 'R' : '-',
		   key_flag(key, KEY_FLAG_DEAD) ? 'D' : '-',
		   key_flag(key, KEY_FLAG_IN_QUOTA) ? 'Q' : '-',
		   key_flag(key, KEY_FLAG_USER_CONSTRUCT) ? 'U' : '-',
		   key_flag(key, KEY_FLAG_NEGATIVE) ? 'N' : '-',
		   key_flag(key, KEY_FLAG_INVALIDATED) ? 'i' : '-',
		   atomic_read(&key->usage) - 1 /* not counting the reader's own */, xbuf,
		   key->perm, from_kuid_munged(cred->user_ns, key->uid),
		   from_kgid_munged(cred->user_ns, key->gid), key->type->name);
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
}

static int proc_keys_show(struct seq_file *m, void *)
{
	struct user_namespace *ns = current_user_ns();
	key_serial_t pos = 1;
	struct key *key;

	while ((key = key_next_from(pos, ns)) != NULL) {
		pos = key->serial + 1;
		down_read(&key->sem); // the payload stays put while the type describes it
		proc_keys_show_one(m, key);
		up_read(&key->sem);
		key_put(key);
		if (pos <= 0)
			break;
	}
	return 0;
}

static int proc_key_users_show(struct seq_file *m, void *)
{
	struct user_namespace *ns = current_user_ns();
	struct rb_node *n;

	spin_lock(&key_user_lock);
	for (n = rb_first(&key_user_tree); n; n = rb_next(n)) {
		struct key_user *user = rb_entry(n, struct key_user, node);

		if (!kuid_has_mapping(ns, user->uid))
			continue;
		seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(ns, user->uid),
			   atomic_read(&user->usage), atomic_read(&user->nkeys),
			   atomic_read(&user->nikeys), user->qnkeys, key_user_maxkeys(user),
			   user->qnbytes, key_user_maxbytes(user));
	}
	spin_unlock(&key_user_lock);
	return 0;
}

static int proc_keys_open(struct inode *, struct file *file)
{
	return single_open(file, proc_keys_show, NULL);
}

static int proc_key_users_open(struct inode *, struct file *file)
{
	return single_open(file, proc_key_users_show, NULL);
}

static const struct file_operations proc_keys_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_keys_open,
	.release = single_release,
};

static const struct file_operations proc_key_users_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_key_users_open,
	.release = single_release,
};

static int __init key_proc_init(void)
{
	if (!proc_create("keys", 0444, NULL, &proc_keys_fops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create("key-users", 0444, NULL, &proc_key_users_fops))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
device_initcall(key_proc_init);
