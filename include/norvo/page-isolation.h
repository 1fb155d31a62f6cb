// Taking a page block out of circulation: an isolated block's free blocks sit on lists no
// allocation uses, frames freed into it stay there, and none of them counts as free memory.
#pragma once
#include <norvo/types.h>

struct page;
struct zone;

extern "C" {
int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages);
void unset_migratetype_isolate(struct page *page, unsigned migratetype);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count,
			 bool skip_hwpoisoned_pages);
}
