// AMD's northbridges: one miscellaneous-control and one link PCI function per node, found once
// after the PCI scan, with the features their registers carry (the GART flush, the L3
// index-disable slots and L3 partitioning into subcaches).
#pragma once
#include <norvo/types.h>

struct pci_dev;
struct pci_device_id;
struct resource;

// Feature bits of amd_northbridge_info.flags.
#define AMD_NB_GART 0x1
#define AMD_NB_L3_INDEX_DISABLE 0x2
#define AMD_NB_L3_PARTITIONING 0x4

struct threshold_bank;

struct amd_l3_cache {
	unsigned int indices; // the highest index that may be disabled
	u8 subcaches[4];      // size units of each subcache
};

struct amd_northbridge {
	struct pci_dev *misc;
	struct pci_dev *link;
	struct amd_l3_cache l3_cache;
	struct threshold_bank *bank4;
};

struct amd_northbridge_info {
	u16 num;
	u64 flags;
	struct amd_northbridge *nb;
	u32 *flush_words; // the GART flush word of each node, while the GART feature is on
};

// Where north bridges sit: devices dev_base up to (not including) dev_limit of bus.
struct amd_nb_bus_dev_range {
	u8 bus;
	u8 dev_base;
	u8 dev_limit;
};

// What the feature flags depend on: the boot processor's identity and whether it has an L3.
struct amd_nb_cpu {
	u8 family, model, stepping;
	bool l3;
};

// What amd_set_subcaches saved on its first call: the link's partitioning register as it was
// reset, and the BAN mode bits of the misc function.
struct amd_subcache_state {
	u32 reset;
	u32 ban;
};

extern "C" {
extern const struct pci_device_id amd_nb_misc_ids[];
extern const struct pci_device_id amd_nb_link_ids[];
// Ends with an entry whose dev_limit is 0.
extern const struct amd_nb_bus_dev_range amd_nb_bus_dev_ranges[];
extern struct amd_northbridge_info amd_northbridges;

int amd_cache_northbridges(void);
void amd_flush_garts(void);
struct resource *amd_get_mmconfig_range(struct resource *res);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids);
bool early_is_amd_nb(u32 device);

static inline u16 amd_nb_num(void) { return amd_northbridges.num; }
static inline bool amd_nb_has_feature(u64 feature) { return (amd_northbridges.flags & feature) == feature; }
static inline struct amd_northbridge *node_to_amd_nb(int node)
{
	return node >= 0 && node < amd_northbridges.num ? &amd_northbridges.nb[node] : nullptr;
}

// The table as amd_cache_northbridges builds it, over the functions PCI lists now, for a given
// processor: open to fixtures with a table of their own. 0, or -ENOMEM.
int amd_northbridges_fill(struct amd_northbridge_info *info, const struct amd_nb_cpu *cpu);
// Reads each node's GART flush word; -ENOMEM (and the GART feature cleared) without memory.
int amd_northbridges_cache_gart(struct amd_northbridge_info *info);
// Flushes the GARTs of info's nodes; the number of nodes flushed.
int amd_northbridges_flush_garts(struct amd_northbridge_info *info);
// The subcache mask of compute unit cuid on nb, and its change (-EINVAL for a mask above 15).
int amd_nb_get_subcaches(const struct amd_northbridge *nb, unsigned int cuid);
int amd_nb_set_subcaches(const struct amd_northbridge *nb, unsigned int cuid, unsigned long mask,
			 struct amd_subcache_state *saved);
// Drops the references of a table amd_northbridges_fill built, and frees it.
void amd_northbridges_free(struct amd_northbridge_info *info);
}
