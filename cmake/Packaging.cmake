# What every build installs beside the programs, its layout test, and behind QUON_PACKAGE the
# Debian package, built by CPack (scripts/package.sh sets the option, builds and checks it).
# Only the package asks dpkg anything, so a developer build needs no dpkg tools.
option(QUON_PACKAGE "Configure the Debian package (CPack; asks dpkg-query for Depends)" OFF)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(BUILD_TESTING)
  # The layout of a source install; scripts/package.sh checks the package's the same way.
  add_test(NAME Install.Layout
           COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/check_layout.sh install ${CMAKE_BINARY_DIR})
  set_tests_properties(Install.Layout PROPERTIES ENVIRONMENT CMAKE=${CMAKE_COMMAND})
endif()

# The package's version is the project's, with this Debian revision.
set(QUON_DEB_REVISION 1)
if(NOT QUON_PACKAGE)
  return()
endif()
set(QUON_DEB_VERSION ${PROJECT_VERSION}-${QUON_DEB_REVISION})
set(QUON_MAINTAINER "Quon maintainers <maintainers@quon.invalid>")

# The changelog's latest entry must name the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelogTop LIMIT_COUNT 1)
string(FIND "${changelogTop}" "${PROJECT_NAME} (${QUON_DEB_VERSION}) " changelogAt)
if(NOT changelogAt EQUAL 0)
  message(FATAL_ERROR "packaging/changelog begins with \"${changelogTop}\"; add an entry for "
                      "${PROJECT_NAME} (${QUON_DEB_VERSION}) at its top")
endif()

set(changelogGz ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelogGz}
                   COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh
                           ${PROJECT_SOURCE_DIR}/packaging/changelog ${changelogGz}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelogGz})

# Only the package carries the Debian changelog; a source install leaves it out. The loader's
# package has both files of its own folder.
install(FILES ${changelogGz} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${changelogGz} ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quon-launchctl COMPONENT launchctl_debian
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUON_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT ${QUON_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUON_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description begins with its own synopsis. CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays CPack's default: any other value is put before every package's description, which
# would give the loader the helper's synopsis and the helper its own twice.
set(helperSynopsis "privileged helper of the Quon VPN-server front-end")
# Lines of at most 79 characters, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "The Quon front-end runs as an ordinary user and runs this helper with root
rights for each job that needs them: starting and stopping the L2TP and PPTP
services, installing the configuration files it stages, keeping the VPN's
shared secret in the System keychain and enrolling the VPN key-agent account
in a directory node.
.
The package also holds the administrators' tools: quon-keychain, over that
keychain, and quon-doctor, a read-only diagnosis of everything the helper
relies on.")
# Depends comes from the shared libraries the programs are linked with, and from those the
# helper loads on first use (dpkg-shlibdeps cannot see these): the packages that hold them here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package that holds `file`, in `out`. dpkg records some libraries under /lib, which
# merged /usr makes the same file as under /usr/lib: both names are asked.
function(quon_owner_of file out)
  string(REGEX REPLACE "^/usr/" "/" unmerged "${file}")
  foreach(path IN ITEMS "${file}" "${unmerged}")
    execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner
                    RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0)
      string(REGEX REPLACE "[:,].*" "" package "${owner}")
      set(${out} ${package} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
set(loadedDepends "")
set(loadedSonames "")
foreach(prefix IN ITEMS PLIST EXPAT XML2 SQLITE SYSTEMD)
  get_filename_component(library ${QUON_LIB${prefix}} REALPATH)
  quon_owner_of(${library} package)
  if(NOT package)
    message(FATAL_ERROR "no package holds ${library}, which the helper loads")
  endif()
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package} OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "-[^-]*$" "" upstream "${version}")
  list(APPEND loadedDepends "${package} (>= ${upstream})")
  list(APPEND loadedSonames ${QUON_LIB${prefix}_SONAME})
  # The loader loads the same but SQLite and libxml2 (only rewrites check with it): the parse
  # child's readers and sd-bus.
  if(NOT prefix STREQUAL SQLITE AND NOT prefix STREQUAL XML2)
    list(APPEND loaderDepends "${package} (>= ${upstream})")
    list(APPEND loaderSonames ${QUON_LIB${prefix}_SONAME})
  endif()
endforeach()
# The postinst makes the group "quon" and the user "_quonparse" with addgroup and adduser.
list(APPEND loadedDepends adduser)
list(JOIN loadedDepends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# What the helper starts or talks to, which a minimal install may lack; one package a line.
set(recommends
    psmisc  # killall, which "stopServerOld" starts
    dbus    # the system bus, which "show" signals
)
list(JOIN recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
# For scripts/package.sh, which checks that Depends names each of them.
list(JOIN loadedSonames "\n" lines)
file(WRITE ${CMAKE_BINARY_DIR}/loaded-libraries.txt "${lines}\n")
list(JOIN loaderSonames "\n" lines)
file(WRITE ${CMAKE_BINARY_DIR}/loader-loaded-libraries.txt "${lines}\n")

# Built-Using: the source packages of what is linked in from static archives (libsodium and the
# C++ runtime, see Linking.cmake), asked of dpkg-query here.
find_library(sodiumArchive NAMES libsodium.a HINTS ${SODIUM_LIBRARY_DIRS} NO_CACHE)
set(staticArchives ${sodiumArchive})
foreach(name IN ITEMS libstdc++.a libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND staticArchives ${archive})
endforeach()
set(builtUsing "")
foreach(archive IN LISTS staticArchives)
  get_filename_component(archive ${archive} REALPATH)
  quon_owner_of(${archive} package)
  if(NOT package)
    message(FATAL_ERROR "no package holds ${archive}, which the programs are linked with")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${package}
                  OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND builtUsing "${source}")
endforeach()
list(REMOVE_DUPLICATES builtUsing)
list(JOIN builtUsing ", " CPACK_QUON_BUILT_USING)
# CPack writes no Built-Using field; this script adds it to the finished package.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebBuiltUsing.cmake)

# The maintainer scripts: the group "quon", the parse child's user "_quonparse" and the
# set-user-id override of the helper; the loader's preinst keeps a launchctl of the
# administrator's own.
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                              ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_LAUNCHCTL_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/launchctl/preinst)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Two packages: quon-helper (the helper, the tools, the changelog) and quon-launchctl (the
# service loader), which the helper only recommends, so that an administrator with a loader
# of their own can leave it out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified debian launchctl launchctl_debian)
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_HELPER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "${helperSynopsis}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS "quon-launchctl, psmisc, dbus")
set(CPACK_DEBIAN_LAUNCHCTL_PACKAGE_NAME quon-launchctl)
set(CPACK_DEBIAN_LAUNCHCTL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LAUNCHCTL_PACKAGE_SECTION admin)
# The loader does nothing without systemd.
list(APPEND loaderDepends systemd)
list(JOIN loaderDepends ", " CPACK_DEBIAN_LAUNCHCTL_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_LAUNCHCTL_DESCRIPTION
    "service loader over systemd for the Quon VPN-server helper
launchctl gives the launch-daemon property lists in /Library/LaunchDaemons the
meaning launchd gives them, and lets systemd carry it out: load, unload, start,
stop and list jobs, each as a unit of its own, with an override store of the
jobs enabled and disabled. The Quon helper starts it as /bin/launchctl.")
include(CPack)
cpack_add_component_group(helper)
cpack_add_component_group(launchctl)
cpack_add_component(Unspecified GROUP helper)
cpack_add_component(debian GROUP helper)
cpack_add_component(launchctl GROUP launchctl)
cpack_add_component(launchctl_debian GROUP launchctl)
