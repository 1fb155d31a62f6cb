// The page list of a memory balloon and the steps that let compaction move its pages. The page
// lock of each page orders the driver's dequeue, compaction's isolation and migration's
// put-back; pages_lock guards the list, the count of isolated pages and the marks.
#include <norvo/balloon_compaction.h>
#include <norvo/migrate.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/pagemap.h>
#include <norvo/vmstat.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

static void balloon_page_insert(struct balloon_dev_info *b, struct page *page)
{
	__SetPageBalloon(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)b);
	list_add(&page->lru, &b->pages);
}

static void balloon_page_delete(struct page *page)
{
	__ClearPageBalloon(page);
	set_page_private(page, 0);
	if (PagePrivate(page)) {
		ClearPagePrivate(page);
		list_del(&page->lru);
	}
}

struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info)
{
	unsigned long flags;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_NOMEMALLOC | __GFP_NORETRY);

	if (!page)
		return NULL;
	BUG_ON(!trylock_page(page));
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	balloon_page_insert(b_dev_info, page);
	count_vm_event(BALLOON_INFLATE);
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	unlock_page(page);
	return page;
}

struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
	struct page *page, *tmp;
	unsigned long flags;
	bool dequeued = false;

	list_for_each_entry_safe(page, tmp, &b_dev_info->pages, lru) {
		// Compaction may hold it: another page will do.
		if (!trylock_page(page))
			continue;
		if (!PagePrivate(page)) {
			// Isolated between the walk's step and the lock.
			unlock_page(page);
			continue;
		}
		spin_lock_irqsave(&b_dev_info->pages_lock, flags);
		balloon_page_delete(page);
		count_vm_event(BALLOON_DEFLATE);
		spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
		unlock_page(page);
		dequeued = true;
		break;
	}
	if (!dequeued) {
		// A balloon with no pages and none out for migration has nothing to give: the
		// driver's count of its pages is wrong.
		spin_lock_irqsave(&b_dev_info->pages_lock, flags);
		if (unlikely(list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages))
			BUG();
		spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
		page = NULL;
	}
	return page;
}

bool balloon_page_isolate(struct page *page)
{
	// The reference comes before any test: a page the driver is freeing is not reused
	// under the tests.
	if (!atomic_inc_not_zero(&page->_count))
		return false;
	if (trylock_page(page)) {
		if (balloon_page_movable(page)) {
			struct balloon_dev_info *b = balloon_page_device(page);
			unsigned long flags;

			spin_lock_irqsave(&b->pages_lock, flags);
			ClearPagePrivate(page);
			list_del(&page->lru);
			b->isolated_pages++;
			spin_unlock_irqrestore(&b->pages_lock, flags);
			unlock_page(page);
			return true;
		}
		unlock_page(page);
	}
	put_page(page);
	return false;
}

void balloon_page_putback(struct page *page)
{
	lock_page(page);
	if (__is_movable_balloon_page(page)) {
		struct balloon_dev_info *b = balloon_page_device(page);
		unsigned long flags;

		spin_lock_irqsave(&b->pages_lock, flags);
		SetPagePrivate(page);
		list_add(&page->lru, &b->pages);
		b->isolated_pages--;
		spin_unlock_irqrestore(&b->pages_lock, flags);
		put_page(page);
	} else {
		WARN_ON(1);
		dump_page(page, "not movable balloon page");
	}
	unlock_page(page);
}

int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode)
{
	struct balloon_dev_info *b = balloon_page_device(page);
	int rc = -EAGAIN;

	BUG_ON(!trylock_page(newpage));
	if (WARN_ON(!__is_movable_balloon_page(page))) {
		dump_page(page, "not movable balloon page");
		unlock_page(newpage);
		return rc;
	}
	if (b && b->migratepage)
		rc = b->migratepage(b, newpage, page, mode);
	unlock_page(newpage);
	return rc;
}
