// Clocks exported by drivers through a character device, named by a negative clock id that
// carries the open descriptor: ((~fd) << 3) | 3. No driver exports one yet, so every descriptor
// fails the device check and every call through such an id is refused with -EINVAL.
#include <norvo/posix-timers.h>
#include <norvo/errno.h>

static int pc_clock_getres(const clockid_t, struct timespec *)
{
	return -EINVAL;
}

static int pc_clock_settime(const clockid_t, const struct timespec *)
{
	return -EINVAL;
}

static int pc_clock_gettime(const clockid_t, struct timespec *)
{
	return -EINVAL;
}

static int pc_clock_adjtime(const clockid_t, struct timex *)
{
	return -EINVAL;
}

static int pc_timer_create(struct k_itimer *)
{
	return -EINVAL;
}

struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
	.timer_create = pc_timer_create,
};
