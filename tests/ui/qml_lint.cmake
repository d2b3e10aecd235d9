# Lints every QML file of the app (and of the sandbox's engineer console, when it is built)
# against the built modules' types: any message fails the test, so the screens see typed C++
# objects and nothing is left unresolved. The build copies each QML file beside its module's
# qmldir and qmltypes; linted there, the files resolve the module's own C++ types, which the
# source folder (without a qmldir) cannot.
set(qml_files)
foreach(module_source app/qml=Kestrova/Agent sandbox/qml=Kestrova/Sandbox)
  string(REPLACE "=" ";" parts ${module_source})
  list(GET parts 0 source_dir)
  list(GET parts 1 module_path)
  set(module ${BINARY_DIR}/qml/${module_path})
  if(NOT source_dir STREQUAL "app/qml" AND NOT EXISTS ${module}/qmldir)
    continue()
  endif()
  file(GLOB sources RELATIVE ${SOURCE_DIR}/${source_dir} ${SOURCE_DIR}/${source_dir}/*.qml)
  foreach(name ${sources})
    file(READ ${SOURCE_DIR}/${source_dir}/${name} source_text)
    if(NOT EXISTS ${module}/${name})
      message(FATAL_ERROR "${name} is not in the built module: build first")
    endif()
    file(READ ${module}/${name} built_text)
    if(NOT source_text STREQUAL built_text)
      message(FATAL_ERROR "The built ${name} is older than ${source_dir}/${name}: build first")
    endif()
    list(APPEND qml_files ${module}/${name})
  endforeach()
endforeach()
execute_process(
  COMMAND ${QMLLINT} -I ${BINARY_DIR}/qml ${qml_files}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "qmllint is not silent (exit ${result}):\n${output}")
endif()
