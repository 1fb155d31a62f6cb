# The loader's test modules: tiny relocatable objects compiled with the kernel's flags (no link),
# whose bytes the test image carries so that its suites can load real module images from memory.
# The general module build will take over compiling them.
set(MODTEST_DIR ${CMAKE_SOURCE_DIR}/kernel/module_test_mods)
set(MODTEST_NAMES modtest_a modtest_b modtest_c modtest_d modtest_e modtest_f modtest_g modtest_h)
set(MODTEST_INC)
foreach(dir ${KERNEL_INCLUDES})
  list(APPEND MODTEST_INC -I${dir})
endforeach()
set(MODTEST_OBJS)
set(MODTEST_ASM ${CMAKE_BINARY_DIR}/generated/module_test_images.S)
set(MODTEST_ASM_TEXT "/* Generated: the test modules' object files. */\n\t.section .rodata, \"a\"\n")
foreach(m ${MODTEST_NAMES})
  set(obj ${CMAKE_BINARY_DIR}/module_test_mods/${m}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/module_test_mods
    COMMAND ${CMAKE_CXX_COMPILER} -x c++ ${KERNEL_CXX_FLAGS} ${MODTEST_INC} -D__KERNEL__ -DMODULE
            -c ${MODTEST_DIR}/${m}.cxx -o ${obj}
    DEPENDS ${MODTEST_DIR}/${m}.cxx ${MODTEST_DIR}/modtest.h
            ${CMAKE_SOURCE_DIR}/include/norvo/module.h ${CMAKE_SOURCE_DIR}/include/norvo/tracepoint.h
            ${CMAKE_SOURCE_DIR}/include/norvo/jump_label.h
            ${CMAKE_SOURCE_DIR}/include/trace/define_trace.h ${CMAKE_SOURCE_DIR}/include/trace/event_gen.h
            ${CMAKE_SOURCE_DIR}/include/norvo/trace_events.h ${MODTEST_DIR}/modtest_h_events.h
    COMMENT "test module ${m}" VERBATIM)
  list(APPEND MODTEST_OBJS ${obj})
  string(APPEND MODTEST_ASM_TEXT "\t.balign 4\n\t.globl ${m}_image\n${m}_image:\n"
    "\t.incbin \"${obj}\"\n\t.globl ${m}_image_end\n${m}_image_end:\n")
endforeach()
file(GENERATE OUTPUT ${MODTEST_ASM} CONTENT "${MODTEST_ASM_TEXT}")
set_source_files_properties(${MODTEST_ASM} PROPERTIES OBJECT_DEPENDS "${MODTEST_OBJS}"
  COMPILE_OPTIONS "-m32")
add_library(kernel_module_test_images OBJECT ${MODTEST_ASM})
list(APPEND KERNEL_TEST_OBJECTS $<TARGET_OBJECTS:kernel_module_test_images>)
