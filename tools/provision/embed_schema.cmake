# Writes the journal schema files into a header as raw string literals.
foreach(name tasks common)
  if(NOT EXISTS ${SCHEMA_DIR}/${name}.sql)
    message(FATAL_ERROR "the journal schema ${SCHEMA_DIR}/${name}.sql is missing")
  endif()
endforeach()
file(READ ${SCHEMA_DIR}/tasks.sql TASKS)
file(READ ${SCHEMA_DIR}/common.sql COMMON)
file(WRITE ${OUT} "// Generated from common/schema; do not edit.\n#pragma once\n"
  "static const char kTasksSchema[] = R\"twsql(${TASKS})twsql\";\n"
  "static const char kCommonSchema[] = R\"twsql(${COMMON})twsql\";\n")
