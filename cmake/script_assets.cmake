# The Python scripts the module carries: embedded into vz_core at build time, each with the XXH3
# tag of its content computed by the build. The order is the order they are written out in.
set(VZ_SCRIPT_DIR ${CMAKE_SOURCE_DIR}/src/documents/scripts)
set(VZ_SCRIPT_ASSETS
  spacy_runner.py docling_runner.py check_spacy.py get_spacy_version.py spacy_ner_text.py
  image_hash_batch.py check_docling.py get_docling_version.py check_environment.py requirements.txt
  pymupdf_runner.py check_pymupdf.py get_pymupdf_version.py pdfplumber_runner.py check_pdfplumber.py
  get_pdfplumber_version.py gliner_runner.py check_gliner.py get_gliner_version.py)
set(VZ_SCRIPT_FILES)
set(VZ_SCRIPTS_MISSING)
foreach(name ${VZ_SCRIPT_ASSETS})
  list(APPEND VZ_SCRIPT_FILES ${VZ_SCRIPT_DIR}/${name})
  if(NOT EXISTS ${VZ_SCRIPT_DIR}/${name})
    list(APPEND VZ_SCRIPTS_MISSING ${name})
  endif()
endforeach()
if(VZ_SCRIPTS_MISSING)
  message(FATAL_ERROR "Embedded scripts missing from ${VZ_SCRIPT_DIR}: ${VZ_SCRIPTS_MISSING}")
endif()

add_executable(vz_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(vz_embed_assets PRIVATE PkgConfig::XXHASH)
set(VZ_SCRIPT_TABLE ${CMAKE_BINARY_DIR}/generated/script_assets.cpp)
add_custom_command(OUTPUT ${VZ_SCRIPT_TABLE}
  COMMAND vz_embed_assets ${VZ_SCRIPT_TABLE} ${VZ_SCRIPT_DIR} ${VZ_SCRIPT_ASSETS}
  DEPENDS vz_embed_assets ${VZ_SCRIPT_FILES}
  COMMENT "Embedding the Python scripts")
target_sources(vz_core PRIVATE ${VZ_SCRIPT_TABLE})
