# The atomic density tables of the SAD guess are committed as the output of
# tools/sad_gen.cpp (a long run: see the command at the top of that file) and
# embedded in the program as their zstd frames. The generator is built here
# but never run by the build.
function(korvel_sad_tables target)
  korvel_embed_file(${CMAKE_SOURCE_DIR}/scf/sad_light.txt.zst sad_light_zst light)
  korvel_embed_file(${CMAKE_SOURCE_DIR}/scf/sad_heavy.txt.zst sad_heavy_zst heavy)
  target_sources(${target} PRIVATE ${light} ${heavy})
endfunction()
list(APPEND KORVEL_GENERATED_TARGET_HOOKS korvel_sad_tables)

add_executable(sad_gen ${CMAKE_SOURCE_DIR}/tools/sad_gen.cpp)
set_target_properties(sad_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_compile_options(sad_gen PRIVATE ${KORVEL_ENGINE_FLAGS})
target_link_libraries(sad_gen PRIVATE korvel_core)
