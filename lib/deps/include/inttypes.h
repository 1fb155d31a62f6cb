#ifndef NORVO_DEPS_INTTYPES_H
#define NORVO_DEPS_INTTYPES_H
#include <stdint.h>
#endif
