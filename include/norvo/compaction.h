// Memory compaction: assembling large free blocks by migrating movable pages out of the way.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>

struct zone;
struct pglist_data;
struct alloc_context;
struct ctl_table;
enum migrate_mode : int;

// Results of a run; table compaction_status_string names them.
#define COMPACT_DEFERRED 0
#define COMPACT_SKIPPED 1
#define COMPACT_CONTINUE 2
#define COMPACT_PARTIAL 3
#define COMPACT_COMPLETE 4
#define COMPACT_NO_SUITABLE_PAGE 5	// traced only; handled as "continue"
#define COMPACT_NOT_SUITABLE_ZONE 6	// traced only; handled as "skipped"

// Why a run stopped early.
#define COMPACT_CONTENDED_NONE 0
#define COMPACT_CONTENDED_SCHED 1	// rescheduling was due or a fatal signal is pending
#define COMPACT_CONTENDED_LOCK 2	// an asynchronous run found a lock contended

struct compact_control {
	struct list_head freepages;
	struct list_head migratepages;
	unsigned long nr_freepages;
	unsigned long nr_migratepages;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	enum migrate_mode mode;
	bool ignore_skip_hint;
	int order;		// -1: the whole zone
	gfp_t gfp_mask;
	int alloc_flags;
	int classzone_idx;
	struct zone *zone;
	int contended;
};

static inline void count_compact_events(enum vm_event_item item, unsigned long delta)
{
	count_vm_events(item, delta);
}

extern "C" {
extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern const char *const compaction_status_string[];

int try_to_compact_pages(gfp_t gfp_mask, unsigned int order, int alloc_flags,
			 const struct alloc_context *ac, enum migrate_mode mode, int *contended);
int compaction_suitable(struct zone *zone, int order, int alloc_flags, int classzone_idx);
int compact_zone(struct zone *zone, struct compact_control *cc);
void compact_pgdat(struct pglist_data *pgdat, int order);
void compact_nodes(void);
void reset_isolation_suitable(struct pglist_data *pgdat);
void defer_compaction(struct zone *zone, int order);
bool compaction_deferred(struct zone *zone, int order);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool compaction_restarting(struct zone *zone, int order);
int sysctl_compaction_handler(struct ctl_table *table, int write, void __user *buffer,
			      size_t *length, loff_t *ppos);
int sysctl_extfrag_handler(struct ctl_table *table, int write, void __user *buffer,
			   size_t *length, loff_t *ppos);
}
