// Request queues: allocation, state and teardown; bio submission and plugging; dispatch and
// completion of requests.
#include <norvo/blkdev.h>
#include <norvo/elevator.h>
#include <norvo/iocontext.h>
#include <norvo/ioprio.h>
#include <norvo/genhd.h>
