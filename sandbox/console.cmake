# The engineer's side of the sandbox: its reading of the inverter's answers and the tunnel's Modbus
# TCP port with its relay out of the network namespace (kestrova_engineer_tools); the console
# (kestrova_console) is a QML module, Kestrova.Sandbox, on a static library, which the sandbox
# executable imports as a static plugin and tests link.
add_library(kestrova_engineer_tools STATIC
  console_modbus.h console_modbus.cpp
  modbus_tcp_gateway.h modbus_tcp_gateway.cpp
  native_frame_passage.h native_frame_passage.cpp
  tunnel_port_bridge.h tunnel_port_bridge.cpp
  loopback_port_relay.h loopback_port_relay.cpp)
target_include_directories(kestrova_engineer_tools PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kestrova_engineer_tools PUBLIC kestrova_sandbox_lib)

file(GLOB KESTROVA_CONSOLE_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/qml/*.qml)
foreach(qml_file ${KESTROVA_CONSOLE_QML})
  get_filename_component(qml_name ${qml_file} NAME)
  set_source_files_properties(${qml_file} PROPERTIES QT_RESOURCE_ALIAS ${qml_name})
endforeach()
qt_add_library(kestrova_console STATIC
  console_row_model.h console_row_model.cpp
  engineer_console.h engineer_console.cpp)
qt_add_qml_module(kestrova_console
  URI Kestrova.Sandbox
  VERSION 1.0
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Kestrova/Sandbox
  QML_FILES ${KESTROVA_CONSOLE_QML}
)
target_link_libraries(kestrova_console PUBLIC kestrova_engineer_tools kestrova_sandbox_lib)

# kestrova-sandbox: the agent, the local broker, the simulated home and the console in one program.
qt_add_executable(kestrova-sandbox main.cpp)
target_link_libraries(kestrova-sandbox PRIVATE kestrova_console kestrova_consoleplugin kestrova_host kestrova_version)
