# How the helper is linked. A run of the helper costs little more than its start-up, and
# every shared object mapped at start-up adds page faults to each run, whatever the command:
# so SQLite, libsodium and the C++ runtime are linked from the static archives Debian ships,
# and libplist and libsystemd are loaded only by the commands that use them (their sonames
# are compiled in). Where an archive is missing, the shared library is linked instead.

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

quon_static_or_shared(quon_sqlite SQLITE libsqlite3.a m)
quon_static_or_shared(quon_sodium SODIUM libsodium.a Threads::Threads)

# Headers only: the code loads these two itself.
find_library(QUON_LIBPLIST NAMES plist-2.0 HINTS ${PLIST_LIBRARY_DIRS} REQUIRED)
find_library(QUON_LIBSYSTEMD NAMES systemd HINTS ${SYSTEMD_LIBRARY_DIRS} REQUIRED)
quon_soname(QUON_LIBPLIST_SONAME ${QUON_LIBPLIST})
quon_soname(QUON_LIBSYSTEMD_SONAME ${QUON_LIBSYSTEMD})
add_library(quon_loaded_libraries INTERFACE)
target_include_directories(quon_loaded_libraries INTERFACE ${PLIST_INCLUDE_DIRS}
                                                           ${SYSTEMD_INCLUDE_DIRS})
target_compile_definitions(quon_loaded_libraries INTERFACE
                           QUON_LIBPLIST_SONAME="${QUON_LIBPLIST_SONAME}"
                           QUON_LIBSYSTEMD_SONAME="${QUON_LIBSYSTEMD_SONAME}")
target_link_libraries(quon_loaded_libraries INTERFACE ${CMAKE_DL_LIBS})

# The C++ runtime from its archives, for the programs the front-end starts; the sanitizers
# need the shared one.
add_library(quon_static_runtime INTERFACE)
if(NOT QUON_SANITIZE)
  target_link_options(quon_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()
