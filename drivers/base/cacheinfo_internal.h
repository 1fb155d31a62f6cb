// What cacheinfo.cc shares with its tests: the attribute groups of an index directory.
#pragma once

struct attribute_group;

extern "C" {
extern const struct attribute_group *cache_default_groups[];
}
