// The hash secret of the sequence-number and port-offset functions, shared with their tests only
// so that a test can recompute a value from its definition.
#pragma once
#include <norvo/types.h>
#include <norvo/cryptohash.h>

extern "C" {
extern u32 net_secret[MD5_MESSAGE_BYTES / 4];
}
