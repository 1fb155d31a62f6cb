// The component framework. Masters (newest first) and components (in registration order) are
// on two global lists; component_mutex protects both lists and every state change, and is held
// across a master's bind, which is why component_bind_all and component_unbind_all insist on it.
// Each bind step opens managed-resource groups, so that taking a master down gives back exactly
// what binding took.
#include <norvo/component.h>
#include <norvo/devres.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Holds a master device back until every component it needs has registered, and takes it down
// again when one of them goes. Registering either side puts a record on a global list and then
// tries to bring masters up. A try claims components through the match table or the master's own
// callback, and calls the master's bind once all claims have succeeded; that bind is meant to call
// component_bind_all, and the unbind component_unbind_all, which walk the claimed components. An
// unsuccessful try drops its claims, so a component keeps its master only while that master is
// bound.
struct component_match {
	size_t alloc;
	size_t num;
	struct {
		int (*fn)(struct device *, void *);
		void *data;
	} compare[];
};

// The order of the components list is the order of claiming, and so the order of binding. A NULL
// match means that ops->add_components does the claiming. A table belongs to the managed resources
// of dev, which is why freeing the master leaves it alone.
struct master {
	struct list_head node;
	struct list_head components;
	bool bound;
	const struct component_master_ops *ops;
	struct device *dev;
	struct component_match *match;
};

// On component_list through node for as long as it is registered, and on its master's list through
// master_node only while master is set. The two change together, so master_node means nothing when
// master is NULL.
struct component {
	struct list_head node;
	struct list_head master_node;
	struct master *master;
	bool bound;
	const struct component_ops *ops;
	struct device *dev;
};

static DEFINE_MUTEX(component_mutex);
static LIST_HEAD(component_list);
static LIST_HEAD(masters);

// A NULL ops accepts any master of the device, as the bind-all and unbind-all calls need, knowing
// only the device. If a device has two masters, they get the one added last.
static struct master *__master_find(struct device *dev, const struct component_master_ops *ops)
{
	struct master *m;

	list_for_each_entry(m, &masters, node)
		if (m->dev == dev && (!ops || m->ops == ops))
			return m;
	return NULL;
}

// ---- claims --------------------------------------------------------------------------------

int component_master_add_child(struct master *master, int (*compare)(struct device *, void *),
			       void *compare_data)
{
	struct component *c;

	list_for_each_entry(c, &component_list, node) {
		// A component serves one master at a time. One that this master already holds is still
		// compared, so two table entries that match the same device both succeed, while it is
		// linked only once.
		if (c->master && c->master != master)
			continue;
		if (compare(c->dev, compare_data)) {
			if (!c->master) {
				c->master = master;
				list_add_tail(&c->master_node, &master->components);
			}
			return 0;
		}
	}
	return -ENXIO;
}

static int find_components(struct master *master)
{
	struct component_match *match = master->match;
	int ret = 0;

	if (!match)
		return master->ops->add_components(master->dev, master);
	// Claims follow the table, whatever the order of registration. The first entry without a
	// component ends the loop with -ENXIO, and the caller drops the claims made so far.
	for (size_t i = 0; i < match->num && !ret; i++)
		ret = component_master_add_child(master, match->compare[i].fn,
						 match->compare[i].data);
	return ret;
}

static void master_remove_components(struct master *master)
{
	while (!list_empty(&master->components)) {
		struct component *c =
			list_first_entry(&master->components, struct component, master_node);

		WARN_ON(c->master != master);
		list_del(&c->master_node);
		c->master = NULL;
	}
}

// ---- masters up and down ---------------------------------------------------------------------

// 1 when the master is now bound, 0 when it still lacks a component, or the bind's error.
static int try_to_bring_up_master(struct master *master, struct component *component)
{
	int ret;

	if (master->bound)
		return 0;
	ret = 0;
	// A missing component is no error: ret stays 0, and the claims are dropped at out so that
	// other masters can use those components meanwhile.
	if (find_components(master))
		goto out;
	// The component just added is not one of this master's: nothing changed for it.
	if (component && component->master != master)
		goto out;
	// The outer group of everything the master's bind takes, released at take-down.
	if (!devres_open_group(master->dev, NULL, GFP_KERNEL)) {
		ret = -ENOMEM;
		goto out;
	}
	ret = master->ops->bind(master->dev);
	if (ret < 0) {
		// component_unbind gives back only the component's side, so what earlier components took
		// on the master's side goes here.
		devres_release_group(master->dev, NULL);
		dev_info(master->dev, "master bind failed: %d\n", ret);
		goto out;
	}
	master->bound = true;
	return 1;

out:
	master_remove_components(master);
	return ret;
}

static int try_to_bring_up_masters(struct component *component)
{
	struct master *m;
	int ret = 0;

	list_for_each_entry(m, &masters, node) {
		if (!m->bound) {
			ret = try_to_bring_up_master(m, component);
			// Either a master came up (1) or its bind failed (negative); both end the search. Only
			// 0 moves on to the next master.
			if (ret != 0)
				break;
		}
	}
	return ret;
}

static void take_down_master(struct master *master)
{
	if (master->bound) {
		// The claims must outlast the unbind, because component_unbind_all walks them.
		master->ops->unbind(master->dev);
		devres_release_group(master->dev, NULL);
		master->bound = false;
	}
	master_remove_components(master);
}

// ---- match tables --------------------------------------------------------------------------

static struct component_match *component_match_realloc(struct device *dev,
						       struct component_match *match, size_t num)
{
	struct component_match *new_match = (struct component_match *)devm_kmalloc(
		dev, sizeof(*new_match) + num * sizeof(new_match->compare[0]), GFP_KERNEL);

	if (!new_match)
		return (struct component_match *)ERR_PTR(-ENOMEM);
	if (match) {
		// The header is copied too, so num carries over and only alloc is set anew. The old table
		// is freed only after the copy; when the allocation fails it stays with the device.
		memcpy(new_match, match,
		       sizeof(*match) + min(match->num, num) * sizeof(match->compare[0]));
		devm_kfree(dev, match);
	} else {
		new_match->num = 0;
	}
	new_match->alloc = num;
	return new_match;
}

void component_match_add(struct device *master_dev, struct component_match **matchptr,
			 int (*compare)(struct device *, void *), void *compare_data)
{
	struct component_match *match = *matchptr;

	// An earlier allocation failure sticks: the master's add reports it.
	if (IS_ERR(match))
		return;
	if (!match || match->num == match->alloc) {
		// Capacity runs 15, 31, 47: the sixteenth entry causes the first regrowth.
		size_t new_size = match ? match->alloc + 16 : 15;

		match = component_match_realloc(master_dev, match, new_size);
		*matchptr = match;
		if (IS_ERR(match))
			return;
	}
	match->compare[match->num].fn = compare;
	match->compare[match->num].data = compare_data;
	match->num++;
}

// ---- masters -------------------------------------------------------------------------------

int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
				    struct component_match *match)
{
	struct master *master;
	int ret;

	if (IS_ERR(match))
		return (int)PTR_ERR(match);
	// Exactly one way of finding the components: a table, or the master's own claims.
	if (!!ops->add_components == !!match)
		return -EINVAL;
	if (match) {
		// Trims the table to the entries used: 20 entries in a table of 31 end in one of 20. The
		// old table is freed, so the caller's pointer must not be used afterwards.
		match = component_match_realloc(dev, match, match->num);
		if (IS_ERR(match))
			return (int)PTR_ERR(match);
	}
	master = (struct master *)kzalloc(sizeof(*master), GFP_KERNEL);
	if (!master)
		return -ENOMEM;
	master->dev = dev;
	master->ops = ops;
	master->match = match;
	INIT_LIST_HEAD(&master->components);

	mutex_lock(&component_mutex);
	// Listed before the try, because component_bind_all, called from the master's bind, looks the
	// master up here.
	list_add(&master->node, &masters);
	ret = try_to_bring_up_master(master, NULL);
	if (ret < 0) {
		list_del(&master->node);
		kfree(master);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

int component_master_add(struct device *dev, const struct component_master_ops *ops)
{
	return component_master_add_with_match(dev, ops, NULL);
}

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
	struct master *master;

	mutex_lock(&component_mutex);
	master = __master_find(dev, ops);
	if (master) {
		take_down_master(master);
		list_del(&master->node);
		kfree(master);
	}
	mutex_unlock(&component_mutex);
}

// ---- binding components (from the master's bind, under component_mutex) -------------------

static void component_unbind(struct component *component, struct master *master, void *data)
{
	WARN_ON(!component->bound);
	component->ops->unbind(component->dev, master->dev, data);
	component->bound = false;
	// The group was opened with the component as its id, so it is found here although it was
	// closed long before.
	devres_release_group(component->dev, component);
}

void component_unbind_all(struct device *master_dev, void *data)
{
	struct master *master;
	struct component *c;

	WARN_ON(!mutex_is_locked(&component_mutex));
	master = __master_find(master_dev, NULL);
	if (!master)
		return;
	// Newest first, so a component can rely on those bound before it until its own unbind is done.
	list_for_each_entry_reverse(c, &master->components, master_node)
		component_unbind(c, master, data);
}

static int component_bind(struct component *component, struct master *master, void *data)
{
	int ret;

	// What the bind takes on the master's side first goes into a group of its own, so that a
	// failure gives it back; success folds it into the master's outer group.
	if (!devres_open_group(master->dev, NULL, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
		devres_release_group(master->dev, NULL);
		return -ENOMEM;
	}

	pr_debug("%s: binding %s (ops %ps)\n", dev_name(master->dev), dev_name(component->dev),
		 component->ops);
	ret = component->ops->bind(component->dev, master->dev, data);
	if (!ret) {
		component->bound = true;
		// Closed, not released: the resources stay until component_unbind names the group.
		devres_close_group(component->dev, NULL);
		devres_remove_group(master->dev, NULL);
		dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev),
			 component->ops);
	} else {
		devres_release_group(component->dev, NULL);
		devres_release_group(master->dev, NULL);
		dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
			component->ops, ret);
	}
	return ret;
}

int component_bind_all(struct device *master_dev, void *data)
{
	struct master *master;
	struct component *c;
	int ret = 0;

	WARN_ON(!mutex_is_locked(&component_mutex));
	master = __master_find(master_dev, NULL);
	if (!master)
		return -EINVAL;
	list_for_each_entry(c, &master->components, master_node) {
		ret = component_bind(c, master, data);
		if (ret)
			break;
	}
	// c still points at the component that failed, which component_bind has already cleaned up. If
	// it was the first, its predecessor is the list head and nothing is unbound.
	if (ret) {
		// Those before the failed one, newest first.
		for (c = list_entry(c->master_node.prev, struct component, master_node);
		     &c->master_node != &master->components;
		     c = list_entry(c->master_node.prev, struct component, master_node))
			component_unbind(c, master, data);
	}
	return ret;
}

// ---- components ----------------------------------------------------------------------------

int component_add(struct device *dev, const struct component_ops *ops)
{
	struct component *component = (struct component *)kzalloc(sizeof(*component), GFP_KERNEL);
	int ret;

	if (!component)
		return -ENOMEM;
	component->ops = ops;
	component->dev = dev;
	pr_debug("%s: adding component (ops %ps)\n", dev_name(dev), ops);

	mutex_lock(&component_mutex);
	list_add_tail(&component->node, &component_list);
	ret = try_to_bring_up_masters(component);
	if (ret < 0) {
		list_del(&component->node);
		kfree(component);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

void component_del(struct device *dev, const struct component_ops *ops)
{
	struct component *c, *component = NULL;

	mutex_lock(&component_mutex);
	list_for_each_entry(c, &component_list, node) {
		if (c->dev == dev && c->ops == ops) {
			list_del(&c->node);
			component = c;
			break;
		}
	}
	// The component has left the global list but not its master's, so it is unbound with the
	// others before it is freed. The master stays registered and can come up again when a matching
	// component is added.
	if (component && component->master)
		take_down_master(component->master);
	mutex_unlock(&component_mutex);
	WARN_ON(!component);
	kfree(component);
}
