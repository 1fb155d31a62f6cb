// Host test of the boot loader's memory moves (place.h): where a module goes when it must leave
// the kernel's way, at the edges that matter (right above the kernel, right below another module,
// at the top of RAM and under the direct-mapping limit), and the copy in both directions.
#include <cstdio>
#include <cstring>
#include <vector>
#include "place.h"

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

#define MB(x) ((uint64_t)(x) << 20)
#define LIMIT 0x38000000ull

struct place_case {
	const char *name;
	std::vector<boot_range> ram, reserved;
	uint64_t size;
	uint64_t want;		// 0: no place
};

static void place_cases(void)
{
	// The loader (everything below its end), the kernel at 16 MB and its module just above the
	// loader, as QEMU lays them out.
	const boot_range loader = { 0, 0x10b000 }, kernel = { MB(16), MB(22) + 0x3000 },
			 kmod = { 0x10c000, 0x6a0000 };
	const uint64_t kend = kernel.end;
	const place_case cases[] = {
		{ "top of RAM", { { MB(1), MB(512) } }, { loader, kernel, kmod }, MB(100), MB(412) },
		{ "end of RAM not page-aligned", { { MB(1), MB(512) - 0x20 } }, { loader, kernel, kmod },
		  MB(100), MB(412) - 0x1000 },
		{ "right above the kernel", { { MB(1), kend + MB(100) } }, { loader, kernel, kmod }, MB(100),
		  kend },
		{ "a byte short above the kernel, no room below", { { MB(1), kend + MB(100) - 1 } },
		  { loader, kernel, kmod }, MB(100), 0 },
		{ "a byte short above the kernel, room below", { { MB(1), kend + MB(8) - 1 } },
		  { loader, kernel, kmod }, MB(8), MB(8) },
		{ "right below another module", { { MB(1), MB(128) } },
		  { loader, kernel, kmod, { MB(100), MB(128) } }, MB(50), MB(50) },
		{ "between the kernel and another module, exactly", { { MB(1), MB(128) } },
		  { loader, kernel, kmod, { kend + MB(10), MB(128) } }, MB(10), kend },
		{ "under the direct-mapping limit", { { MB(1), 0xbffe0000ull } }, { loader, kernel, kmod },
		  MB(100), LIMIT - MB(100) },
		{ "the higher of two RAM ranges", { { MB(1), MB(200) }, { MB(300), MB(310) } },
		  { loader, kernel, kmod }, MB(5), MB(305) },
		{ "a range too small is passed over", { { MB(1), MB(200) }, { MB(300), MB(310) } },
		  { loader, kernel, kmod }, MB(20), MB(180) },
		{ "nothing fits", { { MB(1), MB(64) } }, { loader, kernel, kmod }, MB(60), 0 },
		{ "RAM beyond 4 GB only", { { 0x100000000ull, 0x200000000ull } }, { loader, kernel }, MB(1),
		  0 },
	};
	for (const auto &c : cases) {
		uint64_t got = boot_place_high(c.ram.data(), (int)c.ram.size(), c.reserved.data(),
					       (int)c.reserved.size(), c.size, LIMIT);
		check(got == c.want, c.name, got, c.want);
		// Whatever is chosen lies in RAM and clear of every reserved range.
		bool clear = true;
		for (const auto &r : c.reserved)
			if (got && boot_ranges_overlap(got, got + c.size, r.start, r.end))
				clear = false;
		check(clear, c.name, got, 0);
	}
}

// Moves within one buffer, up and down, overlapping and not, at every small length and offset
// that exercises the odd bytes, against a byte-by-byte reference.
static void move_cases(void)
{
	static unsigned char buf[4096], ref[4096];
	const size_t lengths[] = { 0, 1, 3, 4, 5, 7, 8, 63, 64, 1000, 1027 };
	const long shifts[] = { -1027, -64, -5, -4, -3, -1, 1, 3, 4, 5, 64, 1027 };
	int bad = 0;

	for (size_t n : lengths) {
		for (long shift : shifts) {
			for (size_t i = 0; i < sizeof(buf); i++)
				buf[i] = ref[i] = (unsigned char)(i * 7 + 3);
			size_t src = 1500, dst = (size_t)((long)src + shift);
			std::memmove(ref + dst, ref + src, n);
			boot_move(buf + dst, buf + src, n);
			if (std::memcmp(buf, ref, sizeof(buf))) {
				std::printf("FAIL boot_move n=%zu shift=%ld\n", n, shift);
				bad++;
			}
		}
	}
	check(!bad, "boot_move", (unsigned long long)bad, 0);
}

int main()
{
	place_cases();
	move_cases();
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed != 0;
}
