// The key garbage collector: unlinks expired, revoked, invalidated and dead keys from keyrings,
// destroys keys whose last reference went, and kills all keys of an unregistered type in three
// passes (mark dead, unlink, destroy).
//
// One pass at a time runs as a work item; only it removes keys from the serial tree, so a cursor
// into the tree stays valid while key_serial_lock is dropped mid-walk. Keys are freed after an
// RCU grace period because searches walk keyrings without locks. key_gc_flags bits change
// atomically.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/workqueue.h>
#include <norvo/wait.h>
#include <norvo/rcupdate.h>
#include <norvo/security.h>

#define KEY_GC_TIME_NEVER ((time64_t)0x7fffffffffffffffLL)

unsigned key_gc_delay = 5 * 60;

static void key_garbage_collector(struct work_struct *work);
DECLARE_WORK(key_gc_work, key_garbage_collector);

static struct timer_list key_gc_timer;
static time64_t key_gc_next_run = KEY_GC_TIME_NEVER;
static struct key_type *key_gc_dead_keytype;

static unsigned long key_gc_flags;
#define KEY_GC_KEY_EXPIRED 0	 // a key expired: reap links
#define KEY_GC_REAP_KEYTYPE 1	 // reap a key type
#define KEY_GC_REAPING_KEYTYPE 2 // type reaping in progress; unregister_key_type waits on it

// The collector's persistent pass state.
#define KEY_GC_REAP_AGAIN 0x01
#define KEY_GC_REAPING_LINKS 0x02
#define KEY_GC_SET_TIMER 0x04
#define KEY_GC_REAPING_DEAD_1 0x10
#define KEY_GC_REAPING_DEAD_2 0x20
#define KEY_GC_REAPING_DEAD_3 0x40
#define KEY_GC_FOUND_DEAD_KEY 0x80

void key_schedule_gc(time64_t gc_at)
{
	time64_t now = key_now();

	if (gc_at <= now || test_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags)) {
		schedule_work(&key_gc_work);
	} else if (gc_at < key_gc_next_run) {
		key_gc_next_run = gc_at;
		mod_timer(&key_gc_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
	}
}

void key_schedule_gc_links(void)
{
	set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
	schedule_work(&key_gc_work);
}

static void key_gc_timer_func(unsigned long)
{
	key_gc_next_run = KEY_GC_TIME_NEVER;
	key_schedule_gc_links();
}

void key_gc_keytype(struct key_type *ktype)
{
	key_gc_dead_keytype = ktype;
	set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
	smp_mb(); // the collector sees "reaping" before it sees the request
	set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
	schedule_work(&key_gc_work);
	wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, TASK_UNINTERRUPTIBLE);
	key_gc_dead_keytype = NULL;
}

void key_gc_init(void)
{
	setup_timer(&key_gc_timer, key_gc_timer_func, 0);
}

// Destroys keys that nobody references any more; a grace period has passed since they left the
// serial tree.
static void key_gc_unused_keys(struct list_head *keys)
{
	while (!list_empty(keys)) {
		struct key *key = list_entry(keys->next, struct key, graveyard_link);
		struct key_user *user = key->user;

		list_del(&key->graveyard_link);
		security_key_free(key);
		if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
			spin_lock(&user->lock);
			user->qnkeys--;
			user->qnbytes -= key->quotalen;
			spin_unlock(&user->lock);
		}
		atomic_dec(&user->nkeys);
		if (key_flag(key, KEY_FLAG_INSTANTIATED))
			atomic_dec(&user->nikeys);
		if (key->type->destroy)
			key->type->destroy(key);
		key_user_put(user);
		kfree(key->description);
		key_free(key);
	}
}

static void key_garbage_collector(struct work_struct *)
{
	static LIST_HEAD(graveyard);
	static u8 gc_state;
	struct rb_node *cursor;
	struct key *key;
	time64_t new_timer, limit, now;

	now = key_now();
	limit = now > (time64_t)key_gc_delay ? now - key_gc_delay : key_gc_delay;
	new_timer = KEY_GC_TIME_NEVER;

	// Each dead-type phase moves on to the next.
	gc_state &= KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2;
	gc_state <<= 1;
	if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
		gc_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
	if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
		gc_state |= KEY_GC_REAPING_DEAD_1;

	spin_lock(&key_serial_lock);
	cursor = rb_first(&key_serial_tree);
	while (cursor) {
		key = rb_entry(cursor, struct key, serial_node);
		cursor = rb_next(cursor);

		if (atomic_read(&key->usage) == 0) {
			rb_erase(&key->serial_node, &key_serial_tree);
			list_add_tail(&key->graveyard_link, &graveyard);
			gc_state |= KEY_GC_REAP_AGAIN;
			goto maybe_resched;
		}

		if ((gc_state & KEY_GC_REAPING_DEAD_1) && key->type == key_gc_dead_keytype) {
			gc_state |= KEY_GC_FOUND_DEAD_KEY;
			set_bit(KEY_FLAG_DEAD, &key->flags);
			key->perm = 0;
			goto maybe_resched;
		}

		if ((gc_state & KEY_GC_SET_TIMER) && key->expiry > limit && key->expiry < new_timer)
			new_timer = key->expiry;

		if ((gc_state & KEY_GC_REAPING_DEAD_2) && key->type == key_gc_dead_keytype)
			gc_state |= KEY_GC_FOUND_DEAD_KEY;

		if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) &&
		    key->type == &key_type_keyring) {
			spin_unlock(&key_serial_lock);
			keyring_gc(key, limit);
			spin_lock(&key_serial_lock);
			continue;
		}

		if ((gc_state & KEY_GC_REAPING_DEAD_3) && key->type == key_gc_dead_keytype) {
			spin_unlock(&key_serial_lock);
			down_write(&key->sem);
			key->type = &key_type_dead;
			if (key_gc_dead_keytype->destroy)
				key_gc_dead_keytype->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
			up_write(&key->sem);
			spin_lock(&key_serial_lock);
			continue;
		}

	maybe_resched:
		if (spin_is_contended(&key_serial_lock) || need_resched()) {
			spin_unlock(&key_serial_lock);
			cond_resched();
			spin_lock(&key_serial_lock);
		}
	}
	spin_unlock(&key_serial_lock);

	if ((gc_state & KEY_GC_SET_TIMER) && new_timer != KEY_GC_TIME_NEVER)
		key_schedule_gc(new_timer + key_gc_delay);

	// Lock-free searches may still be looking at what was unlinked or left the tree.
	if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
		synchronize_rcu();
	if (!list_empty(&graveyard))
		key_gc_unused_keys(&graveyard);

	if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
		if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
			// Nothing of the type is left: go straight to the last phase.
			gc_state &= ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
			gc_state |= KEY_GC_REAPING_DEAD_2;
		}
		gc_state |= KEY_GC_REAP_AGAIN;
	}
	gc_state &= ~KEY_GC_FOUND_DEAD_KEY;

	if (gc_state & KEY_GC_REAPING_DEAD_3) {
		clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
		smp_mb__after_atomic();
		wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
	}

	if (gc_state & KEY_GC_REAP_AGAIN) {
		gc_state &= ~KEY_GC_REAP_AGAIN;
		schedule_work(&key_gc_work);
	}
}
