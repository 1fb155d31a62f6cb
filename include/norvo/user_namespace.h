// User namespaces: the ranges of ids a namespace maps onto the ids of its parent, and the owner
// that its capabilities are relative to. Maps are written once; a reader that sees nr_extents
// sees the extents it counts (published with a write barrier).
#pragma once
#include <norvo/uidgid.h>
#include <norvo/ns_common.h>
#include <asm/atomic.h>

#define UID_GID_MAP_MAX_EXTENTS 5

struct uid_gid_extent {
	u32 first;       // first id in this namespace
	u32 lower_first; // first id in the parent namespace
	u32 count;
};

struct uid_gid_map {
	u32 nr_extents;
	struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

// The namespace lets its members call setgroups (cleared by writing "deny" to its setgroups file).
#define USERNS_SETGROUPS_ALLOWED 1UL
// The deepest namespace has this level.
#define USERNS_MAX_LEVEL 33

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	atomic_t count;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
};

struct cred;
struct file;
struct seq_file;

extern "C" {
extern struct user_namespace init_user_ns;
extern struct mutex userns_state_mutex;
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);
bool userns_may_setgroups(const struct user_namespace *ns);
int create_user_ns(struct cred *new_cred);
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
void free_user_ns(struct user_namespace *ns);
// Project ids: no type of their own, the same 32-bit values as the other ids.
u32 make_kprojid(struct user_namespace *from, u32 projid);
u32 from_kprojid(struct user_namespace *to, u32 kprojid);
u32 from_kprojid_munged(struct user_namespace *to, u32 kprojid);

// The map and setgroups files of a namespace (the namespace is the seq_file's private data, the
// opener's credentials the file's). The iterator walks the extents of the file's map.
void *uid_m_start(struct seq_file *seq, loff_t *ppos);
void *gid_m_start(struct seq_file *seq, loff_t *ppos);
void *projid_m_start(struct seq_file *seq, loff_t *ppos);
void *m_next(struct seq_file *seq, void *v, loff_t *pos);
void m_stop(struct seq_file *seq, void *v);
int uid_m_show(struct seq_file *seq, void *v);
int gid_m_show(struct seq_file *seq, void *v);
int projid_m_show(struct seq_file *seq, void *v);
ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size,
			      loff_t *ppos);
int proc_setgroups_show(struct seq_file *seq, void *v);
ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count,
			     loff_t *ppos);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}

// The initial namespace holds references that are never dropped, so it is never freed.
static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->count))
		free_user_ns(ns);
}
