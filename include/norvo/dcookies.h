// Directory-entry cookies: stable 32-bit numbers standing for paths while a profiler is
// registered, turned back into path names by lookup_dcookie.
#pragma once
#include <norvo/types.h>

struct path;
struct dcookie_user;

extern "C" {
struct dcookie_user *dcookie_register(void);
void dcookie_unregister(struct dcookie_user *user);
int get_dcookie(const struct path *path, unsigned long *cookie);
}
