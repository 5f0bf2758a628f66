# Run by CPack once the Debian package is made (CPACK_POST_BUILD_SCRIPTS): adds the Built-Using
# field, which CPack cannot write, to the control file of each package, and builds it again
# with dpkg-deb, contents, modes and owners unchanged.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(work ${deb}.unpacked)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${work}/DEBIAN/control control)
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_QUON_BUILT_USING}\nDescription:"
         control "${control}")
  file(WRITE ${work}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${work} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
endforeach()
