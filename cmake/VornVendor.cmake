# Outside libraries the pages load (three.js, the QWebChannel client script), pinned in
# public-vendor/package.json. The chosen files are copied into a staging folder of the build and
# built into the program as a tree of their own, so nothing is fetched from another host at run time.
set(VORN_VENDOR_MODULES "${CMAKE_SOURCE_DIR}/public-vendor/node_modules")
if(NOT EXISTS "${VORN_VENDOR_MODULES}/three/package.json" OR NOT EXISTS "${VORN_VENDOR_MODULES}/qwebchannel/package.json")
  message(FATAL_ERROR "The page libraries are not installed: run `npm ci --prefix public-vendor` "
                      "(scripts/build.sh does it), then configure again.")
endif()

# <path the pages ask for> <file under node_modules>; three keeps its own layout, so the import map's
# "three/addons/" prefix is one folder.
set(VORN_VENDOR_FILES
  "vendor/three/build/three.module.js" "three/build/three.module.js"
  "vendor/three/examples/jsm/loaders/GLTFLoader.js" "three/examples/jsm/loaders/GLTFLoader.js"
  "vendor/three/examples/jsm/utils/BufferGeometryUtils.js" "three/examples/jsm/utils/BufferGeometryUtils.js"
  "vendor/three/examples/jsm/controls/OrbitControls.js" "three/examples/jsm/controls/OrbitControls.js"
  "vendor/three/LICENSE" "three/LICENSE"
  "qwebchannel.js" "qwebchannel/qwebchannel.js")

set(VORN_VENDOR_TREE "${CMAKE_BINARY_DIR}/vendor-tree")
set(_wanted "")
list(LENGTH VORN_VENDOR_FILES _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET VORN_VENDOR_FILES ${_i} _dest)
  list(GET VORN_VENDOR_FILES ${_j} _src)
  # COPYONLY makes the source a configure dependency: a new `npm ci` re-stages the files.
  configure_file("${VORN_VENDOR_MODULES}/${_src}" "${VORN_VENDOR_TREE}/${_dest}" COPYONLY)
  list(APPEND _wanted "${VORN_VENDOR_TREE}/${_dest}")
endforeach()
# A file dropped from the list leaves the staging folder too.
file(GLOB_RECURSE _staged LIST_DIRECTORIES false "${VORN_VENDOR_TREE}/*")
foreach(_file IN LISTS _staged)
  if(NOT _file IN_LIST _wanted)
    file(REMOVE "${_file}")
  endif()
endforeach()
