// GUID partition tables: the protective MBR, the primary header at LBA 1 and its backup, each
// with its entry array under a CRC; one copy is chosen, the differences between the two are
// reported, and every used entry becomes the partition of its position. What the headers say
// comes from the disk: counts and positions are checked against the disk before they size a read.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/crc32.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include "check.h"

#define GPT_MBR_PROTECTIVE 1
#define GPT_MBR_HYBRID 2
#define GPT_HEADER_SIGNATURE 0x5452415020494645ULL
#define GPT_HEADER_MIN_SIZE 92
#define GPT_ENTRY_SIZE 128
#define EFI_PMBR_OSTYPE_EFI_GPT 0xee
#define MSDOS_MBR_SIGNATURE 0xaa55
// No real table comes near this; a header asking for more is read as corrupt rather than
// making the probe allocate and read without end.
#define GPT_MAX_ENTRY_BYTES (1024 * 1024)

bool force_gpt;

static int __init force_gpt_fn(char *)
{
	force_gpt = true;
	return 1;
}
__setup("gpt", force_gpt_fn);

// The header as read, its integers decoded; `raw` is the logical block it came from.
struct gpt_header {
	unsigned char *raw;
	u32 header_size;
	u32 header_crc32;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	unsigned char disk_guid[16];
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
};

static const unsigned char raid_guid[16] = {
	// a19d880f-05fc-4d3b-a006-743f0f84911e, first three fields little-endian.
	0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
	0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e,
};

static unsigned int gpt_block_size(struct parsed_partitions *state)
{
	return state->logical_block_size ? state->logical_block_size : 512;
}

static u64 last_lba(struct parsed_partitions *state)
{
	u64 blocks;

	if (!state->disk)
		return 0;
	blocks = part_dev_bytes(state) / gpt_block_size(state);
	return blocks ? blocks - 1 : 0;
}

static size_t read_lba(struct parsed_partitions *state, u64 lba, unsigned char *buffer,
		       size_t count)
{
	u64 n = lba * (gpt_block_size(state) / 512);
	size_t totalreadcount = 0;

	if (!buffer || lba > last_lba(state))
		return 0;
	while (count) {
		size_t copied = count < 512 ? count : 512;
		Sector sect;
		unsigned char *data = read_part_sector(state, n++, &sect);

		if (!data)
			break;
		memcpy(buffer, data, copied);
		put_dev_sector(sect);
		buffer += copied;
		totalreadcount += copied;
		count -= copied;
	}
	return totalreadcount;
}

static u32 efi_crc32(const unsigned char *buf, size_t len)
{
	return crc32(~0U, buf, len) ^ ~0U;
}

// 0 without a protective or hybrid MBR, else which of the two it is.
static int is_pmbr_valid(const unsigned char *mbr, u64 total_sectors)
{
	int part = 0, ret = 0;
	u32 sz;

	if (part_le16(mbr + 510) != MSDOS_MBR_SIGNATURE)
		return 0;
	for (int i = 0; i < 4; i++) {
		const unsigned char *r = mbr + 446 + 16 * i;

		if (r[4] == EFI_PMBR_OSTYPE_EFI_GPT && part_le32(r + 8) == 1) {
			part = i;
			ret = GPT_MBR_PROTECTIVE;
			break;
		}
	}
	if (ret != GPT_MBR_PROTECTIVE)
		return 0;
	for (int i = 0; i < 4; i++) {
		u8 type = mbr[446 + 16 * i + 4];

		if (type != EFI_PMBR_OSTYPE_EFI_GPT && type != 0) {
			ret = GPT_MBR_HYBRID;
			break;
		}
	}
	sz = part_le32(mbr + 446 + 16 * part + 12);
	if (ret == GPT_MBR_PROTECTIVE && sz != (u32)(total_sectors - 1) && sz != 0xffffffff)
		pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz,
			 (u32)(total_sectors - 1));
	return ret;
}

static void decode_header(struct gpt_header *h)
{
	const unsigned char *r = h->raw;

	h->header_size = part_le32(r + 12);
	h->header_crc32 = part_le32(r + 16);
	h->my_lba = part_le64(r + 24);
	h->alternate_lba = part_le64(r + 32);
	h->first_usable_lba = part_le64(r + 40);
	h->last_usable_lba = part_le64(r + 48);
	memcpy(h->disk_guid, r + 56, 16);
	h->partition_entry_lba = part_le64(r + 72);
	h->num_partition_entries = part_le32(r + 80);
	h->sizeof_partition_entry = part_le32(r + 84);
	h->partition_entry_array_crc32 = part_le32(r + 88);
}

static void free_copy(struct gpt_header *h, unsigned char **ptes)
{
	kfree(h->raw);
	h->raw = NULL;
	vfree(*ptes);
	*ptes = NULL;
}

// The entry array of a header that passed its own checks; NULL when it cannot be had whole.
static unsigned char *alloc_read_gpt_entries(struct parsed_partitions *state,
					     const struct gpt_header *h, u64 lastlba)
{
	u64 count = (u64)h->num_partition_entries * h->sizeof_partition_entry;
	unsigned int bs = gpt_block_size(state);
	unsigned char *pte;

	if (!count)
		return NULL;
	// The array must lie on the disk: a count the disk cannot hold is a corrupt header, not a
	// reason to read past its end or to allocate what the header claims.
	if (count > GPT_MAX_ENTRY_BYTES || h->partition_entry_lba > lastlba ||
	    (count + bs - 1) / bs > lastlba - h->partition_entry_lba + 1) {
		pr_debug("GPT: partition entry array of %llu bytes does not fit the disk.\n",
			 (unsigned long long)count);
		return NULL;
	}
	pte = (unsigned char *)vmalloc(count);
	if (!pte)
		return NULL;
	if (read_lba(state, h->partition_entry_lba, pte, count) < count) {
		vfree(pte);
		return NULL;
	}
	return pte;
}

// Reads and checks the header at lba and its entries; false leaves nothing allocated.
static bool is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_header *h,
			 unsigned char **ptes, u64 lastlba)
{
	unsigned int bs = gpt_block_size(state);
	u32 crc, origcrc;
	u64 sig;

	*ptes = NULL;
	h->raw = (unsigned char *)kzalloc(bs, GFP_KERNEL);
	if (!h->raw)
		return false;
	if (read_lba(state, lba, h->raw, bs) < bs)
		goto fail;
	decode_header(h);
	sig = part_le64(h->raw);
	if (sig != GPT_HEADER_SIGNATURE) {
		pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n",
			 (long long)sig, (long long)GPT_HEADER_SIGNATURE);
		goto fail;
	}
	if (h->header_size > bs) {
		pr_debug("GUID Partition Table Header size is too large: %u > %u\n", h->header_size,
			 bs);
		goto fail;
	}
	if (h->header_size < GPT_HEADER_MIN_SIZE) {
		pr_debug("GUID Partition Table Header size is too small: %u < %zu\n",
			 h->header_size, (size_t)GPT_HEADER_MIN_SIZE);
		goto fail;
	}
	origcrc = h->header_crc32;
	memset(h->raw + 16, 0, 4);
	crc = efi_crc32(h->raw, h->header_size);
	memcpy(h->raw + 16, &origcrc, 4);
	if (crc != origcrc) {
		pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
		goto fail;
	}
	if (h->my_lba != lba) {
		pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)h->my_lba,
			 (long long)lba);
		goto fail;
	}
	if (h->first_usable_lba > lastlba) {
		pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n",
			 (long long)h->first_usable_lba, (long long)lastlba);
		goto fail;
	}
	if (h->last_usable_lba > lastlba || h->last_usable_lba < h->first_usable_lba) {
		pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n",
			 (long long)h->last_usable_lba, (long long)lastlba);
		goto fail;
	}
	if (h->sizeof_partition_entry != GPT_ENTRY_SIZE) {
		pr_debug("GUID Partitition Entry Size check failed.\n");
		goto fail;
	}
	*ptes = alloc_read_gpt_entries(state, h, lastlba);
	if (!*ptes)
		goto fail;
	crc = efi_crc32(*ptes, (size_t)h->num_partition_entries * h->sizeof_partition_entry);
	if (crc != h->partition_entry_array_crc32) {
		pr_debug("GUID Partitition Entry Array CRC check failed.\n");
		goto fail;
	}
	return true;
fail:
	free_copy(h, ptes);
	return false;
}

static void compare_gpts(const struct gpt_header *pgpt, const struct gpt_header *agpt, u64 lastlba)
{
	int error_found = 0;

	if (pgpt->my_lba != agpt->alternate_lba) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->my_lba,
			(long long)agpt->alternate_lba);
		error_found++;
	}
	if (pgpt->alternate_lba != agpt->my_lba) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->alternate_lba,
			(long long)agpt->my_lba);
		error_found++;
	}
	if (pgpt->first_usable_lba != agpt->first_usable_lba) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->first_usable_lba,
			(long long)agpt->first_usable_lba);
		error_found++;
	}
	if (pgpt->last_usable_lba != agpt->last_usable_lba) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->last_usable_lba,
			(long long)agpt->last_usable_lba);
		error_found++;
	}
	if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
		pr_warn("GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n",
			pgpt->num_partition_entries, agpt->num_partition_entries);
		error_found++;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found++;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found++;
	}
	if (pgpt->alternate_lba != lastlba) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->alternate_lba, (long long)lastlba);
		error_found++;
	}
	if (agpt->my_lba != lastlba) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)agpt->my_lba, (long long)lastlba);
		error_found++;
	}
	if (error_found)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// The copy to use in *gpt and its entries in *ptes; false when there is none.
static bool find_valid_gpt(struct parsed_partitions *state, struct gpt_header *gpt,
			   unsigned char **ptes)
{
	struct gpt_header pgpt = {}, agpt = {};
	unsigned char *pptes = NULL, *aptes = NULL;
	bool good_pgpt = false, good_agpt = false;
	u64 lastlba, total_sectors;

	if (!state->disk)
		return false;
	lastlba = last_lba(state);
	total_sectors = part_dev_bytes(state) / 512;
	if (!force_gpt) {
		unsigned char *mbr = (unsigned char *)kzalloc(512, GFP_KERNEL);
		int kind;

		if (!mbr)
			return false;
		read_lba(state, 0, mbr, 512);
		kind = is_pmbr_valid(mbr, total_sectors);
		kfree(mbr);
		if (!kind)
			return false;
		pr_debug("Device has a %s MBR\n", kind == GPT_MBR_PROTECTIVE ? "protective" : "hybrid");
	}

	good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes, lastlba);
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, pgpt.alternate_lba, &agpt, &aptes, lastlba);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes, lastlba);

	if (!good_pgpt && !good_agpt)
		return false;
	if (good_pgpt && good_agpt)
		compare_gpts(&pgpt, &agpt, lastlba);

	if (good_pgpt) {
		*gpt = pgpt;
		*ptes = pptes;
		free_copy(&agpt, &aptes);
		if (!good_agpt)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		return true;
	}
	*gpt = agpt;
	*ptes = aptes;
	free_copy(&pgpt, &pptes);
	pr_warn("Primary GPT is invalid, using alternate GPT.\n");
	return true;
}

static bool is_pte_valid(const unsigned char *pte, u64 lastlba)
{
	static const unsigned char unused[16] = {};
	u64 start = part_le64(pte + 32), end = part_le64(pte + 40);

	if (!memcmp(pte, unused, 16))
		return false;
	// An entry ending before it starts would give a size that wraps; it describes nothing.
	return start <= lastlba && end <= lastlba && start <= end;
}

int efi_partition(struct parsed_partitions *state)
{
	struct gpt_header gpt = {};
	unsigned char *ptes = NULL;
	unsigned int ssz = gpt_block_size(state) / 512;
	u64 lastlba;

	if (!find_valid_gpt(state, &gpt, &ptes))
		return 0;
	lastlba = last_lba(state);
	pr_debug("GUID Partition Table is valid!  Yea!\n");

	for (u32 i = 0; i < gpt.num_partition_entries && (int)i < state->limit - 1; i++) {
		const unsigned char *pte = ptes + (size_t)i * GPT_ENTRY_SIZE;
		struct partition_meta_info *info;
		u64 start = part_le64(pte + 32), end = part_le64(pte + 40);
		int n = i + 1;

		if (!is_pte_valid(pte, lastlba))
			continue;
		put_partition(state, n, start * ssz, (end - start + 1) * ssz);
		if (!memcmp(pte, raid_guid, 16))
			state->parts[n].flags = PART_FLAG_RAID;
		info = &state->parts[n].info;
		snprintf(info->uuid, sizeof(info->uuid), "%pUl", pte + 16);
		// The name is UTF-16; its low bytes are kept, what cannot be printed shown as "!".
		for (int c = 0; c < 36; c++) {
			u8 ch = pte[56 + 2 * c];

			info->volname[c] = ch && !isprint(ch) ? '!' : ch;
		}
		info->volname[36] = 0;
		state->parts[n].has_info = true;
	}
	vfree(ptes);
	kfree(gpt.raw);
	pp_append(state, "\n");
	return 1;
}
