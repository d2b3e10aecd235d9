# Lints every QML file of the app against the built module's types: any message fails the test, so
# the screens see typed C++ objects and nothing is left unresolved. The build copies each file of
# app/qml beside the module's qmldir and qmltypes; linted there, the files resolve the module's own
# C++ types, which the source folder (without a qmldir) cannot.
file(GLOB sources RELATIVE ${SOURCE_DIR}/app/qml ${SOURCE_DIR}/app/qml/*.qml)
set(module ${BINARY_DIR}/qml/Kestrova/Agent)
set(qml_files)
foreach(name ${sources})
  file(READ ${SOURCE_DIR}/app/qml/${name} source_text)
  if(NOT EXISTS ${module}/${name})
    message(FATAL_ERROR "${name} is not in the built module: build first")
  endif()
  file(READ ${module}/${name} built_text)
  if(NOT source_text STREQUAL built_text)
    message(FATAL_ERROR "The built ${name} is older than app/qml/${name}: build first")
  endif()
  list(APPEND qml_files ${module}/${name})
endforeach()
execute_process(
  COMMAND ${QMLLINT} -I ${BINARY_DIR}/qml ${qml_files}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "qmllint is not silent (exit ${result}):\n${output}")
endif()
