# The ontology pattern engine: the regex crate of Debian's Rust packages (librust-regex-dev, with
# librust-aho-corasick-dev and librust-memchr-dev for its literal searches) in a static library
# behind the C interface of src/documents/ontology_regex/, linked into vz_core.
# Built offline from Debian's crate directory, through a source replacement in a cargo home of
# the build tree, by Debian's cargo and rustc named by their paths (another toolchain found first
# on PATH writes lock files that Debian's cargo refuses). The library is optimised whatever the
# build type; RUSTFLAGS and wrappers of the environment are left out of it.
find_program(VZ_CARGO NAMES cargo PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(VZ_RUSTC NAMES rustc PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(VZ_CRATE_DIR /usr/share/cargo/registry)
foreach(crate_package IN ITEMS "regex-1.:librust-regex-dev" "aho-corasick-0.7.:librust-aho-corasick-dev"
                               "memchr-2.:librust-memchr-dev")
  string(REPLACE ":" ";" crate_package ${crate_package})
  list(GET crate_package 0 crate)
  list(GET crate_package 1 package)
  file(GLOB found LIST_DIRECTORIES true ${VZ_CRATE_DIR}/${crate}*)
  if(NOT found)
    message(FATAL_ERROR "The crate ${crate}* is missing from ${VZ_CRATE_DIR}: install ${package} (scripts/install-deps)")
  endif()
endforeach()

set(VZ_REGEX_SOURCE_DIR ${CMAKE_SOURCE_DIR}/src/documents/ontology_regex)
file(GLOB VZ_REGEX_SOURCES CONFIGURE_DEPENDS ${VZ_REGEX_SOURCE_DIR}/*.rs)
set(VZ_REGEX_BUILD_DIR ${CMAKE_BINARY_DIR}/ontology_regex)
# The manifest and cargo's configuration are written beside the library's build directory and
# copied into it by the build, so that removing that directory gives a clean build of the library.
set(VZ_REGEX_CONFIG_DIR ${CMAKE_BINARY_DIR}/ontology_regex-config)
configure_file(${VZ_REGEX_SOURCE_DIR}/Cargo.toml.in ${VZ_REGEX_CONFIG_DIR}/Cargo.toml @ONLY)
file(CONFIGURE OUTPUT ${VZ_REGEX_CONFIG_DIR}/config.toml CONTENT "\
[source.crates-io]
replace-with = \"debian\"

[source.debian]
directory = \"${VZ_CRATE_DIR}\"

[net]
offline = true
")
add_custom_command(OUTPUT ${VZ_REGEX_BUILD_DIR}/Cargo.toml ${VZ_REGEX_BUILD_DIR}/cargo-home/config.toml
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VZ_REGEX_BUILD_DIR}/cargo-home
  COMMAND ${CMAKE_COMMAND} -E copy ${VZ_REGEX_CONFIG_DIR}/Cargo.toml ${VZ_REGEX_BUILD_DIR}/Cargo.toml
  COMMAND ${CMAKE_COMMAND} -E copy ${VZ_REGEX_CONFIG_DIR}/config.toml ${VZ_REGEX_BUILD_DIR}/cargo-home/config.toml
  DEPENDS ${VZ_REGEX_CONFIG_DIR}/Cargo.toml ${VZ_REGEX_CONFIG_DIR}/config.toml
  VERBATIM)

# Debian's standard library comes with its debugging information, some 13 MB that the module
# would carry: the library is linked without it.
set(VZ_REGEX_CARGO_LIB ${VZ_REGEX_BUILD_DIR}/target/release/libvz_ontology_regex.a)
set(VZ_REGEX_LIB ${VZ_REGEX_BUILD_DIR}/libvz_ontology_regex.a)
add_custom_command(OUTPUT ${VZ_REGEX_LIB}
  COMMAND ${CMAKE_COMMAND} -E env --unset=RUSTFLAGS --unset=CARGO_ENCODED_RUSTFLAGS --unset=RUSTC_WRAPPER
          --unset=CARGO_BUILD_TARGET --unset=CARGO_TARGET_DIR
          CARGO_HOME=${VZ_REGEX_BUILD_DIR}/cargo-home RUSTC=${VZ_RUSTC}
          ${VZ_CARGO} build --release --offline --quiet
          --manifest-path ${VZ_REGEX_BUILD_DIR}/Cargo.toml --target-dir ${VZ_REGEX_BUILD_DIR}/target
  COMMAND ${CMAKE_OBJCOPY} --strip-debug ${VZ_REGEX_CARGO_LIB} ${VZ_REGEX_LIB}
  DEPENDS ${VZ_REGEX_SOURCES} ${VZ_REGEX_BUILD_DIR}/Cargo.toml ${VZ_REGEX_BUILD_DIR}/cargo-home/config.toml
  COMMENT "Building the ontology pattern engine (regex crate)"
  VERBATIM)
add_custom_target(vz_ontology_regex_build DEPENDS ${VZ_REGEX_LIB})

add_library(vz_ontology_regex STATIC IMPORTED)
# The system libraries Rust's standard library needs (rustc --print native-static-libs).
set_target_properties(vz_ontology_regex PROPERTIES IMPORTED_LOCATION ${VZ_REGEX_LIB}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m;rt;util")
add_dependencies(vz_core vz_ontology_regex_build)
target_link_libraries(vz_core PUBLIC vz_ontology_regex)
