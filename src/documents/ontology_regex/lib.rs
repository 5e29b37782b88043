//! A small C interface over the regex crate for the module's ontology patterns: compile a pattern
//! with its flags, run it over UTF-8 text for every successive non-overlapping match as byte
//! offsets, free. Searches run in time linear in the text and never give up.
//!
//! Patterns follow the crate's syntax and, like its `Regex` over `str`, may only match valid
//! UTF-8, so every match of valid UTF-8 text is valid UTF-8 on character boundaries. The text is
//! searched as bytes, so text that is not valid UTF-8 is searched too (matches lie in its valid
//! parts). Empty matches that would split a character are not reported.
//!
//! Three things differ from the crate's own search (the first two each in its module):
//! - `syntax`: a backslash before an ASCII character other than a letter, a digit, `<` or `>`
//!   means that character, as in the crate's later versions;
//! - `search`: patterns with assertions about the text before a position are searched by the
//!   crate's exact engines over windows of the text, since its fast engine errs on them;
//! - of the crate's literal searches only its Aho-Corasick automaton for an alternation of many
//!   plain words is used, since the others err (see `for_the_crate`).
//!
//! One pattern's compiled automata may take `SIZE_LIMIT` bytes each, and each thread searching
//! it a cache of up to `DFA_SIZE_LIMIT` bytes per direction; a larger pattern is refused with the
//! crate's message ("Compiled regex exceeds size limit of 33554432 bytes.").
//!
//! A panic in the engine is the caller's error ("the pattern engine failed", or -1 from a
//! search) and prints nothing: the library's panic hook is silent.

mod search;
mod syntax;

use std::os::raw::{c_char, c_int, c_void};
use std::panic::{self, catch_unwind, AssertUnwindSafe};
use std::ptr;
use std::sync::Once;

use regex::bytes::{Regex, RegexBuilder};
use regex::internal::ExecBuilder;
use regex_syntax::hir::literal::Literals;
use regex_syntax::hir::{self, Hir, HirKind};

pub const VZ_REGEX_CASE_INSENSITIVE: u32 = 1;
pub const VZ_REGEX_MULTI_LINE: u32 = 2;
pub const VZ_REGEX_DOT_MATCHES_NEW_LINE: u32 = 4;
pub const VZ_REGEX_REFERENCE: u32 = 8;
/// Compiling panics at once: for the tests of what a panic in the engine gives.
pub const VZ_REGEX_PANIC: u32 = 16;

/// What one compiled automaton of a pattern may take: `\w{1,100}` needs 11 MiB, `\pL{200}` 19 and
/// an alternation of 50,000 words about 14, more than the crate's default of 10 MiB.
const SIZE_LIMIT: usize = 32 << 20;
/// The lazy DFA's cache per search direction and thread: room for the states of such patterns,
/// which fall back to the slower engines when their states do not fit the default of 2 MiB.
const DFA_SIZE_LIMIT: usize = 16 << 20;

pub enum VzRegex {
    /// The crate's search as it is: the pattern has no assertion about the text before it.
    Direct(Regex),
    /// Searched by the crate's exact engines over windows of the text (see `search`).
    Checked(search::Checked),
    /// The crate's own iteration over the slower engines alone, without any of its literal
    /// searches, for comparisons.
    Reference(Regex),
}

fn builder(pattern: &str, flags: u32) -> RegexBuilder {
    let mut builder = RegexBuilder::new(pattern);
    builder
        .case_insensitive(flags & VZ_REGEX_CASE_INSENSITIVE != 0)
        .multi_line(flags & VZ_REGEX_MULTI_LINE != 0)
        .dot_matches_new_line(flags & VZ_REGEX_DOT_MATCHES_NEW_LINE != 0)
        .unicode(true)
        .size_limit(SIZE_LIMIT)
        .dfa_size_limit(DFA_SIZE_LIMIT);
    builder
}

/// The slower engines alone: without room for DFA states the crate never runs its DFA.
fn exact(pattern: &str, flags: u32) -> Result<Regex, String> {
    builder(pattern, flags).dfa_size_limit(0).build().map_err(build_error)
}

/// The crate's message on building a pattern it parsed, with control characters other than line
/// feeds escaped as in the parser's messages (see `syntax`).
fn build_error(error: regex::Error) -> String {
    syntax::shown(&error.to_string())
}

/// Whether the crate matches the expression by an Aho-Corasick automaton of its words: an
/// alternation of more than 32 plain literals, the crate's own rule.
fn by_words(hir: &Hir) -> bool {
    matches!(hir.kind(), HirKind::Alternation(v) if v.len() > 32) && hir.is_alternation_literal()
}

/// The text to give the crate for a pattern whose expression is `hir`, where only where matches
/// lie counts. The crate's literal searches take wrong matches in this version: it orders the
/// literals of a concatenation of alternations wrongly (`(?:ab|a)(?:b|c)` finds "ab" in "abc",
/// not "abc"), takes the first literal that ends the text rather than the longest (`(?:c|bc)$`
/// finds "c" in "bc"), and its search for what matches end with misses matches that begin
/// earlier and end later (`a[^!]*! GmbH|b GmbH` finds "b GmbH" in "a b GmbH ! GmbH"). Its
/// Aho-Corasick automaton for an alternation of many plain words keeps their order and is right.
/// So such an alternation is given as the words alone, without groups around it, and any other
/// pattern without the crate's literal searches.
fn for_the_crate(pattern: &str, hir: &Hir) -> String {
    let mut words = hir;
    while let HirKind::Group(g) = words.kind() {
        words = &g.hir;
    }
    if by_words(words) {
        if ptr::eq(words, hir) {
            return pattern.to_string();
        }
        if let Some(text) = printed(words) {
            return text;
        }
    }
    without_literals(pattern, hir)
}

/// The text to give the crate for a pattern whose expression is `hir` so that it searches
/// without its literal searches. A pattern in which the crate finds literals that the matches
/// begin or end with, or whose words it searches for, gets an empty group at each end, which
/// leaves the compiled program as it is (each counts 32 bytes against the size limit), but past
/// which the crate finds no such literal; any other is given as it is.
fn without_literals(pattern: &str, hir: &Hir) -> String {
    // The literals the crate looks for, as it looks for them.
    if !by_words(hir) && Literals::prefixes(hir).is_empty() && Literals::suffixes(hir).is_empty() {
        return pattern.to_string();
    }
    // A comment with `(?x)` runs to the end of its line: a line feed ends one at the end.
    let in_comment = syntax::comments(pattern).map_or(false, |c| c.last().map_or(false, |c| c.span.end.offset == pattern.len()));
    format!("(?:){pattern}{}(?:)", if in_comment { "\n" } else { "" })
}

fn compile(pattern: &[u8], flags: u32) -> Result<VzRegex, String> {
    if flags & VZ_REGEX_PANIC != 0 {
        panic!("a panic asked for by VZ_REGEX_PANIC");
    }
    let pattern = std::str::from_utf8(pattern).map_err(|_| "pattern is not valid UTF-8".to_string())?;
    // The parse the crate makes for a `Regex` over `str`, with the same options (the builder's
    // defaults apart from the flags): it refuses what could match invalid UTF-8, with the
    // crate's own message.
    let parser = || {
        regex_syntax::ParserBuilder::new()
            .case_insensitive(flags & VZ_REGEX_CASE_INSENSITIVE != 0)
            .multi_line(flags & VZ_REGEX_MULTI_LINE != 0)
            .dot_matches_new_line(flags & VZ_REGEX_DOT_MATCHES_NEW_LINE != 0)
            .unicode(true)
            .allow_invalid_utf8(false)
            .nest_limit(250)
            .build()
    };
    let (parsed, pattern) = syntax::parse(pattern, parser)?;
    Ok(if flags & VZ_REGEX_REFERENCE != 0 {
        VzRegex::Reference(exact(&without_literals(&pattern, &parsed), flags)?)
    } else if search::looks_behind(&parsed) {
        let pattern = for_the_crate(&pattern, &parsed);
        let exact = exact(&pattern, flags)?;
        VzRegex::Checked(search::Checked::new(exact, &parsed, written_out, Box::new(move || pike_vm(&pattern, flags))))
    } else {
        VzRegex::Direct(builder(&for_the_crate(&pattern, &parsed), flags).build().map_err(build_error)?)
    })
}

/// The pattern for the Pike VM alone, whatever the text's length (the crate's own choice takes
/// its backtracker for short texts). The crate's builder has no such option; its executor
/// builder has, with options of a type the crate does not name: it is taken from the builder's
/// signature.
fn pike_vm(pattern: &str, flags: u32) -> Option<Regex> {
    fn default_of<T: Default, R>(_: &fn(T) -> R) -> T {
        T::default()
    }
    let with_options: fn(_) -> ExecBuilder = ExecBuilder::new_options;
    let mut options = default_of(&with_options);
    options.pats = vec![pattern.to_string()];
    options.size_limit = SIZE_LIMIT;
    options.dfa_size_limit = 0;
    options.case_insensitive = flags & VZ_REGEX_CASE_INSENSITIVE != 0;
    options.multi_line = flags & VZ_REGEX_MULTI_LINE != 0;
    options.dot_matches_new_line = flags & VZ_REGEX_DOT_MATCHES_NEW_LINE != 0;
    options.unicode = true;
    // As the crate's builder of `bytes::Regex` does.
    with_options(options).nfa().only_utf8(false).build().ok().map(|exec| exec.into_byte_regex())
}

fn printed(hir: &Hir) -> Option<String> {
    let mut text = String::new();
    hir::print::Printer::new().print(hir, &mut text).ok()?;
    Some(text)
}

/// An expression written out and compiled (None when that fails).
fn written_out(hir: &Hir) -> Option<Regex> {
    builder(&for_the_crate(&printed(hir)?, hir), 0).build().ok()
}

/// Runs `f`, a panic in it being an error (Err) that nothing prints: the panic hook of this
/// library's own runtime, which writes a panic's text to stderr, is replaced by one that is
/// silent before the first call.
fn quietly<R>(f: impl FnOnce() -> R) -> std::thread::Result<R> {
    static SILENT: Once = Once::new();
    SILENT.call_once(|| panic::set_hook(Box::new(|_| {})));
    catch_unwind(AssertUnwindSafe(f))
}

fn give_error(message: String, error: *mut *mut c_char, error_len: *mut usize) {
    let bytes = message.into_bytes().into_boxed_slice();
    let len = bytes.len();
    let raw = Box::into_raw(bytes) as *mut u8;
    unsafe {
        if !error.is_null() && !error_len.is_null() {
            *error = raw as *mut c_char;
            *error_len = len;
        } else {
            drop(Box::from_raw(ptr::slice_from_raw_parts_mut(raw, len)));
        }
    }
}

/// Compiles `pattern` (`len` bytes of UTF-8) with `flags` (the VZ_REGEX_ bits). Returns the
/// compiled pattern, or null with the engine's message in `*error` (`*error_len` bytes, not
/// NUL-terminated; give it back to `vz_regex_error_free`).
#[no_mangle]
pub unsafe extern "C" fn vz_regex_compile(
    pattern: *const c_char,
    len: usize,
    flags: u32,
    error: *mut *mut c_char,
    error_len: *mut usize,
) -> *mut VzRegex {
    let bytes: &[u8] = if len == 0 { &[] } else { std::slice::from_raw_parts(pattern as *const u8, len) };
    match quietly(|| compile(bytes, flags)) {
        Ok(Ok(regex)) => Box::into_raw(Box::new(regex)),
        Ok(Err(message)) => {
            give_error(message, error, error_len);
            ptr::null_mut()
        }
        Err(_) => {
            give_error("the pattern engine failed".to_string(), error, error_len);
            ptr::null_mut()
        }
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_regex_free(regex: *mut VzRegex) {
    if !regex.is_null() {
        let _ = quietly(|| drop(Box::from_raw(regex)));
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_regex_error_free(error: *mut c_char, len: usize) {
    if !error.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(error as *mut u8, len)));
    }
}

/// Called with each match's byte offsets (`end` exclusive); returns 0 to go on, else to stop.
pub type VzRegexMatchFn = unsafe extern "C" fn(context: *mut c_void, start: usize, end: usize) -> c_int;

fn starts_char(text: &[u8], at: usize) -> bool {
    at >= text.len() || (text[at] & 0xC0) != 0x80
}

/// Gives every successive non-overlapping match of `regex` in `text` (`len` bytes), from left to
/// right, as the crate's iteration (its `find_iter`) yields them: after an empty match the next
/// search starts one byte on, and an empty match right where the previous match ended is
/// skipped. Returns 0 when every match was given, 1 when the callback stopped, -1 when the
/// engine failed.
#[no_mangle]
pub unsafe extern "C" fn vz_regex_for_each_match(
    regex: *const VzRegex,
    text: *const c_char,
    len: usize,
    callback: VzRegexMatchFn,
    context: *mut c_void,
) -> c_int {
    let regex = &*regex;
    let text: &[u8] = if len == 0 { &[] } else { std::slice::from_raw_parts(text as *const u8, len) };
    // An empty match inside a character (an assertion such as `\B` holds there, or the search
    // after an empty match began there) is no match of the text's characters.
    let report = |start: usize, end: usize| start == end && !starts_char(text, start) || callback(context, start, end) == 0;
    let run = || {
        if let VzRegex::Reference(reference) = regex {
            let all = reference.find_iter(text).all(|m| report(m.start(), m.end()));
            return if all { 0 } else { 1 };
        }
        let mut window = None;
        let mut next = 0;
        let mut last_end = None;
        while next <= text.len() {
            let found = match regex {
                VzRegex::Checked(checked) => checked.find_at(text, next, &mut window),
                VzRegex::Direct(direct) | VzRegex::Reference(direct) => direct.find_at(text, next).map(|m| (m.start(), m.end())),
            };
            let (start, end) = match found {
                Some(m) => m,
                None => break,
            };
            if start == end {
                next = end + 1;
                if last_end == Some(end) {
                    continue;
                }
            } else {
                next = end;
            }
            last_end = Some(end);
            if !report(start, end) {
                return 1;
            }
        }
        0
    };
    quietly(run).unwrap_or(-1)
}
