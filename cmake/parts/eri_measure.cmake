# The measurement of the quartets on the basis library's tight high-l shells
# against an installed libcint (tools/measure_tight_pairs.cpp): built here,
# never run by the build.
add_executable(measure_tight_pairs ${CMAKE_SOURCE_DIR}/tools/measure_tight_pairs.cpp)
set_target_properties(measure_tight_pairs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_compile_options(measure_tight_pairs PRIVATE ${KORVEL_ENGINE_FLAGS})
target_link_libraries(measure_tight_pairs PRIVATE korvel_core ${CMAKE_DL_LIBS})
target_include_directories(measure_tight_pairs PRIVATE ${CMAKE_SOURCE_DIR}/tests)
