// Boot-time look-up of a bare word on the kernel command line, usable before the parameter parser
// has run (the line may still be the boot loader's copy).
#pragma once

extern "C" {
// 1-based position of the first word equal to option; 0 if none; -1 for a null line.
int cmdline_find_option_bool(const char *cmdline, const char *option);
}
