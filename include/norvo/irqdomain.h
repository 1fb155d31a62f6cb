// Interrupt domains: the translation between one controller's hardware line numbers (hwirq) and
// the kernel's interrupt numbers, with a reverse map for the lookup at interrupt time.
//
// Domains are listed in irq_domain_list (newest first) under irq_domain_mutex, which also guards
// every association and the linear maps; the trees of hardware numbers beyond the linear map are
// changed under revmap_trees_mutex. Lookups at interrupt time take no lock.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/irq.h>

struct device_node;
struct irq_domain;
struct irq_domain_chip_generic;

// A map from an integer key to a pointer whose lookups need no lock: nodes are only added, and a
// slot is published after what it points to is complete.
struct irq_radix_tree {
	void *root;
};

// An interrupt specifier from firmware: the controller's node and its cells.
#define MAX_PHANDLE_ARGS 16
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	struct device_node *of_node;
	struct irq_domain_chip_generic *gc;
	unsigned long hwirq_max;
	unsigned int revmap_direct_max_irq;
	unsigned int revmap_size;
	struct irq_radix_tree revmap_tree;
	unsigned int linear_revmap[];
};

extern "C" {
extern const struct irq_domain_ops irq_domain_simple_ops;

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size,
				    unsigned long hwirq_max, int direct_max,
				    const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
struct irq_domain *irq_find_host(struct device_node *node);
void irq_set_default_host(struct irq_domain *domain);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count);
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq);

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
				const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type);
}

// A domain whose hardware numbers all fit a linear map of size entries.
static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node,
						       unsigned int size,
						       const struct irq_domain_ops *ops,
						       void *host_data)
{
	return __irq_domain_add(of_node, size, size, 0, ops, host_data);
}

// A domain whose hardware numbers all go into its tree.
static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node,
						     const struct irq_domain_ops *ops,
						     void *host_data)
{
	return __irq_domain_add(of_node, 0, ~0UL, 0, ops, host_data);
}

// A domain whose kernel numbers equal its hardware numbers, below max_irq.
static inline struct irq_domain *irq_domain_add_nomap(struct device_node *of_node,
						      unsigned int max_irq,
						      const struct irq_domain_ops *ops,
						      void *host_data)
{
	return __irq_domain_add(of_node, 0, max_irq, max_irq, ops, host_data);
}

static inline unsigned int irq_linear_revmap(struct irq_domain *domain, unsigned long hwirq)
{
	return hwirq < domain->revmap_size ? domain->linear_revmap[hwirq] : 0;
}
