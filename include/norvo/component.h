// Components: a master device made of several separately probed devices. The master is bound
// once every component it needs has registered, and taken down when any of them goes.
#pragma once
#include <norvo/device.h>

struct master;
struct component_match;

struct component_ops {
	int (*bind)(struct device *comp, struct device *master, void *master_data);
	void (*unbind)(struct device *comp, struct device *master, void *master_data);
};

struct component_master_ops {
	// Claims the components itself, with component_master_add_child; instead of a match table.
	int (*add_components)(struct device *master, struct master *m);
	int (*bind)(struct device *master);
	void (*unbind)(struct device *master);
};

extern "C" {
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);

int component_bind_all(struct device *master_dev, void *master_data);
void component_unbind_all(struct device *master_dev, void *master_data);

int component_master_add(struct device *dev, const struct component_master_ops *ops);
void component_master_del(struct device *dev, const struct component_master_ops *ops);
int component_master_add_child(struct master *master,
			       int (*compare)(struct device *, void *), void *compare_data);

int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
				    struct component_match *match);
void component_match_add(struct device *master_dev, struct component_match **matchptr,
			 int (*compare)(struct device *, void *), void *compare_data);
}
