// Pins: objects that keep a file system busy, tied to a mount and a group (usually the super
// block) so that tearing either down calls each owner back to let go.
#pragma once
#include <norvo/list.h>
#include <norvo/wait.h>

struct vfsmount;

struct fs_pin {
	wait_queue_head_t wait; // its lock also guards done
	int done; // 0 alive, -1 being killed, 1 removed
	struct hlist_node s_list;
	struct hlist_node m_list;
	void (*kill)(struct fs_pin *);
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&p->wait);
	INIT_HLIST_NODE(&p->s_list);
	INIT_HLIST_NODE(&p->m_list);
	p->done = 0;
	p->kill = kill;
}

extern "C" {
void pin_remove(struct fs_pin *pin);
void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p);
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
// Entered inside an RCU read-side section, which it ends on every path.
void pin_kill(struct fs_pin *p);
void mnt_pin_kill(struct vfsmount *m);
void group_pin_kill(struct hlist_head *p);
}
