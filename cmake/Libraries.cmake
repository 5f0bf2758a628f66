# The libraries the code is made of: one a folder, each including only what it links. A folder's
# headers are included by their path from src/ ("host/fs/atomic_file.h", "server/..."), through an
# include root in the build tree that holds that one folder and nothing else. So a header of a
# library that is not linked, a layer above, say, is not found, and the build fails where the
# include is written.

# quon_library(TARGET FOLDER): the static library of the current source folder, whose headers
# are included as "FOLDER/name.h". Sources, links and tests are added by the folder itself.
function(quon_library target folder)
  quon_include_root(root ${target} ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${root})
  # The sanitizers' runtime makes system calls of its own, which the filters must allow, and its
  # code runs slower, which the parse child's limits allow for.
  if(QUON_SANITIZE)
    target_compile_definitions(${target} PRIVATE QUON_SANITIZED)
  endif()
endfunction()

# quon_header(TARGET FILE): a header-only library of one header of src/, included by its name.
function(quon_header target file)
  quon_include_root(root ${target} ${file} ${PROJECT_SOURCE_DIR}/src/${file})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${root})
endfunction()

# Makes the include root of `target`: a folder in the build tree where `name` links to `original`.
function(quon_include_root out target name original)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${original} ${root}/${name} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()
