// User namespaces: the ranges of ids a namespace maps onto the ids of its parent, and the owner
// that its capabilities are relative to. Only the initial namespace exists so far; it maps every
// id onto itself.
#pragma once
#include <norvo/uidgid.h>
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

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	atomic_t count;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	unsigned int proc_inum;
	unsigned long flags;
};

extern "C" {
extern struct user_namespace init_user_ns;
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);
bool userns_may_setgroups(const struct user_namespace *ns);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}

// The initial namespace is static and never freed; others arrive with namespace creation.
static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_dec(&ns->count);
}
