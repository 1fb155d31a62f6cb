# Loadable modules: norvo_module(NAME SOURCES... [USES MODULE...]) builds NAME.ko into
# ${NORVO_MODULE_DIR} as a relocatable ELF object the loader takes:
#   1. the sources are compiled with the kernel's flags and MODULE defined, and linked into one
#      relocatable object;
#   2. tools/symvers.py gives the CRCs of the module's own exports (a linker script of absolute
#      __crc_ symbols, and NAME.symvers for the modules that use it);
#   3. tools/modpost.py writes the module record, __versions and the build's .modinfo strings,
#      checking every import against the kernel's and the USES modules' exports;
#   4. the final relocatable link (kernel/module.lds) gathers the exports sorted by name and adds
#      a build-id note (tools find it in /sys/module/NAME/notes).
# Every module lands in NORVO_MODULES, for modules.dep and the images.
set(NORVO_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(NORVO_VERMAGIC "${NORVO_RELEASE} SMP mod_unload modversions 686 ")
set(NORVO_MODULES "" CACHE INTERNAL "every module the build makes")
set(NORVO_MODULE_LDS ${CMAKE_SOURCE_DIR}/kernel/module.lds)

function(norvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;USES" ${ARGN})
  set(objs ${name}.module-objs)
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/ OUTPUT_VARIABLE abs_sources)
  norvo_kernel_objects(${objs} ${abs_sources})
  target_compile_definitions(${objs} PRIVATE MODULE KBUILD_MODNAME="${name}")
  set(dir ${NORVO_MODULE_DIR}/build)
  set(obj ${dir}/${name}.o)
  set(crcs ${dir}/${name}.crcs.lds)
  set(symvers ${dir}/${name}.symvers)
  set(modsrc ${dir}/${name}.mod.cc)
  set(ko ${NORVO_MODULE_DIR}/${name}.ko)
  set(uses_symvers)
  foreach(u ${M_USES})
    list(APPEND uses_symvers --symvers ${dir}/${u}.symvers)
  endforeach()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o ${obj} $<TARGET_OBJECTS:${objs}>
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${crcs} ${symvers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/symvers.py --owner ${name}
      --include ${CMAKE_SOURCE_DIR}/include --include ${CMAKE_SOURCE_DIR}/arch/x86/include
      --include ${CMAKE_CURRENT_LIST_DIR} --lds ${crcs} --symvers ${symvers} ${abs_sources}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/symvers.py ${abs_sources} ${KERNEL_HEADERS} VERBATIM)
  set(uses_files)
  foreach(u ${M_USES})
    list(APPEND uses_files ${dir}/${u}.symvers)
  endforeach()
  add_custom_command(OUTPUT ${modsrc}
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/modpost.py --name ${name} --object ${obj}
      --vermagic "${NORVO_VERMAGIC}" --symvers ${KERNEL_SYMVERS} ${uses_symvers} --out ${modsrc}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/modpost.py ${obj} ${KERNEL_SYMVERS} ${uses_files} VERBATIM)
  set(modobjs ${name}.module-record)
  norvo_kernel_objects(${modobjs} ${modsrc})
  target_compile_definitions(${modobjs} PRIVATE MODULE KBUILD_MODNAME="${name}")
  add_custom_command(OUTPUT ${ko}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r --build-id=sha1 -T ${NORVO_MODULE_LDS} -o ${ko} ${obj}
      $<TARGET_OBJECTS:${modobjs}> ${crcs}
    DEPENDS ${obj} ${modobjs} $<TARGET_OBJECTS:${modobjs}> ${crcs} ${NORVO_MODULE_LDS}
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(module-${name} ALL DEPENDS ${ko} ${symvers})
  set(NORVO_MODULES ${NORVO_MODULES} ${ko} CACHE INTERNAL "every module the build makes")
endfunction()

include(${CMAKE_SOURCE_DIR}/kernel/testmod/testmod.cmake)
include(${CMAKE_SOURCE_DIR}/modules/modules.cmake)

# The images' /lib/modules/RELEASE: the modules with modules.dep and kmod's indexes, and the list
# lines that put them into an initial RAM file system (NORVO_MODULES_LIST; empty without modules).
set(NORVO_MODULES_LIST ${NORVO_MODULE_DIR}/modules.list)
if(NORVO_MODULES)
  add_custom_command(OUTPUT ${NORVO_MODULES_LIST}
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/depmod.py
      --out ${NORVO_MODULE_DIR}/lib/modules/${NORVO_RELEASE} --subdir kernel/testmod
      --list ${NORVO_MODULES_LIST} --at /lib/modules/${NORVO_RELEASE} ${NORVO_MODULES}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/depmod.py ${NORVO_MODULES} VERBATIM)
else()
  file(WRITE ${NORVO_MODULES_LIST} "")
endif()
add_custom_target(modules-install ALL DEPENDS ${NORVO_MODULES_LIST})
