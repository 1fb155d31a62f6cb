// Device-number range maps. Each bucket (major mod 255) is sorted by ascending range, so the
// first record that contains a number is the most specific one; a base record covering every
// number sits last in each bucket. The caller's mutex guards the lists; probes run without it.
#include <norvo/module.h>
#include <norvo/kobj_map.h>
#include <norvo/fs.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>

struct kobj_map {
	struct probe {
		struct probe *next;
		dev_t dev;
		unsigned long range;
		struct module *owner;
		kobj_probe_t *get;
		int (*lock)(dev_t dev, void *data);
		void *data;
	} *probes[255];
	struct mutex *lock;
};

// A reference on a probe's owner fails while that module is being removed, and the lookup falls
// through to a less specific range.
static bool probe_owner_get(struct module *owner)
{
	return try_module_get(owner);
}

static void probe_owner_put(struct module *owner)
{
	module_put(owner);
}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner,
	     kobj_probe_t *probe, int (*lock)(dev_t dev, void *data), void *data)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	struct kobj_map::probe *p;

	if (n > 255)
		n = 255;
	p = (struct kobj_map::probe *)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].next = nullptr;
		p[i].owner = owner;
		p[i].get = probe;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		struct kobj_map::probe **s = &domain->probes[index % 255];

		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	struct kobj_map::probe *found = nullptr;

	if (n > 255)
		n = 255;
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (struct kobj_map::probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
			struct kobj_map::probe *p = *s;

			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	// The copies share one allocation, and the first major's copy is its start.
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	struct kobject *kobj;
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (struct kobj_map::probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
		struct module *owner;
		kobj_probe_t *probe;
		void *data;

		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!probe_owner_get(p->owner))
			continue;
		owner = p->owner;
		probe = p->get;
		data = p->data;
		best = p->range - 1;
		*index = dev - p->dev;
		if (p->lock && p->lock(dev, data) < 0) {
			probe_owner_put(owner);
			continue;
		}
		// The probe may register a more specific range for this very number: it runs
		// unlocked, and only ranges strictly narrower than best are tried after it.
		mutex_unlock(domain->lock);
		kobj = probe(dev, index, data);
		probe_owner_put(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	struct kobj_map *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
	struct kobj_map::probe *base = (struct kobj_map::probe *)kzalloc(sizeof(*base), GFP_KERNEL);

	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (int i = 0; i < 255; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
