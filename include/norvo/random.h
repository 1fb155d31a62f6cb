// The fast pseudo-random generator: a four-component Tausworthe generator with one state per
// CPU. Its output is predictable from a few samples; nothing that needs secrecy may use it.
#pragma once
#include <norvo/types.h>
#include <asm/percpu.h>

struct ctl_table;

struct rnd_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
// One generator per CPU; another CPU's instance is written only when seeding.
DECLARE_PER_CPU(struct rnd_state, net_rand_state);

// Bytes from the kernel's entropy pool: never blocks, always fills the buffer.
void get_random_bytes(void *buf, int nbytes);
// The same, from the processor's random instruction while it answers.
void get_random_bytes_arch(void *buf, int nbytes);
// A cheap random word for address-space randomisation; never touches the pools.
unsigned int get_random_int(void);
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
void generate_random_uuid(unsigned char uuid_out[16]);
int random_int_secret_init(void);
int rand_initialize(void);

// The event sources that feed the pools.
void add_device_randomness(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);

// The /proc/sys/kernel/random table.
extern struct ctl_table random_table[];

u32 prandom_u32_state(struct rnd_state *state);
u32 prandom_u32(void);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);
void prandom_bytes(void *buf, size_t bytes);
void prandom_seed(u32 entropy);
void prandom_warmup(struct rnd_state *state);
int prandom_init(void);
void prandom_reseed_late(void);
}

// Uniform in [0, ep_ro): the high word of the product, with no division.
static inline u32 prandom_u32_max(u32 ep_ro)
{
	return (u32)(((u64)prandom_u32() * ep_ro) >> 32);
}
