// The C interface of the ontology pattern engine (ontology_regex/lib.rs, the regex crate in a
// static library built by CMake). OntologyPattern (ontology_pattern.h) is its C++ face.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a pattern, as the engine's builder sets them; a pattern may also set them inline
// ("(?i)", "(?m)", "(?s)").
enum {
  VZ_REGEX_CASE_INSENSITIVE = 1,
  VZ_REGEX_MULTI_LINE = 2,            // "^" and "$" at line starts and ends too
  VZ_REGEX_DOT_MATCHES_NEW_LINE = 4,  // "." matches a line feed too
  // Searched by the engine's own iteration with its slower engines alone (no DFA, no prefilter):
  // the same matches, to compare with.
  VZ_REGEX_REFERENCE = 8,
  // Compiling panics at once: for the tests of what a panic in the engine gives (NULL with "the
  // pattern engine failed", and nothing written to stderr).
  VZ_REGEX_PANIC = 16,
};

typedef struct VzRegex VzRegex;

// Compiles `pattern` (`len` bytes of UTF-8) with the flags above. Returns the compiled pattern,
// or NULL with the engine's message in *error (*error_len bytes, not NUL-terminated), which the
// caller gives back to vz_regex_error_free. The message shows the pattern's control characters
// escaped as escape_controls (common/debug_form.h) does, its carets under the same characters as
// the engine's, and keeps only the line feeds of the engine's layout. A compiled pattern may be
// searched by any number of threads at once.
VzRegex* vz_regex_compile(const char* pattern, size_t len, uint32_t flags, char** error, size_t* error_len);
void vz_regex_free(VzRegex* regex);
void vz_regex_error_free(char* error, size_t len);

// Called with each match's byte offsets (`end` exclusive); returns 0 to go on, anything else to stop.
typedef int (*VzRegexMatchFn)(void* context, size_t start, size_t end);

// Every successive non-overlapping match in `text` (`len` bytes), from left to right, as the
// engine's iteration yields them; empty matches only on character boundaries. Returns 0 when
// every match was given, 1 when the callback stopped, -1 when the engine failed.
int vz_regex_for_each_match(const VzRegex* regex, const char* text, size_t len, VzRegexMatchFn callback,
                            void* context);

#ifdef __cplusplus
}
#endif
