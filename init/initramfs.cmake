# The initial RAM file system built into the kernel image (init/initramfs_builtin.list, packed
# and gzip-compressed by tools/gen_initramfs.py), linked as start-up-only data that
# populate_rootfs reads as __initramfs_start / __initramfs_size.
set(INITRAMFS_BUILTIN ${CMAKE_BINARY_DIR}/initramfs-builtin.cpio.gz)
add_custom_command(OUTPUT ${INITRAMFS_BUILTIN}
  COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py
          ${CMAKE_SOURCE_DIR}/init/initramfs_builtin.list ${INITRAMFS_BUILTIN}
  DEPENDS ${CMAKE_SOURCE_DIR}/init/initramfs_builtin.list ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py)
set(INITRAMFS_DATA_S ${CMAKE_BINARY_DIR}/initramfs_data.S)
file(CONFIGURE OUTPUT ${INITRAMFS_DATA_S} CONTENT "\
	.section .init.rodata,\"a\"
	.globl __initramfs_start
__initramfs_start:
	.incbin \"${INITRAMFS_BUILTIN}\"
__initramfs_end:
	.balign 4
	.globl __initramfs_size
__initramfs_size:
	.long __initramfs_end - __initramfs_start
")
set_source_files_properties(${INITRAMFS_DATA_S} PROPERTIES OBJECT_DEPENDS ${INITRAMFS_BUILTIN}
  COMPILE_OPTIONS "-m32")
add_library(initramfs_data OBJECT ${INITRAMFS_DATA_S})
set(INITRAMFS_OBJECTS $<TARGET_OBJECTS:initramfs_data>)

# The boot tests' archives: one fixture in every compression, and two broken ones (an archive in
# the old cpio format, and a gzip stream cut short after the piece that holds /init).
set(INITRAMFS_FIXTURE_LIST ${CMAKE_SOURCE_DIR}/init/testdata/initramfs-fixture.list)
set(INITRAMFS_FIXTURES)
foreach(ext cpio cpio.gz cpio.bz2 cpio.lzma cpio.xz cpio.lzo cpio.lz4)
  set(out ${CMAKE_BINARY_DIR}/initramfs-fixture/fixture.${ext})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/initramfs-fixture
    COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py
            --base ${CMAKE_SOURCE_DIR}/init/testdata ${INITRAMFS_FIXTURE_LIST} ${out}
    DEPENDS ${INITRAMFS_FIXTURE_LIST} ${CMAKE_SOURCE_DIR}/init/testdata/not-a-program
            ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py)
  list(APPEND INITRAMFS_FIXTURES ${out})
endforeach()
set(fixture_dir ${CMAKE_BINARY_DIR}/initramfs-fixture)
add_custom_command(OUTPUT ${fixture_dir}/old-format.cpio ${fixture_dir}/truncated.cpio.gz
  COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/init/testdata/break_archive.py ${fixture_dir}/fixture.cpio
          ${fixture_dir}/old-format.cpio ${fixture_dir}/truncated.cpio.gz
  DEPENDS ${fixture_dir}/fixture.cpio ${CMAKE_SOURCE_DIR}/init/testdata/break_archive.py)
list(APPEND INITRAMFS_FIXTURES ${fixture_dir}/old-format.cpio ${fixture_dir}/truncated.cpio.gz)
add_custom_target(initramfs-fixtures ALL DEPENDS ${INITRAMFS_FIXTURES})
