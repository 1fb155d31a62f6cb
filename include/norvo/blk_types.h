// The types every block I/O user shares: the bio with its segment iterator, and the operation
// flags that a bio and a request number alike.
//
// A bio is owned by its submitter until it is handed to submit_bio, then by the block layer until
// bio_endio runs its bi_end_io; references (bi_cnt) only keep the memory, never the I/O, alive.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/bvec.h>

typedef u64 sector_t;

struct bio;
struct block_device;
struct io_context;
struct cgroup_subsys_state;
struct bio_integrity_payload;
struct bio_set;

typedef void(bio_end_io_t)(struct bio *bio, int error);

// Position inside a bio's segment list.
struct bvec_iter {
	sector_t bi_sector; // device sector, 512-byte units
	unsigned int bi_size; // bytes still to transfer
	unsigned int bi_idx; // current segment
	unsigned int bi_bvec_done; // bytes consumed of the current segment
};

struct bio {
	struct bio *bi_next; // request chain, bio_list, plug or rescue list
	struct block_device *bi_bdev;
	unsigned int bi_flags; // BIO_F_* bits and the vector pool index in bits 28-31
	unsigned int bi_rw; // REQ_* bits 0-13; the I/O priority in bits 16-31
	struct bvec_iter bi_iter;
	unsigned int bi_phys_segments; // valid while BIO_F_SEG_VALID
	unsigned int bi_seg_front_size;
	unsigned int bi_seg_back_size;
	atomic_t bi_remaining; // completions outstanding before the bio ends
	bio_end_io_t *bi_end_io;
	void *bi_private;
	struct io_context *bi_ioc;
	struct cgroup_subsys_state *bi_css;
	struct bio_integrity_payload *bi_integrity; // only while __REQ_INTEGRITY
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	atomic_t bi_cnt; // references to the memory
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool; // null for a heap bio
	struct bio_vec bi_inline_vecs[];
};

// bi_flags bits.
enum {
	BIO_F_UPTODATE = 0,
	BIO_F_EOF = 2,
	BIO_F_SEG_VALID = 3,
	BIO_F_CLONED = 4,
	BIO_F_BOUNCED = 5,
	BIO_F_USER_MAPPED = 6,
	BIO_F_NULL_MAPPED = 8,
	BIO_F_QUIET = 9,
	BIO_F_OWNS_VEC = 13,
};
// Bits from BIO_RESET_BITS up survive bio_reset.
#define BIO_RESET_BITS 13
#define BIO_POOL_BITS 4
#define BIO_POOL_OFFSET (32 - BIO_POOL_BITS)
#define BIO_POOL_NONE 15u
#define BIO_POOL_IDX(bio) ((bio)->bi_flags >> BIO_POOL_OFFSET)

static inline bool bio_flagged(const struct bio *bio, unsigned int bit)
{
	return (bio->bi_flags & (1u << bit)) != 0;
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= 1u << bit; }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit)
{
	bio->bi_flags &= ~(1u << bit);
}

// Request and bio operation flags: bit numbers of a request's cmd_flags; bits 0-13 mean the same
// in a bio's bi_rw.
enum rq_flag_bits {
	__REQ_WRITE = 0,
	__REQ_FAILFAST_DEV,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_DISCARD,
	__REQ_SECURE,
	__REQ_WRITE_SAME,
	__REQ_NOIDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_FLUSH,
	__REQ_RAHEAD, // 14: request flags only from here on
	__REQ_THROTTLED,
	__REQ_SORTED,
	__REQ_SOFTBARRIER,
	__REQ_NOMERGE,
	__REQ_STARTED,
	__REQ_DONTPREP,
	__REQ_QUEUED,
	__REQ_ELVPRIV,
	__REQ_FAILED,
	__REQ_QUIET,
	__REQ_PREEMPT,
	__REQ_ALLOCED,
	__REQ_COPY_USER,
	__REQ_FLUSH_SEQ,
	__REQ_IO_STAT,
	__REQ_MIXED_MERGE,
	__REQ_PM,
	__REQ_HASHED,
	__REQ_MQ_INFLIGHT,
	__REQ_NO_TIMEOUT,
	__REQ_NR_BITS,
};

#define REQ_BIT(b) (1ULL << (b))
#define REQ_WRITE REQ_BIT(__REQ_WRITE)
#define REQ_FAILFAST_DEV REQ_BIT(__REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT REQ_BIT(__REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER REQ_BIT(__REQ_FAILFAST_DRIVER)
#define REQ_SYNC REQ_BIT(__REQ_SYNC)
#define REQ_META REQ_BIT(__REQ_META)
#define REQ_PRIO REQ_BIT(__REQ_PRIO)
#define REQ_DISCARD REQ_BIT(__REQ_DISCARD)
#define REQ_SECURE REQ_BIT(__REQ_SECURE)
#define REQ_WRITE_SAME REQ_BIT(__REQ_WRITE_SAME)
#define REQ_NOIDLE REQ_BIT(__REQ_NOIDLE)
#define REQ_INTEGRITY REQ_BIT(__REQ_INTEGRITY)
#define REQ_FUA REQ_BIT(__REQ_FUA)
#define REQ_FLUSH REQ_BIT(__REQ_FLUSH)
#define REQ_RAHEAD REQ_BIT(__REQ_RAHEAD)
#define REQ_THROTTLED REQ_BIT(__REQ_THROTTLED)
#define REQ_SORTED REQ_BIT(__REQ_SORTED)
#define REQ_SOFTBARRIER REQ_BIT(__REQ_SOFTBARRIER)
#define REQ_NOMERGE REQ_BIT(__REQ_NOMERGE)
#define REQ_STARTED REQ_BIT(__REQ_STARTED)
#define REQ_DONTPREP REQ_BIT(__REQ_DONTPREP)
#define REQ_QUEUED REQ_BIT(__REQ_QUEUED)
#define REQ_ELVPRIV REQ_BIT(__REQ_ELVPRIV)
#define REQ_FAILED REQ_BIT(__REQ_FAILED)
#define REQ_QUIET REQ_BIT(__REQ_QUIET)
#define REQ_PREEMPT REQ_BIT(__REQ_PREEMPT)
#define REQ_ALLOCED REQ_BIT(__REQ_ALLOCED)
#define REQ_COPY_USER REQ_BIT(__REQ_COPY_USER)
#define REQ_FLUSH_SEQ REQ_BIT(__REQ_FLUSH_SEQ)
#define REQ_IO_STAT REQ_BIT(__REQ_IO_STAT)
#define REQ_MIXED_MERGE REQ_BIT(__REQ_MIXED_MERGE)
#define REQ_PM REQ_BIT(__REQ_PM)
#define REQ_HASHED REQ_BIT(__REQ_HASHED)
#define REQ_MQ_INFLIGHT REQ_BIT(__REQ_MQ_INFLIGHT)
#define REQ_NO_TIMEOUT REQ_BIT(__REQ_NO_TIMEOUT)

#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
// Bits a bio hands to the request built from it (bits 0-13).
#define REQ_COMMON_MASK 0x3fffULL
#define REQ_NOMERGE_FLAGS                                                                  \
	(REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA | REQ_FLUSH_SEQ)
static_assert(REQ_NOMERGE_FLAGS == 0x100E3000ULL, "no-merge mask");

// Directions of submit_bio: 0 read, 1 write, 17 synchronous write.
#define READ 0
#define WRITE 1
#define READA 2 // read-ahead: the bio carries __REQ_RAHEAD
#define READ_SYNC ((unsigned int)REQ_SYNC)
#define WRITE_SYNC ((unsigned int)(WRITE | REQ_SYNC | REQ_NOIDLE))
#define WRITE_FLUSH ((unsigned int)(WRITE_SYNC | REQ_FLUSH))
#define WRITE_FUA ((unsigned int)(WRITE_SYNC | REQ_FUA))
#define WRITE_FLUSH_FUA ((unsigned int)(WRITE_SYNC | REQ_FLUSH | REQ_FUA))
#define RW_MASK REQ_WRITE

// The bio's I/O priority lives in the top half of bi_rw.
#define BIO_PRIO_SHIFT 16
static inline unsigned short bio_prio(const struct bio *bio)
{
	return (unsigned short)(bio->bi_rw >> BIO_PRIO_SHIFT);
}
static inline void bio_set_prio(struct bio *bio, unsigned short prio)
{
	bio->bi_rw = (bio->bi_rw & 0xffffu) | ((unsigned int)prio << BIO_PRIO_SHIFT);
}
