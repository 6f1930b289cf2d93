# The manual pages (packaging/man, written as man(7) sources), compressed as
# Debian keeps them and installed to PREFIX/share/man: the commands in
# section 1, the settings in section 5, the two services in section 8. Part of
# quorvel_programs. The package check reads them with man --warnings.
set(QUORVEL_MAN_PAGES "")
set(pages quorvel.1 regctl.1 spoolctl.1 quorvel-settings.5 quorvelsrv.8 spoolerd.8)
if(QUORVEL_GUI)
  list(APPEND pages QuorvelClient.1 QuorvelSearch.1)
endif()
foreach(source IN LISTS pages)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${source})
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  set(page ${dir}/${source}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" - ${PROJECT_SOURCE_DIR}/packaging/man/${source} ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${source}
    COMMENT "Manual page ${source}"
    VERBATIM)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND QUORVEL_MAN_PAGES ${page})
endforeach()
add_custom_target(quorvel_manpages ALL DEPENDS ${QUORVEL_MAN_PAGES})
add_dependencies(quorvel_programs quorvel_manpages)
