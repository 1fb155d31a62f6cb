# ---- the vDSO images ---------------------------------------------------------------------------
# Two images, one per system-call gate, each a standalone position-independent shared object
# built from the C and assembly here with no host header, stripped of its symbol table, and
# included into the kernel's read-only data by vdso-image-32.S.
set(VDSO_SRC ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso)
set(VDSO_OUT ${CMAKE_BINARY_DIR}/vdso)
file(MAKE_DIRECTORY ${VDSO_OUT})
set(VDSO_CFLAGS -m32 -march=i686 -O2 -nostdinc -isystem ${GCC_INCLUDE} -ffreestanding -fPIC
    -fno-stack-protector -fno-omit-frame-pointer -fvisibility=hidden -fno-strict-aliasing
    -Wall -Wextra -Werror)
set(VDSO_LDFLAGS -m elf_i386 -shared -T ${VDSO_SRC}/vdso32.lds
    --version-script=${VDSO_SRC}/vdso32.ver -soname=norvo-gate.so.1 -Bsymbolic
    --hash-style=sysv --eh-frame-hdr --build-id=sha1 -z max-page-size=4096 -z noexecstack)
find_program(VDSO_LD ld REQUIRED)
find_program(VDSO_OBJCOPY objcopy REQUIRED)

add_custom_command(OUTPUT ${VDSO_OUT}/vclock_gettime.o
  COMMAND ${CMAKE_C_COMPILER} ${VDSO_CFLAGS} -c ${VDSO_SRC}/vclock_gettime.c
          -o ${VDSO_OUT}/vclock_gettime.o
  DEPENDS ${VDSO_SRC}/vclock_gettime.c)

set(VDSO_IMAGES)
foreach(gate int80 sysenter)
  set(defs)
  if(gate STREQUAL "sysenter")
    set(defs -DSYSENTER)
  endif()
  add_custom_command(OUTPUT ${VDSO_OUT}/gate-${gate}.o
    COMMAND ${CMAKE_C_COMPILER} -m32 -nostdinc ${defs} -c -x assembler-with-cpp
            ${VDSO_SRC}/vdso32-gate.sx -o ${VDSO_OUT}/gate-${gate}.o
    DEPENDS ${VDSO_SRC}/vdso32-gate.sx)
  add_custom_command(OUTPUT ${VDSO_OUT}/vdso32-${gate}.so
    COMMAND ${VDSO_LD} ${VDSO_LDFLAGS} ${VDSO_OUT}/vclock_gettime.o ${VDSO_OUT}/gate-${gate}.o
            -o ${VDSO_OUT}/vdso32-${gate}.so.dbg
    COMMAND ${VDSO_OBJCOPY} -S ${VDSO_OUT}/vdso32-${gate}.so.dbg ${VDSO_OUT}/vdso32-${gate}.so
    DEPENDS ${VDSO_OUT}/vclock_gettime.o ${VDSO_OUT}/gate-${gate}.o ${VDSO_SRC}/vdso32.lds
            ${VDSO_SRC}/vdso32.ver)
  list(APPEND VDSO_IMAGES ${VDSO_OUT}/vdso32-${gate}.so)
endforeach()

set_source_files_properties(${VDSO_SRC}/vdso-image-32.S PROPERTIES
  COMPILE_OPTIONS "-Wa,-I${VDSO_OUT}"
  OBJECT_DEPENDS "${VDSO_IMAGES}")
