// Address conversions of the 32-bit kernel: see page.h.
#pragma once
#include <asm/page.h>
