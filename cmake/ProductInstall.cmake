# The product folder (<Program Files>\Tessaryn on Windows), laid out by
# `cmake --install` with the prefix set to it; scripts/install-product drives
# it and adds what cmake cannot know (the artifact manifest, the System32
# tools of the machine root).
#
# Component "product": our programs under their Windows names.
#   service/tessaryn-vpn-service.exe, service/tessaryn-updater.exe,
#   service/engines/caskline/tessaryn-caskline-client.exe, Client/Tessaryn.exe
# Component "doubles": stand-ins for the outside programs, for development and
# tests only (a production installation ships the renderer jar with its Java
# runtime, sing-box, the TrustTunnel client, the desktop application and its
# Java runtime in their place). The desktop application's double is the jar of
# tests/doubles/desktop_app in Client/app, built where a Java compiler is.

# tessaryn_product builds what the installation takes and nothing else (no
# test, no benchmark): the target scripts/run-service builds. The System32
# stand-ins are copied by scripts/install-product.
add_custom_target(tessaryn_product)
foreach(tool tessaryn_icacls tessaryn_powershell tessaryn_msiexec)
  if(TARGET ${tool})
    add_dependencies(tessaryn_product ${tool})
  endif()
endforeach()

function(tessaryn_install_program target destination name component)
  if(TARGET ${target})
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} RENAME ${name}
            COMPONENT ${component})
    add_dependencies(tessaryn_product ${target})
  endif()
endfunction()

tessaryn_install_program(tessaryn-vpn-service service tessaryn-vpn-service.exe product)
tessaryn_install_program(tessaryn-updater service tessaryn-updater.exe product)
tessaryn_install_program(tessaryn-caskline-client service/engines/caskline
                         tessaryn-caskline-client.exe product)
tessaryn_install_program(tessaryn-launcher Client Tessaryn.exe product)

set(_doubles ${PROJECT_SOURCE_DIR}/tests/doubles/product)
tessaryn_install_program(renderer_double runtime/renderer/jre/bin java.exe doubles)
tessaryn_install_program(engine_double service/engines/sing-box sing-box.exe doubles)
tessaryn_install_program(engine_double service/engines/trust-tunnel trusttunnel_client.exe doubles)
if(TARGET renderer_double)
  install(FILES ${_doubles}/tessaryn-renderer.jar DESTINATION runtime/renderer COMPONENT doubles)
  install(PROGRAMS ${_doubles}/javaw.exe DESTINATION Client/runtime/bin COMPONENT doubles)
endif()
if(TARGET desktop_app_double)
  include(UseJava)
  install_jar(desktop_app_double DESTINATION Client/app COMPONENT doubles)
  add_dependencies(tessaryn_product desktop_app_double)
endif()
