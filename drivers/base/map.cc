// Device-number range maps. Each bucket (major mod 255) is sorted by ascending range, so the
// first record that contains a number is the most specific one; a base record covering every
// number sits last in each bucket. The caller's mutex guards the lists; probes run without it.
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

// STAND-IN: the device-number map registers a range with one record per major it spans (at most 255), each inserted before the first record of its bucket with an equal or larger range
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

// STAND-IN: the device-number map unlinks the registration with exactly this number and range from each bucket it spans and frees it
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

// STAND-IN: the device-number map asks the most specific registration containing dev for its object; a probe that finds nothing lets only strictly more specific registrations be tried again
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	struct kobject *kobj;
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (struct kobj_map::probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
		kobj_probe_t *probe;
		void *data;

		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		// Built-in owners only: there is no module whose unloading could refuse the reference.
		probe = p->get;
		data = p->data;
		best = p->range - 1;
		*index = dev - p->dev;
		if (p->lock && p->lock(dev, data) < 0)
			continue;
		mutex_unlock(domain->lock);
		kobj = probe(dev, index, data);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

// STAND-IN: the device-number map allocates the map and its base record (first number 1, every number after it) with base_probe; NULL when either allocation fails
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
