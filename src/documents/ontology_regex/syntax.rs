//! Pattern syntax beyond Debian's crate: a backslash before an ASCII character other than a
//! letter, a digit, `<` or `>` means that character, as in the crate's later versions (and in
//! RE2 and PCRE2). The crate at hand accepts such an escape only before its meta characters, so
//! the others are written as hex escapes before the pattern reaches it; a message about the
//! rewritten pattern is given back about the pattern as written.
//!
//! A backslash before a line feed is the one such escape that the text alone does not always
//! tell: within a `(?x)` comment it is text of the comment, and the line feed ends the comment.
//! Where a comment may hold one, one pass of the parser over the pattern tells (see `parse`), or
//! one walk through it by the parser's rules when the parser refuses it (see `Walk`), so that the
//! rewrite takes time linear in the pattern's length however many there are.
//!
//! A message about a refused pattern shows the pattern's control characters escaped, as the
//! module's records show those of outside text, with the carets under the same characters as in
//! the parser's own message (see `notate`).

use std::fmt::Write;

use regex_syntax::ast::{self, Position, Span};
use regex_syntax::hir::Hir;

/// What the crate's parser refuses that its later versions take for the character itself.
fn superfluous(c: char) -> bool {
    c.is_ascii() && !c.is_ascii_alphanumeric() && c != '<' && c != '>' && !regex_syntax::is_meta_character(c)
}

/// How an escape of the pattern is given to the crate.
#[derive(Clone, Copy, PartialEq)]
enum Form {
    /// As written: a backslash and a line feed within a comment.
    Kept,
    /// As a hex escape (`\:` becomes `\x3A`, meaning ':' alike inside and outside classes and
    /// with `(?x)`).
    Hex,
    /// A backslash and a line feed that may lie within a comment, not known yet: for the parser's
    /// look at the comments, the hex escape and the line feed. Within a comment that is text of
    /// the comment and the line feed that ends it, as the escape as written; elsewhere it is a
    /// line feed under `(?x)`, which leaves out the line feed written after it, and without
    /// `(?x)` two line feeds, so that either way it leaves the comments of the rest as they are.
    Unknown,
}

/// A backslash at `at` in the pattern before the ASCII character `c`, which the crate at hand
/// does not take as its later versions do.
struct Escape {
    at: usize,
    c: char,
    form: Form,
}

/// Whether `(?x)` may be switched on somewhere in the pattern: it has a group of flags with `x`
/// (without it, white space and `#` are never left out, so no comment begins).
fn may_ignore_white_space(pattern: &str) -> bool {
    pattern.match_indices("(?").any(|(at, _)| {
        pattern[at + 2..].chars().take_while(|c| "imsUux-".contains(*c)).any(|c| c == 'x')
    })
}

/// The escapes of `pattern` that are written otherwise for the crate, in the pattern's order.
///
/// A comment begins at a `#` under `(?x)` and runs to the next line feed, so a backslash before
/// a line feed can lie in one only when `(?x)` may be on and a `#` comes before it on its line.
/// An escaped `#` begins none, unless its backslash is part of the name of a Unicode class
/// (`\p{..}`, read with white space and comments left out): after a `\p` or `\P` every `#`
/// counts.
fn escapes(pattern: &str) -> Vec<Escape> {
    let comments = may_ignore_white_space(pattern);
    let mut out = Vec::new();
    let mut hash_on_line = false;
    let mut class_names = false;
    let mut chars = pattern.char_indices();
    while let Some((at, c)) = chars.next() {
        // The character a backslash escapes, taken with it, so that "\\" is one escape.
        let (c, escaped) = match c {
            '\\' => match chars.next() {
                Some((_, e)) => (e, true),
                None => break,
            },
            c => (c, false),
        };
        match c {
            '\n' if escaped => {
                let form = if comments && hash_on_line { Form::Unknown } else { Form::Hex };
                out.push(Escape { at, c, form });
                hash_on_line = false;
            }
            '\n' => hash_on_line = false,
            '#' => hash_on_line |= !escaped || class_names,
            'p' | 'P' if escaped => class_names = true,
            _ if escaped && superfluous(c) => out.push(Escape { at, c, form: Form::Hex }),
            _ => {}
        }
    }
    out
}

/// The pattern with its escapes in their forms, and for each one not kept its offset in the
/// rewritten text, its offset in the pattern and its length in the rewritten text (in the pattern
/// each is two bytes long).
struct Rewritten {
    text: String,
    edits: Vec<(usize, usize, usize)>,
}

impl Rewritten {
    fn new(pattern: &str, escapes: &[Escape]) -> Rewritten {
        let mut out = Rewritten { text: String::with_capacity(pattern.len() + escapes.len() * 3), edits: Vec::new() };
        let mut copied = 0;
        for e in escapes.iter().filter(|e| e.form != Form::Kept) {
            out.text.push_str(&pattern[copied..e.at]);
            let at = out.text.len();
            let _ = write!(out.text, "\\x{:02X}", e.c as u32);
            if e.form == Form::Unknown {
                out.text.push('\n');
            }
            out.edits.push((at, e.at, out.text.len() - at));
            copied = e.at + 2;
        }
        out.text.push_str(&pattern[copied..]);
        out
    }

    /// The offset in the pattern of an offset in the rewritten text: within a rewritten escape,
    /// the character after its backslash.
    fn original(&self, at: usize) -> usize {
        let after = self.edits.partition_point(|&(new, _, _)| new < at);
        match after.checked_sub(1).map(|i| self.edits[i]) {
            None => at,
            Some((new, old, len)) if at < new + len => old + 1,
            Some((new, old, len)) => at - (new + len) + old + 2,
        }
    }
}

/// Parses `pattern` with `parser` as the crate's later syntax reads it: the parsed expression
/// and the text to give the crate for it, or the parser's message about the pattern as written.
pub fn parse(pattern: &str, parser: impl Fn() -> regex_syntax::Parser) -> Result<(Hir, String), String> {
    let mut escapes = escapes(pattern);
    if escapes.iter().any(|e| e.form == Form::Unknown) {
        learn_comments(pattern, &mut escapes);
    }
    loop {
        let rewritten = Rewritten::new(pattern, &escapes);
        let error = match parser().parse(&rewritten.text) {
            Ok(hir) => return Ok((hir, rewritten.text)),
            Err(error) => error,
        };
        if let Some(escape) = kept_escape(&error, &rewritten, &mut escapes) {
            escape.form = Form::Hex;
            continue;
        }
        let plain = rewritten.edits.is_empty() && !pattern.chars().any(|c| c != '\n' && is_control(c));
        return Err(if plain { error.to_string() } else { message_about(&error, &rewritten, pattern) });
    }
}

/// The comments the parser finds in `text` (None when it refuses the text).
pub fn comments(text: &str) -> Option<Vec<ast::Comment>> {
    ast::parse::ParserBuilder::new().nest_limit(250).build().parse_with_comments(text).ok().map(|p| p.comments)
}

/// Tells each backslash before a line feed of unknown form whether it lies within a comment, by
/// the comments the parser finds in the pattern with them all in that form. When the parser
/// refuses that text, a walk through the pattern by the parser's own rules tells (see `Walk`).
fn learn_comments(pattern: &str, escapes: &mut [Escape]) {
    let probe = Rewritten::new(pattern, escapes);
    let comments = match comments(&probe.text) {
        Some(comments) => comments,
        None => return Walk::new(pattern, escapes).learn(),
    };
    let mut next = 0;
    // No escape is kept yet: each has its edit.
    for (escape, &(at, _, _)) in escapes.iter_mut().zip(&probe.edits) {
        if escape.form != Form::Unknown {
            continue;
        }
        while next < comments.len() && comments[next].span.end.offset <= at {
            next += 1;
        }
        escape.form = if next < comments.len() && comments[next].span.start.offset < at { Form::Kept } else { Form::Hex };
    }
}

/// A place in the text the crate is given, walked through the pattern as written: the offset of
/// a character of the pattern, or of an escape written as a hex escape with `sub` the character
/// of `\xHH` within it; `next` is the first escape at or after `at`.
#[derive(Clone, Copy)]
struct Cursor {
    at: usize,
    sub: u8,
    next: usize,
}

/// One walk through a pattern the parser refuses, as the parser goes through it up to where it
/// finds the fault, to tell each backslash before a line feed of unknown form whether it lies
/// within a comment. The parser reads `#` as the start of a comment only where it leaves out
/// white space under `(?x)`, so the walk follows it where it does so: the flags that groups set
/// and restore, classes, counted repetitions, escapes (`\x{..}`, `\p{..}`) and comments. It looks
/// at each character a bounded number of times.
///
/// Such a backslash that the parser reads as an escape lies outside comments, and is written as a
/// hex escape from there on, as the crate is given it; any other is kept as written: within a
/// comment, read otherwise (in the name of a class) or past where the walk stops, at the first
/// fault it knows. The parser stops at its first fault, so what lies beyond it does not count;
/// should the walk keep one that the parser reads as an escape after all, `parse` still finds it
/// by the parser's message.
struct Walk<'a> {
    text: &'a str,
    escapes: &'a mut [Escape],
    cursor: Cursor,
    ignore_white_space: bool,
    /// For each open group, whether white space was left out before it.
    groups: Vec<bool>,
}

impl<'a> Walk<'a> {
    fn new(text: &'a str, escapes: &'a mut [Escape]) -> Walk<'a> {
        Walk { text, escapes, cursor: Cursor { at: 0, sub: 0, next: 0 }, ignore_white_space: false, groups: Vec::new() }
    }

    fn learn(mut self) {
        let _ = self.pattern();
        for escape in self.escapes.iter_mut().filter(|e| e.form == Form::Unknown) {
            escape.form = Form::Kept;
        }
    }

    /// The escape written as a hex escape that begins at `c`.
    fn hex_escape(&self, c: Cursor) -> Option<&Escape> {
        self.escapes.get(c.next).filter(|e| e.at == c.at && e.form == Form::Hex)
    }

    fn char_at(&self, c: Cursor) -> Option<char> {
        const DIGITS: &[u8; 16] = b"0123456789ABCDEF";
        match (self.hex_escape(c), c.sub) {
            (None, _) | (_, 0) => self.text[c.at..].chars().next(),
            (Some(_), 1) => Some('x'),
            (Some(e), 2) => Some(DIGITS[(e.c as usize >> 4) & 15] as char),
            (Some(e), _) => Some(DIGITS[e.c as usize & 15] as char),
        }
    }

    fn step(&self, mut c: Cursor) -> Cursor {
        if self.hex_escape(c).is_some() && c.sub < 3 {
            c.sub += 1;
            return c;
        }
        c.at += if c.sub == 3 { 2 } else { self.text[c.at..].chars().next().map_or(0, char::len_utf8) };
        c.sub = 0;
        while self.escapes.get(c.next).map_or(false, |e| e.at < c.at) {
            c.next += 1;
        }
        c
    }

    fn char(&self) -> Option<char> {
        self.char_at(self.cursor)
    }

    fn is(&self, c: char) -> bool {
        self.char() == Some(c)
    }

    /// Moves on by a character; false at the end.
    fn bump(&mut self) -> bool {
        if self.char().is_none() {
            return false;
        }
        self.cursor = self.step(self.cursor);
        self.char().is_some()
    }

    fn bump_if(&mut self, prefix: &str) -> bool {
        let here = self.cursor.sub == 0 && self.text[self.cursor.at..].starts_with(prefix);
        if here {
            for _ in prefix.chars() {
                self.bump();
            }
        }
        here
    }

    /// Past white space and comments, under `(?x)`.
    fn bump_space(&mut self) {
        while self.ignore_white_space {
            match self.char() {
                Some(c) if c.is_whitespace() => {
                    self.bump();
                }
                Some('#') => {
                    while let Some(c) = self.char() {
                        self.bump();
                        if c == '\n' {
                            break;
                        }
                    }
                }
                _ => break,
            }
        }
    }

    fn bump_and_bump_space(&mut self) -> bool {
        if !self.bump() {
            return false;
        }
        self.bump_space();
        self.char().is_some()
    }

    fn peek(&self) -> Option<char> {
        self.char()?;
        self.char_at(self.step(self.cursor))
    }

    /// The character after this one past white space under `(?x)`, as the parser looks ahead
    /// within a class: past one `#` and the white space around it.
    fn peek_space(&self) -> Option<char> {
        if !self.ignore_white_space {
            return self.peek();
        }
        self.char()?;
        let first = self.step(self.cursor);
        let mut c = first;
        let mut in_comment = false;
        while let Some(ch) = self.char_at(c) {
            if ch == '#' && !in_comment {
                in_comment = true;
            } else if !ch.is_whitespace() {
                return Some(ch);
            }
            c = self.step(c);
        }
        self.char_at(first)
    }

    /// The whole pattern; None where the parser finds a fault.
    fn pattern(&mut self) -> Option<()> {
        loop {
            self.bump_space();
            match self.char() {
                None => return Some(()),
                Some('(') => self.group()?,
                Some(')') => {
                    self.ignore_white_space = self.groups.pop()?;
                    self.bump();
                }
                Some('[') => self.class()?,
                Some('?' | '*' | '+') => {
                    if self.bump() && self.is('?') {
                        self.bump();
                    }
                }
                Some('{') => self.counted_repetition()?,
                Some('\\') => self.escape()?,
                Some(_) => {
                    self.bump();
                }
            }
        }
    }

    /// A group or a group of flags, from its `(`.
    fn group(&mut self) -> Option<()> {
        self.bump();
        self.bump_space();
        if ["?=", "?!", "?<=", "?<!"].iter().any(|p| self.bump_if(p)) {
            return None;
        }
        let outer = self.ignore_white_space;
        if self.bump_if("?P<") {
            let start = self.cursor.at;
            while !self.is('>') {
                let c = self.char()?;
                if !(c == '_' || c.is_ascii_alphabetic() || self.cursor.at > start && (c.is_ascii_digit() || ".[]".contains(c))) {
                    return None;
                }
                self.bump();
            }
            if self.cursor.at == start {
                return None;
            }
            self.bump();
        } else if self.bump_if("?") {
            // The flags up to `:` or `)`, each once, a `-` once and not last.
            let (mut seen, mut negated, mut x) = (String::new(), false, None);
            while !self.is(':') && !self.is(')') {
                let c = self.char()?;
                if !"imsUux-".contains(c) || seen.contains(c) {
                    return None;
                }
                seen.push(c);
                negated |= c == '-';
                if c == 'x' {
                    x = Some(!negated);
                }
                if !self.bump() {
                    return None;
                }
            }
            if seen.ends_with('-') || seen.is_empty() && self.is(')') {
                return None;
            }
            let sets = self.is(')');
            self.bump();
            self.ignore_white_space = x.unwrap_or(outer);
            if sets {
                return Some(());
            }
        }
        self.groups.push(outer);
        Some(())
    }

    /// A class in brackets, from its `[`, with the classes nested in it.
    fn class(&mut self) -> Option<()> {
        let mut depth = 0;
        loop {
            self.bump_space();
            match self.char()? {
                '[' if depth > 0 && self.ascii_class() => {}
                '[' => {
                    // Its start: `^`, then any `-`, or else a `]`, stand for themselves.
                    if !self.bump_and_bump_space() || self.is('^') && !self.bump_and_bump_space() {
                        return None;
                    }
                    let mut dashes = false;
                    while self.is('-') {
                        dashes = true;
                        if !self.bump_and_bump_space() {
                            return None;
                        }
                    }
                    if !dashes && self.is(']') && !self.bump_and_bump_space() {
                        return None;
                    }
                    depth += 1;
                }
                ']' => {
                    self.bump();
                    depth -= 1;
                    if depth == 0 {
                        return Some(());
                    }
                }
                c @ ('&' | '-' | '~') if self.peek() == Some(c) => {
                    self.bump();
                    self.bump();
                }
                _ => {
                    self.class_item()?;
                    self.bump_space();
                    if self.char()? == '-' && !matches!(self.peek_space(), Some(']' | '-')) {
                        if !self.bump_and_bump_space() {
                            return None;
                        }
                        self.class_item()?;
                    }
                }
            }
        }
    }

    /// A class by its ASCII name (`[:alpha:]`, `[:^digit:]`) at a `[` within a class.
    fn ascii_class(&mut self) -> bool {
        let rest = &self.text[self.cursor.at..];
        let name = rest.strip_prefix("[:").map(|r| r.strip_prefix('^').unwrap_or(r));
        let known = name.and_then(|n| n.split_once(':')).map_or(false, |(name, after)| {
            after.starts_with(']') && ast::ClassAsciiKind::from_name(name).is_some()
        });
        if known {
            while !self.is(':') || !self.bump_if(":]") {
                self.bump();
            }
        }
        known
    }

    fn class_item(&mut self) -> Option<()> {
        if self.is('\\') {
            return self.escape();
        }
        self.bump();
        Some(())
    }

    /// `{m}`, `{m,}` or `{m,n}`, from its `{`.
    fn counted_repetition(&mut self) -> Option<()> {
        if !self.bump_and_bump_space() {
            return None;
        }
        self.decimal()?;
        if self.is(',') {
            if !self.bump_and_bump_space() {
                return None;
            }
            if !self.is('}') {
                self.decimal()?;
            }
        }
        if !self.is('}') {
            return None;
        }
        if self.bump_and_bump_space() && self.is('?') {
            self.bump();
        }
        Some(())
    }

    /// A number of a counted repetition, with the white space around it.
    fn decimal(&mut self) -> Option<()> {
        while self.char().map_or(false, char::is_whitespace) {
            self.bump();
        }
        let mut digits = false;
        while self.char().map_or(false, |c| c.is_ascii_digit()) {
            digits = true;
            self.bump_and_bump_space();
        }
        while self.char().map_or(false, char::is_whitespace) {
            self.bump_and_bump_space();
        }
        digits.then_some(())
    }

    /// An escape, from its backslash.
    fn escape(&mut self) -> Option<()> {
        if let Some(escape) = self.escapes.get_mut(self.cursor.next).filter(|e| e.at == self.cursor.at) {
            // Read as an escape, so outside comments: a hex escape from here on.
            escape.form = Form::Hex;
            for _ in 0..4 {
                self.bump();
            }
            self.bump_space();
            return Some(());
        }
        if !self.bump() {
            return None;
        }
        let c = self.char()?;
        match c {
            'x' | 'u' | 'U' => self.hex(if c == 'x' { 2 } else if c == 'u' { 4 } else { 8 }),
            'p' | 'P' => self.unicode_class(),
            _ => {
                self.bump();
                let known = regex_syntax::is_meta_character(c) || "afntrvAzbBdswDSW".contains(c) || c == ' ' && self.ignore_white_space;
                known.then_some(())
            }
        }
    }

    /// The code of `\x`, `\u` or `\U`, from its letter: `digits` hex digits or any in braces.
    fn hex(&mut self, digits: usize) -> Option<()> {
        let is_hex = |c: Option<char>| c.map_or(false, |c| c.is_ascii_hexdigit());
        if !self.bump_and_bump_space() {
            return None;
        }
        if self.is('{') {
            while self.bump_and_bump_space() && !self.is('}') {
                if !is_hex(self.char()) {
                    return None;
                }
            }
            self.char()?;
        } else {
            for i in 0..digits {
                if i > 0 && !self.bump_and_bump_space() || !is_hex(self.char()) {
                    return None;
                }
            }
        }
        self.bump_and_bump_space();
        Some(())
    }

    /// The name of `\p` or `\P`, from its letter: one letter, or any in braces.
    fn unicode_class(&mut self) -> Option<()> {
        if !self.bump_and_bump_space() {
            return None;
        }
        if self.is('{') {
            while self.bump_and_bump_space() && !self.is('}') {}
            self.char()?;
            self.bump();
        } else {
            if self.is('\\') {
                return None;
            }
            self.bump_and_bump_space();
        }
        Some(())
    }
}

/// The backslash before a line feed, kept for a comment, where the parser found an escape it
/// does not know: there it is an escape of the line feed.
fn kept_escape<'a>(error: &regex_syntax::Error, rewritten: &Rewritten, escapes: &'a mut [Escape]) -> Option<&'a mut Escape> {
    let at = match error {
        regex_syntax::Error::Parse(e) if *e.kind() == ast::ErrorKind::EscapeUnrecognized => rewritten.original(e.span().start.offset),
        _ => return None,
    };
    let i = escapes.binary_search_by_key(&at, |e| e.at).ok()?;
    Some(&mut escapes[i]).filter(|e| e.form == Form::Kept)
}

/// The parser's message `error`, about the rewritten text, told about `pattern`: the same
/// message with the pattern as written, its spans moved back and its control characters shown
/// escaped. When the message cannot be told again exactly as the parser tells it, it is given as
/// it is, with its control characters other than line feeds escaped.
fn message_about(error: &regex_syntax::Error, rewritten: &Rewritten, pattern: &str) -> String {
    let told = error.to_string();
    let (kind, span, aux) = match error {
        regex_syntax::Error::Parse(e) => (e.kind().to_string(), *e.span(), e.auxiliary_span().copied()),
        regex_syntax::Error::Translate(e) => (e.kind().to_string(), *e.span(), None),
        _ => return shown(&told),
    };
    if notate(&rewritten.text, &kind, span, aux, false).as_deref() != Some(told.as_str()) {
        return shown(&told);
    }
    let back = |s: Span| {
        Some(Span::new(position(pattern, rewritten.original(s.start.offset))?, position(pattern, rewritten.original(s.end.offset))?))
    };
    let aux = match aux.map(back) {
        Some(None) => return shown(&told),
        aux => aux.flatten(),
    };
    back(span).and_then(|span| notate(pattern, &kind, span, aux, true)).unwrap_or_else(|| shown(&told))
}

/// Whether a record shows `c` escaped: a control character (C0, DEL, C1) or the line or
/// paragraph separator, which some readers take for the end of a line.
fn is_control(c: char) -> bool {
    matches!(c, '\0'..='\x1f' | '\x7f'..='\u{9f}' | '\u{2028}' | '\u{2029}')
}

/// Appends `c` as a record shows it: a control character escaped as the module's records show
/// those of outside text (`\r`, `\t`, `\0`, `\u{1b}`, `\u{85}`, `\u{2028}`), anything else as it
/// is.
fn push_shown(out: &mut String, c: char) {
    match c {
        '\n' => out.push_str("\\n"),
        '\r' => out.push_str("\\r"),
        '\t' => out.push_str("\\t"),
        '\0' => out.push_str("\\0"),
        c if is_control(c) => {
            let _ = write!(out, "\\u{{{:x}}}", c as u32);
        }
        c => out.push(c),
    }
}

/// `text` with its control characters other than line feeds escaped as a record shows them.
pub fn shown(text: &str) -> String {
    let mut out = String::with_capacity(text.len());
    for c in text.chars() {
        if c == '\n' {
            out.push(c);
        } else {
            push_shown(&mut out, c);
        }
    }
    out
}

/// The position of a byte offset of `text` (None when no character begins there).
fn position(text: &str, offset: usize) -> Option<Position> {
    let before = text.get(..offset)?;
    let line_start = before.rfind('\n').map_or(0, |i| i + 1);
    Some(Position::new(offset, before.matches('\n').count() + 1, before[line_start..].chars().count() + 1))
}

/// A parse error's message as the parser writes it: the pattern with its spans marked by carets
/// (lines numbered when there are several), then the error. With `escape`, each line of the
/// pattern shows its control characters escaped (see `push_shown`), and the carets stand under
/// the same characters: a span over an escaped character is as wide as its escape, and what
/// follows one moves right by as much. The layout stays the parser's: its lines (split as
/// `str::lines` splits them, which also drops a carriage return before a line feed), their
/// numbers, the dividers and the lines and columns of a span over several lines.
fn notate(pattern: &str, kind: &str, span: Span, aux: Option<Span>, escape: bool) -> Option<String> {
    let mut line_count = pattern.lines().count();
    if pattern.ends_with('\n') {
        line_count += 1;
    }
    let width = if line_count <= 1 { 0 } else { line_count.to_string().len() };
    let mut by_line = vec![Vec::new(); line_count];
    let mut multi_line = Vec::new();
    for s in std::iter::once(span).chain(aux) {
        if s.start.line == s.end.line {
            by_line.get_mut(s.start.line.checked_sub(1)?)?.push(s);
        } else {
            multi_line.push(s);
        }
    }
    by_line.iter_mut().for_each(|spans| spans.sort_by_key(|s| (s.start.offset, s.end.offset)));
    multi_line.sort_by_key(|s| (s.start.offset, s.end.offset));

    let mut notated = String::new();
    // Where each character of a line begins as shown, and where the line ends.
    let mut starts = Vec::new();
    for (i, line) in pattern.lines().enumerate() {
        if width > 0 {
            notated.push_str(&format!("{:>width$}: ", i + 1));
        } else {
            notated.push_str("    ");
        }
        let marked = !by_line[i].is_empty();
        starts.clear();
        let mut end = 0;
        if escape {
            for c in line.chars() {
                if marked {
                    starts.push(end);
                }
                let before = notated.len();
                push_shown(&mut notated, c);
                // An escape is ASCII.
                end += if is_control(c) { notated.len() - before } else { 1 };
            }
        } else {
            notated.push_str(line);
            if marked {
                starts.extend(0..line.chars().count());
                end = starts.len();
            }
        }
        if !marked {
            notated.push('\n');
            continue;
        }
        // The column of a character as shown; past the line's end, one column per character.
        let at = |column: usize| {
            let k = column.saturating_sub(1);
            starts.get(k).copied().unwrap_or_else(|| end + (k - starts.len()))
        };
        notated.push('\n');
        notated.push_str(&" ".repeat(if width == 0 { 4 } else { 2 + width }));
        let mut pos = 0;
        for s in &by_line[i] {
            let start = at(s.start.column);
            while pos < start {
                notated.push(' ');
                pos += 1;
            }
            // The parser marks an empty span by one caret, under the character there.
            let stop = at(std::cmp::max(s.end.column, s.start.column + 1));
            for _ in 0..std::cmp::max(1, stop.saturating_sub(start)) {
                notated.push('^');
                pos += 1;
            }
        }
        notated.push('\n');
    }
    let mut out = String::from("regex parse error:\n");
    if pattern.contains('\n') {
        let divider = "~".repeat(79);
        out += &format!("{divider}\n{notated}{divider}\n");
        for s in &multi_line {
            out += &format!(
                "on line {} (column {}) through line {} (column {})\n",
                s.start.line,
                s.start.column,
                s.end.line,
                s.end.column - 1
            );
        }
    } else {
        out += &notated;
    }
    out += &format!("error: {kind}");
    Some(out)
}
