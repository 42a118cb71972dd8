# Cartesian-to-spherical coefficient tables, generated from their definition.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
set(KORVEL_CART2SPH_TABLE ${CMAKE_BINARY_DIR}/generated/cart2sph_table.cpp)
# The same rows as compile-time constants, for the bundled integral library.
set(KORVEL_CART2SPH_ROWS ${CMAKE_BINARY_DIR}/generated/cart2sph_rows.h)
add_custom_command(
  OUTPUT ${KORVEL_CART2SPH_TABLE} ${KORVEL_CART2SPH_ROWS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_cart2sph.py ${KORVEL_CART2SPH_TABLE}
          ${KORVEL_CART2SPH_ROWS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_cart2sph.py
  COMMENT "Generating the Cartesian-to-spherical tables")
list(APPEND KORVEL_GENERATED_SOURCES ${KORVEL_CART2SPH_TABLE})
