# Manual pages made from the programs' own --help with help2man, compressed
# as Debian keeps them, and installed to PREFIX/share/man: the commands in
# section 1, the two services in section 8. Part of quorvel_programs.
find_program(QUORVEL_HELP2MAN help2man)
if(NOT QUORVEL_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (scripts/install-deps.sh installs it)")
  return()
endif()

# quorvel_man_page(TARGET SECTION "what it is")
set(QUORVEL_MAN_PAGES "")
function(quorvel_man_page target section name)
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  set(page ${dir}/${target}.${section})
  # --help needs no display, and reads nothing of a system root.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen QUORVEL_ROOT=${PROJECT_BINARY_DIR}/man/no-root
      ${QUORVEL_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
      --section=${section} --name=${name} --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target}
    COMMENT "Manual page ${target}(${section})"
    VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(QUORVEL_MAN_PAGES ${QUORVEL_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

quorvel_man_page(quorvel 1 "command-line tool of Quorvel Client: queues, servers and the service")
quorvel_man_page(regctl 1 "reads and writes the registry of Quorvel Client")
quorvel_man_page(spoolctl 1 "printers, ports, drivers and jobs of the Quorvel Client print spooler")
if(QUORVEL_GUI)
  quorvel_man_page(QuorvelClient 1 "tray program of Quorvel Client for one desktop session")
  quorvel_man_page(QuorvelSearch 1 "searches the print server's printers and installs their queues")
endif()
quorvel_man_page(quorvelsrv 8 "the service of Quorvel Client")
quorvel_man_page(spoolerd 8 "the print spooler of Quorvel Client")
add_custom_target(quorvel_manpages ALL DEPENDS ${QUORVEL_MAN_PAGES})
add_dependencies(quorvel_programs quorvel_manpages)
