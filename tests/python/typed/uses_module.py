"""A small typed program over the module's whole Python surface.

tests/python/test_stubs.py checks it with mypy --strict against the shipped stubs, and runs its
`main()` against the built module, so that the types the stubs promise are the ones the module
returns. The functions that need the service, the database or parser back-ends are only
type-checked (`needs_service`, `needs_documents`).
"""

from __future__ import annotations

import asyncio
import inspect
import io
import os
import sys
import tempfile
from collections.abc import Awaitable
from typing import TypeVar

import vevorav_eduzid as vz
from vevorav_eduzid import (
    ContentTyperMetadata,
    ContentTyperResult,
    Fingerprinter,
    HttpContext,
    LazyFingerprints,
    VyrResults,
)

T = TypeVar("T")

PAYLOAD = b'{"message": "' + b"a fairly long value that is worth fingerprinting " * 40 + b'"}'


async def settle(value: T | Awaitable[T]) -> T:
    # Inside a coroutine an awaitable-capable function hands back an awaitable.
    if isinstance(value, Awaitable):
        return await value
    return value


def run_pipeline() -> VyrResults:
    result = vz.stream_process(PAYLOAD, mime_type="application/json", dual_fingerprint="separate")
    assert isinstance(result, VyrResults)
    digest: bytes = result.sha256
    blocks: list[bytes] = result.input_blocks
    total: int = result.input_bytes
    fingerprints: dict[int, bytes] = result.fingerprints
    paths: dict[int, str] = result.json_value_paths
    edges: dict[int, list[str]] = result.nmer_to_edges
    auth = result.edge_to_auth
    obo = result.obo
    names: list[str | None] = [
        result.index_filename,
        result.dava_filename,
        result.raw_index_filename,
        result.raw_dava_filename,
    ]
    raw: dict[int, bytes] | None = result.raw_fingerprints
    redacted: bytes | None = result.redacted_content
    assert len(digest) == 32 and b"".join(blocks) == PAYLOAD and total == len(PAYLOAD)
    assert all(isinstance(k, int) and isinstance(v, bytes) for k, v in fingerprints.items())
    assert all(isinstance(v, str) for v in paths.values())
    assert isinstance(edges, dict) and isinstance(auth, dict) and isinstance(obo, dict)
    assert all(n is None or isinstance(n, str) for n in names)
    assert raw is None or isinstance(raw, dict)
    assert redacted is None or isinstance(redacted, bytes)
    assert result.enriched_results is None or isinstance(result.enriched_results, (dict, list))

    text = vz.stream_process_text("a text extracted from a document, long enough to give chunks " * 20)
    assert isinstance(text, VyrResults)
    added: int = result.merge_fingerprints(text)
    assert added >= 0
    with tempfile.TemporaryDirectory() as out:
        written: str = result.write_index(out, file_suffix=".rbixb")
        if written:
            assert result.merge_index(written) == 0
    return result


def run_single_stages(result: VyrResults) -> None:
    digest = vz.process_sha256(iter([PAYLOAD[:10], PAYLOAD[10:]]))
    assert isinstance(digest, bytes) and digest == result.sha256
    values = vz.process_json(PAYLOAD)
    assert isinstance(values, dict)
    chunks = Fingerprinter().ae(PAYLOAD)
    assert isinstance(chunks, dict) and all(isinstance(k, int) for k in chunks)
    targets = list(result.fingerprints)[:2]
    rehashed = vz.rehash_document(PAYLOAD, targets, mime_type="application/json")
    assert isinstance(rehashed, list)
    for entry in rehashed:
        assert set(entry) == {"start_byte", "end_byte", "nmer_hash", "chunk_bytes"}
    explained = vz.explain_redaction(1, {1: ["edge"]}, {"edge": {"auth.allow": []}}, None, [1])
    assert explained["obo_triggered"] is True


async def run_awaited() -> bytes:
    pending = vz.process_sha256(PAYLOAD)
    assert inspect.isawaitable(pending)
    return await settle(pending)


def run_info_and_typer() -> None:
    out_dir: str = vz.get_global_output_directory()
    features: list[str] = vz.get_compiled_features()
    level: str = vz.get_max_log_level()
    info = vz.build_info()
    assert os.path.isdir(out_dir) and isinstance(features, list) and level == "debug"
    assert info["package"] == "vevorav_eduzid"
    vz.enable_gzip_compression(1024)
    vz.disable_gzip_compression()

    ctx = HttpContext("api.example.com:443", "/v1/chat/completions", "POST", 200, 12.5)
    ctx.content_type = "application/json"
    ctx.status_code = 201
    assert (ctx.api_host, ctx.api_path, ctx.http_method, ctx.status_code, ctx.latency_ms, ctx.content_type) == (
        "api.example.com:443",
        "/v1/chat/completions",
        "POST",
        201,
        12.5,
        "application/json",
    )

    typed: ContentTyperResult = vz.classify_and_decode_content(b'{"a": "b"}', content_type="application/json")
    data: list[int] = typed.data
    meta: ContentTyperMetadata = typed.metadata
    assert bytes(data) == b'{"a": "b"}' and typed.mime_type and isinstance(typed.charset, str)
    assert typed.category in {"binary", "lightweight", "heavyweight", "ignore"}
    assert typed.text is None or isinstance(typed.text, str)
    assert typed.structured_data is None or isinstance(typed.structured_data, dict)
    assert meta.compression_type is None and meta.was_base64 is False
    assert meta.original_mime == "application/json" and meta.pre_decode_sha256 is None
    assert meta.unwrap_iterations == 0 and isinstance(meta.expansion_ratio, float)
    category: str = vz.classify_content_type("application/pdf")
    assert category in {"binary", "lightweight", "heavyweight", "ignore"}


def read_view(view: LazyFingerprints) -> dict[int, bytes]:
    # No operation of the module hands one out; the view is typed all the same.
    first = view.keys()[:1]
    if first and first[0] in view:
        assert isinstance(view[first[0]], bytes)
    pairs: list[tuple[int, bytes]] = view.items()
    chunks: list[bytes] = view.values()
    assert len(view) == len(pairs) == len(chunks)
    batch: dict[int, bytes] = view.get_batch(0, 10)
    return {**batch, **view.to_dict()}


async def needs_service(result: VyrResults) -> list[bool]:
    configured = vz.configure(
        api_key="key",
        quorl_host=["127.0.0.1:1"],
        config_override={"GLOBAL": {"token": "::"}},
        timeout_secs=5,
        max_retries=1,
        initial_backoff=0.5,
        backoff_factor=2.0,
    )
    decision = vz.request_obo(b"chunk", {1: b"chunk"}, "text/plain", "user", "api")
    answer = vz.response_obo(b"chunk", {1: b"chunk"}, obo_user="u", obo_api="a")
    ended = vz.original_call_terminated(api_user="user", api_id="api")
    flags = [
        vz.post_event("api", "/p", result, result, b"req", b"resp", metadata={"k": 1}),
        vz.post_ws_message("api", "/ws", "request", "2026-01-01T00:00:00Z", result, b"m"),
        vz.post_object("out/object", "owner", data=b"bytes"),
        vz.post_object("out/object", "owner", data=io.BytesIO(b"bytes")),
        await settle(vz.apost_event("api", "/p", result, result, b"req", b"resp")),
        await settle(vz.apost_ws_message("api", "/ws", "response", "2026-01-01T00:00:00Z", result, b"m")),
        await settle(vz.apost_object("out/object", "owner", copy_from="in/object")),
        await settle(configured),
    ]
    for outcome in (decision, answer):
        obo = await settle(outcome)
        assert "obo.user.name" in obo
    assert isinstance(await settle(ended), int)
    return flags


async def needs_documents(pdf: bytes) -> dict[str, object]:
    return await asyncio.to_thread(
        vz.ingest_and_parse_documents,
        [{"bytes": pdf, "metadata": {"source": "upload"}, "id": "doc-1"}],
        {"doc_parser_profile": "pymupdf"},
    )


def main() -> int:
    result = run_pipeline()
    run_single_stages(result)
    assert asyncio.run(run_awaited()) == result.sha256
    run_info_and_typer()
    print("typed program ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
