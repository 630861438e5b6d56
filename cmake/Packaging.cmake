# Installation and packages: `cmake --build --preset release --target package` makes a Debian
# package on Linux (the three programs, their manual pages and bash completion), and the same
# target of the windows-release preset a zip of the three programs with xdelta3.exe.
include(GNUInstallDirs)

set(zarn_programs zarn fennick zarn-publish)
foreach(program IN LISTS zarn_programs)
  if(NOT TARGET ${program})
    return()
  endif()
endforeach()

set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "Orvane Interactive")
set(CPACK_PACKAGE_CONTACT "Orvane Interactive <packages@orvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "content-update client with signed repositories")
# Debian wants the lines of the long description under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "zarn keeps a desktop application up to date from a signed, versioned\n"
       "content repository: it checks the repository's metadata along an OpenPGP\n"
       "chain, downloads patches (resumable, with an optional speed limit) and\n"
       "applies them with xdelta3. fennick starts the newest installed launcher;\n"
       "zarn-publish makes and maintains the repositories.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip: the three programs (self-contained) and the xdelta3 program they run, at its top.
  install(TARGETS ${zarn_programs} RUNTIME DESTINATION .)
  find_program(ZARN_XDELTA3_EXE xdelta3.exe HINTS ${ZARN_WINDOWS_DEPS}/bin NO_CMAKE_FIND_ROOT_PATH)
  if(ZARN_XDELTA3_EXE)
    install(PROGRAMS ${ZARN_XDELTA3_EXE} DESTINATION .)
  else()
    message(WARNING "xdelta3.exe not found (scripts/windows-deps.sh makes it): the zip lacks it")
  endif()
  set(CPACK_GENERATOR ZIP)
  # The windows preset's build trusts the sandbox root key (whose secret half the test fixtures
  # hold): its zip says so in its name, so that it is not taken for the one to hand out.
  set(package_marker "")
  if(sandbox)
    set(package_marker -sandbox)
  endif()
  set(CPACK_PACKAGE_FILE_NAME zarn-${PROJECT_VERSION}-windows-x64${package_marker})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

install(TARGETS ${zarn_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages from README.md (scripts/make-man.sh), built with the programs.
find_program(ZARN_LOWDOWN lowdown)
if(ZARN_LOWDOWN)
  set(man_dir ${CMAKE_BINARY_DIR}/man)
  set(man_pages ${man_dir}/zarn.1 ${man_dir}/fennick.1 ${man_dir}/zarn-publish.1)
  add_custom_command(
    OUTPUT ${man_pages}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-man.sh ${PROJECT_SOURCE_DIR}/README.md ${man_dir}
            ${PROJECT_VERSION}
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/scripts/make-man.sh
    COMMENT "Manual pages from README.md")
  add_custom_target(man ALL DEPENDS ${man_pages})
  foreach(page IN LISTS man_pages)
    # Debian keeps manual pages compressed.
    get_filename_component(name ${page} NAME)
    add_custom_command(OUTPUT ${page}.gz COMMAND gzip -9nf -k ${page} DEPENDS ${page})
    list(APPEND man_gz ${page}.gz)
  endforeach()
  add_custom_target(man_gz ALL DEPENDS ${man_gz})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "lowdown not found (scripts/install-deps.sh installs it): no manual pages")
endif()

# Bash completion, looked up by command name.
foreach(program zarn zarn-publish)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/zarn.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

# What Debian asks of every package: the copyright and a compressed changelog.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/zarn)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/copyright
               COPYONLY)
set(changelog ${CMAKE_BINARY_DIR}/debian/changelog)
file(WRITE ${changelog}
     "zarn (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${CPACK_PACKAGE_CONTACT}  Thu, 02 Apr 2020 12:00:00 +0000\n")
add_custom_command(OUTPUT ${changelog}.gz COMMAND gzip -9nf -k ${changelog} DEPENDS ${changelog})
add_custom_target(debian_changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${doc_dir})
install(FILES ${changelog}.gz DESTINATION ${doc_dir} RENAME changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; xdelta3 is run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdelta3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, gnupg")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
