# The manual pages (packaging/man, written as man(7) sources), compressed as
# Debian keeps them and installed to PREFIX/share/man: the commands in
# section 1, the settings in section 5, the two services and the CUPS backend in section 8. Part of
# quorvel_programs. The package check reads them with man --warnings.
set(QUORVEL_MAN_PAGES "")
set(pages quorvel.1 regctl.1 spoolctl.1 quorvel-settings.5 quorvel-cups.8 quorvelsrv.8 spoolerd.8)
if(QUORVEL_GUI)
  list(APPEND pages QuorvelClient.1 QuorvelSearch.1)
endif()
# The settings page is made from its template and the settings table
# (foundation/src/config/SettingsTable.h) by tools/settingspage.
set(settings_page ${PROJECT_BINARY_DIR}/man/quorvel-settings.5)
add_custom_command(OUTPUT ${settings_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND quorvel_settings_page ${PROJECT_SOURCE_DIR}/packaging/man/quorvel-settings.5.in ${settings_page}
  DEPENDS quorvel_settings_page ${PROJECT_SOURCE_DIR}/packaging/man/quorvel-settings.5.in
  COMMENT "Settings page from the settings table"
  VERBATIM)
foreach(source IN LISTS pages)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${source})
  set(input ${PROJECT_SOURCE_DIR}/packaging/man/${source})
  if(source STREQUAL "quorvel-settings.5")
    set(input ${settings_page})
  endif()
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  set(page ${dir}/${source}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" - ${input} ${page}
    DEPENDS ${input}
    COMMENT "Manual page ${source}"
    VERBATIM)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND QUORVEL_MAN_PAGES ${page})
endforeach()
add_custom_target(quorvel_manpages ALL DEPENDS ${QUORVEL_MAN_PAGES})
add_dependencies(quorvel_programs quorvel_manpages)
