# Joins the prelude's numbered files in name order into one C++ source holding the text.
# Run as: cmake -DPRELUDE_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_prelude.cmake
file(GLOB _parts LIST_DIRECTORIES false "${PRELUDE_DIR}/*.js")
list(SORT _parts)
set(_text "")
foreach(_part ${_parts})
  file(READ "${_part}" _body)
  string(APPEND _text "${_body}\n")
endforeach()
if(_text MATCHES "\\)vorn_prelude\"")
  message(FATAL_ERROR "the prelude contains the raw-string delimiter )vorn_prelude\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from runtime/prelude/*.js at build time.\n#include \"runtime/host/prelude.hpp\"\n\n"
  "namespace vorn {\nconst std::string_view prelude_source = R\"vorn_prelude(${_text})vorn_prelude\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
