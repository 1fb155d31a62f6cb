// cfq's policy of the block control-group controller: a cfq_group per (control group, device),
// the weight files and the statistics files, and the statistics a removed group hands to its
// parent. Weights take effect at a group's next activation.
//
// Group data and statistics change under the queue lock; the weight defaults of a control group
// under its blkcg lock.
#include "cfq.h"

// ---- the control-group policy -----------------------------------------------------------------

static void cfq_pd_init(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);

	// Each of the 2 x 3 service trees gets its own empty root, and RB_CLEAR_NODE below marks the
	// group as being on no tree.
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 3; j++)
			cfqg->service_trees[i][j] = CFQ_RB_ROOT;
	cfqg->service_tree_idle = CFQ_RB_ROOT;
	RB_CLEAR_NODE(&cfqg->rb_node);
	// Think time is measured from the last completion; starting at the present moment keeps the
	// first sample from covering the time since boot.
	cfqg->ttime.last_end_request = jiffies;
	// A new group is not active yet, so the defaults go straight into weight and leaf_weight
	// rather than through the pending new_weight fields.
	cfqg->weight = blkg->blkcg->cfq_weight;
	cfqg->leaf_weight = blkg->blkcg->cfq_leaf_weight;
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

// What a removed group served stays visible in its parent's recursive files.
static void cfq_pd_offline(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);
	struct cfq_group *parent = cfqg_parent(cfqg);

	// The root group has nobody to hand its counts to.
	if (!parent)
		return;
	// Both sets move up: what the group served itself and what its own removed children had left
	// with it. Counts therefore survive the removal of a whole chain, one level at a time.
	cfqg_stats_merge(&parent->dead_stats, &cfqg->stats);
	cfqg_stats_merge(&parent->dead_stats, &cfqg->dead_stats);
	// Cleared after the merge, or a recursive sum that still reaches this group would count the
	// same I/O twice.
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

static void cfq_pd_reset_stats(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);

	// dead_stats is cleared as well, so the recursive files start again from zero together with
	// the plain ones.
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

// Finds the control file behind an open one: the seq_file's private_ is the kernfs open file,
// whose node carries the cftype in priv.
static inline struct cftype *seq_cft(struct seq_file *sf)
{
	return (struct cftype *)((struct kernfs_open_file *)sf->private_)->kn->priv;
}

static inline struct cftype *of_cft(struct kernfs_open_file *of)
{
	return (struct cftype *)of->kn->priv;
}

static u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	// Zero means the device has no weight of its own. Returning without printing leaves it out, so
	// the file lists only devices with an override.
	if (!cfqg->dev_weight)
		return 0;
	return __blkg_prfill_u64(sf, pd, cfqg->dev_weight);
}

static u64 cfqg_prfill_leaf_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	if (!cfqg->dev_leaf_weight)
		return 0;
	return __blkg_prfill_u64(sf, pd, cfqg->dev_leaf_weight);
}

static int cfqg_print_weight_device(struct seq_file *sf, void *)
{
	// Calls the prefill function for the control group's data on each device; the 0 is an offset
	// this prefill ignores, and false asks for no total line.
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_weight_device,
			  &blkcg_policy_cfq, 0, false);
	return 0;
}

static int cfqg_print_leaf_weight_device(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_leaf_weight_device,
			  &blkcg_policy_cfq, 0, false);
	return 0;
}

static int cfq_print_weight(struct seq_file *sf, void *)
{
	// Shows the control group's default; devices with an override may run at another weight.
	seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_weight);
	return 0;
}

static int cfq_print_leaf_weight(struct seq_file *sf, void *)
{
	seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_leaf_weight);
	return 0;
}

// Sets or clears the override for the one device named in buf. Once blkg_conf_prep has succeeded,
// each path must reach blkg_conf_finish, which releases what prep took; that is why a bad value
// sets no early return.
static ssize_t __cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
					bool is_leaf_weight)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	struct cfq_group *cfqg;
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
	if (ret)
		return ret;
	ret = -EINVAL;
	cfqg = blkg_to_cfqg(ctx.blkg);
	// Zero is accepted outside the range because it removes the override. Other values must lie
	// within CFQ_WEIGHT_MIN and CFQ_WEIGHT_MAX, or ret stays -EINVAL and nothing changes.
	if (!ctx.v || (ctx.v >= CFQ_WEIGHT_MIN && ctx.v <= CFQ_WEIGHT_MAX)) {
		if (!is_leaf_weight) {
			// dev_weight records the override itself, 0 for none, while new_weight holds what the
			// group should run at next. After a write of 0 that is the control group's default
			// again. The weight in use is not touched here.
			cfqg->dev_weight = (unsigned int)ctx.v;
			cfqg->new_weight = ctx.v ? (unsigned int)ctx.v : blkcg->cfq_weight;
		} else {
			cfqg->dev_leaf_weight = (unsigned int)ctx.v;
			cfqg->new_leaf_weight = ctx.v ? (unsigned int)ctx.v : blkcg->cfq_leaf_weight;
		}
		ret = 0;
	}
	blkg_conf_finish(&ctx);
	// A successful write reports all its bytes as consumed; a zero ret selects nbytes.
	return ret ?: (ssize_t)nbytes;
}

static ssize_t cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
				      loff_t)
{
	return __cfqg_set_weight_device(of, buf, nbytes, false);
}

static ssize_t cfqg_set_leaf_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
					   loff_t)
{
	return __cfqg_set_weight_device(of, buf, nbytes, true);
}

static int __cfq_set_weight(struct cgroup_subsys_state *css, u64 val, bool is_leaf_weight)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;

	// Unlike the per-device files, 0 is refused here: a default has nothing to fall back to.
	if (val < CFQ_WEIGHT_MIN || val > CFQ_WEIGHT_MAX)
		return -EINVAL;
	// The default and the pending weights of all groups change within one hold of the lock, so two
	// writers cannot leave the groups with a mixture of their values.
	spin_lock_irq(&blkcg->lock);
	if (!is_leaf_weight)
		blkcg->cfq_weight = (unsigned int)val;
	else
		blkcg->cfq_leaf_weight = (unsigned int)val;
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		struct cfq_group *cfqg = blkg_to_cfqg(blkg);

		// This control group may have an entry for a device whose queue has no cfq data.
		if (!cfqg)
			continue;
		if (!is_leaf_weight) {
			// A device with its own weight keeps it. The others take the new default as pending
			// weight, not as the weight in use.
			if (!cfqg->dev_weight)
				cfqg->new_weight = blkcg->cfq_weight;
		} else {
			if (!cfqg->dev_leaf_weight)
				cfqg->new_leaf_weight = blkcg->cfq_leaf_weight;
		}
	}
	spin_unlock_irq(&blkcg->lock);
	return 0;
}

static int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	return __cfq_set_weight(css, val, false);
}

static int cfq_set_leaf_weight(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	return __cfq_set_weight(css, val, true);
}

static int cfqg_print_stat(struct seq_file *sf, void *)
{
	// The file's private_ holds the byte offset of its counter in struct cfq_group, as
	// CFQ_STAT_FILE stored it, so one function serves all the plain counters.
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_stat, &blkcg_policy_cfq,
			  seq_cft(sf)->private_, false);
	return 0;
}

static int cfqg_print_rwstat(struct seq_file *sf, void *)
{
	// As for the plain counters, but these are split by kind of I/O, and true asks for a total
	// over the devices.
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat, &blkcg_policy_cfq,
			  seq_cft(sf)->private_, true);
	return 0;
}

// Live groups' counters plus what their removed children left in dead_stats.
static u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	u64 sum = blkg_stat_recursive_sum(pd, off);

	// Moving the offset by the distance between the two members lands on the same counter in
	// dead_stats. If stats began at 100 and dead_stats at 400, offset 108 would become 408. This
	// needs both members to have the same type.
	sum += blkg_stat_recursive_sum(pd, off + (int)offsetof(struct cfq_group, dead_stats) -
						   (int)offsetof(struct cfq_group, stats));
	return __blkg_prfill_u64(sf, pd, sum);
}

static u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd,
					int off)
{
	struct blkg_rwstat a, b;

	a = blkg_rwstat_recursive_sum(pd, off);
	b = blkg_rwstat_recursive_sum(pd, off + (int)offsetof(struct cfq_group, dead_stats) -
						  (int)offsetof(struct cfq_group, stats));
	// Each kind of I/O is added separately, since the file prints them on lines of their own.
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		a.cnt[i] += b.cnt[i];
	return __blkg_prfill_rwstat(sf, pd, &a);
}

static int cfqg_print_stat_recursive(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_stat_recursive,
			  &blkcg_policy_cfq, seq_cft(sf)->private_, false);
	return 0;
}

static int cfqg_print_rwstat_recursive(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_rwstat_recursive,
			  &blkcg_policy_cfq, seq_cft(sf)->private_, true);
	return 0;
}

// The offset is taken from the start of struct cfq_group through stats, the form in which the
// recursive functions expect it before they shift it to dead_stats.
#define CFQ_STAT_OFF(field) ((int)offsetof(struct cfq_group, stats.field))
#define CFQ_STAT_FILE(fname, field, show)                                        \
	{ .name = fname, .private_ = CFQ_STAT_OFF(field), .seq_show = show }

// "weight" and "weight_device" appear twice, with flags that exclude each other, so a control
// group gets one of each. On the root they act on the leaf weight, because the root has no parent
// under which its weight could compete; elsewhere they act on the group's own weight.
static struct cftype cfq_blkcg_files[] = {
	{
		.name = "weight_device",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cfqg_print_leaf_weight_device,
		.write = cfqg_set_leaf_weight_device,
	},
	{
		.name = "weight",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cfq_print_leaf_weight,
		.write_u64 = cfq_set_leaf_weight,
	},
	{
		.name = "weight_device",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cfqg_print_weight_device,
		.write = cfqg_set_weight_device,
	},
	{
		.name = "weight",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cfq_print_weight,
		.write_u64 = cfq_set_weight,
	},
	{
		.name = "leaf_weight_device",
		.seq_show = cfqg_print_leaf_weight_device,
		.write = cfqg_set_leaf_weight_device,
	},
	{
		.name = "leaf_weight",
		.seq_show = cfq_print_leaf_weight,
		.write_u64 = cfq_set_leaf_weight,
	},
	CFQ_STAT_FILE("time", time, cfqg_print_stat),
	CFQ_STAT_FILE("sectors", sectors, cfqg_print_stat),
	CFQ_STAT_FILE("io_service_bytes", service_bytes, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_serviced", serviced, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_service_time", service_time, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_wait_time", wait_time, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_merged", merged, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_queued", queued, cfqg_print_rwstat),
	CFQ_STAT_FILE("time_recursive", time, cfqg_print_stat_recursive),
	CFQ_STAT_FILE("sectors_recursive", sectors, cfqg_print_stat_recursive),
	CFQ_STAT_FILE("io_service_bytes_recursive", service_bytes, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_serviced_recursive", serviced, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_service_time_recursive", service_time, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_wait_time_recursive", wait_time, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_merged_recursive", merged, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_queued_recursive", queued, cfqg_print_rwstat_recursive),
	{} // terminator
};

// pd_size covers the whole struct cfq_group, so the controller allocates the group together with
// its policy data. The offline hook is what moves the counters up before a group goes away.
struct blkcg_policy blkcg_policy_cfq = {
	.plid = 0,
	.pd_size = sizeof(struct cfq_group),
	.cftypes = cfq_blkcg_files,
	.pd_init_fn = cfq_pd_init,
	.pd_online_fn = nullptr,
	.pd_offline_fn = cfq_pd_offline,
	.pd_exit_fn = nullptr,
	.pd_reset_stats_fn = cfq_pd_reset_stats,
};

