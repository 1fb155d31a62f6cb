// The clock discipline interface: the timex record of adjtimex, its mode and status bits, the
// clock states, and the kernel side of the NTP loop.
#pragma once
#include <norvo/types.h>
#include <norvo/time.h>

// The record user space passes to adjtimex: 128 bytes, copied in and out whole.
struct timex {
	unsigned int modes;
	long offset;
	long freq;
	long maxerror;
	long esterror;
	int status;
	long constant;
	long precision;
	long tolerance;
	struct timeval time;
	long tick;
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;
	int reserved[11];
};

static_assert(sizeof(struct timex) == 128, "timex is 128 bytes in user space");
static_assert(__builtin_offsetof(struct timex, status) == 20);
static_assert(__builtin_offsetof(struct timex, time) == 36);
static_assert(__builtin_offsetof(struct timex, tick) == 44);
static_assert(__builtin_offsetof(struct timex, shift) == 56);
static_assert(__builtin_offsetof(struct timex, tai) == 80);
static_assert(__builtin_offsetof(struct timex, reserved) == 84);

// Mode bits of timex.modes.
#define TXMODE_OFFSET 0x0001
#define TXMODE_FREQUENCY 0x0002
#define TXMODE_MAXERROR 0x0004
#define TXMODE_ESTERROR 0x0008
#define TXMODE_STATUS 0x0010
#define TXMODE_TIMECONST 0x0020
#define TXMODE_TAI 0x0080
#define TXMODE_SETOFFSET 0x0100
#define TXMODE_MICRO 0x1000
#define TXMODE_NANO 0x2000
#define TXMODE_TICK 0x4000
#define TXMODE_ADJTIME 0x8000
// adjtime mode that only reads the remaining slew.
#define TXMODE_OFFSET_SS_READ (TXMODE_ADJTIME | TXMODE_NANO | TXMODE_OFFSET)

// Status bits of timex.status.
#define TXSTA_PLL 0x0001
#define TXSTA_PPSFREQ 0x0002
#define TXSTA_PPSTIME 0x0004
#define TXSTA_FLL 0x0008
#define TXSTA_INS 0x0010
#define TXSTA_DEL 0x0020
#define TXSTA_UNSYNC 0x0040
#define TXSTA_FREQHOLD 0x0080
#define TXSTA_PPSSIGNAL 0x0100
#define TXSTA_PPSJITTER 0x0200
#define TXSTA_PPSWANDER 0x0400
#define TXSTA_PPSERROR 0x0800
#define TXSTA_CLOCKERR 0x1000
#define TXSTA_NANO 0x2000
#define TXSTA_MODE 0x4000
#define TXSTA_CLK 0x8000
// The bits user space cannot set.
#define TXSTA_RONLY 0xff00

// Clock states: time_state, and adjtimex's positive result.
#define NTPSTATE_OK 0
#define NTPSTATE_INS 1
#define NTPSTATE_DEL 2
#define NTPSTATE_OOP 3
#define NTPSTATE_WAIT 4
#define NTPSTATE_ERROR 5

// Fixed point of the loop: nanoseconds scaled by 2^32.
#define NTP_SCALE_SHIFT 32
// Adjustment intervals per second: one per tick.
#define NTP_INTERVAL_FREQ 250
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
// Largest phase offset (ns) and frequency offset (ns/s) the loop takes.
#define MAXPHASE 500000000L
#define MAXFREQ 500000
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
// ppm << 16 to ns/s << 32, and back (2^51 / 65,536,000, rounded).
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV (((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1))
// Maximum error (µs) before the clock counts as unsynchronised.
#define NTP_PHASE_LIMIT 16000000L
#define MAXTC 10
// The FLL takes over from update intervals of MINSEC s, or MAXSEC s without TXSTA_FLL.
#define MINSEC 256
#define MAXSEC 2048
#define SHIFT_PLL 2
#define SHIFT_FLL 2
// The adjtime slew: µs per second, and the per-tick step it adds.
#define MAX_TICKADJ 500L
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ)

extern "C" {
// µs per user tick (100 a second) and ns per kernel tick, as the loop sets them.
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

// The body of adjtimex (and of clock_adjtime on the realtime clock): txc is the caller's copy.
int do_adjtimex(struct timex *txc);
// Writes the wall clock to the battery clock soon, if the clock is synchronised.
void ntp_notify_cmos_timer(void);
}
