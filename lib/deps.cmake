# ---- dependencies ---------------------------------------------------------------------------
# zlib, liblzma, LZO, LZ4 and libbz2, from the distribution's source packages that scripts/setup
# unpacks into ${NORVO_DEPS_DIR}, compiled as C with the kernel's own code-generation flags (the
# same calling convention, no host headers: lib/deps/include has the few C-library declarations
# they need). Only the files that the kernel's uses need are built. Warnings are the libraries'
# own business.
# scripts/setup fetches into build/deps of the source tree; a build tree elsewhere uses those
# unless it has its own.
if(EXISTS ${CMAKE_BINARY_DIR}/deps OR NOT EXISTS ${CMAKE_SOURCE_DIR}/build/deps)
  set(NORVO_DEPS_DEFAULT ${CMAKE_BINARY_DIR}/deps)
else()
  set(NORVO_DEPS_DEFAULT ${CMAKE_SOURCE_DIR}/build/deps)
endif()
set(NORVO_DEPS_DIR ${NORVO_DEPS_DEFAULT} CACHE PATH "the unpacked dependency sources")
set(DEPS_C_FLAGS -m32 -march=i686 -std=gnu11 -O2 -nostdinc -isystem ${GCC_INCLUDE}
    -I${CMAKE_SOURCE_DIR}/lib/deps/include -ffreestanding -fno-pic -fno-strict-aliasing
    -fno-strict-overflow -fno-delete-null-pointer-checks -fno-omit-frame-pointer -mregparm=3
    -mno-sse -mno-mmx -mno-80387 -fstack-protector-strong -mstack-protector-guard=tls
    -mstack-protector-guard-reg=gs -mstack-protector-guard-offset=20
    -fno-asynchronous-unwind-tables -fno-unwind-tables -w)

set(ZLIB_DIR ${NORVO_DEPS_DIR}/zlib)
set(XZ_DIR ${NORVO_DEPS_DIR}/xz-utils/src/liblzma)
set(LZO_DIR ${NORVO_DEPS_DIR}/lzo2)
set(LZ4_DIR ${NORVO_DEPS_DIR}/lz4/lib)
set(BZ2_DIR ${NORVO_DEPS_DIR}/bzip2)
set(GCRYPT_DIR ${NORVO_DEPS_DIR}/libgcrypt20)
foreach(d ${ZLIB_DIR} ${XZ_DIR} ${LZO_DIR} ${LZ4_DIR} ${BZ2_DIR} ${GCRYPT_DIR})
  if(NOT EXISTS ${d})
    message(FATAL_ERROR "dependency sources missing: ${d} (run scripts/setup)")
  endif()
endforeach()

function(norvo_dep_objects target)
  cmake_parse_arguments(D "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${target} OBJECT ${D_SOURCES})
  set_source_files_properties(${D_SOURCES} PROPERTIES LANGUAGE C)
  target_compile_options(${target} PRIVATE ${DEPS_C_FLAGS})
  target_include_directories(${target} PRIVATE ${D_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${D_DEFINES})
endfunction()

# zlib: inflate for gzip archives, deflate for the persistent store. Z_SOLO: no default allocator
# and no stdio; every stream brings its own allocation hooks.
norvo_dep_objects(dep_zlib
  SOURCES ${ZLIB_DIR}/adler32.c ${ZLIB_DIR}/crc32.c ${ZLIB_DIR}/deflate.c ${ZLIB_DIR}/inffast.c
          ${ZLIB_DIR}/inflate.c ${ZLIB_DIR}/inftrees.c ${ZLIB_DIR}/trees.c ${ZLIB_DIR}/zutil.c
  INCLUDES ${ZLIB_DIR} DEFINES Z_SOLO)

# LZ4: block decompression; allocation (unused by it) goes through the compatibility file.
norvo_dep_objects(dep_lz4 SOURCES ${LZ4_DIR}/lz4.c INCLUDES ${LZ4_DIR}
  DEFINES LZ4_USER_MEMORY_FUNCTIONS LZ4_HEAPMODE=0)

# LZO: LZO1X-1 compression and the safe decompressor.
norvo_dep_objects(dep_lzo
  SOURCES ${LZO_DIR}/src/lzo1x_1.c ${LZO_DIR}/src/lzo1x_d2.c ${LZO_DIR}/src/lzo_init.c
          ${LZO_DIR}/src/lzo_util.c ${LZO_DIR}/src/lzo_ptr.c ${LZO_DIR}/src/lzo_str.c
          ${CMAKE_SOURCE_DIR}/lib/deps/lzo.c
  INCLUDES ${LZO_DIR}/include ${LZO_DIR}/src DEFINES LZO_CFG_FREESTANDING=1)

# libbz2: the decoder (the encoder's files come along because bzlib.c refers to them).
norvo_dep_objects(dep_bz2
  SOURCES ${BZ2_DIR}/blocksort.c ${BZ2_DIR}/huffman.c ${BZ2_DIR}/crctable.c
          ${BZ2_DIR}/randtable.c ${BZ2_DIR}/compress.c ${BZ2_DIR}/decompress.c ${BZ2_DIR}/bzlib.c
  INCLUDES ${BZ2_DIR} DEFINES BZ_NO_STDIO)

# liblzma: the .xz stream decoder and the .lzma ("alone") decoder, with the x86 and delta filters.
set(XZ_SOURCES common/common.c common/stream_decoder.c common/alone_decoder.c
    common/block_decoder.c common/block_header_decoder.c common/block_util.c
    common/filter_common.c common/filter_decoder.c common/filter_flags_decoder.c
    common/index_hash.c common/stream_flags_common.c common/stream_flags_decoder.c
    common/vli_decoder.c common/vli_size.c check/check.c check/crc32_fast.c check/crc32_table.c
    check/crc64_fast.c check/crc64_table.c check/sha256.c lz/lz_decoder.c lzma/lzma_decoder.c
    lzma/lzma2_decoder.c delta/delta_common.c delta/delta_decoder.c simple/simple_coder.c
    simple/simple_decoder.c simple/x86.c)
list(TRANSFORM XZ_SOURCES PREPEND ${XZ_DIR}/)
norvo_dep_objects(dep_xz SOURCES ${XZ_SOURCES}
  INCLUDES ${CMAKE_SOURCE_DIR}/lib/deps/include/xz ${XZ_DIR}/api ${XZ_DIR}/common ${XZ_DIR}/check
           ${XZ_DIR}/lz ${XZ_DIR}/lzma ${XZ_DIR}/rangecoder ${XZ_DIR}/delta ${XZ_DIR}/simple
           ${XZ_DIR}/../common
  DEFINES HAVE_CONFIG_H LZMA_API_STATIC)

# libgcrypt: only its multi-precision integers, with the generic C limb routines. The library's
# configure-made and internal headers are stood in for by lib/deps/include/gcrypt (first on the
# path); its allocation and logging hooks are lib/deps/libgcrypt.cc.
set(GCRYPT_SOURCES mpi-add.c mpi-bit.c mpi-cmp.c mpi-div.c mpi-mul.c mpi-pow.c mpi-mod.c
    mpicoder.c mpih-div.c mpih-mul.c mpiutil.c mpih-const-time.c mpi-inline.c
    generic/mpih-add1.c generic/mpih-sub1.c generic/mpih-mul1.c generic/mpih-mul2.c
    generic/mpih-mul3.c generic/mpih-lshift.c generic/mpih-rshift.c)
list(TRANSFORM GCRYPT_SOURCES PREPEND ${GCRYPT_DIR}/mpi/)
norvo_dep_objects(dep_gcrypt SOURCES ${GCRYPT_SOURCES}
  INCLUDES ${CMAKE_SOURCE_DIR}/lib/deps/include/gcrypt ${CMAKE_SOURCE_DIR}/lib/deps/include/gcrypt/sys
           ${CMAKE_SOURCE_DIR}/lib/deps/include/gcrypt/mpi ${GCRYPT_DIR}/mpi ${GCRYPT_DIR}/src)

set(DEPS_OBJECTS $<TARGET_OBJECTS:dep_zlib> $<TARGET_OBJECTS:dep_lz4> $<TARGET_OBJECTS:dep_lzo>
    $<TARGET_OBJECTS:dep_bz2> $<TARGET_OBJECTS:dep_xz> $<TARGET_OBJECTS:dep_gcrypt>)
set(DEPS_INCLUDES ${ZLIB_DIR} ${LZ4_DIR} ${BZ2_DIR} ${XZ_DIR}/api)

# The decompressors' test data, made by the host's compressors (see the tool), for the test image.
set(DECOMPRESS_VECTORS ${CMAKE_BINARY_DIR}/decompress-vectors.S)
add_custom_command(OUTPUT ${DECOMPRESS_VECTORS}
  COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/gen_decompress_vectors.py
          ${CMAKE_BINARY_DIR}/decompress-vectors ${DECOMPRESS_VECTORS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_decompress_vectors.py)
add_library(decompress_vectors OBJECT ${DECOMPRESS_VECTORS})
target_compile_options(decompress_vectors PRIVATE -m32)
set(DEPS_TEST_OBJECTS $<TARGET_OBJECTS:decompress_vectors>)

# RSA keys, signatures and certificates for the asymmetric-key suites, made by the host's openssl
# at build time (see the tool).
set(X509_VECTORS ${CMAKE_BINARY_DIR}/x509-vectors.S)
add_custom_command(OUTPUT ${X509_VECTORS}
  COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/gen_x509_vectors.py
          ${CMAKE_BINARY_DIR}/x509-vectors ${X509_VECTORS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_x509_vectors.py)
add_library(x509_vectors OBJECT ${X509_VECTORS})
target_compile_options(x509_vectors PRIVATE -m32)
list(APPEND DEPS_TEST_OBJECTS $<TARGET_OBJECTS:x509_vectors>)
