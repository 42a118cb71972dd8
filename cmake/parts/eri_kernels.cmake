# Generated electron-repulsion kernels: tools/gen_eri_kernels.py writes one
# source per kernel and the two kernel tables into the build tree. They are
# compiled as a library of their own with fused multiply-add contraction.
# KORVEL_ERI_KERNELS=OFF builds the tables empty (every quartet on the generic
# Rys path), to measure what the kernels gain.
option(KORVEL_ERI_KERNELS "Build the generated ERI kernels" ON)
set(KORVEL_ERI_MEMBERS_FILE ${CMAKE_SOURCE_DIR}/tools/eri_kernel_members.txt)
if(KORVEL_ERI_KERNELS)
  set(KORVEL_ERI_MEMBERS ${KORVEL_ERI_MEMBERS_FILE})
else()
  set(KORVEL_ERI_MEMBERS --none)
endif()
set(KORVEL_ERI_GENERATOR ${CMAKE_SOURCE_DIR}/tools/gen_eri_kernels.py)
set(KORVEL_ERI_C2S ${KORVEL_CART2SPH_TABLE})
set(KORVEL_ERI_OUTDIR ${CMAKE_BINARY_DIR}/generated/eri_kernels)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVEL_ERI_MEMBERS_FILE}
             ${KORVEL_ERI_GENERATOR})

execute_process(
  COMMAND ${Python3_EXECUTABLE} ${KORVEL_ERI_GENERATOR} --list ${KORVEL_ERI_MEMBERS}
  OUTPUT_VARIABLE KORVEL_ERI_FILES
  RESULT_VARIABLE KORVEL_ERI_LIST_RESULT)
if(NOT KORVEL_ERI_LIST_RESULT EQUAL 0)
  message(FATAL_ERROR "gen_eri_kernels.py --list failed (its message is above)")
endif()
string(REPLACE "\n" ";" KORVEL_ERI_FILES "${KORVEL_ERI_FILES}")
list(FILTER KORVEL_ERI_FILES EXCLUDE REGEX "^$")
list(TRANSFORM KORVEL_ERI_FILES PREPEND ${KORVEL_ERI_OUTDIR}/)

add_custom_command(
  OUTPUT ${KORVEL_ERI_FILES}
  COMMAND ${Python3_EXECUTABLE} ${KORVEL_ERI_GENERATOR} ${KORVEL_ERI_MEMBERS}
          ${KORVEL_ERI_C2S} ${KORVEL_ERI_OUTDIR}
  DEPENDS ${KORVEL_ERI_GENERATOR} ${KORVEL_ERI_MEMBERS_FILE} ${KORVEL_ERI_C2S}
  COMMENT "Generating ERI kernels")

add_library(korvel_eri_kernels OBJECT ${KORVEL_ERI_FILES})
target_include_directories(korvel_eri_kernels PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(korvel_eri_kernels PRIVATE -march=x86-64-v3 -ffp-contract=fast
                       ${KORVEL_WARNING_FLAGS})

function(korvel_link_eri_kernels target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:korvel_eri_kernels>)
endfunction()
list(APPEND KORVEL_GENERATED_TARGET_HOOKS korvel_link_eri_kernels)

# The generator's own checks: the members table holds the complete kernel set
# and the folded constants are the stored coefficients' products.
enable_testing()
add_test(NAME eri_kernel_generator
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/test_gen_eri_kernels.py
                 ${KORVEL_ERI_MEMBERS_FILE} ${KORVEL_ERI_C2S})
