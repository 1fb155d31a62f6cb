// The architecture's S3 entry and its wake-up header, for the ACPI sleep code.
#pragma once
#include <norvo/types.h>
#include <acpi/actypes.h>

struct wakeup_header;

// The "acpi_sleep=" words that are not real-mode flags but switches of the ACPI sleep core.
#define ACPI_SLEEP_NO_S4_HWSIG 1u
#define ACPI_SLEEP_NVS_NOSAVE 2u
#define ACPI_SLEEP_NVS_NOSAVE_S3 4u
#define ACPI_SLEEP_OLD_ORDERING 8u

extern "C" {
// Bit 0 s3_bios, bit 1 s3_mode, bit 2 s3_beep: what the wake-up code does in real mode.
extern unsigned long acpi_realmode_flags;
extern u32 saved_magic;
// The final step of S3; 0 after wake-up, or an error when the machine did not sleep.
extern int (*acpi_suspend_lowlevel)(void);

int x86_acpi_suspend_lowlevel(void);
asmlinkage acpi_status x86_acpi_enter_sleep_state(u8 state);
// The physical address firmware jumps to after S3, 0 without the wake-up code.
unsigned long acpi_get_wakeup_address(void);
int acpi_fill_wakeup_header(struct wakeup_header *header);
void acpi_sleep_parse(const char *str, unsigned long *flags, unsigned int *calls);

// The assembly ends: the sleep request with its state saved around it (the request's status,
// 0 after a real wake-up), and the protected-mode return the wake-up code jumps to.
int do_suspend_lowlevel(void);
void wakeup_pmode_return(void);
}
