// The fast pseudo-random generator: a four-component Tausworthe generator with one state per
// CPU. Its output is predictable from a few samples; nothing that needs secrecy may use it.
#pragma once
#include <norvo/types.h>
#include <asm/percpu.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
// One generator per CPU; another CPU's instance is written only when seeding.
DECLARE_PER_CPU(struct rnd_state, net_rand_state);

// Bytes from the kernel's entropy pool.
void get_random_bytes(void *buf, int nbytes);

u32 prandom_u32_state(struct rnd_state *state);
u32 prandom_u32(void);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);
void prandom_bytes(void *buf, size_t bytes);
void prandom_seed(u32 entropy);
void prandom_warmup(struct rnd_state *state);
int prandom_init(void);
}
