// The net_cls control-group controller: a class identifier per group, inherited by new children
// and written into the sockets of the tasks that move in. Sockets that exist keep their
// identifier when it is changed, until their task moves.
#include <net/cls_cgroup.h>
#include <net/sock.h>
#include <norvo/cgroup.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include "net_cgroup_internal.h"

// Keeps one classid per group in a record that embeds the css. The callbacks get a css and reach
// the record through css_cls_state, which passes null through, as for a group without a parent. A
// record is allocated zeroed, takes its parent's value when it goes online, and is freed last.
// Only attach carries the value on to sockets, through tag_classid.
static inline struct cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

// The raw dereference has no lockdep check, so the caller must itself keep p's cgroups alive while
// using the result.
notrace struct cgroup_cls_state *task_cls_state(struct task_struct *p)
{
	return css_cls_state(rcu_dereference_raw(p->cgroups)->subsys[net_cls_cgrp_id]);
}
EXPORT_SYMBOL_GPL(task_cls_state);

static struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
	// Zeroing gives classid 0, which a group without a parent keeps until a write.
	struct cgroup_cls_state *cs = (struct cgroup_cls_state *)kzalloc(sizeof(*cs), GFP_KERNEL);

	return cs ? &cs->css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

static int cgrp_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_cls_state *parent = css_cls_state(css->parent);

	// Copied once: if the parent later changes from 5 to 7, this child keeps 5.
	if (parent)
		css_cls_state(css)->classid = parent->classid;
	return 0;
}

static void cgrp_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_cls_state(css));
}

static void tag_classid(struct sock *sk, u32 classid)
{
	sk->sk_classid = classid;
}

static void cgrp_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	u32 classid = css_cls_state(css)->classid;

	for (struct task_struct *p = cgroup_taskset_first(tset); p; p = cgroup_taskset_next(tset))
		net_cgroup_tag_sockets(p, tag_classid, classid);
}

static u64 read_classid(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_cls_state(css)->classid;
}

static int write_classid(struct cgroup_subsys_state *css, struct cftype *, u64 value)
{
	// The cast keeps the low 32 bits: 0x100000005 is stored as 5.
	css_cls_state(css)->classid = (u32)value;
	return 0;
}

static struct cftype ss_files[] = {
	{
		.name = "classid",
		.read_u64 = read_classid,
		.write_u64 = write_classid,
	},
	{} // terminator
};

struct cgroup_subsys net_cls_cgrp_subsys = {
	.css_alloc = cgrp_css_alloc,
	.css_online = cgrp_css_online,
	.css_free = cgrp_css_free,
	.attach = cgrp_attach,
	.legacy_cftypes = ss_files,
};
