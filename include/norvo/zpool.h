// zpool: the registry of compressed-page pool drivers and the pools made from them. A user
// creates a pool by type name (the driver module is requested when none is registered) and
// reaches the driver's operations only through these calls; a driver hands objects back to
// the pool's user for eviction through zpool_evict.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/gfp.h>

struct module;
struct zpool;

struct zpool_ops {
	int (*evict)(struct zpool *pool, unsigned long handle);
};

enum zpool_mapmode {
	ZPOOL_MM_RW = 0,
	ZPOOL_MM_RO = 1,
	ZPOOL_MM_WO = 2,
};

struct zpool_driver {
	const char *type;
	struct module *owner;
	atomic_t refcount; // pools and other users of the driver
	struct list_head list;

	void *(*create)(const char *name, gfp_t gfp, const struct zpool_ops *ops);
	void (*destroy)(void *pool);
	// -ENOSPC when an object of `size` cannot be stored at all.
	int (*malloc)(void *pool, size_t size, gfp_t gfp, unsigned long *handle);
	void (*free)(void *pool, unsigned long handle);
	int (*shrink)(void *pool, unsigned int pages, unsigned int *reclaimed);
	void *(*map)(void *pool, unsigned long handle, enum zpool_mapmode mm);
	void (*unmap)(void *pool, unsigned long handle);
	u64 (*total_size)(void *pool);
};

struct zpool {
	const char *type;
	struct zpool_driver *driver;
	void *pool;
	const struct zpool_ops *ops;
	struct list_head list;
};

extern "C" {
void zpool_register_driver(struct zpool_driver *driver);
int zpool_unregister_driver(struct zpool_driver *driver);
int zpool_evict(void *pool, unsigned long handle);

struct zpool *zpool_create_pool(const char *type, const char *name, gfp_t gfp,
				const struct zpool_ops *ops);
void zpool_destroy_pool(struct zpool *zpool);
const char *zpool_get_type(struct zpool *zpool);
int zpool_malloc(struct zpool *zpool, size_t size, gfp_t gfp, unsigned long *handle);
void zpool_free(struct zpool *zpool, unsigned long handle);
int zpool_shrink(struct zpool *zpool, unsigned int pages, unsigned int *reclaimed);
void *zpool_map_handle(struct zpool *zpool, unsigned long handle, enum zpool_mapmode mm);
void zpool_unmap_handle(struct zpool *zpool, unsigned long handle);
u64 zpool_get_total_size(struct zpool *zpool);
}
