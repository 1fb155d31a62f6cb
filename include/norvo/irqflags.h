// Saving, disabling and restoring the local interrupt flag.
#pragma once
#include <norvo/types.h>
#include <asm/irqflags.h>

#define local_save_flags(flags) ((flags) = arch_local_save_flags())
