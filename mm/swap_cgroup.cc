// The owner map of swap slots: for each area an array of pages of 16-bit records, one record a
// slot, made when the area is activated with swap accounting on and removed when it goes.
//
// swap_cgroup_mutex orders making and removing maps; a map's lock (taken with interrupts saved:
// records change under the swap cache's tree lock) orders every change of a record. Lookups read
// without it: a record is one aligned 16-bit word.
#include <norvo/swap_cgroup.h>
#include <norvo/memcontrol.h>
#include <norvo/swapops.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/vmalloc.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>

struct swap_cgroup {
	unsigned short id;
};
#define SC_PER_PAGE (PAGE_SIZE / sizeof(struct swap_cgroup))

struct swap_cgroup_ctrl {
	struct page **map;
	unsigned long length;
	spinlock_t lock;
};

static struct swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAPFILES];
static DEFINE_MUTEX(swap_cgroup_mutex);

// The record of an entry, and its area's map in *ctrlp.
static struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
	const unsigned long offset = swp_offset(ent);
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[swp_type(ent)];
	struct swap_cgroup *sc;

	BUG_ON(offset / SC_PER_PAGE >= ctrl->length);
	sc = (struct swap_cgroup *)page_address(ctrl->map[offset / SC_PER_PAGE]);
	if (ctrlp)
		*ctrlp = ctrl;
	return sc + offset % SC_PER_PAGE;
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	unsigned short ret = 0;
	unsigned long flags;

	spin_lock_irqsave(&ctrl->lock, flags);
	if (sc->id == old) {
		sc->id = new_id;
		ret = old;
	}
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return ret;
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	unsigned short old;
	unsigned long flags;

	spin_lock_irqsave(&ctrl->lock, flags);
	old = sc->id;
	sc->id = id;
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return old;
}

unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
	return READ_ONCE(lookup_swap_cgroup(ent, nullptr)->id);
}

unsigned long swap_cgroup_map_length(int type)
{
	return READ_ONCE(swap_cgroup_ctrl[type].length);
}

static void free_map_pages(struct page **map, unsigned long length)
{
	for (unsigned long i = 0; i < length; i++)
		if (map[i])
			__free_page(map[i]);
}

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
	unsigned long length;
	struct page **map;

	if (!do_swap_account)
		return 0;
	length = DIV_ROUND_UP(max_pages, SC_PER_PAGE);
	map = (struct page **)vzalloc(length * sizeof(*map));
	if (!map)
		goto nomem;
	mutex_lock(&swap_cgroup_mutex);
	ctrl->length = length;
	ctrl->map = map;
	spin_lock_init(&ctrl->lock);
	for (unsigned long i = 0; i < length; i++) {
		map[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!map[i]) {
			free_map_pages(map, i);
			ctrl->map = nullptr;
			ctrl->length = 0;
			mutex_unlock(&swap_cgroup_mutex);
			vfree(map);
			goto nomem;
		}
	}
	mutex_unlock(&swap_cgroup_mutex);
	return 0;
nomem:
	pr_info("couldn't allocate enough memory for swap_cgroup.\n");
	pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
	return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
	struct page **map;
	unsigned long length;

	if (!do_swap_account)
		return;
	mutex_lock(&swap_cgroup_mutex);
	map = ctrl->map;
	length = ctrl->length;
	ctrl->map = nullptr;
	ctrl->length = 0;
	mutex_unlock(&swap_cgroup_mutex);
	if (map) {
		free_map_pages(map, length);
		vfree(map);
	}
}
