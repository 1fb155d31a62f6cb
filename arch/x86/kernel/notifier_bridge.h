// Until the notifier chains exist: the die chain's call answers "not claimed". Goes when
// <norvo/notifier.h> arrives.
#pragma once
#if __has_include(<norvo/notifier.h>)
#include <norvo/notifier.h>
#else
#include <asm/kdebug.h>
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
extern "C" int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err,
			  int trap, int sig);
#endif
