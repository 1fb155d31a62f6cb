// Consoles: the outputs kernel messages go to.
#pragma once
#include <norvo/types.h>

extern "C" {
void console_init(void);
}
