// The "cgroup" file system: mount options and the reuse of hierarchies, remount, super-block
// teardown, group directories (mkdir, rmdir, rename), the control-file machinery, the core
// control files, and /proc/cgroups and /proc/<pid>/cgroup.
//
// Trust boundary: mount data, directory names and control-file writes come from user space and
// are checked here. Directory operations and writes break the kernfs active protection of their
// node before taking cgroup_mutex, since nodes are removed with the mutex held.
#include <norvo/cgroup.h>
#include "cgroup_internal.h"
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/cred.h>
#include <norvo/delay.h>
#include <norvo/kstrtox.h>
#include <norvo/lockdep.h>
#include <norvo/export.h>
#include <norvo/signal.h>
#include <norvo/rculist.h>
#include <norvo/namei.h>

// Escape set for option names. Here '=' is escaped as well, because in the option list it parts a
// name from its value; the value set below leaves '=' as it is.
static const char *const cgroup_opt_escape = ",= \t\n\\";
static const char *const cgroup_value_escape = ", \t\n\\";

// ---- Mount options ----

static bool cgroup_name_is_valid(const char *name)
{
	// An empty name passes this loop, so the caller tests for that case separately.
	for (const char *p = name; *p; p++)
		if (!isalnum(*p) && *p != '.' && *p != '-' && *p != '_')
			return false;
	return true;
}

// Splits data in place, since strsep writes a NUL over each comma, so the caller must pass a
// writable buffer. Returns 0 or a negative errno. On failure opts may already own the
// release_agent or name string, so the caller has to run cgroup_free_opts in both cases.
int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts)
{
	char *token, *o = data;
	bool all_ss = false, one_ss = false;
	int nr_opts = 0;

	// Clearing comes before the first possible return, so cgroup_free_opts sees either null or an
	// allocated string even when parsing stops early.
	memset(opts, 0, sizeof(*opts));
	while ((token = strsep(&o, ",")) != nullptr) {
		nr_opts++;
		// A doubled or trailing comma yields an empty token and is refused.
		if (!*token)
			return -EINVAL;
		if (!strcmp(token, "none")) {
			opts->none = true;
			continue;
		}
		// "all" and a named controller exclude each other in either order: "cpuset,all" fails here
		// and "all,cpuset" fails in the controller loop below.
		if (!strcmp(token, "all")) {
			if (one_ss)
				return -EINVAL;
			all_ss = true;
			continue;
		}
		if (!strcmp(token, "__DEVEL__sane_behavior")) {
			opts->flags |= CGRP_ROOT_SANE_BEHAVIOR;
			continue;
		}
		if (!strcmp(token, "noprefix")) {
			opts->flags |= CGRP_ROOT_NOPREFIX;
			continue;
		}
		if (!strcmp(token, "clone_children")) {
			opts->cpuset_clone_children = true;
			continue;
		}
		if (!strcmp(token, "xattr")) {
			opts->flags |= CGRP_ROOT_XATTR;
			continue;
		}
		if (!strncmp(token, "release_agent=", 14)) {
			// A second release_agent= is refused, which also keeps the first copy from being
			// overwritten and leaked. A long path is cut to CGROUP_RELEASE_AGENT_MAX - 1
			// characters, not rejected.
			if (opts->release_agent)
				return -EINVAL;
			opts->release_agent = kstrndup(token + 14, CGROUP_RELEASE_AGENT_MAX - 1,
						       GFP_KERNEL);
			if (!opts->release_agent)
				return -ENOMEM;
			continue;
		}
		if (!strncmp(token, "name=", 5)) {
			const char *name = token + 5;

			if (!*name || !cgroup_name_is_valid(name) || opts->name)
				return -EINVAL;
			opts->name = kstrndup(name, MAX_CGROUP_ROOT_NAMELEN - 1, GFP_KERNEL);
			if (!opts->name)
				return -ENOMEM;
			continue;
		}
		int i;
		for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			// A disabled controller is skipped as if its name did not match, so asking for one
			// ends in -ENOENT, like an unknown word.
			if (strcmp(token, cgroup_subsys_name[i]) || cgroup_subsys[i]->disabled)
				continue;
			if (all_ss)
				return -EINVAL;
			opts->subsys_mask |= 1U << i;
			one_ss = true;
			break;
		}
		// The loop index reaches the count only if no controller matched; the break above leaves
		// it lower.
		if (i == CGROUP_SUBSYS_COUNT)
			return -ENOENT;
	}

	if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR) {
		pr_warn("cgroup: sane_behavior: this is still under development and its behaviors "
			"will change, proceed at your own risk\n");
		// nr_opts counts tokens, repeats included, so this flag is accepted only as the single
		// option. The early return leaves subsys_mask at 0, and the defaults below are not
		// applied.
		if (nr_opts != 1) {
			pr_err("cgroup: sane_behavior: no other mount options allowed\n");
			return -EINVAL;
		}
		return 0;
	}

	// Without a controller, "none" or a name, the mount defaults to the enabled controllers. So
	// "xattr" alone selects them, while "name=x" alone keeps an empty mask and can only match an
	// existing hierarchy in cgroup_mount.
	if (all_ss || (!one_ss && !opts->none && !opts->name))
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
			if (!cgroup_subsys[i]->disabled)
				opts->subsys_mask |= 1U << i;
	// An empty hierarchy needs a name to be told apart, so "none" alone fails while "none,name=x"
	// passes.
	if (!opts->subsys_mask && !opts->name)
		return -EINVAL;
	// Without prefixes, file names of different controllers could collide, so noprefix is allowed
	// only if the mask holds nothing but cpuset. "noprefix" alone is expanded to the default mask
	// first and then fails here if another controller is enabled.
	if ((opts->flags & CGRP_ROOT_NOPREFIX) && (opts->subsys_mask & ~(1U << cpuset_cgrp_id)))
		return -EINVAL;
	if (opts->subsys_mask && opts->none)
		return -EINVAL;
	return 0;
}

static void cgroup_free_opts(struct cgroup_sb_opts *opts)
{
	kfree(opts->release_agent);
	kfree(opts->name);
}

// ---- Locking a directory live ----

struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn)
{
	struct cgroup *cgrp;

	// RCU covers the time between reading the group pointer and taking a reference. The tryget
	// fails if the count has already dropped to zero, and the node is then treated as having no
	// group.
	rcu_read_lock();
	cgrp = kn_to_cgroup(kn);
	if (cgrp && !cgroup_tryget(cgrp))
		cgrp = nullptr;
	rcu_read_unlock();
	if (!cgrp)
		return nullptr;
	// Removal waits for active users of a node while holding cgroup_mutex. Taking the mutex with
	// the protection still in place could therefore deadlock against a concurrent removal.
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_mutex);
	// The group may have been destroyed while this thread waited for the mutex. On success the
	// caller holds the mutex, the broken protection and a group reference, and gives them back
	// with cgroup_kn_unlock on the same node.
	if (!cgroup_is_dead(cgrp))
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

void cgroup_kn_unlock(struct kernfs_node *kn)
{
	// Read before the mutex is released, so that the reference taken by cgroup_kn_lock_live can be
	// dropped last.
	struct cgroup *cgrp = kn_to_cgroup(kn);

	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	// The pointer may be gone from the node by now; the reference we hold keeps the group.
	if (cgrp)
		cgroup_put(cgrp);
}

// ---- Control-file machinery ----

static char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
	// The prefix is added when the entry has a controller and neither the entry nor the hierarchy
	// turns it off. An entry "cpus" of controller "cpuset" becomes "cpuset.cpus", or plain "cpus"
	// under noprefix. Creation and removal both build the name here, so they must see the same ss
	// and flags.
	if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) &&
	    !(cgrp->root->flags & CGRP_ROOT_NOPREFIX))
		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s.%s", cft->ss->name, cft->name);
	else
		strlcpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
	return buf;
}

static umode_t cgroup_file_mode(const struct cftype *cft)
{
	umode_t mode = 0;

	// An explicit mode wins. Otherwise the mode follows from the handlers: a read handler gives
	// 0444, a write handler 0200, and both together 0644.
	if (cft->mode)
		return cft->mode;
	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write)
		mode |= 0200;
	return mode;
}

static int cgroup_kn_set_ugid(struct kernfs_node *kn)
{
	struct iattr iattr = {};

	// Nodes start out owned by root, so a root creator needs no attribute change. For others the
	// new node goes to the creator's fsuid and fsgid.
	if (uid_eq(current_fsuid(), GLOBAL_ROOT_UID) && gid_eq(current_fsgid(), GLOBAL_ROOT_GID))
		return 0;
	iattr.ia_valid = ATTR_UID | ATTR_GID;
	iattr.ia_uid = current_fsuid();
	iattr.ia_gid = current_fsgid();
	return kernfs_setattr(kn, &iattr);
}

// Declared early because cgroup_add_file recognises the "cgroup.populated" entry by comparing this
// function's address.
static int cgroup_populated_show(struct seq_file *seq, void *);

static int cgroup_add_file(struct cgroup *cgrp, struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn;
	int ret;

	// The cftype itself becomes the node's private data; the seq_file and write handlers below get
	// it back through of->kn->priv. The table must therefore outlive its files.
	kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name),
				  cgroup_file_mode(cft), 0, cft->kf_ops, cft, nullptr, nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	ret = cgroup_kn_set_ugid(kn);
	if (ret) {
		kernfs_remove(kn);
		return ret;
	}
	// The node is remembered so that the group can reach its populated file without a lookup by
	// name.
	if (cft->seq_show == cgroup_populated_show)
		cgrp->populated_kn = kn;
	return 0;
}

// Walks the table up to the entry with an empty name and adds or removes the files that fit this
// group. The four flag tests apply equally to both directions. If an add fails, files created
// before it stay, and undoing them is the caller's task.
int cgroup_addrm_files(struct cgroup *cgrp, struct cftype cfts[], bool is_add)
{
	char name[CGROUP_FILE_NAME_MAX];

	lockdep_assert_held(&cgroup_mutex);
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
			continue;
		// A group without a parent is the root of its hierarchy. This lets one table hold two
		// entries with the same name, as the default table does with "cgroup.controllers".
		if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;
		if (is_add) {
			int ret = cgroup_add_file(cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files",
					cft->name, ret);
				return ret;
			}
		} else {
			kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
		}
	}
	return 0;
}

static int cgroup_addrm_ss_files(struct cgroup *cgrp, struct cgroup_subsys *ss, bool is_add)
{
	struct cftype *cfts;

	list_for_each_entry(cfts, &ss->cfts, node) {
		int ret = cgroup_addrm_files(cgrp, cfts, is_add);
		if (ret)
			return ret;
	}
	return 0;
}

// Creates the files of the controllers named in subsys_mask. If one fails, the whole mask is
// cleared, including controllers not yet reached; removal ignores the result for files that were
// not created.
int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	struct cgroup_subsys *ss;
	int ssid, ret;

	for_each_subsys(ss, ssid) {
		if (!(subsys_mask & (1U << ssid)))
			continue;
		ret = cgroup_addrm_ss_files(cgrp, ss, true);
		if (ret) {
			cgroup_clear_dir(cgrp, subsys_mask);
			return ret;
		}
	}
	return 0;
}

void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	struct cgroup_subsys *ss;
	int ssid;

	for_each_subsys(ss, ssid)
		if (subsys_mask & (1U << ssid))
			cgroup_addrm_ss_files(cgrp, ss, false);
}

// Covers the tables registered on ss->cfts so far. Tables added later reach an existing group
// through cgroup_apply_cftypes.
int css_populate_dir(struct cgroup_subsys_state *css)
{
	return cgroup_addrm_ss_files(css->cgroup, css->ss, true);
}

void css_clear_dir(struct cgroup_subsys_state *css)
{
	cgroup_addrm_ss_files(css->cgroup, css->ss, false);
}

static int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)m->private_;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cgroup_subsys_state *css = of_css(of);

	// A seq_show handler takes precedence over the number readers. The readers return one value,
	// printed in decimal with a newline.
	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

static void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;

	// Called through cgroup_kf_ops, which cgroup_init_cftypes picks only for entries with a
	// seq_start, so the pointer is not null here.
	return ((struct cftype *)of->kn->priv)->seq_start(seq, ppos);
}

static void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;

	return ((struct cftype *)of->kn->priv)->seq_next(seq, v, ppos);
}

static void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;

	((struct cftype *)of->kn->priv)->seq_stop(seq, v);
}

static ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes,
				 loff_t off)
{
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cgroup_subsys_state *css;
	int ret;

	// An entry's own write handler gets the raw buffer and decides the return value itself. The
	// number handlers below are used only without one.
	if (cft->write)
		return cft->write(of, buf, nbytes, off);
	// kernfs holds an active reference on the file: its css cannot go away under the write.
	css = of_css(of);
	if (cft->write_u64) {
		unsigned long long v;
		// Base 0 lets the prefix choose the radix, and one trailing newline is accepted. Writing
		// "0x10\n" passes 16 to the handler and returns 5, the number of bytes written.
		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;
		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	// A nonzero handler result goes back as it is; 0 is turned into the full byte count, so the
	// writer does not retry the rest.
	return ret ?: (ssize_t)nbytes;
}

static struct kernfs_ops cgroup_kf_single_ops = {
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

static struct kernfs_ops cgroup_kf_ops = {
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

// Undoes cgroup_init_cftypes. It also works on a half-initialised table, since entries not reached
// yet have a null kf_ops, which kfree ignores.
static void cgroup_exit_cftypes(struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		// An ops pointer that is neither shared static table is the private copy made for a custom
		// write length, and must be freed here.
		if (cft->kf_ops != &cgroup_kf_ops && cft->kf_ops != &cgroup_kf_single_ops)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
		// The hierarchy flags are set anew by the add functions, so a table can be registered
		// again as the other kind.
		cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL);
	}
}

// Readies a table before files are created from it: it binds the entries to ss and picks the ops,
// with the iterator version for entries that have seq_start. On failure the table is returned to
// its unbound state.
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		struct kernfs_ops *kf_ops;

		// A set field means the table is already registered; a second registration would lose the
		// first binding.
		WARN_ON(cft->ss || cft->kf_ops);
		kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			// The write limit is part of the ops, so an entry with its own limit needs its own
			// copy; changing the shared table would alter the limit of other files.
			kf_ops = (struct kernfs_ops *)kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL);
			if (!kf_ops) {
				cgroup_exit_cftypes(cfts);
				return -ENOMEM;
			}
			kf_ops->atomic_write_len = cft->max_write_len;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
	}
	return 0;
}

// Adds or removes one table's files in the groups that have a css for its controller, parents
// before children. It reads the controller from the first entry, so the table must be initialised.
// It stops at the first error and leaves the cleanup to the caller.
static int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
	css_for_each_descendant_pre(css, cgroup_css(root, ss)) {
		struct cgroup *cgrp = css->cgroup;

		// A dead group's directory is going away with its contents, so its files need no separate
		// handling.
		if (cgroup_is_dead(cgrp))
			continue;
		ret = cgroup_addrm_files(cgrp, cfts, is_add);
		if (ret)
			break;
	}
	// New files are activated once the whole walk has succeeded; after an error they are about to
	// be removed again.
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

static void cgroup_rm_cftypes_locked(struct cftype *cfts)
{
	lockdep_assert_held(&cgroup_mutex);
	if (!cfts || !cfts[0].ss)
		return;
	// The order matters: the table leaves the list first, then its files are removed while ss and
	// the flags still give the right names and filters, and cgroup_exit_cftypes wipes those fields
	// last.
	list_del(&cfts->node);
	cgroup_apply_cftypes(cfts, false);
	cgroup_exit_cftypes(cfts);
}

int cgroup_rm_cftypes(struct cftype *cfts)
{
	if (!cfts || !cfts[0].ss)
		return -ENOENT;
	mutex_lock(&cgroup_mutex);
	cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(cgroup_rm_cftypes);

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	int ret;

	// A disabled controller or an empty table counts as success, so callers need no special case.
	// The table stays unbound, and a later cgroup_rm_cftypes on it returns -ENOENT.
	if (ss->disabled || !cfts || !cfts[0].name[0])
		return 0;
	ret = cgroup_init_cftypes(ss, cfts);
	if (ret)
		return ret;
	mutex_lock(&cgroup_mutex);
	// Listed before the files are created, so the failure path can use the ordinary removal, which
	// expects the table on the list. The mutex covers both steps, so a group created by mkdir
	// either is met by the walk or finds the table on the list.
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_cftypes(cfts, true);
	if (ret)
		cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	// Must run before cgroup_add_cftypes, because cgroup_addrm_files reads the flag while the
	// files are being created.
	for (struct cftype *cft = cfts; cft && cft->name[0]; cft++)
		cft->flags |= __CFTYPE_ONLY_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}
EXPORT_SYMBOL_GPL(cgroup_add_dfl_cftypes);

int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	// With legacy files on the default hierarchy, a shared table serves both.
	if (!cgroup_legacy_files_on_dfl || ss->dfl_cftypes != cfts)
		for (struct cftype *cft = cfts; cft && cft->name[0]; cft++)
			cft->flags |= __CFTYPE_NOT_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}
EXPORT_SYMBOL_GPL(cgroup_add_legacy_cftypes);

// ---- Core control files ----

struct cgroup_subsys_state *seq_css(struct seq_file *seq)
{
	return of_css((struct kernfs_open_file *)seq->private_);
}

static struct cgroup *seq_css_cgroup(struct seq_file *seq)
{
	return seq_css(seq)->cgroup;
}

// Prints the names separated by spaces: mask 0x5 gives the controllers with ids 0 and 2 and a
// newline. An empty mask prints nothing, not even the newline.
static void cgroup_print_ss_mask(struct seq_file *seq, unsigned int ss_mask)
{
	bool printed = false;

	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		if (!(ss_mask & (1U << ssid)))
			continue;
		if (printed)
			seq_putc(seq, ' ');
		seq_printf(seq, "%s", cgroup_subsys_name[ssid]);
		printed = true;
	}
	if (printed)
		seq_putc(seq, '\n');
}

static int cgroup_root_controllers_show(struct seq_file *seq, void *)
{
	// The root has no parent to grant it controllers, so it shows what the default hierarchy
	// holds, less the inhibited ones.
	cgroup_print_ss_mask(seq, cgrp_dfl_root.subsys_mask & ~cgrp_dfl_root_inhibit_ss_mask);
	return 0;
}

static int cgroup_controllers_show(struct seq_file *seq, void *)
{
	// What a group may use is what its parent has enabled for its children. The parent exists
	// because this entry is marked CFTYPE_NOT_ON_ROOT.
	cgroup_print_ss_mask(seq, cgroup_parent(seq_css_cgroup(seq))->subtree_control);
	return 0;
}

static int cgroup_subtree_control_show(struct seq_file *seq, void *)
{
	cgroup_print_ss_mask(seq, seq_css_cgroup(seq)->subtree_control);
	return 0;
}

static int cgroup_populated_show(struct seq_file *seq, void *)
{
	// The counter is reduced to 0 or 1; its size is not shown.
	seq_printf(seq, "%d\n", seq_css_cgroup(seq)->populated_cnt != 0);
	return 0;
}

// "notify_on_release" and "cgroup.clone_children": the group flag bit the entry's private names.
static u64 cgroup_flag_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(cft->private_, &css->cgroup->flags);
}

static int cgroup_flag_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// A nonzero value sets the bit, so writing 5 reads back as 1. The bit operations are atomic,
	// and no lock is taken.
	if (val)
		set_bit(cft->private_, &css->cgroup->flags);
	else
		clear_bit(cft->private_, &css->cgroup->flags);
	return 0;
}

static int cgroup_sane_behavior_show(struct seq_file *seq, void *)
{
	// A fixed answer: the file appears only in the legacy table, so its reader is not on the
	// default hierarchy.
	seq_puts(seq, "0\n");
	return 0;
}

static ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf,
					  size_t nbytes, loff_t)
{
	struct cgroup *cgrp;

	cgrp = cgroup_kn_lock_live(of->kn);
	if (!cgrp)
		return -ENODEV;
	spin_lock(&release_agent_path_lock);
	strlcpy(cgrp->root->release_agent_path, strim(buf),
		sizeof(cgrp->root->release_agent_path));
	spin_unlock(&release_agent_path_lock);
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

static int cgroup_release_agent_show(struct seq_file *seq, void *)
{
	struct cgroup *cgrp = seq_css_cgroup(seq);

	// The same lock is held by the writers of the path, so a reader does not see a half-copied
	// string.
	spin_lock(&release_agent_path_lock);
	seq_puts(seq, cgrp->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	seq_putc(seq, '\n');
	return 0;
}

extern "C" ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf,
						size_t nbytes, loff_t off);

// The task-id list files, "cgroup.procs" and "tasks".
#define CGROUP_PIDLIST_FILE(fname, type, writer)                      \
	{                                                             \
		.name = fname,                                        \
		.private_ = type,                                     \
		.seq_show = cgroup_pidlist_show,                      \
		.seq_start = cgroup_pidlist_start,                    \
		.seq_next = cgroup_pidlist_next,                      \
		.seq_stop = cgroup_pidlist_stop,                      \
		.write = writer,                                      \
	}

// Core files for groups on the default hierarchy. The two "cgroup.controllers" entries have
// opposite root flags, so a given group gets exactly one of them. The empty last entry ends the
// table walks and must stay last.
struct cftype cgroup_dfl_base_files[] = {
	CGROUP_PIDLIST_FILE("cgroup.procs", CGROUP_FILE_PROCS, cgroup_procs_write),
	{
		.name = "cgroup.controllers",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cgroup_root_controllers_show,
	},
	{
		.name = "cgroup.controllers",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cgroup_controllers_show,
	},
	{
		.name = "cgroup.subtree_control",
		.seq_show = cgroup_subtree_control_show,
		.write = cgroup_subtree_control_write,
	},
	{
		.name = "cgroup.populated",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cgroup_populated_show,
	},
	{},
};

// Core files for groups on the other hierarchies. The release_agent entry sets its own write
// limit, so cgroup_init_cftypes makes it a private ops copy if that limit differs from PAGE_SIZE.
// The empty entry must stay last here too.
struct cftype cgroup_legacy_base_files[] = {
	CGROUP_PIDLIST_FILE("cgroup.procs", CGROUP_FILE_PROCS, cgroup_procs_write),
	{
		.name = "cgroup.clone_children",
		.private_ = CGRP_CPUSET_CLONE_CHILDREN,
		.read_u64 = cgroup_flag_read,
		.write_u64 = cgroup_flag_write,
	},
	{
		.name = "cgroup.sane_behavior",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cgroup_sane_behavior_show,
	},
	CGROUP_PIDLIST_FILE("tasks", CGROUP_FILE_TASKS, cgroup_tasks_write),
	{
		.name = "notify_on_release",
		.private_ = CGRP_NOTIFY_ON_RELEASE,
		.read_u64 = cgroup_flag_read,
		.write_u64 = cgroup_flag_write,
	},
	{
		.name = "release_agent",
		.max_write_len = CGROUP_RELEASE_AGENT_MAX - 1,
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cgroup_release_agent_show,
		.write = cgroup_release_agent_write,
	},
	{},
};

// ---- Hierarchies: init, mount, kill, remount, options ----

static struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root)
{
	// The root directory's private pointer is the root group, which is embedded in its
	// cgroup_root, so container_of reaches the hierarchy without a lookup.
	return container_of((struct cgroup *)kf_root->kn->priv, struct cgroup_root, cgrp);
}

// Setup shared by root groups and groups made by mkdir. It relies on zeroed memory, since it adds
// to self.flags and leaves other fields alone.
static void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	cgrp->self.cgroup = cgrp;
	// Marks the group live. cgroup_destroy_locked clears this flag to stop new use.
	cgrp->self.flags |= CSS_ONLINE;
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
		INIT_LIST_HEAD(&cgrp->e_csets[ssid]);
	init_waitqueue_head(&cgrp->offline_waitq);
	INIT_WORK(&cgrp->release_agent_work, cgroup_release_agent);
}

// Fills a zeroed hierarchy from the parsed options. The strings are copied, so the caller can free
// opts afterwards. Binding controllers is left to cgroup_setup_root.
void init_cgroup_root(struct cgroup_root *root, struct cgroup_sb_opts *opts)
{
	struct cgroup *cgrp = &root->cgrp;

	INIT_LIST_HEAD(&root->root_list);
	// The root group counts itself; mkdir adds one for each new group.
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	init_cgroup_housekeeping(cgrp);
	idr_init(&root->cgroup_idr);
	root->flags = opts->flags;
	if (opts->release_agent)
		strlcpy(root->release_agent_path, opts->release_agent,
			sizeof(root->release_agent_path));
	if (opts->name)
		strlcpy(root->name, opts->name, sizeof(root->name));
	if (opts->cpuset_clone_children)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);
}

// Finds or creates the hierarchy that fits the options and then mounts it. Under cgroup_mutex it
// settles on a root and takes a reference; the kernfs mount itself runs after the mutex is
// released. A dying hierarchy makes the call sleep briefly and restart.
static struct dentry *cgroup_mount(struct file_system_type *fs_type, int flags, const char *,
				   void *data)
{
	struct super_block *pinned_sb = nullptr;
	struct cgroup_subsys *ss;
	struct cgroup_root *root = nullptr;
	struct cgroup_sb_opts opts;
	struct dentry *dentry;
	int ret, i;
	bool new_sb;

	// Only the first mount pays for linking every thread to its set.
	if (!use_task_css_set_links)
		cgroup_enable_task_cg_lists();

	mutex_lock(&cgroup_mutex);
	if (data) {
		ret = parse_cgroupfs_options((char *)data, &opts);
	} else {
		// No mount data at all is the plain "mount -t cgroup": every enabled controller.
		char empty[] = "all";
		ret = parse_cgroupfs_options(empty, &opts);
	}
	if (ret)
		goto out_unlock;

	if (opts.flags & CGRP_ROOT_SANE_BEHAVIOR) {
		cgrp_dfl_root_visible = true;
		root = &cgrp_dfl_root;
		// This reference belongs to the superblock if the mount creates one, and cgroup_kill_sb
		// puts it. If an existing superblock is used, it is dropped below.
		cgroup_get(&root->cgrp);
		ret = 0;
		goto out_unlock;
	}

	for_each_subsys(ss, i) {
		if (!(opts.subsys_mask & (1U << i)) || ss->root == &cgrp_dfl_root)
			continue;
		// The get is only a test of whether the controller's current hierarchy is live, and it is
		// put straight back. Teardown runs on after an unmount, and until it ends the controller
		// is still bound to the old root.
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt))
			goto out_restart;
		cgroup_put(&ss->root->cgrp);
	}

	for_each_root(root) {
		bool name_match = false;

		if (root == &cgrp_dfl_root)
			continue;
		if (opts.name) {
			if (strcmp(opts.name, root->name))
				continue;
			name_match = true;
		}
		// If controllers or "none" were given, the masks must be equal. A different mask just
		// moves the search on, unless the name matched: then the name is taken by another
		// hierarchy and the mount fails with -EBUSY.
		if ((opts.subsys_mask || opts.none) && opts.subsys_mask != root->subsys_mask) {
			if (!name_match)
				continue;
			ret = -EBUSY;
			goto out_unlock;
		}
		if (root->flags ^ opts.flags)
			pr_warn("cgroup: new mount options do not match the existing superblock, "
				"will be ignored\n");
		// Pinning the superblock keeps cgroup_kill_sb from running on this root until the mount is
		// done. With the pin held, the tryget shows reliably whether the root can be reused.
		pinned_sb = kernfs_pin_sb(root->kf_root, nullptr);
		if (IS_ERR(pinned_sb) || !percpu_ref_tryget_live(&root->cgrp.self.refcnt)) {
			// The mutex is released before the pin is dropped, because dropping the last reference
			// can tear the superblock down. This path has already unlocked, so it jumps past
			// out_unlock.
			mutex_unlock(&cgroup_mutex);
			if (!IS_ERR_OR_NULL(pinned_sb))
				deactivate_super(pinned_sb);
			msleep(10);
			ret = cgroup_restart_syscall();
			goto out_free;
		}
		ret = 0;
		goto out_unlock;
	}

	// A name alone can join an existing hierarchy but not create one. With no match found, a new
	// hierarchy needs controllers or an explicit "none".
	if (!opts.subsys_mask && !opts.none) {
		ret = -EINVAL;
		goto out_unlock;
	}
	root = (struct cgroup_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	init_cgroup_root(root, &opts);
	ret = cgroup_setup_root(root, opts.subsys_mask);
	if (ret)
		cgroup_free_root(root);

// Success and failure both pass through here. root is used below only when ret is 0, and it then
// carries a reference for this mount.
out_unlock:
	mutex_unlock(&cgroup_mutex);
out_free:
	cgroup_free_opts(&opts);
	if (ret)
		return (struct dentry *)ERR_PTR(ret);

	dentry = kernfs_mount_ns(fs_type, flags, root->kf_root, CGROUP_SUPER_MAGIC, &new_sb,
				 nullptr);
	// A new superblock keeps the reference until cgroup_kill_sb. A shared one already owns its
	// own, so the extra reference is returned; a failed mount returns it too.
	if (IS_ERR(dentry) || !new_sb)
		cgroup_put(&root->cgrp);
	// Set only when an existing hierarchy is reused, which is why a new superblock would be
	// unexpected. The mount now holds the superblock, so the pin can go.
	if (pinned_sb) {
		WARN_ON(new_sb);
		deactivate_super(pinned_sb);
	}
	return dentry;

out_restart:
	// The hierarchy is dying: wait a little and let the system call start over.
	mutex_unlock(&cgroup_mutex);
	msleep(10);
	cgroup_free_opts(&opts);
	return (struct dentry *)ERR_PTR(cgroup_restart_syscall());
}

static void cgroup_kill_sb(struct super_block *sb)
{
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);

	// A hierarchy with live groups outlasts its last mount and can be mounted again, and the
	// default one is not killed at all; both just lose the superblock's reference. Otherwise the
	// kill makes percpu_ref_tryget_live fail, so a new mount waits for the teardown instead of
	// reusing the root.
	if (css_has_online_children(&root->cgrp.self) || root == &cgrp_dfl_root)
		cgroup_put(&root->cgrp);
	else
		percpu_ref_kill(&root->cgrp.self.refcnt);
	// Must come last, as the kernfs root was looked up through the superblock.
	kernfs_kill_sb(sb);
}

static int cgroup_remount(struct kernfs_root *kf_root, int *, char *data)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_sb_opts opts;
	unsigned int added_mask, removed_mask;
	int ret;

	if (root == &cgrp_dfl_root) {
		pr_err("cgroup: remount is not allowed\n");
		return -EINVAL;
	}
	mutex_lock(&cgroup_mutex);
	if (data) {
		ret = parse_cgroupfs_options(data, &opts);
	} else {
		char all[] = "all";
		ret = parse_cgroupfs_options(all, &opts);
	}
	if (ret)
		goto out_unlock;
	if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
		pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n",
			task_tgid_vnr(current), current->comm);
	// With an old mask of 0x3 and a new one of 0x6, added_mask is 0x4 and removed_mask is 0x1; bit
	// 0x2 stays bound and is not touched.
	added_mask = opts.subsys_mask & ~root->subsys_mask;
	removed_mask = root->subsys_mask & ~opts.subsys_mask;
	// Flags and name are fixed for the life of a hierarchy. Leaving out the name is accepted, but
	// leaving out a flag such as noprefix counts as a change.
	if ((opts.flags ^ root->flags) || (opts.name && strcmp(opts.name, root->name))) {
		pr_err("cgroup: option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"\n",
		       opts.flags, opts.name ?: "", root->flags, root->name);
		ret = -EINVAL;
		goto out_unlock;
	}
	// Controllers can move only while the root is the sole group, since child groups would need
	// their state created or removed too.
	if (!list_empty(&root->cgrp.self.children)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// The added controllers go first because this step can fail; at that point the removed ones
	// are still bound. Those then go back to the default hierarchy.
	ret = rebind_subsystems(root, added_mask);
	if (ret)
		goto out_unlock;
	rebind_subsystems(&cgrp_dfl_root, removed_mask);
	if (opts.release_agent) {
		spin_lock(&release_agent_path_lock);
		strlcpy(root->release_agent_path, opts.release_agent,
			sizeof(root->release_agent_path));
		spin_unlock(&release_agent_path_lock);
	}
out_unlock:
	cgroup_free_opts(&opts);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// Prints a comma before each option, since the text is appended to options already written. The
// words are those that parse_cgroupfs_options accepts.
static int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_subsys *ss;
	int ssid;

	for_each_subsys(ss, ssid) {
		if (root->subsys_mask & (1U << ssid)) {
			seq_putc(seq, ',');
			seq_escape(seq, ss->name, cgroup_opt_escape);
		}
	}
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	// Held while the path is tested and printed, since a remount or a write to the release_agent
	// file may replace it.
	spin_lock(&release_agent_path_lock);
	if (root->release_agent_path[0]) {
		seq_putc(seq, ',');
		seq_escape(seq, "release_agent", cgroup_opt_escape);
		seq_putc(seq, '=');
		seq_escape(seq, root->release_agent_path, cgroup_value_escape);
	}
	spin_unlock(&release_agent_path_lock);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
		seq_puts(seq, ",clone_children");
	if (root->name[0]) {
		seq_putc(seq, ',');
		seq_escape(seq, "name", cgroup_opt_escape);
		seq_putc(seq, '=');
		seq_escape(seq, root->name, cgroup_value_escape);
	}
	return 0;
}

// ---- Group directories ----

static int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct cgroup *parent, *cgrp;
	struct cgroup_root *root;
	struct cgroup_subsys *ss;
	struct kernfs_node *kn;
	int ssid, ret;

	// proc_cgroup_show prints one line per hierarchy with the path at its end, and a newline in
	// the name would split that line.
	if (strchr(name, '\n'))
		return -EINVAL;
	parent = cgroup_kn_lock_live(parent_kn);
	if (!parent)
		return -ENODEV;
	root = parent->root;

	cgrp = (struct cgroup *)kzalloc(sizeof(*cgrp), GFP_KERNEL);
	if (!cgrp) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out_free_cgrp;
	// The id is reserved with a null pointer, so a lookup finds nothing until cgroup_idr_replace
	// stores the finished group.
	cgrp->id = cgroup_idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_KERNEL);
	if (cgrp->id < 0) {
		ret = -ENOMEM;
		goto out_cancel_ref;
	}
	init_cgroup_housekeeping(cgrp);
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	// Both flags are inherited at creation only; a later change in the parent does not reach
	// existing children.
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

	kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
	if (IS_ERR(kn)) {
		ret = (int)PTR_ERR(kn);
		goto out_free_id;
	}
	cgrp->kn = kn;
	// Dropped when the group is freed: the node outlives the directory's removal.
	kernfs_get(kn);
	cgrp->self.serial_nr = css_serial_nr_next_take();
	// The RCU form lets readers walk the children without cgroup_mutex. From here the group is
	// reachable, so it can no longer simply be freed.
	list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
	atomic_inc(&root->nr_cgrps);
	// The child holds its parent, which must stay valid as long as the child can refer to it.
	cgroup_get(parent);
	cgroup_idr_replace(&root->cgroup_idr, cgrp, cgrp->id);

	ret = cgroup_kn_set_ugid(kn);
	if (ret)
		goto out_destroy;
	ret = cgroup_addrm_files(cgrp, cgroup_base_files_of(root), true);
	if (ret)
		goto out_destroy;
	for_each_subsys(ss, ssid) {
		// child_subsys_mask decides which controllers get a css here, and subtree_control is
		// passed on as a separate flag. With masks 0x3 and 0x1, two are created, but only
		// controller 0 has the flag set.
		if (parent->child_subsys_mask & (1U << ssid)) {
			ret = create_css(cgrp, ss, parent->subtree_control & (1U << ssid));
			if (ret)
				goto out_destroy;
		}
	}
	// Legacy hierarchies have no "cgroup.subtree_control" file, so a new group takes over its
	// parent's set. On the default hierarchy the new group's set stays empty until it is written.
	if (!cgroup_on_dfl(cgrp)) {
		cgrp->subtree_control = parent->subtree_control;
		cgroup_refresh_child_subsys_mask(cgrp);
	}
	// Activation comes last, so the directory is shown with its files and controller state already
	// in place.
	kernfs_activate(kn);
	ret = 0;
	goto out_unlock;

out_free_id:
	cgroup_idr_remove(&root->cgroup_idr, cgrp->id);
out_cancel_ref:
	percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
	kfree(cgrp);
out_unlock:
	cgroup_kn_unlock(parent_kn);
	return ret;
out_destroy:
	// The group's memory is not freed here; it goes when the last reference does.
	cgroup_destroy_locked(cgrp);
	goto out_unlock;
}

// Shared by rmdir and the failure path of mkdir. It refuses with -EBUSY while css sets or online
// children remain. Otherwise it marks the group dead, kills its controller states, removes the
// directory and gives up the base reference. The object itself lasts until other holders let go.
int cgroup_destroy_locked(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *css;
	int ssid;

	lockdep_assert_held(&cgroup_mutex);
	// The list of linked css sets is guarded by this semaphore, not by cgroup_mutex, which the
	// caller already holds.
	down_read(&css_set_rwsem);
	bool empty = list_empty(&cgrp->cset_links);
	up_read(&css_set_rwsem);
	if (!empty)
		return -EBUSY;
	if (css_has_online_children(&cgrp->self))
		return -EBUSY;

	// No migration into it and no new children from here.
	cgrp->self.flags &= ~CSS_ONLINE;
	for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		css = cgroup_css(cgrp, cgroup_subsys[ssid]);
		if (css)
			kill_css(css);
	}
	kernfs_remove(cgrp->kn);
	// Removing this group may have left the parent empty, so its release notification is checked
	// now. The child is already marked offline at this point.
	check_for_release(cgroup_parent(cgrp));
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

static int cgroup_rmdir(struct kernfs_node *kn)
{
	struct cgroup *cgrp;
	int ret;

	cgrp = cgroup_kn_lock_live(kn);
	// The group is already gone, which is what the caller asked for, so this counts as success.
	if (!cgrp)
		return 0;
	ret = cgroup_destroy_locked(cgrp);
	// Puts the reference taken by cgroup_kn_lock_live, which kept cgrp valid through its own
	// destruction.
	cgroup_kn_unlock(kn);
	return ret;
}

static int cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent,
			 const char *new_name)
{
	// Meaningful only for a directory; a control file's private pointer is its cftype. The type
	// test below therefore has to come before the first use of cgrp.
	struct cgroup *cgrp = (struct cgroup *)kn->priv;
	int ret;

	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	// Only the name can change. Moving a group under another parent is refused, as its place in
	// the tree is tied to its controller state.
	if (kn->parent != new_parent)
		return -EIO;
	if (cgroup_on_dfl(cgrp))
		return -EPERM;
	// Both nodes give up their active protection before the mutex is taken, in the same order of
	// locking as cgroup_kn_lock_live, and get it back in reverse order.
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_mutex);
	ret = kernfs_rename(kn, new_parent, new_name);
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};

static struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.mount = cgroup_mount,
	.kill_sb = cgroup_kill_sb,
};

struct file_system_type *cgroup_fs_type_ptr(void)
{
	return &cgroup_fs_type;
}

// Keeps the old "cpuset" file system type as a thin front for "cgroup" with fixed options. Data
// passed by the caller is ignored.
static struct dentry *cpuset_mount(struct file_system_type *, int flags, const char *dev_name,
				   void *)
{
	struct file_system_type *cgroup_fs = get_fs_type("cgroup");
	struct dentry *ret;
	// An array, not a pointer to a literal, because option parsing writes into the string.
	char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";

	if (!cgroup_fs)
		return (struct dentry *)ERR_PTR(-ENODEV);
	// The cgroup type is passed on, so the superblock belongs to "cgroup" and is torn down by
	// cgroup_kill_sb. That is why cpuset_fs_type has no kill_sb of its own.
	ret = cgroup_fs->mount(cgroup_fs, flags, dev_name, mountopts);
	put_filesystem(cgroup_fs);
	return ret;
}

static struct file_system_type cpuset_fs_type = {
	.name = "cpuset",
	.mount = cpuset_mount,
};

// ---- /proc files ----

int proc_cgroup_show(struct seq_file *m, struct pid_namespace *, struct pid *,
		     struct task_struct *tsk)
{
	struct cgroup_root *root;
	char *buf, *path;
	int retval = 0;

	// Allocated before the locks are taken, and on the heap because PATH_MAX bytes are too many
	// for a kernel stack.
	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	mutex_lock(&cgroup_mutex);
	down_read(&css_set_rwsem);
	for_each_root(root) {
		struct cgroup_subsys *ss;
		struct cgroup *cgrp;
		int ssid, count = 0;

		// The default hierarchy stays out of the listing until someone has mounted it, which is
		// when cgroup_mount sets the flag.
		if (root == &cgrp_dfl_root && !cgrp_dfl_root_visible)
			continue;
		// A line has the form id:controllers:path. Hierarchy 2 with cpuset and the name "x" gives
		// "2:cpuset,name=x:/jobs" for a task in /jobs. With no controllers, count stays 0 and the
		// name is printed without a leading comma.
		seq_printf(m, "%d:", root->hierarchy_id);
		for_each_subsys(ss, ssid)
			if (root->subsys_mask & (1U << ssid))
				seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
		if (root->name[0])
			seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		seq_putc(m, ':');
		// Both locks are needed: the mutex keeps the hierarchies stable, and the semaphore keeps
		// the task's css set and its links from changing during the lookup.
		cgrp = cset_cgroup_from_root(tsk->cgroups, root);
		path = kernfs_path(cgrp->kn, buf, PATH_MAX);
		if (!path) {
			// The path did not fit in the buffer. The break leaves through the common exit, which
			// releases the locks and frees buf.
			retval = -ENAMETOOLONG;
			break;
		}
		seq_puts(m, path);
		seq_putc(m, '\n');
	}
	up_read(&css_set_rwsem);
	mutex_unlock(&cgroup_mutex);
	kfree(buf);
	return retval;
}

static int proc_cgroupstats_show(struct seq_file *m, void *)
{
	struct cgroup_subsys *ss;
	int i;

	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	// Keeps controllers from moving between hierarchies while the table is printed. Controllers on
	// one hierarchy show the same id and group count.
	mutex_lock(&cgroup_mutex);
	for_each_subsys(ss, i)
		seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id,
			   atomic_read(&ss->root->nr_cgrps), !ss->disabled);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

static int cgroupstats_open(struct inode *, struct file *file)
{
	return single_open(file, proc_cgroupstats_show, nullptr);
}

const struct file_operations proc_cgroupstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroupstats_open,
	.release = single_release,
};

// ---- Start-up of the file systems ----

int __init cgroup_fs_init(void)
{
	int err;

	// The directory under /sys/fs is created first, so that the usual mount point exists by the
	// time the type can be mounted. It is removed again if registration fails.
	err = sysfs_create_mount_point(fs_kobj, "cgroup");
	if (err)
		return err;
	err = register_filesystem(&cgroup_fs_type);
	if (err < 0) {
		sysfs_remove_mount_point(fs_kobj, "cgroup");
		return err;
	}
	register_filesystem(&cpuset_fs_type);
	proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations);
	return 0;
}
