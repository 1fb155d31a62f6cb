// Multi-precision integers: the kernel's names for libgcrypt's MPI library, which is compiled
// from the distribution's source with the kernel's flags (lib/deps.cmake). Numbers are allocated
// with kmalloc through the library's allocation hooks and may sleep.
#pragma once
#include <norvo/types.h>

struct gcry_mpi;
typedef struct gcry_mpi *MPI;

extern "C" {
// Unsigned big-endian bytes to a number; NULL when memory runs out.
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
// nlimbs limbs of room, value 0; NULL when memory runs out.
MPI mpi_alloc(unsigned nlimbs);
void mpi_free(MPI a);
unsigned mpi_get_nbits(MPI a);
int mpi_cmp_ui(MPI u, unsigned long v);
int mpi_cmp(MPI u, MPI v);
// res := base^exp mod mod; 0, -ENOMEM or -EINVAL (mod 0).
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
// Big-endian bytes of |a| without leading zeros in a kmalloc'd buffer (at least one byte, kfree
// it); *nbytes and *sign (1 for negative) are filled. NULL when memory runs out.
void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign);
}
