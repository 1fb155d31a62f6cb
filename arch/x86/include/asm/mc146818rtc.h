// The MC146818-compatible CMOS clock behind ports 0x70 (index) and 0x71 (data).
//
// cmos_lock serialises register access between CPUs and NMI handlers: 0 when free, else
// ((CPU + 1) << 8) | the selected register. Multi-register sequences also hold rtc_lock.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock_types.h>

struct rtc_time;

#define RTC_PORT(x) (0x70 + (x))
#define RTC_IRQ 8

#define RTC_SECONDS 0x00
#define RTC_SECONDS_ALARM 0x01
#define RTC_MINUTES 0x02
#define RTC_MINUTES_ALARM 0x03
#define RTC_HOURS 0x04
#define RTC_HOURS_ALARM 0x05
#define RTC_DAY_OF_MONTH 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
// Status A: bit 7 update in progress; bits 4-6 select the divider (7 holds it in reset).
#define RTC_FREQ_SELECT 0x0a
#define RTC_UIP 0x80
#define RTC_DIV_RESET2 0x70
// Status B: bit 7 halts updates while the time is written; bit 2 binary (not BCD) data.
#define RTC_CONTROL 0x0b
#define RTC_SET 0x80
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define RTC_DM_BINARY 0x04
#define RTC_24H 0x02
#define RTC_DST_EN 0x01
#define RTC_IRQMASK (RTC_PIE | RTC_AIE | RTC_UIE)
// Status C: interrupt flags, cleared by reading; the bits of status B's enables plus 0x80.
#define RTC_INTR_FLAGS 0x0c
// Status D: bit 7 battery and memory valid.
#define RTC_VALID 0x0d
#define RTC_VRT 0x80
// A 32.768 kHz time base with a 1024 Hz periodic rate.
#define RTC_REF_CLCK_32KHZ 0x20
#define RTC_RATE_1024HZ 0x06
// The battery-backed memory begins after the clock and status registers.
#define RTC_NVRAM_START 14

// Without a century register, the two-digit year counts from 2000.
#define CMOS_YEARS_OFFS 2000

extern "C" {
extern unsigned long cmos_lock;
extern spinlock_t rtc_lock;

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
// Writes a valid calendar time (1970 to 2069) into the chip, updates halted meanwhile; -EINVAL
// for a year it cannot hold.
int set_rtc_time(struct rtc_time *time);
}

#define CMOS_READ(addr) rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr) rtc_cmos_write(val, addr)

// For NMI handlers: the CPU number + 1 of the holder of cmos_lock (0 when free), and the register
// it selected, which an NMI that used the CMOS meanwhile writes back to the index port.
static inline int cmos_lock_owner(void)
{
	return (int)(READ_ONCE(cmos_lock) >> 8);
}

static inline unsigned char cmos_lock_reg(void)
{
	return (unsigned char)(READ_ONCE(cmos_lock) & 0xff);
}
