// Managed device resources. Each resource is a node followed by the caller's data on the
// device's `devres_head`, oldest first; callers hold only the data pointer. A group is two
// marker nodes on the same list; a span of the list is released by first moving what it frees
// to a private list under `devres_lock` (taken with interrupts off), then calling the release
// functions, newest first, without the lock.
#include <norvo/devres.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

// Ties allocations and callbacks to a device so that one call can undo them in reverse order of
// registration. A record belongs to its caller until it is added, then to the device until
// something removes it or releases the span it lies in. The devm_ helpers build on this: they add
// a record with their own release function, and the matching free call finds it by that function
// plus a match callback. An unlinked entry points to itself, and the list_empty checks rely on
// that to see whether a record is on a list or a group is still open.
struct devres_node {
	struct list_head entry;
	dr_release_t release;
};

struct devres {
	struct devres_node node;
	// The caller's data, aligned for 64-bit values.
	unsigned long long data[];
};

// node[0] opens the group and node[1] closes it; while node[1] is unlinked the group counts as
// open. node[0] must stay the first member, because release_nodes frees the whole record through
// that marker's address.
struct devres_group {
	struct devres_node node[2];
	void *id;
	// Scratch count of markers seen by remove_nodes; it means nothing outside that call.
	int color;
};

// Valid only for pointers that alloc_dr produced, since it steps back over the header. With 8-byte
// pointers the header takes 24 bytes, so data at 0x1018 belongs to a record at 0x1000.
static struct devres *data_to_devres(void *res)
{
	return (struct devres *)((char *)res - offsetof(struct devres, data));
}

// ---- single resources ----------------------------------------------------------------------

// The data is zeroed only when gfp asks for it.
static void *alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
	struct devres *dr;

	// Without this check the sum could wrap: with a 24-byte header, a size of SIZE_MAX - 10 would
	// allocate 13 bytes and still report success.
	if (size > SIZE_MAX - sizeof(*dr))
		return NULL;
	dr = (struct devres *)kmalloc(sizeof(*dr) + size, gfp);
	if (!dr)
		return NULL;
	memset(&dr->node, 0, sizeof(dr->node));
	// Self-linked from the start, as add_dr and devres_free both stop the kernel on a node that
	// looks linked.
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}

void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
	return alloc_dr(release, size, gfp | __GFP_ZERO);
}

// Takes only records that are off the list; it does not call the release function. NULL is
// accepted, which devres_get relies on after it has added the new record.
void devres_free(void *res)
{
	if (res) {
		struct devres *dr = data_to_devres(res);

		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

// The caller holds devres_lock. Adding the same node twice would corrupt the list, hence the
// BUG_ON.
static void add_dr(struct device *dev, struct devres_node *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = data_to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &dr->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The caller holds devres_lock, so match runs with interrupts off and must neither sleep nor call
// back into functions that take the lock. With several candidates the newest wins; a null match
// accepts the first node with this release function.
static struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	struct devres_node *node;

	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);

		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return NULL;
}

// The record stays on the list and the lock is dropped before returning, so the caller must make
// sure nobody releases it while the pointer is in use.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = find_dr(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : NULL;
}

// Search and insertion share one lock hold, so two callers racing with equal resources end up with
// the same one. new_res is consumed either way: added, or freed when a match exists. Callers must
// go on with the returned pointer only.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = data_to_devres(new_res);
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = find_dr(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr(dev, &new_dr->node);
		dr = new_dr;
		new_res = NULL;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return dr->data;
}

// Ownership passes to the caller, who has to free the data with devres_free. The node is
// re-initialised on unlinking, otherwise the check there would fire.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = find_dr(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->node.entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : NULL;
}

// Frees the record without calling its release function; whatever the record refers to remains the
// caller's business.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	// The record is already unlinked and the lock dropped, so the callback may itself use the
	// device's resource list.
	release(dev, res);
	devres_free(res);
	return 0;
}

// fn runs under devres_lock with interrupts off: it must not sleep, take the lock again or unlink
// the node it is given, since the walk still needs that node's links.
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
			 void *match_data, void (*fn)(struct device *, void *, void *), void *data)
{
	struct devres_node *node;
	unsigned long flags;

	if (!fn)
		return;
	spin_lock_irqsave(&dev->devres_lock, flags);
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);

		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// ---- groups and spans ----------------------------------------------------------------------

static void group_open_release(struct device *, void *)
{
	// A marker: nothing to release.
}

// Kept separate from group_open_release despite the equally empty body: the function's address is
// what tells node_to_group which marker it has, and so which offset to subtract.
static void group_close_release(struct device *, void *)
{
	// A marker: nothing to release.
}

static struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return NULL;
}

// Moves what the span [first, end) frees onto todo, oldest first, and counts the ordinary
// resources among it. A group goes with the span only when the span holds all of it (both
// markers, or the open marker of a group never closed); a group that merely overlaps stays.
static int remove_nodes(struct device *, struct list_head *first, struct list_head *end,
			struct list_head *todo)
{
	// Two passes: the first takes out ordinary resources and resets the group counters, the second
	// counts markers. Take the list o1 A o2 B c1 C c2 with group 1 being released: the span ends
	// before C, A and B move, group 1 reaches 2 and moves, group 2 stops at 1 and stays with C and
	// c2. The result is 2.
	int cnt = 0, nr_groups = 0;
	struct list_head *cur;

	cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		struct devres_group *grp;

		cur = cur->next;
		grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	// Only markers are left in the span now, which the BUG_ON below checks.
	cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		struct devres_group *grp;

		cur = cur->next;
		grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		// An open group has no second marker to meet, so its open marker counts for both.
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

// Called with devres_lock held (flags from its irqsave); returns with it released.
static int release_nodes(struct device *dev, struct list_head *first, struct list_head *end,
			 unsigned long flags)
{
	LIST_HEAD(todo);
	struct devres *dr, *tmp;
	int cnt = remove_nodes(dev, first, end, &todo);

	spin_unlock_irqrestore(&dev->devres_lock, flags);

	// Markers are freed here too: a group record starts with its open marker.
	list_for_each_entry_safe_reverse(dr, tmp, &todo, node.entry) {
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
	return cnt;
}

// Returns the number of ordinary resources released, group markers not counted. The span is the
// whole list, so every group lies fully inside it and none survives.
int devres_release_all(struct device *dev)
{
	unsigned long flags;

	// A device never initialised has no list to walk.
	if (WARN_ON(dev->devres_head.next == NULL))
		return -ENODEV;
	spin_lock_irqsave(&dev->devres_lock, flags);
	return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	struct devres_group *grp = (struct devres_group *)kmalloc(sizeof(*grp), gfp);
	unsigned long flags;

	if (!grp)
		return NULL;
	grp->node[0].release = group_open_release;
	grp->node[1].release = group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	// A group opened without an id gets its own address as id, which the caller can pass to the
	// other group functions.
	grp->id = id ? id : grp;
	grp->color = 0;

	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

// The group with this id, or without one the newest group still open; newest first.
static struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;

	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres_group *grp;

		if (node->release != group_open_release)
			continue;
		grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return NULL;
}

// A null id closes the innermost open group. Closing by id a group that is already closed hits the
// BUG_ON in add_dr, because find_group also returns closed groups when given an id.
void devres_close_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Dissolves the group but leaves its resources on the list. Unlinking node[1] is harmless for an
// open group, as it then points to itself.
void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (grp)
		kfree(grp);
	else
		WARN_ON(1);
}

int devres_release_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		struct list_head *end = &dev->devres_head;

		// end is exclusive, so it is the node after the close marker, possibly the list head
		// itself. A group still open reaches to the end of the list and takes everything added
		// since.
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		return release_nodes(dev, first, end, flags);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(1);
	return 0;
}

// ---- managed memory, actions and pages -------------------------------------------------------

static void devm_kmalloc_release(struct device *, void *)
{
	// The memory is the resource itself: freeing the node frees it.
}

static int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

// The memory is zeroed only if gfp says so. The returned pointer lies inside a record, so it must
// go back through devm_kfree or the device's release, not kfree.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *p;

	p = alloc_dr(devm_kmalloc_release, size, gfp);
	if (!p)
		return NULL;
	devres_add(dev, p);
	return p;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	size_t size;
	char *buf;

	if (!s)
		return NULL;
	size = strlen(s) + 1;
	buf = (char *)devm_kmalloc(dev, size, gfp);
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int len;
	char *p;
	va_list aq;

	// Measuring consumes an argument list, so it works on a copy and leaves ap for the real print.
	// For "%s-%d" with "board" and 42, len is 8 and 9 bytes are allocated.
	va_copy(aq, ap);
	len = (unsigned int)vsnprintf(NULL, 0, fmt, aq);
	va_end(aq);

	p = (char *)devm_kmalloc(dev, len + 1, gfp);
	if (!p)
		return NULL;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

// A pointer the device does not manage, NULL included, matches no record: it gives a warning and
// nothing is freed.
void devm_kfree(struct device *dev, void *p)
{
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);

	WARN_ON(rc);
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

static int devm_action_match(struct device *, void *res, void *p)
{
	struct action_devres *devres = (struct action_devres *)res;
	struct action_devres *target = (struct action_devres *)p;

	// Both must agree, since one function may be registered several times with different data. For
	// identical pairs the newest registration is the one removed.
	return devres->action == target->action && devres->data == target->data;
}

static void devm_action_release(struct device *, void *res)
{
	struct action_devres *devres = (struct action_devres *)res;

	devres->action(devres->data);
}

// On -ENOMEM nothing is registered and the action has not run, so the caller must undo its own
// work.
int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres *devres =
		(struct action_devres *)devres_alloc(devm_action_release, sizeof(*devres), GFP_KERNEL);

	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

// Cancels the action without running it. The stack record serves only as the search key.
void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { .data = data, .action = action };

	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

static int devm_pages_match(struct device *, void *res, void *p)
{
	struct pages_devres *devres = (struct pages_devres *)res;
	struct pages_devres *target = (struct pages_devres *)p;

	return devres->addr == target->addr;
}

static void devm_pages_release(struct device *, void *res)
{
	struct pages_devres *devres = (struct pages_devres *)res;

	free_pages(devres->addr, devres->order);
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	struct pages_devres *devres;
	unsigned long addr = __get_free_pages(gfp_mask, order);

	if (!addr)
		return 0;
	devres = (struct pages_devres *)devres_alloc(devm_pages_release, sizeof(*devres),
						     GFP_KERNEL);
	// Without a record nothing would ever give the pages back, so they are freed here.
	if (!devres) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	// The order in this key is ignored: matching goes by address, and the release uses the order
	// stored at allocation. devres_release is needed rather than devres_destroy, which would drop
	// the record and leak the pages.
	struct pages_devres devres = { .addr = addr, .order = 0 };

	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}
