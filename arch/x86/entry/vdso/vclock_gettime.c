/*
 * The vDSO's clocks: clock_gettime, gettimeofday and time computed in user mode from the
 * timekeeping data the kernel keeps in the vvar page, falling back to the system call when the
 * clock source cannot be read from user mode. Built standalone, position-independent, with no
 * header of the host: everything it needs is here.
 */
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int s32;
typedef long long s64;

struct timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct timezone32 {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};

/* Written by the kernel at these offsets: see update_vsyscall. */
struct vsyscall_gtod_data {
	u32 seq;
	s32 vclock_mode;
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	u64 wall_time_snsec;
	u32 wall_time_sec;
	u32 monotonic_time_sec;
	u64 monotonic_time_snsec;
	u32 wall_time_coarse_sec;
	u32 wall_time_coarse_nsec;
	u32 monotonic_time_coarse_sec;
	u32 monotonic_time_coarse_nsec;
	s32 tz_minuteswest;
	s32 tz_dsttime;
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct vsyscall_gtod_data) == 80, "the kernel writes 80 bytes");

#define VCLOCK_NONE 0
#define VCLOCK_TSC 1
#define VCLOCK_HPET 2
#define NSEC_PER_SEC 1000000000U

#define __NR_gettimeofday 78
#define __NR_clock_gettime 265

/* The data pages before the image; their place is fixed by the linker script. */
extern const char vvar_page[] __attribute__((visibility("hidden")));
extern const char hpet_page[] __attribute__((visibility("hidden")));

static inline const volatile struct vsyscall_gtod_data *gtod(void)
{
	return (const volatile struct vsyscall_gtod_data *)(vvar_page + 0x80);
}

static inline u32 read_begin(const volatile struct vsyscall_gtod_data *g)
{
	u32 s;

	while ((s = g->seq) & 1)
		__asm__ volatile("pause");
	__asm__ volatile("" ::: "memory");
	return s;
}

static inline int read_retry(const volatile struct vsyscall_gtod_data *g, u32 s)
{
	__asm__ volatile("" ::: "memory");
	return g->seq != s;
}

static long syscall2(long nr, long a, long b)
{
	long ret;

	/* ebx is the PIC register: it is saved in edx across the call. */
	__asm__ volatile("movl %%ebx, %%edx\n\t"
			 "movl %2, %%ebx\n\t"
			 "int $0x80\n\t"
			 "movl %%edx, %%ebx"
			 : "=a"(ret)
			 : "0"(nr), "r"(a), "c"(b)
			 : "edx", "memory");
	return ret;
}

static u64 vread_tsc(u64 last)
{
	u32 lo, hi;
	u64 t;

	/* The fence keeps the counter read from running ahead of the snapshot's loads. */
	__asm__ volatile("lfence\n\trdtsc" : "=a"(lo), "=d"(hi) :: "memory");
	t = ((u64)hi << 32) | lo;
	/* Counters of different processors may differ slightly: never step back. */
	return t >= last ? t : last;
}

static int vgetns(const volatile struct vsyscall_gtod_data *g, u64 *ns)
{
	u64 cycles;

	if (g->vclock_mode == VCLOCK_TSC)
		cycles = vread_tsc(g->cycle_last);
	else if (g->vclock_mode == VCLOCK_HPET)
		cycles = *(const volatile u32 *)(hpet_page + 0xf0);
	else
		return 0;
	*ns = ((cycles - g->cycle_last) & g->mask) * g->mult;
	return 1;
}

static void carry(u32 *sec, u64 ns, s32 *nsec)
{
	while (ns >= NSEC_PER_SEC) {
		ns -= NSEC_PER_SEC;
		(*sec)++;
	}
	*nsec = (s32)ns;
}

static int do_hres(int monotonic, struct timespec32 *ts)
{
	const volatile struct vsyscall_gtod_data *g = gtod();
	u32 seq, sec;
	u64 ns, delta;

	do {
		seq = read_begin(g);
		if (!vgetns(g, &delta))
			return 0;
		if (monotonic) {
			sec = g->monotonic_time_sec;
			ns = g->monotonic_time_snsec;
		} else {
			sec = g->wall_time_sec;
			ns = g->wall_time_snsec;
		}
		ns = (ns + delta) >> g->shift;
	} while (read_retry(g, seq));
	carry(&sec, ns, &ts->tv_nsec);
	ts->tv_sec = (s32)sec;
	return 1;
}

static void do_coarse(int monotonic, struct timespec32 *ts)
{
	const volatile struct vsyscall_gtod_data *g = gtod();
	u32 seq;

	do {
		seq = read_begin(g);
		if (monotonic) {
			ts->tv_sec = (s32)g->monotonic_time_coarse_sec;
			ts->tv_nsec = (s32)g->monotonic_time_coarse_nsec;
		} else {
			ts->tv_sec = (s32)g->wall_time_coarse_sec;
			ts->tv_nsec = (s32)g->wall_time_coarse_nsec;
		}
	} while (read_retry(g, seq));
}

__attribute__((visibility("default"))) int __vdso_clock_gettime(int clock, struct timespec32 *ts)
{
	switch (clock) {
	case 0: /* CLOCK_REALTIME */
	case 1: /* CLOCK_MONOTONIC */
		if (do_hres(clock, ts))
			return 0;
		break;
	case 5: /* CLOCK_REALTIME_COARSE */
	case 6: /* CLOCK_MONOTONIC_COARSE */
		do_coarse(clock == 6, ts);
		return 0;
	default:
		break;
	}
	return (int)syscall2(__NR_clock_gettime, clock, (long)ts);
}

__attribute__((visibility("default"))) int __vdso_gettimeofday(struct timeval32 *tv, struct timezone32 *tz)
{
	if (tv) {
		struct timespec32 ts;

		if (!do_hres(0, &ts))
			return (int)syscall2(__NR_gettimeofday, (long)tv, (long)tz);
		tv->tv_sec = ts.tv_sec;
		tv->tv_usec = (s32)((u32)ts.tv_nsec / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = gtod()->tz_minuteswest;
		tz->tz_dsttime = gtod()->tz_dsttime;
	}
	return 0;
}

__attribute__((visibility("default"))) int __vdso_time(s32 *t)
{
	s32 result = (s32)gtod()->wall_time_sec;

	if (t)
		*t = result;
	return result;
}
