//! Pattern syntax beyond Debian's crate: a backslash before an ASCII character other than a
//! letter, a digit, `<` or `>` means that character, as in the crate's later versions (and in
//! RE2 and PCRE2). The crate at hand accepts such an escape only before its meta characters, so
//! the others are written as hex escapes before the pattern reaches it; a message about the
//! rewritten pattern is given back about the pattern as written.

use regex_syntax::ast::{self, Position, Span};
use regex_syntax::hir::Hir;

/// What the crate's parser refuses that its later versions take for the character itself.
fn superfluous(c: char) -> bool {
    c.is_ascii() && !c.is_ascii_alphanumeric() && c != '<' && c != '>' && !regex_syntax::is_meta_character(c)
}

/// The pattern with its superfluous escapes as hex escapes (`\:` becomes `\x3A`, meaning ':'
/// alike inside and outside classes and with `(?x)`), and the offsets of each rewritten escape
/// (in the rewritten text, in the pattern). Every escape here is two bytes long and four after.
struct Rewritten {
    text: String,
    edits: Vec<(usize, usize)>,
}

const REWRITTEN_LEN: usize = 4;

impl Rewritten {
    fn new(pattern: &str) -> Rewritten {
        let mut out = Rewritten { text: String::with_capacity(pattern.len()), edits: Vec::new() };
        let mut chars = pattern.char_indices();
        while let Some((at, c)) = chars.next() {
            out.text.push(c);
            if c != '\\' {
                continue;
            }
            // The character a backslash escapes, taken with it, so that "\\" is one escape. A
            // line feed stays: after a backslash within a `(?x)` comment it ends the comment, so
            // it is rewritten only where the parser shows that it is an escape (see `parse`).
            match chars.next() {
                Some((_, e)) if e != '\n' && superfluous(e) => out.rewrite(at, e),
                Some((_, e)) => out.text.push(e),
                None => {}
            }
        }
        out
    }

    /// Writes the escape of `c` that began at `at` in the pattern; its backslash is written.
    fn rewrite(&mut self, at: usize, c: char) {
        self.edits.push((self.text.len() - 1, at));
        self.text.push_str(&format!("x{:02X}", c as u32));
    }

    /// The same as `rewrite`, for an escape found in the rewritten text at `at`.
    fn rewrite_in_place(&mut self, at: usize) {
        let c = self.text[at + 1..].chars().next().unwrap_or('\n');
        let before = self.edits.iter().filter(|&&(n, _)| n < at).count();
        let original = at - before * (REWRITTEN_LEN - 2);
        self.text.replace_range(at..at + 2, &format!("\\x{:02X}", c as u32));
        self.edits.insert(before, (at, original));
    }

    /// The offset in the pattern of an offset in the rewritten text.
    fn original(&self, at: usize) -> usize {
        let mut shift = 0;
        for &(new, old) in &self.edits {
            if at <= new {
                break;
            }
            if at < new + REWRITTEN_LEN {
                return old + 1;
            }
            shift = new + REWRITTEN_LEN - (old + 2);
        }
        at - shift
    }
}

/// Parses `pattern` with `parser` as the crate's later syntax reads it: the parsed expression
/// and the text to give the crate for it, or the parser's message about the pattern as written.
pub fn parse(pattern: &str, parser: impl Fn() -> regex_syntax::Parser) -> Result<(Hir, String), String> {
    let mut rewritten = Rewritten::new(pattern);
    loop {
        match parser().parse(&rewritten.text) {
            Ok(hir) => return Ok((hir, rewritten.text)),
            Err(regex_syntax::Error::Parse(e))
                if *e.kind() == ast::ErrorKind::EscapeUnrecognized
                    && rewritten.text[e.span().start.offset..].starts_with("\\\n") =>
            {
                rewritten.rewrite_in_place(e.span().start.offset);
            }
            Err(e) if rewritten.edits.is_empty() => return Err(e.to_string()),
            Err(e) => return Err(message_about(&e, &rewritten, pattern)),
        }
    }
}

/// The parser's message `error`, about the rewritten text, told about `pattern`: the same
/// message with the pattern as written and its spans moved back. When the message cannot be
/// told again exactly as the parser tells it, it is given as it is.
fn message_about(error: &regex_syntax::Error, rewritten: &Rewritten, pattern: &str) -> String {
    let told = error.to_string();
    let (kind, span, aux) = match error {
        regex_syntax::Error::Parse(e) => (e.kind().to_string(), *e.span(), e.auxiliary_span().copied()),
        regex_syntax::Error::Translate(e) => (e.kind().to_string(), *e.span(), None),
        _ => return told,
    };
    if notate(&rewritten.text, &kind, span, aux).as_deref() != Some(told.as_str()) {
        return told;
    }
    let back = |s: Span| Span::new(position(pattern, rewritten.original(s.start.offset)), position(pattern, rewritten.original(s.end.offset)));
    notate(pattern, &kind, back(span), aux.map(back)).unwrap_or(told)
}

fn position(text: &str, offset: usize) -> Position {
    let before = &text[..offset];
    let line_start = before.rfind('\n').map_or(0, |i| i + 1);
    Position::new(offset, before.matches('\n').count() + 1, before[line_start..].chars().count() + 1)
}

/// A parse error's message as the parser writes it: the pattern with its spans marked by carets
/// (lines numbered when there are several), then the error.
fn notate(pattern: &str, kind: &str, span: Span, aux: Option<Span>) -> Option<String> {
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
    for (i, line) in pattern.lines().enumerate() {
        if width > 0 {
            notated.push_str(&format!("{:>width$}: ", i + 1));
        } else {
            notated.push_str("    ");
        }
        notated.push_str(line);
        notated.push('\n');
        if by_line[i].is_empty() {
            continue;
        }
        notated.push_str(&" ".repeat(if width == 0 { 4 } else { 2 + width }));
        let mut pos = 0;
        for s in &by_line[i] {
            while pos + 1 < s.start.column {
                notated.push(' ');
                pos += 1;
            }
            for _ in 0..std::cmp::max(1, s.end.column.saturating_sub(s.start.column)) {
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
