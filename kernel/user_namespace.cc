// User namespaces and their id maps: an id crosses a namespace boundary through the first extent
// that covers it; an id no extent covers has no mapping ((u32)-1). Each map is written once, by
// the namespace's owner for its own single id or by a writer privileged in the parent namespace;
// the setgroups switch only ever goes from allow to deny, and only before the gid map is written.
//
// userns_state_mutex serialises map writes, the setgroups switch and the copy of the flags into
// a child namespace. Readers take no lock: nr_extents is published after the extents.
#include <norvo/key.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/nsproxy.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>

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
	.ns = { .stashed = {}, .ops = &userns_operations, .inum = PROC_USER_INIT_INO },
	.flags = USERNS_SETGROUPS_ALLOWED,
};

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
int fs_overflowuid = DEFAULT_OVERFLOWUID;
int fs_overflowgid = DEFAULT_OVERFLOWGID;

// The id project ids without a mapping show as.
#define OVERFLOW_PROJID 65534

DEFINE_MUTEX(userns_state_mutex);

static struct kmem_cache *user_ns_cachep;

// ---- Maps ----

u32 map_id_down(struct uid_gid_map *map, u32 id)
{
	u32 n = smp_load_acquire(&map->nr_extents);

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
	u32 n = smp_load_acquire(&map->nr_extents);

	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		if (id - e.lower_first < e.count)
			return id - e.lower_first + e.first;
	}
	return (u32)-1;
}

// The kernel id of the whole range [id, id + count - 1], which must lie inside one extent; -1
// otherwise.
static u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	u32 n = smp_load_acquire(&map->nr_extents);
	u32 last = id + count - 1;

	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		if (id - e.first < e.count && last - e.first < e.count && last >= id)
			return id - e.first + e.lower_first;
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

u32 make_kprojid(struct user_namespace *ns, u32 projid)
{
	return map_id_down(&ns->projid_map, projid);
}

// The initial namespace's maps are the fixed identity over every id but (u32)-1, which maps to
// nothing and so comes back as itself: ids seen from there need no walk over extents.
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid)
{
	if (likely(ns == &init_user_ns))
		return __kuid_val(kuid);
	return map_id_up(&ns->uid_map, __kuid_val(kuid));
}

gid_t from_kgid(struct user_namespace *ns, kgid_t kgid)
{
	if (likely(ns == &init_user_ns))
		return __kgid_val(kgid);
	return map_id_up(&ns->gid_map, __kgid_val(kgid));
}

u32 from_kprojid(struct user_namespace *ns, u32 kprojid)
{
	return map_id_up(&ns->projid_map, kprojid);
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

u32 from_kprojid_munged(struct user_namespace *ns, u32 kprojid)
{
	u32 projid = from_kprojid(ns, kprojid);

	return projid == (u32)-1 ? OVERFLOW_PROJID : projid;
}

bool userns_may_setgroups(const struct user_namespace *ns)
{
	bool allowed;

	mutex_lock(&userns_state_mutex);
	// Until the gid map is written, setgroups could drop a group that guards a file.
	allowed = READ_ONCE(ns->gid_map.nr_extents) != 0 &&
		  (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&userns_state_mutex);
	return allowed;
}

// ---- Life cycle ----

// The credentials start over in the new namespace: every capability in it, none inherited.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_bset = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = NULL;
	cred->user_ns = user_ns;
}

extern "C" bool current_chrooted(void);

int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *ns, *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;
	int ret;

	if (parent_ns->level >= USERNS_MAX_LEVEL)
		return -EUSERS;
	// A chrooted process could otherwise escape its root with the new namespace's privileges.
	if (current_chrooted())
		return -EPERM;
	// The creator must be someone in the parent namespace, or its ids would vanish there.
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		return -EPERM;

	ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns)
		return -ENOMEM;
	ret = proc_alloc_inum(&ns->ns.inum);
	if (ret) {
		kmem_cache_free(user_ns_cachep, ns);
		return ret;
	}
	ns->ns.ops = &userns_operations;
	atomic_set(&ns->count, 1);
	// The credentials' reference on the parent becomes the child namespace's.
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	mutex_lock(&userns_state_mutex);
	ns->flags = parent_ns->flags;
	mutex_unlock(&userns_state_mutex);

	set_cred_user_ns(new_cred, ns);
	return 0;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	struct cred *cred;
	int err;

	if (!(unshare_flags & CLONE_NEWUSER))
		return 0;
	cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	err = create_user_ns(cred);
	if (err)
		put_cred(cred);
	else
		*new_cred = cred;
	return err;
}

void free_user_ns(struct user_namespace *ns)
{
	struct user_namespace *parent;

	if (WARN_ON(ns == &init_user_ns))
		return;
	do {
		parent = ns->parent;
		proc_free_inum(ns->ns.inum);
		kmem_cache_free(user_ns_cachep, ns);
		ns = parent;
	} while (ns != &init_user_ns && atomic_dec_and_test(&ns->count));
	if (ns == &init_user_ns)
		atomic_dec(&ns->count);
}

// ---- Map files ----

static struct user_namespace *seq_user_ns(struct seq_file *seq)
{
	return (struct user_namespace *)seq->private_;
}

// The reader of its own namespace's map sees lower ids as its parent names them.
static struct user_namespace *map_reader_ns(struct seq_file *seq)
{
	struct user_namespace *ns = seq_user_ns(seq);
	struct user_namespace *reader = seq->user_ns;

	if (reader == ns && ns->parent)
		reader = ns->parent;
	return reader;
}

static int show_extent(struct seq_file *seq, const struct uid_gid_extent *e, u32 lower)
{
	seq_printf(seq, "%10u %10u %10u\n", e->first, lower, e->count);
	return 0;
}

int uid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *e = (const struct uid_gid_extent *)v;

	return show_extent(seq, e, from_kuid(map_reader_ns(seq), KUIDT_INIT(e->lower_first)));
}

int gid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *e = (const struct uid_gid_extent *)v;

	return show_extent(seq, e, from_kgid(map_reader_ns(seq), KGIDT_INIT(e->lower_first)));
}

int projid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *e = (const struct uid_gid_extent *)v;

	return show_extent(seq, e, from_kprojid(map_reader_ns(seq), e->lower_first));
}

static void *m_start(struct seq_file *, loff_t *ppos, struct uid_gid_map *map)
{
	loff_t pos = *ppos;
	u32 n = smp_load_acquire(&map->nr_extents);

	return pos >= 0 && pos < (loff_t)n ? &map->extent[pos] : NULL;
}

void *uid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &seq_user_ns(seq)->uid_map);
}

void *gid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &seq_user_ns(seq)->gid_map);
}

void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &seq_user_ns(seq)->projid_map);
}

// The extents of one map lie in one array: the next is found by the iterator's own start.
void *m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct user_namespace *ns = seq_user_ns(seq);
	struct uid_gid_extent *e = (struct uid_gid_extent *)v;
	struct uid_gid_map *map;

	if (e >= ns->uid_map.extent && e < ns->uid_map.extent + UID_GID_MAP_MAX_EXTENTS)
		map = &ns->uid_map;
	else if (e >= ns->gid_map.extent && e < ns->gid_map.extent + UID_GID_MAP_MAX_EXTENTS)
		map = &ns->gid_map;
	else
		map = &ns->projid_map;
	(*pos)++;
	return m_start(seq, pos, map);
}

void m_stop(struct seq_file *, void *)
{
}

// Parses one unsigned decimal number at *p; NULL when there is none or it does not fit 32 bits.
static char *parse_u32(char *p, u32 *out)
{
	u64 v = 0;
	char *start = p;

	while (*p >= '0' && *p <= '9') {
		v = v * 10 + (u64)(*p - '0');
		if (v > 0xFFFFFFFFULL)
			return NULL;
		p++;
	}
	if (p == start)
		return NULL;
	*out = (u32)v;
	return p;
}

static char *skip_spaces_in_line(char *p)
{
	while (*p && *p != '\n' && isspace(*p))
		p++;
	return p;
}

// Whether ranges [a, a + an) and [b, b + bn) meet.
static bool ranges_overlap(u32 a, u32 an, u32 b, u32 bn)
{
	return a <= b + bn - 1 && b <= a + an - 1;
}

static bool mappings_overlap(const struct uid_gid_map *m, const struct uid_gid_extent *e)
{
	for (u32 i = 0; i < m->nr_extents; i++) {
		const struct uid_gid_extent &prev = m->extent[i];

		if (ranges_overlap(prev.first, prev.count, e->first, e->count) ||
		    ranges_overlap(prev.lower_first, prev.count, e->lower_first, e->count))
			return true;
	}
	return false;
}

static bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
				struct uid_gid_map *new_map)
{
	const struct cred *cred = file->f_cred;

	// The owner may map its own single id without privilege (its gid only once setgroups is
	// denied, so that it cannot drop a group that guards a file).
	if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 &&
	    uid_eq(ns->owner, cred->euid)) {
		u32 id = new_map->extent[0].lower_first;

		if (cap_setid == CAP_SETUID) {
			if (uid_eq(make_kuid(ns->parent, id), cred->euid))
				return true;
		} else if (cap_setid == CAP_SETGID) {
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
			    gid_eq(make_kgid(ns->parent, id), cred->egid))
				return true;
		}
	}
	if (cap_setid < 0)
		return true;
	return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

static ssize_t map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos,
			 int cap_setid, struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = seq_user_ns(seq);
	struct uid_gid_map new_map;
	char *kbuf = NULL, *pos, *next_line;
	ssize_t ret;

	mutex_lock(&userns_state_mutex);
	// The initial namespace's maps are fixed; a writer outside the namespace and its parent
	// would map ids it has no say over.
	ret = -EPERM;
	if (!ns->parent)
		goto out;
	if (seq->user_ns != ns && seq->user_ns != ns->parent)
		goto out;
	if (map->nr_extents != 0)
		goto out;
	if (cap_setid >= 0 && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
		goto out;

	ret = -ENOMEM;
	kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!kbuf)
		goto out;
	ret = -EINVAL;
	if (*ppos != 0 || count >= PAGE_SIZE)
		goto out;
	ret = -EFAULT;
	if (copy_from_user(kbuf, buf, count))
		goto out;
	kbuf[count] = '\0';

	ret = -EINVAL;
	new_map.nr_extents = 0;
	for (pos = kbuf; pos && *pos; pos = next_line) {
		struct uid_gid_extent e;

		next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line = '\0';
			next_line++;
			if (*next_line == '\0')
				next_line = NULL;
		}
		if (new_map.nr_extents == UID_GID_MAP_MAX_EXTENTS)
			goto out;
		pos = skip_spaces_in_line(pos);
		pos = parse_u32(pos, &e.first);
		if (!pos || !isspace(*pos))
			goto out;
		pos = skip_spaces_in_line(pos);
		pos = parse_u32(pos, &e.lower_first);
		if (!pos || !isspace(*pos))
			goto out;
		pos = skip_spaces_in_line(pos);
		pos = parse_u32(pos, &e.count);
		if (!pos)
			goto out;
		pos = skip_spaces_in_line(pos);
		if (*pos)
			goto out;
		if (e.first == (u32)-1 || e.lower_first == (u32)-1)
			goto out;
		if (e.count == 0 || e.first + e.count <= e.first ||
		    e.lower_first + e.count <= e.lower_first)
			goto out;
		if (mappings_overlap(&new_map, &e))
			goto out;
		new_map.extent[new_map.nr_extents++] = e;
	}
	if (new_map.nr_extents == 0)
		goto out;

	ret = -EPERM;
	if (!new_idmap_permitted(file, ns, cap_setid, &new_map))
		goto out;
	for (u32 i = 0; i < new_map.nr_extents; i++) {
		struct uid_gid_extent *e = &new_map.extent[i];
		u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);

		if (lower == (u32)-1)
			goto out;
		e->lower_first = lower;
	}

	memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
	// Pairs with the acquire of the readers: the extents are in place before they are counted.
	smp_store_release(&map->nr_extents, new_map.nr_extents);
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out:
	mutex_unlock(&userns_state_mutex);
	kfree(kbuf);
	return ret;
}

static struct user_namespace *file_user_ns(struct file *file)
{
	return seq_user_ns((struct seq_file *)file->private_data);
}

ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns = file_user_ns(file);

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
}

ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns = file_user_ns(file);

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
}

ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size,
			      loff_t *ppos)
{
	struct user_namespace *ns = file_user_ns(file);

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
}

int proc_setgroups_show(struct seq_file *seq, void *)
{
	unsigned long flags = READ_ONCE(seq_user_ns(seq)->flags);

	seq_printf(seq, "%s\n", (flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count,
			     loff_t *ppos)
{
	struct user_namespace *ns = file_user_ns(file);
	char kbuf[8], *pos;
	bool setgroups_allowed;
	ssize_t ret;

	ret = -EINVAL;
	if (*ppos != 0 || count >= sizeof(kbuf))
		goto out;
	ret = -EFAULT;
	if (copy_from_user(kbuf, buf, count))
		goto out;
	kbuf[count] = '\0';
	pos = kbuf;

	ret = -EINVAL;
	if (strncmp(pos, "allow", 5) == 0) {
		pos += 5;
		setgroups_allowed = true;
	} else if (strncmp(pos, "deny", 4) == 0) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		goto out;
	}
	while (*pos == ' ')
		pos++;
	if (*pos)
		goto out;

	ret = -EPERM;
	mutex_lock(&userns_state_mutex);
	if (setgroups_allowed) {
		// Once denied, always denied.
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			goto out_unlock;
	} else {
		// A written gid map may already rely on setgroups being allowed.
		if (ns->gid_map.nr_extents != 0)
			goto out_unlock;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	mutex_unlock(&userns_state_mutex);
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out:
	return ret;
out_unlock:
	mutex_unlock(&userns_state_mutex);
	goto out;
}

// ---- Namespace operations ----

static struct ns_common *userns_get(struct task_struct *task)
{
	struct user_namespace *user_ns;

	rcu_read_lock();
	user_ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return user_ns ? &user_ns->ns : NULL;
}

static struct user_namespace *to_user_ns(struct ns_common *ns)
{
	return container_of(ns, struct user_namespace, ns);
}

static void userns_put(struct ns_common *ns)
{
	put_user_ns(to_user_ns(ns));
}


static int userns_install(struct nsproxy *, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);
	struct cred *cred;

	// Entering one's own namespace would hand out its capabilities anew.
	if (user_ns == current_user_ns())
		return -EINVAL;
	// Other threads or a shared root and working directory would straddle two namespaces.
	if (!current_is_single_threaded())
		return -EINVAL;
	if (current->fs->users != 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	return commit_creds(cred);
}

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.type = CLONE_NEWUSER,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
};

static int __init user_namespaces_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 4,
					   SLAB_PANIC, NULL);
	return 0;
}
core_initcall(user_namespaces_init);
