// The kernel's MPI names over libgcrypt's MPI library (compiled from the distribution's source,
// lib/deps.cmake). The library allocates through lib/deps/libgcrypt.cc, that is kmalloc, so
// buffers it returns are freed with kfree. Numbers are not shared: callers own what they create.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mpi.h>

// The library's own interface, as its internal header declares it.
extern "C" {
struct gcry_mpi *_gcry_mpi_alloc(unsigned nlimbs);
void _gcry_mpi_free(struct gcry_mpi *a);
void _gcry_mpi_set_buffer(struct gcry_mpi *a, const void *buffer, unsigned nbytes, int sign);
unsigned char *_gcry_mpi_get_buffer(struct gcry_mpi *a, unsigned fill_le, unsigned *r_nbytes,
				    int *sign);
unsigned _gcry_mpi_get_nbits(struct gcry_mpi *a);
int _gcry_mpi_cmp_ui(struct gcry_mpi *u, unsigned long v);
int _gcry_mpi_cmp(struct gcry_mpi *u, struct gcry_mpi *v);
void _gcry_mpi_powm(struct gcry_mpi *res, struct gcry_mpi *base, struct gcry_mpi *expo,
		    struct gcry_mpi *mod);
}

#define BYTES_PER_LIMB sizeof(unsigned long)

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
	const unsigned char *buffer = (const unsigned char *)xbuffer;
	MPI val;

	// Leading zero bytes carry no value (DER INTEGERs have one before a set top bit).
	while (nbytes > 0 && buffer[0] == 0) {
		buffer++;
		nbytes--;
	}
	if (nbytes > UINT_MAX / 2)
		return NULL;
	val = _gcry_mpi_alloc((nbytes + BYTES_PER_LIMB - 1) / BYTES_PER_LIMB);
	if (!val)
		return NULL;
	_gcry_mpi_set_buffer(val, buffer, nbytes, 0);
	return val;
}

MPI mpi_alloc(unsigned nlimbs)
{
	return _gcry_mpi_alloc(nlimbs);
}

void mpi_free(MPI a)
{
	if (a)
		_gcry_mpi_free(a);
}

unsigned mpi_get_nbits(MPI a)
{
	return _gcry_mpi_get_nbits(a);
}

int mpi_cmp_ui(MPI u, unsigned long v)
{
	return _gcry_mpi_cmp_ui(u, v);
}

int mpi_cmp(MPI u, MPI v)
{
	return _gcry_mpi_cmp(u, v);
}

int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
	// The library treats a zero modulus as a fatal error; here it is bad input.
	if (!res || !base || !exp || !mod)
		return -EINVAL;
	if (_gcry_mpi_cmp_ui(mod, 0) == 0)
		return -EINVAL;
	_gcry_mpi_powm(res, base, exp, mod);
	return 0;
}

void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign)
{
	int s = 0;
	void *p = _gcry_mpi_get_buffer(a, 0, nbytes, &s);

	if (sign)
		*sign = s;
	return p;
}
