// Allocation flags as a type of their own, checked where it matters: at compile time. A size in
// the flags' place, the two swapped, or a bare number as flags must not compile; the flag
// operators must stay within the type and fold to constants.
#include <norvo/gfp.h>
#include <norvo/slab.h>

template <typename Size, typename Flags>
concept kmalloc_accepts = requires(Size s, Flags f) { kmalloc(s, f); };
template <typename Flags, typename Order>
concept get_free_pages_accepts = requires(Flags f, Order o) { __get_free_pages(f, o); };
template <typename N, typename Size, typename Flags>
concept kcalloc_accepts = requires(N n, Size s, Flags f) { kcalloc(n, s, f); };
template <typename From>
concept converts_to_gfp = requires(From v, void (*take)(gfp_t)) { take(v); };

// The right order compiles.
static_assert(kmalloc_accepts<size_t, gfp_t>);
static_assert(get_free_pages_accepts<gfp_t, unsigned int>);
static_assert(kcalloc_accepts<size_t, size_t, gfp_t>);
// kmalloc(GFP_KERNEL, 64), __get_free_pages(0, GFP_KERNEL), kcalloc(n, GFP_KERNEL, size): no.
static_assert(!kmalloc_accepts<gfp_t, int>);
static_assert(!kmalloc_accepts<size_t, size_t>);
static_assert(!get_free_pages_accepts<int, gfp_t>);
static_assert(!kcalloc_accepts<size_t, gfp_t, size_t>);
// Flags are made from flags, never from a plain number without saying so.
static_assert(!converts_to_gfp<int>);
static_assert(!converts_to_gfp<unsigned int>);
static_assert(!converts_to_gfp<unsigned long>);
static_assert(converts_to_gfp<gfp_t>);

// The same size and argument passing as unsigned int, and operators that keep the type.
static_assert(sizeof(gfp_t) == sizeof(unsigned int) && alignof(gfp_t) == alignof(unsigned int));
static_assert(__is_same(__typeof__(GFP_KERNEL | __GFP_ZERO), gfp_t));
static_assert(__is_same(__typeof__(GFP_KERNEL & ~__GFP_WAIT), gfp_t));
static_assert(__is_same(__typeof__(~GFP_KERNEL), gfp_t));
static_assert(__is_same(__typeof__(GFP_KERNEL ^ __GFP_IO), gfp_t));

static constexpr gfp_t compound_ops(void)
{
	gfp_t g = GFP_NOIO;
	g |= __GFP_IO | __GFP_FS;
	g &= ~__GFP_IO;
	g ^= __GFP_ZERO;
	return g;
}
static_assert(compound_ops() == (__GFP_WAIT | __GFP_FS | __GFP_ZERO));
static_assert(compound_ops() != GFP_KERNEL);
static_assert((GFP_KERNEL & __GFP_FS) && !(GFP_NOFS & __GFP_FS));
static_assert((unsigned int)(GFP_KERNEL | __GFP_HIGHMEM) == 0xD2u);
static_assert(gfp_zone(GFP_HIGHUSER) == ZONE_HIGHMEM && gfp_zone(GFP_DMA) == ZONE_DMA);
