// zpool: the registered pool drivers and the pools created from them. A driver is pinned by a
// reference on its module and by its `refcount` while any pool of it exists, so unregistering
// it then fails. Eviction comes from inside a driver, which knows only its own pool pointer;
// the zpool that wraps it is found in `pools_head`.
//
// Locks: `drivers_lock` protects `drivers_head` and the drivers' counts, `pools_lock` protects
// `pools_head`; neither is held across a driver's operation.
#include <norvo/zpool.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/bug.h>

static LIST_HEAD(drivers_head);
static DEFINE_SPINLOCK(drivers_lock);
static LIST_HEAD(pools_head);
static DEFINE_SPINLOCK(pools_lock);

void zpool_register_driver(struct zpool_driver *driver)
{
	spin_lock(&drivers_lock);
	atomic_set(&driver->refcount, 0);
	list_add(&driver->list, &drivers_head);
	spin_unlock(&drivers_lock);
}
EXPORT_SYMBOL(zpool_register_driver);

int zpool_unregister_driver(struct zpool_driver *driver)
{
	int ret = 0, refcount;

	spin_lock(&drivers_lock);
	refcount = atomic_read(&driver->refcount);
	WARN_ON(refcount < 0);
	if (refcount > 0)
		ret = -EBUSY;
	else
		list_del(&driver->list);
	spin_unlock(&drivers_lock);
	return ret;
}
EXPORT_SYMBOL(zpool_unregister_driver);

int zpool_evict(void *pool, unsigned long handle)
{
	struct zpool *zpool, *found = NULL;

	spin_lock(&pools_lock);
	list_for_each_entry(zpool, &pools_head, list) {
		if (zpool->pool == pool) {
			found = zpool;
			break;
		}
	}
	spin_unlock(&pools_lock);
	if (!found)
		return -ENOENT;
	// The pool cannot go while its driver evicts from it: its user destroys it only after
	// the last object is freed.
	if (!found->ops || !found->ops->evict)
		return -EINVAL;
	return found->ops->evict(found, handle);
}
EXPORT_SYMBOL(zpool_evict);

static struct zpool_driver *zpool_get_driver(const char *type)
{
	struct zpool_driver *driver;

	spin_lock(&drivers_lock);
	list_for_each_entry(driver, &drivers_head, list) {
		if (!strcmp(driver->type, type)) {
			const bool got = try_module_get(driver->owner);

			if (got)
				atomic_inc(&driver->refcount);
			spin_unlock(&drivers_lock);
			return got ? driver : NULL;
		}
	}
	spin_unlock(&drivers_lock);
	return NULL;
}

static void zpool_put_driver(struct zpool_driver *driver)
{
	atomic_dec(&driver->refcount);
	module_put(driver->owner);
}

struct zpool *zpool_create_pool(const char *type, const char *name, gfp_t gfp,
				const struct zpool_ops *ops)
{
	struct zpool_driver *driver;
	struct zpool *zpool;

	pr_info("zpool: creating pool type %s\n", type);
	driver = zpool_get_driver(type);
	if (!driver) {
		request_module("zpool-%s", type);
		driver = zpool_get_driver(type);
	}
	if (!driver) {
		pr_err("zpool: no driver for type %s\n", type);
		return NULL;
	}
	zpool = (struct zpool *)kmalloc(sizeof(*zpool), gfp);
	if (!zpool) {
		pr_err("zpool: couldn't create zpool - out of memory\n");
		zpool_put_driver(driver);
		return NULL;
	}
	zpool->type = driver->type;
	zpool->driver = driver;
	zpool->pool = driver->create(name, gfp, ops);
	zpool->ops = ops;
	if (!zpool->pool) {
		pr_err("zpool: couldn't create %s pool\n", type);
		zpool_put_driver(driver);
		kfree(zpool);
		return NULL;
	}
	pr_info("zpool: created %s pool\n", type);
	spin_lock(&pools_lock);
	list_add(&zpool->list, &pools_head);
	spin_unlock(&pools_lock);
	return zpool;
}

void zpool_destroy_pool(struct zpool *zpool)
{
	pr_info("zpool: destroying pool type %s\n", zpool->type);
	spin_lock(&pools_lock);
	list_del(&zpool->list);
	spin_unlock(&pools_lock);
	zpool->driver->destroy(zpool->pool);
	zpool_put_driver(zpool->driver);
	kfree(zpool);
}

const char *zpool_get_type(struct zpool *zpool) { return zpool->type; }

int zpool_malloc(struct zpool *zpool, size_t size, gfp_t gfp, unsigned long *handle)
{
	return zpool->driver->malloc(zpool->pool, size, gfp, handle);
}

void zpool_free(struct zpool *zpool, unsigned long handle)
{
	zpool->driver->free(zpool->pool, handle);
}

int zpool_shrink(struct zpool *zpool, unsigned int pages, unsigned int *reclaimed)
{
	return zpool->driver->shrink(zpool->pool, pages, reclaimed);
}

void *zpool_map_handle(struct zpool *zpool, unsigned long handle, enum zpool_mapmode mm)
{
	return zpool->driver->map(zpool->pool, handle, mm);
}

void zpool_unmap_handle(struct zpool *zpool, unsigned long handle)
{
	zpool->driver->unmap(zpool->pool, handle);
}

u64 zpool_get_total_size(struct zpool *zpool)
{
	return zpool->driver->total_size(zpool->pool);
}

static int __init init_zpool(void)
{
	pr_info("zpool: loaded\n");
	return 0;
}
device_initcall(init_zpool);
