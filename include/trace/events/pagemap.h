// The LRU lists: a page entering a list from the per-CPU add vector, and a page activated.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM pagemap

#if !defined(_TRACE_PAGEMAP_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_PAGEMAP_H

#include <norvo/tracepoint.h>
#include <norvo/mm.h>
#include <norvo/rmap.h>

// Each property has a bit of its own, so the flags word can be stored whole and taken apart when
// it is printed. A mapped, anonymous, swap-backed page gives 0x0001 | 0x0002 | 0x0010 = 0x0013.
#define PAGEMAP_MAPPED 0x0001u
// Exactly one of this bit and PAGEMAP_FILE is set for a page, as both come from the two arms of
// one PageAnon test.
#define PAGEMAP_ANONYMOUS 0x0002u
#define PAGEMAP_FILE 0x0004u
#define PAGEMAP_SWAPCACHE 0x0008u
#define PAGEMAP_SWAPBACKED 0x0010u
#define PAGEMAP_MAPPEDDISK 0x0020u
// Set for either private flag of the page, so the trace does not tell which of the two it was.
#define PAGEMAP_BUFFERS 0x0040u

// A map count of -1 is "not mapped"; anything from 0 up is mapped at least once.
#define trace_pagemap_flags(page)                                                          \
	((PageAnon(page) ? PAGEMAP_ANONYMOUS : PAGEMAP_FILE) |                             \
	 (atomic_read(&(page)->_mapcount) >= 0 ? PAGEMAP_MAPPED : 0) |                      \
	 (PageSwapCache(page) ? PAGEMAP_SWAPCACHE : 0) |                                   \
	 (PageSwapBacked(page) ? PAGEMAP_SWAPBACKED : 0) |                                 \
	 (PageMappedToDisk(page) ? PAGEMAP_MAPPEDDISK : 0) |                               \
	 ((PagePrivate(page) || PagePrivate2(page)) ? PAGEMAP_BUFFERS : 0))

// The flags are computed when the event fires, since the page may change before the trace is read.
// Each letter has a fixed column, a blank standing for a clear bit: 0x0013 prints as "Ma b" and
// two blanks. The second column has no blank, because a page that is not anonymous shows "f".
TRACE_EVENT(mm_lru_insertion,
	TP_PROTO(struct page *page, int lru),
	TP_ARGS(page, lru),
	TP_STRUCT__entry(
		__field(struct page *, page)
		__field(unsigned long, pfn)
		__field(int, lru)
		__field(unsigned long, flags)
	),
	TP_fast_assign(
		__entry->page = page;
		__entry->pfn = page_to_pfn(page);
		__entry->lru = lru;
		__entry->flags = trace_pagemap_flags(page);
	),
	TP_printk("page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s", __entry->page, __entry->pfn,
		  __entry->lru, __entry->flags & PAGEMAP_MAPPED ? "M" : " ",
		  __entry->flags & PAGEMAP_ANONYMOUS ? "a" : "f",
		  __entry->flags & PAGEMAP_SWAPCACHE ? "s" : " ",
		  __entry->flags & PAGEMAP_SWAPBACKED ? "b" : " ",
		  __entry->flags & PAGEMAP_MAPPEDDISK ? "d" : " ",
		  __entry->flags & PAGEMAP_BUFFERS ? "B" : " ")
);

// Only the address and frame number are kept; the pfn links this line to the mm_lru_insertion of
// the same page.
TRACE_EVENT(mm_lru_activate,
	TP_PROTO(struct page *page),
	TP_ARGS(page),
	TP_STRUCT__entry(
		__field(struct page *, page)
		__field(unsigned long, pfn)
	),
	TP_fast_assign(
		__entry->page = page;
		__entry->pfn = page_to_pfn(page);
	),
	TP_printk("page=%p pfn=%lu", __entry->page, __entry->pfn)
);

#endif // _TRACE_PAGEMAP_H

#include <trace/define_trace.h>
