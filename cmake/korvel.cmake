# Hooks for generated sources and embedded data.
#
# Components that generate code or embed data append to these lists from
# their own cmake/*.cmake fragment, which keeps the top-level file stable.
set(KORVEL_GENERATED_SOURCES)
set(KORVEL_GENERATED_TARGET_HOOKS)


function(korvel_add_generated target)
  foreach(hook ${KORVEL_GENERATED_TARGET_HOOKS})
    cmake_language(CALL ${hook} ${target})
  endforeach()
endfunction()

# Embeds a binary file as a byte array: defines <symbol> and <symbol>_size.
function(korvel_embed_file input symbol out_var)
  set(output ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed_file.py ${input} ${symbol} ${output}
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/tools/embed_file.py
    COMMENT "Embedding ${symbol}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

# The fragments come last so that they can use the functions above.
file(GLOB KORVEL_CMAKE_FRAGMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/parts/*.cmake)
foreach(fragment ${KORVEL_CMAKE_FRAGMENTS})
  include(${fragment})
endforeach()
