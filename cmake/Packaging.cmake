# The Debian packages (make package), made from one source as Debian would:
#   modbus-tcp        the agent, its systemd units (one agent, and the template for several), the
#                     configuration to edit, the example configuration files, the manual page,
#                     and Prometheus alert rules with a Grafana dashboard;
#   modbus-tcp-tools  the stand-in gateway and the device simulator, their manual pages and the
#                     gateway's scenarios, for the demo and for commissioning.
# Each carries the copyright and the changelog in /usr/share/doc/PACKAGE.
include(GNUInstallDirs)

set(MODBUS_PACKAGE_CONTACT "modbus-tcp developers <modbus-tcp@example.invalid>"
    CACHE STRING "Maintainer of the Debian packages, as 'Name <address>'")
# The Debian revision of this version's packages. The newest entry of packaging/changelog.in
# names the same version; the package test checks that they agree.
set(MODBUS_PACKAGE_RELEASE 1)

# The manual pages and the changelog as Debian wants them: gzip -9n stores no name and no time,
# so the same text gives the same package.
set(PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/changelog.in ${PACKAGING_DIR}/changelog.Debian @ONLY)
# The manual pages' title lines carry the build's version (@PROJECT_VERSION@).
foreach(page modbus-tcp.1 gateway-sim.1 modbus-sim.1)
  configure_file(packaging/${page} ${PACKAGING_DIR}/${page} @ONLY)
endforeach()
set(compressed)
foreach(source ${PACKAGING_DIR}/modbus-tcp.1 ${PACKAGING_DIR}/gateway-sim.1
               ${PACKAGING_DIR}/modbus-sim.1 ${PACKAGING_DIR}/changelog.Debian)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${PACKAGING_DIR}/${name}.gz
                     COMMAND gzip -9n -c ${source} > ${PACKAGING_DIR}/${name}.gz
                     DEPENDS ${source})
  list(APPEND compressed ${PACKAGING_DIR}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${compressed})

set(AGENT_DOC ${CMAKE_INSTALL_DATAROOTDIR}/doc/modbus-tcp)
install(TARGETS modbus-tcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES packaging/modbus-tcp.service packaging/modbus-tcp@.service
        DESTINATION lib/systemd/system COMPONENT agent)
install(FILES packaging/agent.yaml packaging/environment DESTINATION /etc/modbus-tcp
        COMPONENT agent)
install(DIRECTORY examples/ DESTINATION ${AGENT_DOC}/examples COMPONENT agent)
install(FILES ${PACKAGING_DIR}/modbus-tcp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT agent)
# Alert rules and a Grafana dashboard for the metrics endpoint, for the operator to copy.
install(FILES packaging/prometheus/alerts.yml packaging/prometheus/dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/modbus-tcp/prometheus COMPONENT agent)
install(FILES packaging/copyright DESTINATION ${AGENT_DOC} COMPONENT agent)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME modbus-tcp COMPONENT agent)
install(FILES ${PACKAGING_DIR}/changelog.Debian.gz DESTINATION ${AGENT_DOC} COMPONENT agent)

set(TOOLS_DOC ${CMAKE_INSTALL_DATAROOTDIR}/doc/modbus-tcp-tools)
install(TARGETS gateway-sim modbus-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
install(FILES ${PACKAGING_DIR}/gateway-sim.1.gz ${PACKAGING_DIR}/modbus-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES tools/gateway-sim/scenarios/demo.yaml tools/gateway-sim/scenarios/commission.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/modbus-tcp-tools/scenarios COMPONENT tools)
install(FILES packaging/copyright DESTINATION ${TOOLS_DOC} COMPONENT tools)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME modbus-tcp-tools COMPONENT tools)
install(FILES ${PACKAGING_DIR}/changelog.Debian.gz DESTINATION ${TOOLS_DOC} COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modbus-tcp)
set(CPACK_PACKAGE_CONTACT ${MODBUS_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MODBUS_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE modbus-tcp)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME modbus-tcp)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS modbus-tcp-tools)
# The control file keeps these lines as they are: at most 80 columns each.
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "Modbus TCP agent of the IoT gateway
modbus-tcp runs beside the gateway as a long-lived service. It opens a gRPC
command stream to the gateway, registers the Modbus TCP devices the gateway
announces, polls their registers and coils at the configured rate, writes
values on request, and reports values, device states and action results back
to the gateway. The package runs one agent as modbus-tcp.service, or several
on one host as modbus-tcp@NAME.service.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME modbus-tcp-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS modbus-tcp)
# Up to 2.0.1 the tools came in the package modbus-tcp: this one takes their files over.
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "modbus-tcp (<< 2.0.1-1)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "modbus-tcp (<< 2.0.1-1)")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "stand-in gateway and simulated devices for modbus-tcp
gateway-sim serves the gateway's side of the modbus-tcp agent: it plays
scenarios of commands, runs commands typed on its standard input, and shows
what the agent reports, line by line, as JSON or as a live table. modbus-sim
serves simulated Modbus TCP devices with live values and switchable faults.
Together they run the demo and the commissioning of a new device; scenarios
for both are in /usr/share/modbus-tcp-tools/scenarios.")
include(CPack)
