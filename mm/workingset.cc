// Working-set detection. Reclaim leaves a shadow entry where an evicted file page was: the
// zone's eviction clock at that moment. When the page is read in again, the clock's advance
// since then (the refault distance) is how many inactive-list places the page would have needed
// to still be resident. If the active file list is at least that long, the page was evicted only
// because the inactive list was short: it is part of the working set and goes straight to the
// active list.
//
// The clock (zone->inactive_age) advances on every eviction and every activation of a file page:
// both move pages through the inactive list. Shadows cost tree nodes; nodes holding nothing
// but shadows sit on workingset_shadow_nodes, where a shrinker keeps them to a small share of
// memory.
#include <norvo/workingset.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/shrinker.h>
#include <norvo/spinlock.h>
#include <norvo/irqflags.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/bug.h>

struct list_lru workingset_shadow_nodes;

// Shadow layout: exceptional marker in bits 0-1, zone index in bits 2-3, clock in bits 4-31.
#define WORKINGSET_ZONE_SHIFT 2
#define WORKINGSET_ZONE_MASK ((1UL << WORKINGSET_ZONE_SHIFT) - 1)
#define EVICTION_SHIFT (RADIX_TREE_EXCEPTIONAL_SHIFT + WORKINGSET_ZONE_SHIFT)
#define EVICTION_MASK (~0UL >> EVICTION_SHIFT)

static_assert(MAX_NR_ZONES <= (1 << WORKINGSET_ZONE_SHIFT));

static void *pack_shadow(unsigned long eviction, struct zone *zone)
{
	unsigned long v = (eviction << EVICTION_SHIFT) |
			  ((unsigned long)zone_idx(zone) << RADIX_TREE_EXCEPTIONAL_SHIFT);

	return (void *)(v | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

static void unpack_shadow(void *shadow, struct zone **zonep, unsigned long *evictionp)
{
	unsigned long entry = (unsigned long)shadow;
	unsigned long zid = (entry >> RADIX_TREE_EXCEPTIONAL_SHIFT) & WORKINGSET_ZONE_MASK;

	*zonep = &NODE_DATA(0)->node_zones[zid];
	*evictionp = entry >> EVICTION_SHIFT;
}

// tree_lock held: the page is leaving its mapping for good.
void *workingset_eviction(struct address_space *, struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long eviction;

	// Reclaim before start-up has made the node list: a shadow node could not be listed.
	if (unlikely(!workingset_shadow_nodes.node))
		return nullptr;
	eviction = (unsigned long)atomic_inc_return(&zone->inactive_age);
	return pack_shadow(eviction, zone);
}

bool workingset_refault(void *shadow)
{
	unsigned long refault_distance;
	unsigned long eviction, refault;
	struct zone *zone;

	unpack_shadow(shadow, &zone, &eviction);
	refault = (unsigned long)atomic_read(&zone->inactive_age);
	// The clock keeps only its low bits in the shadow: a forward difference modulo their
	// range is right across a wrap.
	refault_distance = (refault - eviction) & EVICTION_MASK;
	inc_zone_state(zone, WORKINGSET_REFAULT);
	if (refault_distance <= zone_page_state(zone, NR_ACTIVE_FILE)) {
		inc_zone_state(zone, WORKINGSET_ACTIVATE);
		return true;
	}
	return false;
}

void workingset_activation(struct page *page)
{
	atomic_inc(&page_zone(page)->inactive_age);
}

// ---- shadow nodes ----

static unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	unsigned long shadow_nodes, max_nodes;

	// The list lock nests inside the mappings' tree_lock, which interrupts take.
	local_irq_disable();
	shadow_nodes = list_lru_count_node(&workingset_shadow_nodes, sc->nid);
	local_irq_enable();
	// At most one node (64 shadows) per 16 pages: shadows for about four times the node.
	max_nodes = NODE_DATA(sc->nid)->node_present_pages >> 4;
	if (shadow_nodes <= max_nodes)
		return 0;
	return shadow_nodes - max_nodes;
}

static enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					  spinlock_t *lru_lock, void *)
{
	struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
	// The list lock keeps the mapping alive: an inode's tree is emptied, and its nodes leave
	// the list, before it goes.
	struct address_space *mapping = (struct address_space *)node->private_data;
	enum lru_status ret;

	// The usual order is tree_lock, then the list lock: only try.
	if (!spin_trylock(&mapping->tree_lock)) {
		spin_unlock(lru_lock);
		ret = LRU_RETRY;
		goto out;
	}
	list_lru_isolate(lru, item);
	spin_unlock(lru_lock);

	BUG_ON(workingset_node_pages(node));
	BUG_ON(!workingset_node_shadows(node));
	for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (!node->slots[i])
			continue;
		BUG_ON(!radix_tree_exceptional_entry(node->slots[i]));
		node->slots[i] = nullptr;
		workingset_node_shadows_dec(node);
		BUG_ON(!mapping->nrshadows);
		mapping->nrshadows--;
	}
	BUG_ON(node->count);
	inc_zone_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM);
	if (!__radix_tree_delete_node(&mapping->page_tree, node))
		BUG();
	spin_unlock(&mapping->tree_lock);
	ret = LRU_REMOVED_RETRY;
out:
	local_irq_enable();
	cond_resched();
	local_irq_disable();
	spin_lock(lru_lock);
	return ret;
}

static unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	unsigned long ret;

	local_irq_disable();
	ret = list_lru_walk_one(&workingset_shadow_nodes, sc->nid, nullptr, shadow_lru_isolate,
				nullptr, &sc->nr_to_scan);
	local_irq_enable();
	return ret;
}

struct shrinker workingset_shadow_shrinker = {
	.count_objects = count_shadow_nodes,
	.scan_objects = scan_shadow_nodes,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = SHRINKER_NUMA_AWARE,
	.list = {},
	.nr_deferred = nullptr,
};

static int __init workingset_init(void)
{
	int ret;

	ret = list_lru_init(&workingset_shadow_nodes);
	if (ret)
		return ret;
	// One node: nothing to be aware of.
	workingset_shadow_shrinker.flags &= ~SHRINKER_NUMA_AWARE;
	ret = register_shrinker(&workingset_shadow_shrinker);
	if (ret)
		list_lru_destroy(&workingset_shadow_nodes);
	return ret;
}
device_initcall(workingset_init);
