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

# Targets that build part of the tree:
#   quorvel_demo      what scripts/demo.sh runs (the spooler with its monitors,
#                     the product port monitor, the service, regctl and the
#                     fake print server); scripts/run.sh builds only this.
#   quorvel_programs  everything that is installed.
set(QUORVEL_DEMO_TARGETS regctl spoolerd spoolctl tcpmon localmon quorvelport quorvelsrv fakeprintserver)
add_custom_target(quorvel_demo)
add_custom_target(quorvel_programs)
foreach(target IN LISTS QUORVEL_DEMO_TARGETS)
  if(TARGET ${target})
    add_dependencies(quorvel_demo ${target})
  endif()
endforeach()
foreach(target IN LISTS QUORVEL_INSTALLED)
  if(TARGET ${target})
    add_dependencies(quorvel_programs ${target})
  endif()
endforeach()
