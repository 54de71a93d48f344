# The Debian package (make package): the agent, the two tools, the systemd unit, the example
# configuration and the manual page.
include(GNUInstallDirs)

install(TARGETS modbus-tcp gateway-sim modbus-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/modbus-tcp.service DESTINATION lib/systemd/system)
install(FILES packaging/agent.yaml packaging/environment DESTINATION /etc/modbus-tcp)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(MANUAL ${CMAKE_BINARY_DIR}/modbus-tcp.1.gz)
add_custom_command(OUTPUT ${MANUAL}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/modbus-tcp.1 > ${MANUAL}
                   DEPENDS packaging/modbus-tcp.1)
add_custom_target(manual ALL DEPENDS ${MANUAL})
install(FILES ${MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modbus-tcp)
set(CPACK_PACKAGE_CONTACT "modbus-tcp developers <modbus-tcp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus TCP agent of the IoT gateway")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
