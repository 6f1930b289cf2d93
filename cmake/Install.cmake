# `cmake --install <build> --prefix DIR` puts the programs and the libraries
# they load into DIR/bin: the system finds its own programs and libraries in
# the folder of the running program.
include(GNUInstallDirs)
set(QUORVEL_INSTALLED
  quorvelsrv rundll32 quorvel quorvelconfig QuorvelClient QuorvelSearch
  regctl spoolerd spoolctl tcpmon localmon
  quorvelport quorvelnetmon locale kerbauth)
foreach(target IN LISTS QUORVEL_INSTALLED)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
  endif()
endforeach()
