// The "mq" directory of a multi-queue disk: one directory per mapped hardware context with its
// counters and pending requests, and under it one "cpu%u" directory per software context.
// The records belong to the queue; their objects only show them.
#include "blk-mq.h"
#include <norvo/genhd.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

// Publishes queue state as read-only sysfs files through kobjects embedded in the contexts. A read
// enters the ktype's show function, which recovers the attribute entry and the context with
// container_of and calls the handler through blk_mq_attr_call. blk_mq_register_disk initialises
// the kobjects, adds the mq directory and then those of the contexts; blk_mq_unregister_disk
// removes them and drops the references. In between, blk_mq_sysfs_unregister and
// blk_mq_sysfs_register can take the context directories away and bring them back. The release
// function is empty because dropping the last reference must not free memory the queue owns.
static void blk_mq_sysfs_release(struct kobject *) {}

// The generic ops receive only attr, and container_of gets back from it to this entry, so an
// attribute listed for a software context must be embedded in this type.
struct blk_mq_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_ctx *, char *);
	ssize_t (*store)(struct blk_mq_ctx *, const char *, size_t);
};

struct blk_mq_hw_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
	ssize_t (*store)(struct blk_mq_hw_ctx *, const char *, size_t);
};

// Handlers run under the queue's sysfs_lock and not at all once it is dying.
template <typename Ctx, typename Fn, typename... A>
static ssize_t blk_mq_attr_call(struct request_queue *q, Ctx *ctx, Fn *fn, A... args)
{
	ssize_t res;

	// The attributes defined below have no store handler, so a write that gets here ends with -EIO
	// before the lock is taken.
	if (!fn)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	// fn runs with sysfs_lock held, so a handler must not take it again.
	res = blk_queue_dying(q) ? -ENOENT : fn(ctx, args...);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static ssize_t blk_mq_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);

	return blk_mq_attr_call(ctx->queue, ctx, entry->show, page);
}

static ssize_t blk_mq_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page,
				  size_t length)
{
	auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);

	return blk_mq_attr_call(ctx->queue, ctx, entry->store, page, length);
}

static ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);

	return blk_mq_attr_call(hctx->queue, hctx, entry->show, page);
}

static ssize_t blk_mq_hw_sysfs_store(struct kobject *kobj, struct attribute *attr,
				     const char *page, size_t length)
{
	auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);

	return blk_mq_attr_call(hctx->queue, hctx, entry->store, page, length);
}

static ssize_t blk_mq_sysfs_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
	// Index 1 comes first on the line; the completed counters use the same order.
	return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}

static ssize_t blk_mq_sysfs_merged_show(struct blk_mq_ctx *ctx, char *page)
{
	return sprintf(page, "%lu\n", ctx->rq_merged);
}

static ssize_t blk_mq_sysfs_completed_show(struct blk_mq_ctx *ctx, char *page)
{
	return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}

// Limits the text without its final NUL, so the buffer must hold 4096 bytes.
#define RQ_LIST_LIMIT 4095

// Prints the title and one line per request, and ends with a mark when the text would pass
// RQ_LIST_LIMIT. The caller must hold the lock that guards the list.
ssize_t blk_mq_rq_list_text(const char *title, struct list_head *list, char *page)
{
	char *start_page = page;
	struct request *rq;
	int last = 0;

	page += snprintf(page, RQ_LIST_LIMIT, "%s:\n", title);
	list_for_each_entry (rq, list, queuelist) {
		char line[24];
		int len = (int)(page - start_page);
		// The width of an address is the printer's: budget the line as printed.
		int n = snprintf(line, sizeof(line), "\t%p\n", (void *)rq);

		if (len + max(n, 10) > RQ_LIST_LIMIT) {
			// No room for the mark either: it replaces the last line.
			if (len + 5 > RQ_LIST_LIMIT)
				page -= last;
			// The mark is 5 bytes. At length 4090 it just fits; at 4092 after a 20-byte line, that
			// line is dropped, which leaves 4072 and ends the text at 4077.
			page += sprintf(page, "\t...\n");
			break;
		}
		// The extra byte is the closing NUL, which the next line or the mark overwrites.
		memcpy(page, line, (size_t)n + 1);
		page += n;
		last = n;
	}
	return page - start_page;
}

static ssize_t blk_mq_sysfs_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
	ssize_t ret;

	spin_lock(&ctx->lock);
	ret = blk_mq_rq_list_text("CTX pending", &ctx->rq_list, page);
	spin_unlock(&ctx->lock);
	return ret;
}

static ssize_t blk_mq_hw_sysfs_queued_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%lu\n", hctx->queued);
}

static ssize_t blk_mq_hw_sysfs_run_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%lu\n", hctx->run);
}

static ssize_t blk_mq_hw_sysfs_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	char *start_page = page;

	page += sprintf(page, "%8u\t%lu\n", 0U, hctx->dispatched[0]);
	// Index i is labelled 1 << (i - 1), so the labels run 0, 1, 2, 4 and so on; index 3 is
	// labelled 4.
	for (int i = 1; i < BLK_MQ_MAX_DISPATCH_ORDER; i++) {
		unsigned long d = 1UL << (i - 1);

		page += sprintf(page, "%8lu\t%lu\n", d, hctx->dispatched[i]);
	}
	return page - start_page;
}

static ssize_t blk_mq_hw_sysfs_rq_list_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	ssize_t ret;

	spin_lock(&hctx->lock);
	ret = blk_mq_rq_list_text("HCTX pending", &hctx->dispatch, page);
	spin_unlock(&hctx->lock);
	return ret;
}

static ssize_t blk_mq_hw_sysfs_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return blk_mq_tag_sysfs_show(hctx->tags, page);
}

static ssize_t blk_mq_hw_sysfs_active_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", atomic_read(&hctx->nr_active));
}

static ssize_t blk_mq_hw_sysfs_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	// Holds back the separator before the first number: CPUs 0, 1 and 4 print as "0, 1, 4", and an
	// empty mask prints just the newline.
	unsigned int first = 1;
	ssize_t ret = 0;
	int i;

	// The mask is rebuilt under the same mutex when CPUs come and go.
	blk_mq_disable_hotplug();
	for_each_cpu (i, hctx->cpumask) {
		if (first)
			ret += sprintf(ret + page, "%u", i);
		else
			ret += sprintf(ret + page, ", %u", i);
		first = 0;
	}
	blk_mq_enable_hotplug();
	ret += sprintf(ret + page, "\n");
	return ret;
}

// _name becomes both the file name and the end of the variable's name. Mode 0444 and the null
// store make the file read-only.
#define CTX_ATTR(_name, _show) \
	static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_##_name = { { #_name, 0444 }, _show, nullptr }
// Takes the file name separately, since it can differ from the variable: blk_mq_hw_sysfs_cpus
// appears as cpu_list.
#define HW_ATTR(_var, _name, _show) \
	static struct blk_mq_hw_ctx_sysfs_entry _var = { { _name, 0444 }, _show, nullptr }

CTX_ATTR(dispatched, blk_mq_sysfs_dispatched_show);
CTX_ATTR(merged, blk_mq_sysfs_merged_show);
CTX_ATTR(completed, blk_mq_sysfs_completed_show);
CTX_ATTR(rq_list, blk_mq_sysfs_rq_list_show);
HW_ATTR(blk_mq_hw_sysfs_queued, "queued", blk_mq_hw_sysfs_queued_show);
HW_ATTR(blk_mq_hw_sysfs_run, "run", blk_mq_hw_sysfs_run_show);
HW_ATTR(blk_mq_hw_sysfs_dispatched, "dispatched", blk_mq_hw_sysfs_dispatched_show);
HW_ATTR(blk_mq_hw_sysfs_pending, "pending", blk_mq_hw_sysfs_rq_list_show);
HW_ATTR(blk_mq_hw_sysfs_tags, "tags", blk_mq_hw_sysfs_tags_show);
HW_ATTR(blk_mq_hw_sysfs_cpus, "cpu_list", blk_mq_hw_sysfs_cpus_show);
HW_ATTR(blk_mq_hw_sysfs_active, "active", blk_mq_hw_sysfs_active_show);

static struct attribute *default_ctx_attrs[] = {
	&blk_mq_sysfs_dispatched.attr,
	&blk_mq_sysfs_merged.attr,
	&blk_mq_sysfs_completed.attr,
	&blk_mq_sysfs_rq_list.attr,
	nullptr,
};

static struct attribute *default_hw_ctx_attrs[] = {
	&blk_mq_hw_sysfs_queued.attr,
	&blk_mq_hw_sysfs_run.attr,
	&blk_mq_hw_sysfs_dispatched.attr,
	&blk_mq_hw_sysfs_pending.attr,
	&blk_mq_hw_sysfs_tags.attr,
	&blk_mq_hw_sysfs_cpus.attr,
	&blk_mq_hw_sysfs_active.attr,
	nullptr,
};

static const struct sysfs_ops blk_mq_sysfs_ops = {
	.show = blk_mq_sysfs_show,
	.store = blk_mq_sysfs_store,
};

static const struct sysfs_ops blk_mq_hw_sysfs_ops = {
	.show = blk_mq_hw_sysfs_show,
	.store = blk_mq_hw_sysfs_store,
};

// The mq directory itself has no attributes. Its kobject is not inside a blk_mq_ctx, so giving it
// some would make blk_mq_sysfs_show compute a wrong context pointer.
static struct kobj_type blk_mq_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static struct kobj_type blk_mq_ctx_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_sysfs_ops,
	.default_attrs = default_ctx_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static struct kobj_type blk_mq_hw_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_hw_sysfs_ops,
	.default_attrs = default_hw_ctx_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Walks the current context mapping, so it has to run before that mapping changes. Children go
// before their parent, and the objects stay initialised and referenced, ready to be added again.
static void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_ctx *ctx;
	unsigned int i;

	if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
		return;
	hctx_for_each_ctx (hctx, ctx, i)
		kobject_del(&ctx->kobj);
	kobject_del(&hctx->kobj);
}

static int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct blk_mq_ctx *ctx;
	unsigned int i;
	int ret;

	// A hardware context without software contexts gets no directory, and nothing is added until
	// blk_mq_register_disk has set the flag. Unregistering tests the same condition.
	if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
		return 0;
	ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	hctx_for_each_ctx (hctx, ctx, i) {
		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret)
			break;
	}
	return ret;
}

static void blk_mq_sysfs_init(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int cpu;

	kobject_init(&q->mq_kobj, &blk_mq_ktype);
	queue_for_each_hw_ctx (q, hctx, i)
		kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
	for_each_possible_cpu (cpu) {
		struct blk_mq_ctx *ctx = __blk_mq_get_ctx(q, (unsigned int)cpu);

		kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
	}
}

void blk_mq_unregister_disk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *ctx;
	unsigned int i, j;

	queue_for_each_hw_ctx (q, hctx, i) {
		blk_mq_unregister_hctx(hctx);
		// These puts drop the references from blk_mq_sysfs_init, also for contexts that never got
		// a directory.
		hctx_for_each_ctx (hctx, ctx, j)
			kobject_put(&ctx->kobj);
		kobject_put(&hctx->kobj);
	}
	// The event goes out while the object still has its place in the tree, from which its path is
	// built.
	kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
	kobject_del(&q->mq_kobj);
	kobject_put(&q->mq_kobj);
	// Matches the kobject_get on the device in blk_mq_register_disk.
	kobject_put(&disk_to_dev(disk)->kobj);
}

int blk_mq_register_disk(struct gendisk *disk)
{
	struct device *dev = disk_to_dev(disk);
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret;

	blk_mq_sysfs_init(q);
	ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
	// The mq directory was not added, so only the device reference is given back here;
	// blk_mq_unregister_disk is for the case where it exists.
	if (ret < 0) {
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->mq_kobj, KOBJ_ADD);

	queue_for_each_hw_ctx (q, hctx, i) {
		// The flag must be set first, or blk_mq_register_hctx returns 0 without adding anything.
		// If a first registration stops early, the contexts not yet reached lack the flag and the
		// teardown skips their directories.
		hctx->flags |= BLK_MQ_F_SYSFS_UP;
		ret = blk_mq_register_hctx(hctx);
		if (ret)
			break;
	}
	if (ret) {
		blk_mq_unregister_disk(disk);
		return ret;
	}
	return 0;
}

void blk_mq_sysfs_unregister(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i)
		blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;

	// Stops at the first error and leaves the directories added so far in place, so cleaning up is
	// the caller's task.
	queue_for_each_hw_ctx (q, hctx, i) {
		ret = blk_mq_register_hctx(hctx);
		if (ret)
			break;
	}
	return ret;
}
