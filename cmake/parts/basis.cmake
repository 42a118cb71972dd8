# The basis-set library (tools/basis_library.py writes it from the published
# basis-set data files) is embedded in the program as its zstd frame.
function(korvel_basis_library target)
  korvel_embed_file(${CMAKE_SOURCE_DIR}/basis/basis_library.txt.zst basis_library_zst source)
  target_sources(${target} PRIVATE ${source})
endfunction()
list(APPEND KORVEL_GENERATED_TARGET_HOOKS korvel_basis_library)

# With the data directory given, a test rebuilds the library from it and
# requires the committed one to be identical.
set(KORVEL_BASIS_DATA "" CACHE PATH "basis folder of the published basis-set data files")
