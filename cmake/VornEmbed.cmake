# Built-in file trees: a folder of the source tree becomes constant data inside the program.
# The generator writes one .cpp per tree whose file contents come in through the assembler's
# .incbin, so even a few megabytes of drivers compile in a moment.
add_executable(vorn_embed_tree ${CMAKE_SOURCE_DIR}/tools/embed_tree.cpp)

# vorn_embed_tree_target(<target> <symbol> <folder>) adds the generated source to <target>;
# the tree is reachable in C++ as `extern const vorn::EmbeddedDir <symbol>;`.
function(vorn_embed_tree target symbol folder)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(_out "${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND vorn_embed_tree "${symbol}" "${folder}" "${_out}"
    DEPENDS vorn_embed_tree ${_files}
    COMMENT "Embedding ${folder} as ${symbol}"
    VERBATIM)
  # Only data: loading the target's precompiled header would cost more than the file itself.
  set_source_files_properties("${_out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
