# Installation (`cmake --install <build> [--prefix DIR]`) and the Debian
# package (scripts/package.sh).
#
# PREFIX/lib/quorvel   the programs and the libraries they load: the system
#                      finds its own programs and libraries in the folder of
#                      the running program
# PREFIX/bin           links to the commands people run
# PREFIX/sbin          links to the two services
# PREFIX/share/man     their manual pages, and those of the two services
# PREFIX/share/doc/quorvel
#                      the administrator's guide (README.Debian), and in
#                      pictures/ the windows users see (packaging/pictures,
#                      drawn by scripts/dialog-pictures.sh)
# PREFIX/share/icons/hicolor/scalable/apps
#                      quorvel.svg: the product's icon
# PREFIX/lib/systemd/system
#                      quorvel.service (as "quorvelsrv -is" writes it, with a
#                      drop-in that orders it after the spooler) and
#                      quorvel-spoolerd.service; quorvel-failed@.service, which
#                      says in the journal why either is down for good
# /etc/xdg/autostart   quorvel-client.desktop: the tray program in every
#                      desktop session
# /etc/logrotate.d     quorvel: rotation of the logs written as root
# /var/lib/quorvel     the system root, its service folders owned by root and
#                      writable by root alone; the product's port monitor is
#                      registered with the spooler there
# For prefixes other than /usr and /usr/local the last two go below the prefix
# (PREFIX/etc/xdg/autostart, PREFIX/var/lib/quorvel); QUORVEL_AUTOSTART_DIR and
# QUORVEL_SYSTEM_ROOT set them. Under DESTDIR (packages) the system root is
# left to the package's own scripts.
include(GNUInstallDirs)
set(QUORVEL_PROGRAM_DIR "lib/quorvel" CACHE STRING
  "Folder of the programs and the libraries they load, below the prefix")
set(QUORVEL_SYSTEM_ROOT "" CACHE PATH
  "System root of the installed programs (empty: /var/lib/quorvel for the prefixes /usr and /usr/local)")
set(QUORVEL_AUTOSTART_DIR "" CACHE PATH
  "XDG autostart folder (empty: /etc/xdg/autostart for the prefixes /usr and /usr/local)")

set(QUORVEL_INSTALLED
  quorvelsrv rundll32 quorvel quorvelconfig
  regctl spoolerd spoolctl tcpmon localmon
  quorvelport quorvelnetmon locale kerbauth)
# The commands linked into PREFIX/bin, and the two services into PREFIX/sbin
# (an administrator starts them by hand where systemd does not run).
set(QUORVEL_COMMANDS quorvel regctl spoolctl)
set(QUORVEL_ADMIN_COMMANDS quorvelsrv spoolerd)
if(QUORVEL_GUI)
  list(APPEND QUORVEL_INSTALLED QuorvelClient QuorvelSearch)
  list(APPEND QUORVEL_COMMANDS QuorvelClient QuorvelSearch)
endif()
# The programs find the project's libraries beside them ($ORIGIN), in the
# build tree as installed: a build-tree run path that install rewrites would
# be padded with empty entries, which make the loader search the current
# folder for libraries. So the Kerberos library is built beside its program.
if(TARGET QuorvelClient)
  set_target_properties(kerbauth PROPERTIES LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:QuorvelClient>)
endif()
foreach(target IN LISTS QUORVEL_INSTALLED)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${target} RUNTIME DESTINATION ${QUORVEL_PROGRAM_DIR} LIBRARY DESTINATION ${QUORVEL_PROGRAM_DIR})
endforeach()
# spoolctl starts once per printed document and links none of those
# libraries: without a run path the loader goes straight to the system's.
set_target_properties(spoolctl PROPERTIES INSTALL_RPATH "")
install(PROGRAMS packaging/quorvel-prepare-root packaging/quorvel-configured packaging/quorvel-failed DESTINATION ${QUORVEL_PROGRAM_DIR})
# The CUPS backend, in CUPS's backend folder with mode 0700 so that cupsd runs
# it as root (it submits each job as the user CUPS names). CUPS looks in
# /usr/lib/cups/backend only: an install below another prefix sets this.
set(QUORVEL_CUPS_BACKEND_DIR "lib/cups/backend" CACHE STRING
  "CUPS's backend folder (relative: below the prefix); CUPS reads /usr/lib/cups/backend")
install(TARGETS quorvel_cups_backend RUNTIME DESTINATION ${QUORVEL_CUPS_BACKEND_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES packaging/copyright DESTINATION share/doc/quorvel)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME quorvel)
set(commands ${QUORVEL_COMMANDS})
# Units, autostart entry, command links and the system root depend on the
# prefix given at install time.
install(CODE "
  set(QUORVEL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUORVEL_PROGRAM_DIR \"${QUORVEL_PROGRAM_DIR}\")
  set(QUORVEL_SYSTEM_ROOT \"${QUORVEL_SYSTEM_ROOT}\")
  set(QUORVEL_AUTOSTART_DIR \"${QUORVEL_AUTOSTART_DIR}\")
  set(QUORVEL_COMMANDS \"${commands}\")
  set(QUORVEL_ADMIN_COMMANDS \"${QUORVEL_ADMIN_COMMANDS}\")
  set(QUORVEL_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallSystem.cmake\")
")

# Targets that build part of the tree:
#   quorvel_demo      what scripts/demo.sh runs (the spooler with its monitors,
#                     the product port monitor, the service, regctl and the
#                     fake print server); scripts/run.sh builds only this.
#   quorvel_programs  everything that is installed.
set(QUORVEL_DEMO_TARGETS regctl spoolerd spoolctl tcpmon localmon quorvelport quorvelsrv fakeprintserver quorvel_cups_backend)
add_custom_target(quorvel_demo)
add_custom_target(quorvel_programs)
add_dependencies(quorvel_demo ${QUORVEL_DEMO_TARGETS})
add_dependencies(quorvel_programs ${QUORVEL_INSTALLED} quorvel_cups_backend)
include(cmake/ManPages.cmake)

# The Debian package "quorvel" (cpack -G DEB; scripts/package.sh): installed
# with prefix /usr, system root /var/lib/quorvel; its scripts prepare the
# root, register the port monitor and bring the services up and down.
set(QUORVEL_PACKAGE_ROOT /var/lib/quorvel)
set(QUORVEL_PACKAGE_PROGRAMS /usr/${QUORVEL_PROGRAM_DIR})
set(control ${PROJECT_BINARY_DIR}/packaging)
foreach(script postinst prerm postrm)
  set(QUORVEL_ROOT ${QUORVEL_PACKAGE_ROOT})
  set(QUORVEL_PROGRAMS ${QUORVEL_PACKAGE_PROGRAMS})
  configure_file(packaging/${script}.in ${control}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# The package is made from what the build made already; installing does not
# build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvel Client developers")
set(CPACK_PACKAGE_CONTACT "Quorvel Client developers <packages@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "workstation side of a print-management and follow-print system")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A service captures every job printed to the product's queues, announces it
to a print server, holds it until the server releases or deletes it, and then
sends it to the printer by raw TCP, LPR or IPP. With its print spooler, port
monitors, a tray program for each desktop session, a printer search program
and command-line tools.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# spoolerd and the CUPS backend load libcups only when they ask a CUPS
# scheduler (not linked, so the libraries' dependencies do not name it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcups2")
# Applications print to the queues through CUPS when a scheduler runs (a job
# of several files passes CUPS's gziptoany filter, from cups-core-drivers);
# the logs below the system root are rotated by /etc/logrotate.d/quorvel;
# Qt's own texts in the windows follow the program's language with Qt's
# translations (English without them).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-core-drivers, logrotate, qt6-translations-l10n")
# The autostart entry is a configuration file; its TryExec keeps desktops from
# starting it once the programs are removed.
file(WRITE ${control}/conffiles "/etc/xdg/autostart/quorvel-client.desktop\n/etc/logrotate.d/quorvel\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${control}/postinst;${control}/prerm;${control}/postrm;${control}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStrip.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)

# The pictures of the windows users see, which the manual pages name.
if(QUORVEL_GUI)
  set(pictures about billing billing-picker billing-picker-browse credential-prompt follow-print job-held job-printed
    message-box pin-code printer-properties printer-properties-settings region search tray-icon tray-menu)
  list(TRANSFORM pictures PREPEND ${PROJECT_SOURCE_DIR}/packaging/pictures/)
  list(TRANSFORM pictures APPEND .png)
  install(FILES ${pictures} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel/pictures)
  # The product's icon in the icon theme (the windows, the tray and the
  # autostart entry name it "quorvel").
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/quorvel.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT icon)
  if(QUORVEL_TESTS)
    set(to ${PROJECT_BINARY_DIR}/install-icon-check)
    add_test(NAME install_icon COMMAND sh -c "rm -rf \"$0\" && \"$1\" --install \"$2\" --component icon --prefix \"$0\" \
      >/dev/null && test -s \"$0/share/icons/hicolor/scalable/apps/quorvel.svg\""
      ${to} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
    set_tests_properties(install_icon PROPERTIES LABELS unit)
  endif()
endif()
