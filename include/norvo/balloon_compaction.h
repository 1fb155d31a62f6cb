// Pages a memory balloon took from the system. They sit on their device's list instead of an
// LRU list and stay movable: compaction isolates them by scanning frames, and migration hands
// them to the driver's callback, which tells the host about the exchange.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/mm_types.h>
#include <norvo/page-flags.h>

enum migrate_mode : int;

// The map count of a balloon page, in place of -1.
#define PAGE_BALLOON_MAPCOUNT_VALUE (-256)

struct balloon_dev_info {
	unsigned long isolated_pages;	// taken off the list by compaction, not yet back
	spinlock_t pages_lock;
	struct list_head pages;
	int (*migratepage)(struct balloon_dev_info *b, struct page *newpage, struct page *page,
			   enum migrate_mode mode);
};

static inline void balloon_devinfo_init(struct balloon_dev_info *b)
{
	b->isolated_pages = 0;
	spin_lock_init(&b->pages_lock);
	INIT_LIST_HEAD(&b->pages);
	b->migratepage = nullptr;
}

static inline bool PageBalloon(const struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_BALLOON_MAPCOUNT_VALUE;
}
static inline void __SetPageBalloon(struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_BALLOON_MAPCOUNT_VALUE);
}
static inline void __ClearPageBalloon(struct page *page) { atomic_set(&page->_mapcount, -1); }

// On its balloon's list: a candidate for isolation.
static inline bool __is_movable_balloon_page(const struct page *page) { return PageBalloon(page); }
static inline bool balloon_page_movable(const struct page *page)
{
	return PageBalloon(page) && PagePrivate(page);
}
// Taken off the list by compaction.
static inline bool isolated_balloon_page(const struct page *page)
{
	return PageBalloon(page) && !PagePrivate(page);
}

static inline struct balloon_dev_info *balloon_page_device(const struct page *page)
{
	return (struct balloon_dev_info *)page->private_;
}

extern "C" {
struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info);
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
bool balloon_page_isolate(struct page *page);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode);
}
