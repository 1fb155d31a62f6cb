// The system trusted keyring: the keys the kernel trusts of itself, loaded at start-up from the
// certificates built into the image. Null until it is made (and on a kernel that could not).
#pragma once

struct key;

extern "C" {
extern struct key *system_trusted_keyring;
}
