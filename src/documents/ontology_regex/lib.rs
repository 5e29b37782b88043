//! A small C interface over the regex crate for the module's ontology patterns: compile a pattern
//! with its flags, run it over UTF-8 text for every successive non-overlapping match as byte
//! offsets, free. Searches run in time linear in the text and never give up.
//!
//! Patterns follow the crate's syntax and, like its `Regex` over `str`, may only match valid
//! UTF-8, so every match of valid UTF-8 text is valid UTF-8 on character boundaries. The text is
//! searched as bytes, so text that is not valid UTF-8 is searched too (matches lie in its valid
//! parts). Empty matches that would split a character are not reported.
//!
//! The crate's fast engine (a lazy DFA) errs on assertions about the text before a position
//! ("^", "(?m)^", "\A", word boundaries):
//! - A search that starts after the start of the text finds where its match begins by running
//!   the DFA backwards over the text from the search's start only, blind to what comes before:
//!   such an assertion holds or fails there as if the text began at that point. A match can then
//!   be lost, with every later match of an iteration (`\d+|\b,` over "1,2,3" finds only "1"), or
//!   be reported with a wrong start (`^z*y|y` over "yzzy" finds "zzy").
//! - It takes the byte before the search's start for a whole character, so that a Unicode word
//!   boundary right after a non-ASCII character is judged wrongly.
//! - A line start after a final line feed, behind an end of text (`$(?m:^)` over "a\n"), is no
//!   match for it.
//! The crate's slower engines (a bounded backtracker and a Pike VM) decide all of these exactly.
//! A pattern with such assertions is therefore searched by them, each search starting where the
//! DFA finds a match of the pattern without those assertions: every match of the pattern is a
//! match of that one, so the pattern's own next match cannot begin before that point. The DFA
//! thus still skips the text between matches (and does not give up on non-ASCII text, as it does
//! for a pattern with Unicode word boundaries).

use std::os::raw::{c_char, c_int, c_void};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

use regex::bytes::{Regex, RegexBuilder};
use regex_syntax::hir::{self, Hir, HirKind};

pub const VZ_REGEX_CASE_INSENSITIVE: u32 = 1;
pub const VZ_REGEX_MULTI_LINE: u32 = 2;
pub const VZ_REGEX_DOT_MATCHES_NEW_LINE: u32 = 4;
pub const VZ_REGEX_REFERENCE: u32 = 8;

pub enum VzRegex {
    /// The crate's search as it is: the pattern has no assertion about the text before it.
    Direct(Regex),
    /// The slower engines (`exact`), from where the pattern without its assertions about the text
    /// before them (`first`) finds a match; from the search's start when `first` did not compile.
    Checked { exact: Regex, first: Option<Regex> },
    /// The crate's own iteration over the slower engines alone, for comparisons.
    Reference(Regex),
}

impl VzRegex {
    /// The leftmost-first match that starts at or after `start`.
    fn find_at(&self, text: &[u8], start: usize) -> Option<(usize, usize)> {
        let found = match self {
            VzRegex::Direct(regex) | VzRegex::Reference(regex) => regex.find_at(text, start),
            VzRegex::Checked { exact, first } => {
                let from = match first {
                    Some(first) => first.find_at(text, start)?.start(),
                    None => start,
                };
                exact.find_at(text, from)
            }
        };
        found.map(|m| (m.start(), m.end()))
    }
}

fn builder(pattern: &str, flags: u32) -> RegexBuilder {
    let mut builder = RegexBuilder::new(pattern);
    builder
        .case_insensitive(flags & VZ_REGEX_CASE_INSENSITIVE != 0)
        .multi_line(flags & VZ_REGEX_MULTI_LINE != 0)
        .dot_matches_new_line(flags & VZ_REGEX_DOT_MATCHES_NEW_LINE != 0)
        .unicode(true);
    builder
}

/// The slower engines alone: without room for DFA states the crate never runs its DFA.
fn exact(pattern: &str, flags: u32) -> Result<Regex, String> {
    builder(pattern, flags).dfa_size_limit(0).build().map_err(|e| e.to_string())
}

fn compile(pattern: &[u8], flags: u32) -> Result<VzRegex, String> {
    let pattern = std::str::from_utf8(pattern).map_err(|_| "pattern is not valid UTF-8".to_string())?;
    // The parse the crate makes for a `Regex` over `str`, with the same options (the builder's
    // defaults apart from the flags): it refuses what could match invalid UTF-8, with the
    // crate's own message.
    let parsed = regex_syntax::ParserBuilder::new()
        .case_insensitive(flags & VZ_REGEX_CASE_INSENSITIVE != 0)
        .multi_line(flags & VZ_REGEX_MULTI_LINE != 0)
        .dot_matches_new_line(flags & VZ_REGEX_DOT_MATCHES_NEW_LINE != 0)
        .unicode(true)
        .allow_invalid_utf8(false)
        .nest_limit(250)
        .build()
        .parse(pattern)
        .map_err(|e| e.to_string())?;
    Ok(if flags & VZ_REGEX_REFERENCE != 0 {
        VzRegex::Reference(exact(pattern, flags)?)
    } else if looks_behind(&parsed) {
        VzRegex::Checked { exact: exact(pattern, flags)?, first: without_assertions(parsed) }
    } else {
        VzRegex::Direct(builder(pattern, flags).build().map_err(|e| e.to_string())?)
    })
}

/// Whether the expression has an assertion about the text before its position.
fn looks_behind(hir: &Hir) -> bool {
    match hir.kind() {
        HirKind::Anchor(hir::Anchor::StartText | hir::Anchor::StartLine) | HirKind::WordBoundary(_) => true,
        HirKind::Repetition(r) => looks_behind(&r.hir),
        HirKind::Group(g) => looks_behind(&g.hir),
        HirKind::Concat(v) | HirKind::Alternation(v) => v.iter().any(looks_behind),
        _ => false,
    }
}

/// The expression with every assertion about the text before its position made an empty group:
/// it matches wherever the expression does, and more.
fn strip_assertions(hir: Hir) -> Hir {
    match hir.into_kind() {
        HirKind::Anchor(hir::Anchor::StartText | hir::Anchor::StartLine) | HirKind::WordBoundary(_) => {
            Hir::group(hir::Group { kind: hir::GroupKind::NonCapturing, hir: Box::new(Hir::empty()) })
        }
        HirKind::Anchor(a) => Hir::anchor(a),
        HirKind::Empty => Hir::empty(),
        HirKind::Literal(l) => Hir::literal(l),
        HirKind::Class(c) => Hir::class(c),
        HirKind::Repetition(r) => {
            Hir::repetition(hir::Repetition { kind: r.kind, greedy: r.greedy, hir: Box::new(strip_assertions(*r.hir)) })
        }
        HirKind::Group(g) => Hir::group(hir::Group { kind: g.kind, hir: Box::new(strip_assertions(*g.hir)) }),
        HirKind::Concat(v) => Hir::concat(v.into_iter().map(strip_assertions).collect()),
        HirKind::Alternation(v) => Hir::alternation(v.into_iter().map(strip_assertions).collect()),
    }
}

/// The pattern without its assertions about the text before them, written out and compiled
/// (None when that fails).
fn without_assertions(parsed: Hir) -> Option<Regex> {
    let mut text = String::new();
    hir::print::Printer::new().print(&strip_assertions(parsed), &mut text).ok()?;
    RegexBuilder::new(&text).build().ok()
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
    match catch_unwind(|| compile(bytes, flags)) {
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
        drop(Box::from_raw(regex));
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
    let run = AssertUnwindSafe(|| {
        if let VzRegex::Reference(reference) = regex {
            let all = reference.find_iter(text).all(|m| report(m.start(), m.end()));
            return if all { 0 } else { 1 };
        }
        let mut next = 0;
        let mut last_end = None;
        while next <= text.len() {
            let (start, end) = match regex.find_at(text, next) {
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
    });
    catch_unwind(run).unwrap_or(-1)
}
