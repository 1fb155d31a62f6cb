// Id maps: an id crosses a namespace boundary through the first extent that covers it; an id no
// extent covers has no mapping ((u32)-1).
#include <norvo/user_namespace.h>
#include <norvo/kernel.h>

// Every id of the initial namespace maps onto itself; (u32)-1 stays outside the range, since it
// is the "no id" of every interface.
struct user_namespace init_user_ns = {
	.uid_map = { .nr_extents = 1, .extent = { { 0, 0, 4294967295U } } },
	.gid_map = { .nr_extents = 1, .extent = { { 0, 0, 4294967295U } } },
	.projid_map = { .nr_extents = 1, .extent = { { 0, 0, 4294967295U } } },
	.count = { 3 },
	.parent = NULL,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.proc_inum = 0xEFFFFFFDU,
	.flags = USERNS_SETGROUPS_ALLOWED,
};

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
int fs_overflowuid = DEFAULT_OVERFLOWUID;
int fs_overflowgid = DEFAULT_OVERFLOWGID;

u32 map_id_down(struct uid_gid_map *map, u32 id)
{
	u32 n = READ_ONCE(map->nr_extents);

	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		// Compared as an offset so that an extent ending at the top of the range cannot wrap.
		if (id - e.first < e.count)
			return id - e.first + e.lower_first;
	}
	return (u32)-1;
}

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	u32 n = READ_ONCE(map->nr_extents);

	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		if (id - e.lower_first < e.count)
			return id - e.lower_first + e.first;
	}
	return (u32)-1;
}

kuid_t make_kuid(struct user_namespace *ns, uid_t uid)
{
	return KUIDT_INIT(map_id_down(&ns->uid_map, uid));
}

kgid_t make_kgid(struct user_namespace *ns, gid_t gid)
{
	return KGIDT_INIT(map_id_down(&ns->gid_map, gid));
}

uid_t from_kuid(struct user_namespace *ns, kuid_t kuid)
{
	return map_id_up(&ns->uid_map, __kuid_val(kuid));
}

gid_t from_kgid(struct user_namespace *ns, kgid_t kgid)
{
	return map_id_up(&ns->gid_map, __kgid_val(kgid));
}

uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	uid_t uid = from_kuid(ns, kuid);

	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	gid_t gid = from_kgid(ns, kgid);

	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

bool userns_may_setgroups(const struct user_namespace *ns)
{
	return READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED;
}
