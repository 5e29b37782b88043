//! Searches of patterns with assertions about the text before a position ("^", "(?m)^", "\A",
//! word boundaries), in time linear in the text.
//!
//! The crate's fast engine (a lazy DFA) errs on such assertions:
//! - A search that starts after the start of the text finds where its match begins by running
//!   the DFA backwards over the text from the search's start only, blind to what comes before:
//!   such an assertion holds or fails there as if the text began at that point. A match can then
//!   be lost, with every later match of an iteration (`\d+|\b,` over "1,2,3" finds only "1"), or
//!   be reported with a wrong start (`^z*y|y` over "yzzy" finds "zzy").
//! - It takes the byte before the search's start for a whole character, so that a Unicode word
//!   boundary right after a non-ASCII character is judged wrongly.
//! - A line start after a final line feed, behind an end of text (`$(?m:^)` over "a\n"), is no
//!   match for it.
//! The crate's slower engines (a bounded backtracker and a Pike VM) decide all of these exactly,
//! but the backtracker clears a table of the size of the text it is given on every search, so
//! that one search per match over the whole text costs the square of the text. They are
//! therefore given a window of the text around each search:
//! - A search starts where the DFA finds a match of the pattern without those assertions: every
//!   match of the pattern is one of that pattern, so the pattern's own next match cannot begin
//!   before that point. The DFA thus still skips the text between matches.
//! - The window begins 4 bytes (one character) before the search's start, for the assertions
//!   there, and ends 4 bytes after a point the search cannot pass: the assertions and the
//!   characters the engines read at a position lie within 4 bytes of it, so every step of the
//!   search is the same in the window as in the text.
//! - The search cannot pass that point from a start when no way through the pattern from that
//!   start gets there: either the pattern's matches are at most so long, or the prefixes of its
//!   strings (the pattern `prefixes`) do not reach it from that start, which a reverse DFA finds
//!   for every start at once. A match found from such a start is the text's match; no match
//!   from such starts means none in the text either. From other starts, the window grows; a
//!   search that needs more than `WIDE` bytes is made by the Pike VM alone, whose set-up does not
//!   grow with the text either.
//! A window serves the following searches as long as their starts are decided by it, so that
//! dense matches (a word boundary at every other byte) cost one small search each.

use std::sync::{Arc, Mutex};

use regex::bytes::Regex;
use regex_syntax::hir::{self, Hir, HirKind, RepetitionKind, RepetitionRange};

/// How far the engines read around a position: the character before it and the one at it.
const CONTEXT: usize = 4;
/// How much a first window reaches past what its search needs, for the searches after it.
const SLACK: usize = 32;
/// Patterns whose matches are at most this long (in bytes) have windows of that length; longer
/// ones are bounded by the prefixes of their strings.
const SHORT: usize = 256;
/// Searches that need a longer window are made by the Pike VM over the rest of the text.
const WIDE: usize = 1024;

/// How far past its start a way through the pattern may reach.
enum Reach {
    /// At most this many bytes.
    Bounded(usize),
    /// As far as the prefixes of the pattern's strings (anchored at the end of the text searched)
    /// match: the leftmost start from which a way through the pattern reaches a point.
    Prefixes(Regex),
    /// Not known: searches are made by the Pike VM over the rest of the text.
    Unknown,
}

pub struct Checked {
    /// The slower engines alone.
    exact: Regex,
    /// The pattern without its assertions about the text before them; None when that pattern
    /// matches an empty string everywhere (every position may start a match) or did not compile.
    first: Option<Regex>,
    reach: Reach,
    /// Every match begins at the start of the text.
    anchored: bool,
    /// The Pike VM alone, for searches that need more than a window: its set-up does not grow
    /// with the text. Built when a search first needs it (None inside: it did not compile).
    pike_vm: Mutex<Option<Option<Arc<Regex>>>>,
    build_pike_vm: Box<dyn Fn() -> Option<Regex> + Send + Sync>,
}

/// A part of the text `lo..hi` in which searches starting at `from` or after it and before
/// `decided` find what they would find in the whole text.
#[derive(Clone, Copy)]
pub struct Window {
    lo: usize,
    hi: usize,
    from: usize,
    decided: usize,
}

impl Checked {
    /// `compile` builds a regex from an expression (None when it does not compile);
    /// `build_pike_vm` builds the pattern for the Pike VM alone.
    pub fn new(
        exact: Regex,
        parsed: &Hir,
        compile: impl Fn(&Hir) -> Option<Regex>,
        build_pike_vm: Box<dyn Fn() -> Option<Regex> + Send + Sync>,
    ) -> Checked {
        let before_removed = strip(parsed, false);
        let first = if empty_everywhere(&before_removed) { None } else { compile(&before_removed) };
        let all_removed = strip(parsed, true);
        let reach = match max_len(&all_removed) {
            Some(n) if n <= SHORT => Reach::Bounded(n),
            bound => {
                let ends_here = Hir::concat(vec![prefixes(&all_removed), Hir::anchor(hir::Anchor::EndText)]);
                match (compile(&ends_here), bound) {
                    (Some(regex), _) => Reach::Prefixes(regex),
                    (None, Some(n)) => Reach::Bounded(n),
                    (None, None) => Reach::Unknown,
                }
            }
        };
        Checked { exact, first, reach, anchored: parsed.is_anchored_start(), pike_vm: Mutex::new(None), build_pike_vm }
    }

    /// The leftmost-first match that starts at or after `start`. `window` carries the window of
    /// the previous search of the same text to the next.
    pub fn find_at(&self, text: &[u8], mut start: usize, window: &mut Option<Window>) -> Option<(usize, usize)> {
        if self.anchored && start > 0 {
            return None;
        }
        loop {
            // No match starts before the first match of the pattern without its assertions.
            let (from, reached) = match &self.first {
                Some(first) => first.find_at(text, start).map(|m| (m.start(), m.end()))?,
                None => (start, start),
            };
            *window = match *window {
                Some(w) if w.from <= from && from < w.decided => Some(w),
                _ => self.window(text, from, reached),
            };
            let w = match *window {
                Some(w) => w,
                None => return self.unbounded(text, from),
            };
            let found = self.exact.find_at(&text[w.lo..w.hi], from - w.lo).map(|m| (w.lo + m.start(), w.lo + m.end()));
            match found {
                Some((s, e)) if s < w.decided => return Some((s, e)),
                None if w.decided == usize::MAX => return None,
                // No match starts before `decided`.
                _ => start = w.decided,
            }
        }
    }

    /// A search from `from` over the rest of the text, by the Pike VM.
    fn unbounded(&self, text: &[u8], from: usize) -> Option<(usize, usize)> {
        let pike_vm = {
            let mut built = self.pike_vm.lock().unwrap_or_else(|e| e.into_inner());
            built.get_or_insert_with(|| (self.build_pike_vm)().map(Arc::new)).clone()
        };
        let regex = pike_vm.as_deref().unwrap_or(&self.exact);
        regex.find_at(text, from).map(|m| (m.start(), m.end()))
    }

    /// The window for searches from `from`, where the pattern without its assertions about the
    /// text before them has a match ending at `reached`: it decides at least the start `from`.
    /// None when that takes more than `WIDE` bytes.
    fn window(&self, text: &[u8], from: usize, reached: usize) -> Option<Window> {
        let lo = from.saturating_sub(CONTEXT);
        let mut end = match self.reach {
            Reach::Bounded(n) => from + n + SLACK,
            Reach::Prefixes(_) => reached + SLACK,
            Reach::Unknown => return None,
        };
        loop {
            if end - from > WIDE {
                return None;
            }
            if end >= text.len() {
                return Some(Window { lo, hi: text.len(), from, decided: usize::MAX });
            }
            // Starts before `decided` have no way through the pattern past `end`.
            let decided = match &self.reach {
                Reach::Bounded(n) => (end + 1).saturating_sub(*n),
                Reach::Prefixes(prefixes) => {
                    // No character the pattern may take straddles `end` (one begins there, or
                    // the 3 bytes before it are not the start of one).
                    for _ in 0..3 {
                        if end < text.len() && text[end] & 0xC0 == 0x80 {
                            end += 1;
                        }
                    }
                    if end >= text.len() {
                        continue;
                    }
                    prefixes.find(&text[from..end]).map_or(end, |m| from + m.start())
                }
                Reach::Unknown => return None,
            };
            if decided > from {
                return Some(Window { lo, hi: (end + CONTEXT).min(text.len()), from, decided });
            }
            end += end - from + SLACK + 1;
        }
    }
}

/// Whether the expression has an assertion about the text before its position.
pub fn looks_behind(hir: &Hir) -> bool {
    match hir.kind() {
        HirKind::Anchor(hir::Anchor::StartText | hir::Anchor::StartLine) | HirKind::WordBoundary(_) => true,
        HirKind::Repetition(r) => looks_behind(&r.hir),
        HirKind::Group(g) => looks_behind(&g.hir),
        HirKind::Concat(v) | HirKind::Alternation(v) => v.iter().any(looks_behind),
        _ => false,
    }
}

/// An expression in a group of its own, printed so that it can be repeated or concatenated.
fn grouped(hir: Hir) -> Hir {
    Hir::group(hir::Group { kind: hir::GroupKind::NonCapturing, hir: Box::new(hir) })
}

/// An empty expression, printed so that it can be repeated.
fn nothing() -> Hir {
    grouped(Hir::empty())
}

/// Whether `strip` takes the expression away.
fn stripped(hir: &Hir, all: bool) -> bool {
    match hir.kind() {
        HirKind::Anchor(hir::Anchor::StartText | hir::Anchor::StartLine) | HirKind::WordBoundary(_) => true,
        HirKind::Anchor(_) => all,
        _ => false,
    }
}

/// The expression without its assertions about the text before its position (and with `all`,
/// without any assertion): it matches wherever the expression does, and more. They are left out
/// of concatenations, so that what remains of `\b(?:one|two|...)\b` is the alternation of plain
/// words that the crate searches for by its words; elsewhere they become empty groups.
fn strip(hir: &Hir, all: bool) -> Hir {
    match hir.kind() {
        _ if stripped(hir, all) => nothing(),
        HirKind::Repetition(r) => {
            Hir::repetition(hir::Repetition { kind: r.kind.clone(), greedy: r.greedy, hir: Box::new(strip(&r.hir, all)) })
        }
        HirKind::Group(g) => Hir::group(hir::Group { kind: g.kind.clone(), hir: Box::new(strip(&g.hir, all)) }),
        HirKind::Concat(v) => Hir::concat(v.iter().filter(|h| !stripped(h, all)).map(|h| strip(h, all)).collect()),
        HirKind::Alternation(v) => Hir::alternation(v.iter().map(|h| strip(h, all)).collect()),
        _ => hir.clone(),
    }
}

/// The fewest and the most times a repetition takes its expression (None: no most).
fn counts(kind: &RepetitionKind) -> (u32, Option<u32>) {
    match *kind {
        RepetitionKind::ZeroOrOne => (0, Some(1)),
        RepetitionKind::ZeroOrMore => (0, None),
        RepetitionKind::OneOrMore => (1, None),
        RepetitionKind::Range(RepetitionRange::Exactly(n)) => (n, Some(n)),
        RepetitionKind::Range(RepetitionRange::AtLeast(n)) => (n, None),
        RepetitionKind::Range(RepetitionRange::Bounded(m, n)) => (m, Some(n)),
    }
}

/// Whether an expression without assertions about the text before its position matches an
/// empty string at every position of every text.
fn empty_everywhere(hir: &Hir) -> bool {
    match hir.kind() {
        HirKind::Empty | HirKind::WordBoundary(_) => true,
        HirKind::Literal(_) | HirKind::Class(_) | HirKind::Anchor(_) => false,
        HirKind::Repetition(r) => counts(&r.kind).0 == 0 || empty_everywhere(&r.hir),
        HirKind::Group(g) => empty_everywhere(&g.hir),
        HirKind::Concat(v) => v.iter().all(empty_everywhere),
        HirKind::Alternation(v) => v.iter().any(empty_everywhere),
    }
}

/// The length in bytes of the longest string the expression matches (None: no limit).
fn max_len(hir: &Hir) -> Option<usize> {
    match hir.kind() {
        HirKind::Empty | HirKind::Anchor(_) | HirKind::WordBoundary(_) => Some(0),
        HirKind::Literal(hir::Literal::Unicode(c)) => Some(c.len_utf8()),
        HirKind::Literal(hir::Literal::Byte(_)) => Some(1),
        HirKind::Class(hir::Class::Unicode(c)) => Some(c.ranges().last().map_or(0, |r| r.end().len_utf8())),
        HirKind::Class(hir::Class::Bytes(c)) => Some(if c.ranges().is_empty() { 0 } else { 1 }),
        HirKind::Repetition(r) => match (max_len(&r.hir)?, counts(&r.kind).1) {
            (0, _) => Some(0),
            (len, Some(n)) => len.checked_mul(n as usize),
            (_, None) => None,
        },
        HirKind::Group(g) => max_len(&g.hir),
        HirKind::Concat(v) => v.iter().try_fold(0usize, |sum, h| sum.checked_add(max_len(h)?)),
        HirKind::Alternation(v) => v.iter().try_fold(0usize, |most, h| Some(most.max(max_len(h)?))),
    }
}

/// An expression that matches every prefix of every string that `hir` (without assertions)
/// matches, and maybe more: counted repetitions become unbounded ones.
fn prefixes(hir: &Hir) -> Hir {
    let optional = |h: Hir| Hir::repetition(hir::Repetition { kind: RepetitionKind::ZeroOrOne, greedy: true, hir: Box::new(h) });
    match hir.kind() {
        HirKind::Empty | HirKind::Anchor(_) | HirKind::WordBoundary(_) => nothing(),
        HirKind::Literal(_) | HirKind::Class(_) => optional(hir.clone()),
        HirKind::Repetition(r) => match counts(&r.kind).1 {
            Some(0) => nothing(),
            Some(1) => prefixes(&r.hir),
            _ => Hir::concat(vec![
                Hir::repetition(hir::Repetition { kind: RepetitionKind::ZeroOrMore, greedy: true, hir: r.hir.clone() }),
                prefixes(&r.hir),
            ]),
        },
        HirKind::Group(g) => prefixes(&g.hir),
        // A prefix of the first part, or the first part whole and a prefix of the rest.
        HirKind::Concat(v) => v.iter().rev().fold(None, |rest: Option<Hir>, h| {
            Some(match rest {
                None => prefixes(h),
                Some(rest) => grouped(Hir::alternation(vec![prefixes(h), Hir::concat(vec![h.clone(), rest])])),
            })
        }).unwrap_or_else(nothing),
        HirKind::Alternation(v) => grouped(Hir::alternation(v.iter().map(prefixes).collect())),
    }
}
