# Writes the build facts header; leaves it untouched when nothing changed.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(status STREQUAL "")
  set(dirty "false")
else()
  set(dirty "true")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%S+00:00" UTC)
set(builder "$ENV{USER}")
if(builder STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE builder OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The date is fixed per commit so an unchanged tree does not rebuild on every run.
set(key "${commit}|${dirty}|${builder}")
set(old_key "")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old_line REGEX "^// key: ")
  string(REGEX REPLACE "^// key: " "" old_key "${old_line}")
endif()
if(NOT old_key STREQUAL key)
  file(WRITE ${OUT} "// key: ${key}\n#pragma once\n"
    "#define VZ_GIT_COMMIT \"${commit}\"\n#define VZ_GIT_DIRTY ${dirty}\n"
    "#define VZ_BUILD_DATE \"${date}\"\n#define VZ_BUILDER \"${builder}\"\n"
    "#define VZ_VERSION \"${VERSION}\"\n")
endif()
