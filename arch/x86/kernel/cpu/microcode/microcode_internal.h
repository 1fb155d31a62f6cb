// The vendor parts' formats and the pure steps of their loaders (checks, matching, container
// walks), shared by the loaders and their suites. Every image handled here is outside input.
#pragma once
#include <asm/microcode.h>
#include <norvo/list.h>

extern "C" {
// The initial RAM file system as start-up sees it: where the kernel keeps it once reserved, else
// where the loader put it when the direct mapping reaches it; NULL without one.
const u8 *microcode_early_initrd(size_t *size);
}

// ---- Intel ------------------------------------------------------------------------------------

struct microcode_header_intel {
	u32 hdrver;
	u32 rev;
	u32 date;
	u32 sig;
	u32 cksum;
	u32 ldrver;
	u32 pf;
	u32 datasize;
	u32 totalsize;
	u32 reserved[3];
};
static_assert(sizeof(struct microcode_header_intel) == 48);

struct microcode_intel {
	struct microcode_header_intel hdr;
	u32 bits[];
};

struct extended_signature {
	u32 sig;
	u32 pf;
	u32 cksum;
};

struct extended_sigtable {
	u32 count;
	u32 cksum;
	u32 reserved[3];
	struct extended_signature sigs[];
};
static_assert(sizeof(struct extended_sigtable) == 20);

#define MC_HEADER_SIZE 48u
#define DEFAULT_UCODE_DATASIZE 2000u
#define DEFAULT_UCODE_TOTALSIZE 2048u
#define EXT_HEADER_SIZE 20u
#define EXT_SIGNATURE_SIZE 12u
#define MAX_UCODE_COUNT 128

// Early images kept for later CPUs: offsets into the initial RAM file system while it exists,
// kernel copies once saved.
struct mc_saved_data {
	unsigned int mc_saved_count;
	struct microcode_intel **mc_saved;
};

extern "C" {
u32 get_datasize(const struct microcode_header_intel *hdr);
u32 get_totalsize(const struct microcode_header_intel *hdr);
int microcode_sanity_check(void *mc, int print_err);
int get_matching_sig(u32 csig, u32 cpf, const void *mc);
int get_matching_microcode(u32 csig, u32 cpf, u32 rev, const void *mc);
// Reads the images of a buffer for one CPU's signature: the best newer image, or UCODE_NFOUND /
// UCODE_ERROR. The buffer is read through copy (from kernel or user memory).
typedef int (*ucode_copy_t)(void *dst, const void *src, size_t len);
enum ucode_state intel_find_best(const struct cpu_signature *csig, const void *data, size_t size,
				 ucode_copy_t copy, struct microcode_intel **best);
// The early scan of one microcode file for a CPU's family and model: the retained images as
// offsets from base, at most MAX_UCODE_COUNT. An error retains nothing.
enum ucode_state intel_scan_early(const u8 *base, const u8 *data, size_t size, u32 csig,
				  unsigned long *offsets, unsigned int *count);
// Merges one image into a retained set (replace a lower revision of the same signature, or add).
// Returns the new count; the array must hold MAX_UCODE_COUNT entries.
unsigned int intel_merge_saved(void **set, unsigned int count, void *mc);
// The kernel copies kept for later CPUs (read under no lock: for the suites only).
const struct mc_saved_data *intel_saved_data(void);
}

// ---- AMD --------------------------------------------------------------------------------------

#define UCODE_MAGIC 0x00414d44
#define UCODE_EQUIV_CPU_TABLE_TYPE 0x00000000
#define UCODE_UCODE_TYPE 0x00000001
#define CONTAINER_HDR_SZ 12u
#define SECTION_HDR_SIZE 8u
#define PATCH_MAX_SIZE 4096u

struct equiv_cpu_entry {
	u32 installed_cpu;
	u32 fixed_errata_mask;
	u32 fixed_errata_compare;
	u16 equiv_cpu;
	u16 res;
} __packed;
static_assert(sizeof(struct equiv_cpu_entry) == 16);

struct microcode_header_amd {
	u32 data_code;
	u32 patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len;
	u8 init_flag;
	u32 mc_patch_data_checksum;
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	u8 bios_api_rev;
	u8 reserved1[3];
	u32 match_reg[8];
} __packed;
static_assert(sizeof(struct microcode_header_amd) == 64);

struct ucode_patch {
	struct list_head plist;
	void *data;
	u32 patch_id;
	u16 equiv_cpu;
	u32 size; // bytes of data
};

// What a late load builds: the current container's table and the newest patch per ID.
struct amd_ucode_cache {
	struct equiv_cpu_entry *equiv_cpu_table;
	unsigned int equiv_entries;
	struct list_head pcache;
};

extern "C" {
extern struct amd_ucode_cache amd_cache;
unsigned int amd_patch_max_size(unsigned int family);
u16 find_equiv_id(const struct equiv_cpu_entry *table, unsigned int entries, u32 sig);
enum ucode_state load_microcode_amd_into(struct amd_ucode_cache *cache, unsigned int family,
					 const u8 *data, size_t size);
void amd_cache_free(struct amd_ucode_cache *cache);
struct ucode_patch *amd_cache_find(struct amd_ucode_cache *cache, u16 equiv_cpu);
// The early container search: the container that lists sig, its size as the early path counts
// it, and the CPU's equivalence ID; false when no container lists it.
bool amd_find_container(const u8 *data, size_t size, u32 sig, const u8 **container,
			size_t *container_size, u16 *equiv_id);
}
