/*
 * Gives the MPI sources two error numbers as plain constants.
 */
#ifndef NORVO_GCRYPT_ERRNO_H
#define NORVO_GCRYPT_ERRNO_H
#define ENOMEM 12
#define EINVAL 22
#endif
