"""The content typer from Python: classify_content_type, classify_and_decode_content and the two
result classes."""
import base64
import bz2
import gzip
import hashlib
import lzma
import os
import re
import subprocess
import sys
import textwrap

import pytest

import vevorav_eduzid as vz

TEXT = b"The quarterly report lists every shipment, its route and its customs papers."


@pytest.mark.parametrize("mime, category", [
    ("application/json", "lightweight"),
    ("image/png", "binary"),
    ("application/pdf", "heavyweight"),
    ("application/x-empty", "ignore"),
    ("application/json; charset=utf-8", "heavyweight"),
    (" application/json", "heavyweight"),
    ("APPLICATION/OCTET-STREAM", "lightweight"),
    ("", "heavyweight"),
])
def test_classify_content_type(mime, category):
    assert vz.classify_content_type(mime) == category
    assert vz.classify_content_type(mime_type=mime) == category


@pytest.mark.parametrize("call, message", [
    (lambda: vz.classify_content_type(None), "argument 'mime_type': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: vz.classify_content_type(b"x"), "argument 'mime_type'"),
    (lambda: vz.classify_and_decode_content(bytearray(b"x")), "argument 'data': 'bytearray' object cannot be converted"),
    (lambda: vz.classify_and_decode_content(memoryview(b"x")), "argument 'data'"),
    (lambda: vz.classify_and_decode_content("x"), "argument 'data'"),
    (lambda: vz.classify_and_decode_content(b"x", is_base64=None), "argument 'is_base64'"),
    (lambda: vz.classify_and_decode_content(b"x", content_type=1), "argument 'content_type'"),
    (lambda: vz.classify_and_decode_content(b"x", content_encoding=1), "argument 'content_encoding'"),
    (lambda: vz.classify_and_decode_content(b"x", filename=1), "argument 'filename'"),
    (lambda: vz.classify_and_decode_content(), "missing"),
    (lambda: vz.classify_and_decode_content(b"x", colour=1), "unexpected keyword argument 'colour'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_classes_registration_and_docs():
    names = vz.__all__
    at = names.index("ContentTyperResult")
    assert names[at:at + 4] == ["ContentTyperResult", "ContentTyperMetadata", "classify_and_decode_content",
                                "classify_content_type"]
    assert names[at - 1] == "enable_gzip_compression"
    for cls, doc in [(vz.ContentTyperResult, "Python-visible result class for content type classification and decoding."),
                     (vz.ContentTyperMetadata, "Python-visible metadata about processing steps.")]:
        assert cls.__doc__ == doc
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    assert vz.classify_content_type.__text_signature__ == "(mime_type)"
    assert vz.classify_and_decode_content.__text_signature__ == \
        "(data, content_type=None, content_encoding=None, filename=None, is_base64=False)"
    assert vz.classify_and_decode_content.__doc__.startswith(
        "Full pipeline: classify and decode content, returning type, category, and decoded data.")
    assert "RuntimeError: If DoS limits are exceeded or processing fails." in vz.classify_and_decode_content.__doc__
    assert vz.classify_content_type.__doc__.startswith("Quick MIME classification without decompression.")


def test_result_properties_are_read_only_and_fresh():
    r = vz.classify_and_decode_content(b"abc")
    assert r.data == [97, 98, 99]
    assert r.data is not r.data
    assert r.metadata is not r.metadata
    m1, m2 = r.metadata, r.metadata
    for name in ["compression_type", "was_base64", "original_mime", "pre_decode_sha256", "unwrap_iterations",
                 "expansion_ratio"]:
        assert getattr(m1, name) == getattr(m2, name)
    for name in ["data", "mime_type", "charset", "category", "text", "metadata", "structured_data"]:
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    with pytest.raises(AttributeError):
        m1.was_base64 = True
    del r
    assert m1.unwrap_iterations == 0  # the metadata outlives its result


def test_empty_input():
    r = vz.classify_and_decode_content(b"")
    assert (r.mime_type, r.category, r.charset, r.text) == ("application/x-empty", "ignore", "utf-8", "")
    assert r.metadata.expansion_ratio == 1.0
    assert r.data == []


def test_layers_from_python():
    gz = gzip.compress(TEXT)
    r = vz.classify_and_decode_content(base64.encodebytes(gz))
    assert bytes(r.data) == TEXT
    assert r.text == TEXT.decode()
    m = r.metadata
    assert (m.compression_type, m.was_base64, m.unwrap_iterations) == ("gzip", True, 2)
    assert m.pre_decode_sha256 == hashlib.sha256(gz).hexdigest()
    assert m.original_mime is None
    assert m.expansion_ratio == pytest.approx(len(TEXT) / len(base64.encodebytes(gz)))
    for packed, name in [(bz2.compress(TEXT), "bzip2"), (lzma.compress(TEXT), "xz")]:
        r = vz.classify_and_decode_content(packed)
        assert (bytes(r.data), r.metadata.compression_type) == (TEXT, name)
    r = vz.classify_and_decode_content(gz, content_type="Text/Plain; charset=UTF-8", content_encoding="GZIP",
                                       filename="notes.txt")
    assert (r.mime_type, r.category, r.metadata.original_mime, r.charset) == \
        ("text/plain", "lightweight", "text/plain", "utf-8")
    # Several gzip members are decoded whole.
    r = vz.classify_and_decode_content(gzip.compress(b"first half, ") + gzip.compress(b"second half"))
    assert bytes(r.data) == b"first half, second half"


def test_gzip_bomb_raises_runtime_error_showing_the_ratio_reached():
    bomb = gzip.compress(bytes(20 << 20))  # about 1,000:1
    with pytest.raises(RuntimeError, match=r"^DoS limit exceeded: Decompression expansion ratio exceeded "
                                           r"\(([0-9.]+):1 > 100\.0:1\)$") as raised:
        vz.classify_and_decode_content(bomb)
    # The ratio the body's decoded part reached, not the limit it passed.
    assert float(re.search(r"\(([0-9.]+):1", str(raised.value)).group(1)) > 500


def test_binary_and_structured_results():
    png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(13)
    r = vz.classify_and_decode_content(png)
    assert (r.mime_type, r.charset, r.text, r.category, r.structured_data) == \
        ("image/png", "binary", None, "binary", None)
    doc = b'{"quantity": 1.5, "approved": true, "order_reference": "A-17-2026-XYZ"}'
    r = vz.classify_and_decode_content(doc, content_type="text/plain")
    assert r.mime_type == "application/json"
    # The default configuration's minimum length (64) leaves nothing of this small document.
    assert r.structured_data == {}


# Plain text holding tabs, carriage returns, vertical tabs or form feeds is one YAML scalar, folded
# as the YAML reader folds it: spaces and tabs are white space, a lone carriage return, a vertical
# tab and a form feed characters of the value. The text is the normaliser's.
@pytest.mark.parametrize("body, text, value", [
    (b"name\tcount\tcity\nharbour\t17\tOslo\nport\t4\tBergen\tinvoices follow later\n",
     "name count city\nharbour 17 Oslo\nport 4 Bergen invoices follow later",
     "name\tcount\tcity harbour\t17\tOslo port\t4\tBergen\tinvoices follow later"),
    (b"\tThe first paragraph begins with a tab\nand goes on.\n\n\tThe second one is led by a tab too.\n",
     "The first paragraph begins with a tab\nand goes on.\n\n The second one is led by a tab too.",
     "The first paragraph begins with a tab and goes on.\nThe second one is led by a tab too."),
    (b"Old line ends\rare carriage returns alone\rand the reader keeps them\rin the value\r",
     "Old line ends\nare carriage returns alone\nand the reader keeps them\nin the value",
     "Old line ends\rare carriage returns alone\rand the reader keeps them\rin the value\r"),
    (b"One line of prose that the reader takes whole, ending in white space \t \n",
     "One line of prose that the reader takes whole, ending in white space",
     "One line of prose that the reader takes whole, ending in white space"),
    (b"a vertical\x0btab and a form\x0cfeed are characters of the text to the reader\n",
     "a vertical\x0btab and a form\x0cfeed are characters of the text to the reader",
     "a vertical\x0btab and a form\x0cfeed are characters of the text to the reader"),
])
def test_text_with_tabs_and_carriage_returns_reads_as_the_yaml_reader_reads_it(body, text, value):
    r = vz.classify_and_decode_content(body, content_type="text/plain")
    assert (r.mime_type, r.text, r.structured_data) == ("text/plain", text, {"": value})


def run_child(code, env=None):
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_", "CONTENT_TYPER_", "SUFFIX_"))}
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    return proc.stdout.splitlines()


def test_internal_files_are_refused_with_a_warning():
    out = run_child("""
        import logging
        class H(logging.Handler):
            def emit(self, record):
                print("LOG", record.levelname, record.name, record.getMessage())
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import gzip, vevorav_eduzid as vz
        for name in ["idx/data.dava", "x.cnmr", "x.DAVA", "x.rbixb", "x.cqf"]:
            r = vz.classify_and_decode_content(gzip.compress(b"hello"), filename=name)
            m = r.metadata
            print("RESULT", name, r.mime_type, repr(r.charset), r.category, r.text, r.structured_data,
                  m.compression_type, m.was_base64, m.unwrap_iterations, m.expansion_ratio)
    """)
    results = [line.split(" ", 2)[1:] for line in out if line.startswith("RESULT")]
    refused = "application/octet-stream '' ignore None None None False 0 1.0"
    assert results[0] == ["idx/data.dava", refused]
    assert results[1] == ["x.cnmr", refused]
    assert not results[2][1].startswith("application/octet-stream ''")  # the suffix test is case-sensitive
    assert results[3] == ["x.rbixb", refused]
    assert results[4] == ["x.cqf", refused]
    warnings = [line for line in out if line.startswith("LOG WARNING voroved.content_typer")]
    assert warnings[0].endswith("Quorl internal file should not be passed to content_typer: idx/data.dava "
                                "-- returning ignore. Only body/keys/text files are processable.")


def test_configured_section_overlays_the_defaults(tmp_path):
    out = run_child("""
        import gzip, vevorav_eduzid as vz
        triple = gzip.compress(gzip.compress(gzip.compress(b"layered text body")))
        print(vz.classify_and_decode_content(triple).metadata.unwrap_iterations)
        vz.configure()
        print(vz.classify_and_decode_content(triple).metadata.unwrap_iterations)
        print(vz.classify_and_decode_content(b"x", filename="a.custom").category)
        print(vz.classify_content_type("image/png"))
        r = vz.classify_and_decode_content(b'{"quantity": 1.5, "approved": true}', content_type="text/plain")
        print(sorted(r.structured_data.items()))
    """, env={"CONTENT_TYPER_MAX_UNWRAP_ITERATIONS": "2", "SUFFIX_HASHES": ".custom", "MIN_OBJECT_LENGTH": "8",
              "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert out[-5:] == ["3", "2", "ignore", "binary", "[('approved', 'true'), ('quantity', '1.5')]"]


# The caller's charset decodes by the Encoding Standard; bytes it leaves unmapped drop the label,
# and detection goes on (windows-1252 named "iso-8859-1" here).
@pytest.mark.parametrize("data, label, charset, text", [
    (b"\xe1\xe2 text", "windows-1253", "windows-1253", "\u03b1\u03b2 text"),
    (b"ab\xaa", "windows-1253", "iso-8859-1", "ab\u00aa"),       # AA is unmapped in windows-1253
    (b"\x1a\x1c\x7f", "shift_jis", "shift_jis", "\x1a\x1c\x7f"),    # ASCII stays ASCII
    (b"\xa6\xd9 \xa3\xa0x", "GBK", "gbk", "\ufe10 \u3000x"),
    (b"\x81\x30\x81\x30", "gb18030", "gb18030", "\x80"),
    (b"\x87\xa4", "Big5", "big5", "\u9f97"),
    (b"\x81\x40", "big5", "iso-8859-1", "\x81@"),              # no Big5 character at 81 40
    (b"\xfe\xa1", "euc-kr", "iso-8859-1", "\u00fe\u00a1"),     # FE leads nothing in EUC-KR
    (b"\x8f\xb0\xa1", "EUC-JP", "euc-jp", "\u4e02"),
    (b"\x1b$B\x30\x21\x1b(B", "iso-2022-jp", "iso-2022-jp", "\u4e9c"),
])
def test_labelled_charsets_decode_by_the_encoding_standard(data, label, charset, text):
    r = vz.classify_and_decode_content(data, content_type="text/plain; charset=" + label)
    assert (r.charset, r.text) == (charset, text)
