# How the helper is linked. A run of the helper costs little more than its start-up, and
# everything mapped and relocated at start-up adds page faults to each run, whatever the
# command: so libsodium and the C++ runtime are linked from the static archives Debian ships
# (the shared library where an archive is missing), and libplist, libexpat,
# libxml2, libsystemd and SQLite are loaded only by the commands that use them (their sonames
# are compiled in). SQLite has an archive too, but linked in, its relocated tables and libm cost
# every start a quarter of a do-nothing program's.

find_package(Threads REQUIRED)

# The soname of the shared library `file`, as the dynamic loader asks for it.
function(quon_soname out file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE failed ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" match "${dump}")
  if(failed OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the soname of ${file}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# quon_static_or_shared(<target> <pkg prefix> <archive name> <extra libs...>): an interface
# target with the package's headers and its static archive, or the shared library.
function(quon_static_or_shared target prefix archive)
  find_library(${prefix}_ARCHIVE NAMES ${archive} HINTS ${${prefix}_LIBRARY_DIRS} NO_CACHE)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
  if(${prefix}_ARCHIVE AND NOT QUON_SANITIZE)
    target_link_libraries(${target} INTERFACE ${${prefix}_ARCHIVE} ${ARGN})
  else()
    target_link_libraries(${target} INTERFACE PkgConfig::${prefix})
  endif()
endfunction()

quon_static_or_shared(quon_sodium SODIUM libsodium.a Threads::Threads)

# Headers only: the code loads these itself.
add_library(quon_loaded_libraries INTERFACE)
foreach(lib IN ITEMS PLIST:plist-2.0 EXPAT:expat XML2:xml2 SYSTEMD:systemd SQLITE:sqlite3)
  string(REPLACE ":" ";" lib ${lib})
  list(GET lib 0 prefix)
  list(GET lib 1 name)
  find_library(QUON_LIB${prefix} NAMES ${name} HINTS ${${prefix}_LIBRARY_DIRS} REQUIRED)
  quon_soname(soname ${QUON_LIB${prefix}})
  set(QUON_LIB${prefix}_SONAME ${soname})  # for the package's Depends
  target_include_directories(quon_loaded_libraries INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_definitions(quon_loaded_libraries INTERFACE QUON_LIB${prefix}_SONAME="${soname}")
endforeach()
target_link_libraries(quon_loaded_libraries INTERFACE ${CMAKE_DL_LIBS})

# The C++ runtime from its archives, for the programs the front-end starts; the sanitizers
# need the shared one.
add_library(quon_static_runtime INTERFACE)
if(NOT QUON_SANITIZE)
  target_link_options(quon_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()
