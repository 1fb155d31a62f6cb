// Host test of the EFI loader's memory map hand-over (memmap.h): which firmware ranges become
// RAM, which keep a type of their own, merging of neighbours and only of neighbours, the
// firmware's larger descriptor step, and a map that does not fit.
#include <cstdio>
#include <cstring>
#include <vector>
#include "memmap.h"

static int passed, failed;

static void check(bool ok, const char *what, unsigned long long got, unsigned long long want)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	std::printf("FAIL %s: got 0x%llx, want 0x%llx\n", what, got, want);
}

struct range {
	uint32_t type;
	uint64_t start, pages, attr;
};

// The map as the firmware would lay it out, `step` bytes a descriptor.
static std::vector<uint8_t> map_of(const std::vector<range> &ranges, uint32_t step)
{
	std::vector<uint8_t> map(ranges.size() * step, 0xa5);
	for (size_t i = 0; i < ranges.size(); i++) {
		fw_memory_desc d = {};
		d.type = ranges[i].type;
		d.phys_addr = ranges[i].start;
		d.num_pages = ranges[i].pages;
		d.attribute = ranges[i].attr;
		std::memcpy(&map[i * step], &d, sizeof(d));
	}
	return map;
}

static const uint64_t WB = 0xf; // UC, WC, WT, WB
static const uint64_t RT = 1ull << 63;

int main()
{
	static const struct {
		const char *name;
		std::vector<range> in;
		uint32_t step;
		std::vector<memmap_e820> want;
	} cases[] = {
		{ "boot-time memory of every kind is one RAM range",
		  { { 7, 0x0, 0xa0, WB }, { 3, 0x100000, 0x10, WB }, { 4, 0x110000, 0x10, WB },
		    { 2, 0x120000, 0x10, WB }, { 1, 0x130000, 0x10, WB } },
		  40,
		  { { 0x0, 0xa0000, 1 }, { 0x100000, 0x40000, 1 } } },
		{ "firmware's own ranges keep their types",
		  { { 7, 0x100000, 0x100, WB }, { 9, 0x200000, 0x10, WB }, { 10, 0x210000, 0x10, WB },
		    { 5, 0x220000, 0x10, WB | RT }, { 6, 0x230000, 0x10, WB | RT },
		    { 11, 0xffc00000, 0x400, 1 | RT }, { 8, 0x300000, 0x1, WB }, { 0, 0x301000, 1, WB } },
		  40,
		  { { 0x100000, 0x100000, 1 }, { 0x200000, 0x10000, 3 }, { 0x210000, 0x10000, 4 },
		    { 0x220000, 0x20000, 2 }, { 0xffc00000, 0x400000, 2 }, { 0x300000, 0x1000, 5 },
		    { 0x301000, 0x1000, 2 } } },
		{ "memory that is not write-back is no RAM",
		  { { 7, 0x100000, 0x10, 1 }, { 7, 0x110000, 0x10, WB } },
		  40,
		  { { 0x100000, 0x10000, 2 }, { 0x110000, 0x10000, 1 } } },
		{ "a gap or another type in between keeps ranges apart",
		  { { 7, 0x100000, 0x10, WB }, { 7, 0x120000, 0x10, WB }, { 9, 0x130000, 0x1, WB },
		    { 7, 0x131000, 0x1, WB } },
		  40,
		  { { 0x100000, 0x10000, 1 }, { 0x120000, 0x10000, 1 }, { 0x130000, 0x1000, 3 },
		    { 0x131000, 0x1000, 1 } } },
		{ "the firmware's step is walked, empty ranges passed over",
		  { { 7, 0x100000, 0x10, WB }, { 9, 0x110000, 0, WB }, { 4, 0x110000, 0x10, WB },
		    { 9, 0x7fff0000ull, 0x10, WB } },
		  48,
		  { { 0x100000, 0x20000, 1 }, { 0x7fff0000ull, 0x10000, 3 } } },
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> map = map_of(c.in, c.step);
		memmap_e820 out[16];
		std::memset(out, 0, sizeof(out));
		int n = memmap_to_e820(map.data(), (uint32_t)map.size(), c.step, out, 16);
		check(n == (int)c.want.size(), c.name, (unsigned long long)n, c.want.size());
		for (size_t i = 0; n >= 0 && i < c.want.size() && i < (size_t)n; i++) {
			char what[160];
			std::snprintf(what, sizeof(what), "%s: entry %zu", c.name, i);
			check(out[i].addr == c.want[i].addr, what, out[i].addr, c.want[i].addr);
			check(out[i].size == c.want[i].size, what, out[i].size, c.want[i].size);
			check(out[i].type == c.want[i].type, what, out[i].type, c.want[i].type);
		}
	}

	// A trailing piece shorter than a descriptor is no descriptor.
	std::vector<uint8_t> map = map_of({ { 7, 0x100000, 0x10, WB }, { 9, 0x200000, 0x10, WB } }, 40);
	memmap_e820 out[4];
	check(memmap_to_e820(map.data(), 79, 40, out, 4) == 1, "a cut descriptor", 0, 1);

	// Alternating types cannot merge: one more range than there is room for refuses the map,
	// exactly as many fit.
	std::vector<range> many;
	for (int i = 0; i < 9; i++)
		many.push_back({ (uint32_t)(i % 2 ? 9 : 7), 0x100000ull + 0x1000ull * i, 1, WB });
	map = map_of(many, 40);
	memmap_e820 eight[8];
	check(memmap_to_e820(map.data(), (uint32_t)map.size(), 40, eight, 8) == -1,
	      "nine ranges into eight", 0, 1);
	map = map_of(std::vector<range>(many.begin(), many.begin() + 8), 40);
	check(memmap_to_e820(map.data(), (uint32_t)map.size(), 40, eight, 8) == 8,
	      "eight ranges into eight", 0, 1);

	// A descriptor size below the record's is no map.
	check(memmap_to_e820(map.data(), (uint32_t)map.size(), 32, eight, 8) == -1,
	      "a descriptor size of 32", 0, 1);

	std::printf("%d passed, %d failed\n", passed, failed);
	return failed != 0;
}
