# The basis-set library and the list of its records that need an effective
# core potential (tools/basis_library.py writes both from the published
# basis-set data files) are embedded in the program as their zstd frames.
function(korvel_basis_library target)
  korvel_embed_file(${CMAKE_SOURCE_DIR}/basis/basis_library.txt.zst basis_library_zst source)
  korvel_embed_file(${CMAKE_SOURCE_DIR}/basis/basis_ecp.txt.zst basis_ecp_zst ecp)
  target_sources(${target} PRIVATE ${source} ${ecp})
endfunction()
list(APPEND KORVEL_GENERATED_TARGET_HOOKS korvel_basis_library)

# With the data directory given, a test rebuilds the library and the list
# from it and requires the committed ones to be identical.
set(KORVEL_BASIS_DATA "" CACHE PATH "basis folder of the published basis-set data files")
