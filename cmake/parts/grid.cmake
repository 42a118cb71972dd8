# DFT grid tables generated at build time: the Lebedev spheres rebuilt from
# their orbit table, and the basis-function kernels.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/dft)

set(KORVEL_LEBEDEV_POINTS ${CMAKE_BINARY_DIR}/generated/dft/lebedev_points.cpp)
add_custom_command(
  OUTPUT ${KORVEL_LEBEDEV_POINTS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lebedev_points.py
          ${CMAKE_SOURCE_DIR}/dft/lebedev_orbits.txt ${KORVEL_LEBEDEV_POINTS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/lebedev_points.py ${CMAKE_SOURCE_DIR}/dft/lebedev_orbits.txt
  COMMENT "Building the Lebedev spheres")
list(APPEND KORVEL_GENERATED_SOURCES ${KORVEL_LEBEDEV_POINTS})

set(KORVEL_GTO_KERNELS ${CMAKE_BINARY_DIR}/generated/dft/gto_kernels.cpp)
add_custom_command(
  OUTPUT ${KORVEL_GTO_KERNELS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gto_kernels.py ${KORVEL_GTO_KERNELS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gto_kernels.py ${CMAKE_SOURCE_DIR}/tools/gen_cart2sph.py
  COMMENT "Generating the basis-function kernels")
list(APPEND KORVEL_GENERATED_SOURCES ${KORVEL_GTO_KERNELS})
