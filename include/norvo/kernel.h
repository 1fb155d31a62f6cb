// Kernel-wide helpers: sizes, rounding, typed container access, the printf family.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define DIV_ROUND_UP_ULL(ll, d) ((unsigned long long)(((unsigned long long)(ll) + (d) - 1) / (d)))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define FIELD_SIZEOF(t, f) (sizeof(((t *)0)->f))
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define USHRT_MAX ((u16)(~0U))
#define SHRT_MAX ((s16)(USHRT_MAX >> 1))
#define SHRT_MIN ((s16)(-SHRT_MAX - 1))
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define S8_MIN ((s8)(-S8_MAX - 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define S16_MIN ((s16)(-S16_MAX - 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))

#ifdef __cplusplus
template <typename T>
constexpr bool norvo_is_signed = T(-1) < T(0);

// Mixed signedness in min/max is a classic source of wrong results: refuse it at compile time.
template <typename A, typename B>
constexpr auto min(A a, B b)
{
	static_assert(__is_same(A, B) || (norvo_is_signed<A> == norvo_is_signed<B>), "min() of mixed signedness");
	return a < b ? a : b;
}
template <typename A, typename B>
constexpr auto max(A a, B b)
{
	static_assert(__is_same(A, B) || (norvo_is_signed<A> == norvo_is_signed<B>), "max() of mixed signedness");
	return a > b ? a : b;
}
// Each argument is read once: a READ_ONCE or a call inside must not be compared as one value and
// returned as another, newer one (a bound that another CPU's store breaks after the test).
template <typename T>
constexpr T norvo_min_of(T a, T b)
{
	return a < b ? a : b;
}
template <typename T>
constexpr T norvo_max_of(T a, T b)
{
	return a > b ? a : b;
}
#define min_t(type, a, b) norvo_min_of<type>((type)(a), (type)(b))
#define max_t(type, a, b) norvo_max_of<type>((type)(a), (type)(b))
#define clamp_t(type, v, lo, hi) min_t(type, max_t(type, v, lo), hi)
#define clamp(v, lo, hi) min(max(v, lo), hi)
template <typename T>
static __always_inline void swap_vals(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}
#define swap(a, b) swap_vals(a, b)

template <typename T> struct norvo_remove_cv { typedef T type; };
template <typename T> struct norvo_remove_cv<const T> { typedef T type; };
template <typename T> struct norvo_remove_cv<volatile T> { typedef T type; };
template <typename T> struct norvo_remove_cv<const volatile T> { typedef T type; };

// Whether a P may point at a member of type M: a pointer to M itself, const or not (for an array
// member, a pointer to its element type too).
template <typename P, typename M>
struct norvo_points_at_member {
	static constexpr bool value = false;
};
template <typename T, typename M>
struct norvo_points_at_member<T *, M> {
	static constexpr bool value =
		__is_same(typename norvo_remove_cv<T>::type, typename norvo_remove_cv<M>::type);
};
template <typename T, typename E, size_t N>
struct norvo_points_at_member<T *, E[N]> {
	static constexpr bool value =
		__is_same(typename norvo_remove_cv<T>::type, typename norvo_remove_cv<E>::type) ||
		__is_same(typename norvo_remove_cv<T>::type, typename norvo_remove_cv<E[N]>::type);
};
template <typename P, typename M>
concept container_of_pointer_matches_member = norvo_points_at_member<P, M>::value;

// The member's address minus its offset; only for a pointer of the member's type (arrays
// decay and top-level const goes with the by-value parameter).
template <typename Member, typename P>
	requires container_of_pointer_matches_member<P, Member>
static __always_inline char *container_of_base(P ptr, size_t offset)
{
	return (char *)ptr - offset;
}

// container_of: from a pointer to a member back to the enclosing structure. The pointer must have
// the member's type: a list_head pointer handed in for an rb_node member does not compile.
#define container_of(ptr, type, member)                                                  \
	((type *)container_of_base<__typeof__(((type *)0)->member)>(                       \
		(ptr), __builtin_offsetof(type, member)))
#endif

#ifdef __cplusplus
template <typename T>
constexpr T abs_val(T x) { return x < 0 ? -x : x; }
#define abs(x) abs_val(x)
#endif

// Where the system stands: start-up until the first program is about to run (init memory is
// freed on the way), then running, and how it goes down.
enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_RUNNING = 1,
	SYSTEM_HALT = 2,
	SYSTEM_POWER_OFF = 3,
	SYSTEM_RESTART = 4,
};

extern "C" {
extern enum system_states system_state;
extern const char hex_asc[];
extern const char hex_asc_upper[];
#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

// The argument of "%pV": a nested format and its arguments, rendered in place.
struct va_format {
	const char *fmt;
	va_list *va;
};

// Pointer-hiding policy of "%pK" (kernel.kptr_restrict): 0 shows, 1 shows to privileged
// readers only, 2 never shows.
extern int kptr_restrict;

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
// Formatted into a new block of exactly the needed size (the caller kfrees it); NULL when
// there is no memory.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

// Formatting in two halves: the arguments packed into 32-bit words now, rendered later. The
// word count returned by vbin_printf is what the arguments need, even when size was smaller.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// Lenient parsers: the longest run of digits, wrapping on overflow; *endp (if not NULL) is set
// to the first character not used. kstrto* are the strict ones.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
// Decimal digits of num without sign or NUL; 0 (nothing written) when they need more than size.
int num_to_str(char *buf, int size, unsigned long long num);
}
