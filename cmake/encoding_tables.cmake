# The decoding tables of the legacy charsets: generated at build time from the index files carried
# in third_party/encoding/ into a header and a source of vz_core.
set(VZ_ENCODING_DIR ${CMAKE_SOURCE_DIR}/third_party/encoding)
file(GLOB VZ_ENCODING_INDEXES CONFIGURE_DEPENDS ${VZ_ENCODING_DIR}/index-*.txt)
set(VZ_ENCODING_TABLES_H ${CMAKE_BINARY_DIR}/generated/encoding_tables.h)
set(VZ_ENCODING_TABLES_CPP ${CMAKE_BINARY_DIR}/generated/encoding_tables.cpp)
add_custom_command(OUTPUT ${VZ_ENCODING_TABLES_H} ${VZ_ENCODING_TABLES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/encoding_tables.py ${VZ_ENCODING_DIR}
          ${VZ_ENCODING_TABLES_H} ${VZ_ENCODING_TABLES_CPP}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/encoding_tables.py ${VZ_ENCODING_INDEXES}
  COMMENT "Generating the charset decoding tables")
target_sources(vz_core PRIVATE ${VZ_ENCODING_TABLES_H} ${VZ_ENCODING_TABLES_CPP})
