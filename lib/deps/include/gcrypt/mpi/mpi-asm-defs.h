/* The limb size that libgcrypt's configure script links in from mpi/generic: found by mpi.h as
 * "../mpi/mpi-asm-defs.h" through the include path lib/deps/include/gcrypt/sys. */
#define BYTES_PER_MPI_LIMB (SIZEOF_UNSIGNED_LONG)
