// Pins on mounts and super blocks. pin_lock guards every s_list and m_list change; killers read
// the lists under RCU and sleep only outside it. A pin's done word is under its wait-queue lock:
// the first killer runs the owner's callback, later ones wait for pin_remove.
#include <norvo/fs_pin.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include "internal.h"

static DEFINE_SPINLOCK(pin_lock);

void pin_remove(struct fs_pin *pin)
{
	spin_lock(&pin_lock);
	hlist_del_init_rcu(&pin->m_list);
	hlist_del_init_rcu(&pin->s_list);
	spin_unlock(&pin_lock);
	spin_lock_irq(&pin->wait.lock);
	pin->done = 1;
	wake_up_all_locked(&pin->wait);
	spin_unlock_irq(&pin->wait.lock);
}

void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p)
{
	spin_lock(&pin_lock);
	if (p)
		hlist_add_head_rcu(&pin->s_list, p);
	hlist_add_head_rcu(&pin->m_list, &real_mount(m)->mnt_pins);
	spin_unlock(&pin_lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m)
{
	pin_insert_group(pin, m, &m->mnt_sb->s_pins);
}

void pin_kill(struct fs_pin *p)
{
	DEFINE_WAIT(wait);

	if (!p) {
		rcu_read_unlock();
		return;
	}
	spin_lock_irq(&p->wait.lock);
	if (likely(!p->done)) {
		p->done = -1;
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		return;
	}
	// Another task is killing it: wait for pin_remove, whose wake-up unlinks our entry. The pin
	// stays valid for a grace period after its owner frees it, so it is safe to look again
	// from inside a new read-side section.
	__add_wait_queue(&p->wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		if (likely(list_empty(&wait.task_list)))
			break;
		spin_lock_irq(&p->wait.lock);
		if (p->done > 0) {
			spin_unlock_irq(&p->wait.lock);
			break;
		}
	}
	rcu_read_unlock();
}

void mnt_pin_kill(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);

	for (;;) {
		struct hlist_node *p;

		rcu_read_lock();
		p = READ_ONCE(mnt->mnt_pins.first);
		if (!p) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(p, struct fs_pin, m_list));
	}
}

void group_pin_kill(struct hlist_head *head)
{
	for (;;) {
		struct hlist_node *q;

		rcu_read_lock();
		q = READ_ONCE(head->first);
		if (!q) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(q, struct fs_pin, s_list));
	}
}
