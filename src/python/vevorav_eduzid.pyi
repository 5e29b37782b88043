# Type stubs of the vevorav_eduzid extension module.
#
# The functions that run through the module's async bridge block and return their value when called
# from plain code, and return an awaitable of that value when an asyncio event loop runs on the
# calling thread: their return type is `_MaybeAwaitable[T]`. Narrow it where the context is known,
# e.g. `assert isinstance(result, VyrResults)` in plain code, or `await` it inside a coroutine after
# checking `inspect.isawaitable`. The `post_*` functions always block; `apost_*` are the awaitable forms.
#
# tests/python/test_stubs.py keeps these names and signatures in step with the module.

"""Fingerprints, types, polices and reports the content that passes through an application.

stream_process (with stream_process_text and rehash_document) digests bytes, an iterator of
bytes blocks or a file with SHA-256, cuts it into content-defined chunks hashed into n-mers,
writes a DAVA index file and returns a VyrResults; under On-Behalf-Of policy it redacts what the
caller may not see. process_sha256, process_json and Fingerprinter().ae run one stage alone.
configure connects the module to the service (or a local configuration file); post_event,
post_ws_message and post_object report to it. classify_and_decode_content peels base64 and
compression layers and types the content; ingest_and_parse_documents parses documents with
the parser packages of the python3 on PATH.

Most functions that may run long return an awaitable inside a running asyncio loop and block
otherwise; post_event, post_ws_message, post_object (whose apost_ forms are awaitable) and
ingest_and_parse_documents always block. Records go to Python's logging under "voroved.*",
"streaming_core.*" and "document_orchestrator.*"."""

from collections.abc import Awaitable, Iterable, Iterator, Sequence
from typing import Any, Protocol, TypeVar, Union, final

_T = TypeVar("_T")
_MaybeAwaitable = Union[_T, Awaitable[_T]]

# A pipeline input: the whole content as bytes, an iterator yielding bytes blocks, or the path of a
# regular file.
_Input = Union[bytes, Iterator[bytes], str]

# JSON values as the module converts them: dict, list, str, int, float, bool or None.
_Json = Any

__all__: list[str]

@final
class VyrResults:
    """The result of one pipeline run (stream_process, stream_process_text): the SHA-256
    digest, the blocks, the fingerprints (n-mer to chunk bytes), the OBO outcome, the
    index files written and the graph lookups. Made by the module only; its
    attributes are read-only."""

    @property
    def sha256(self) -> bytes: ...
    @property
    def input_blocks(self) -> list[bytes]: ...
    @property
    def input_bytes(self) -> int: ...
    @property
    def json(self) -> _Json | None: ...
    @property
    def fingerprints(self) -> dict[int, bytes]: ...
    @property
    def json_value_paths(self) -> dict[int, str]: ...
    @property
    def obo(self) -> dict[str, str | list[int]] | None: ...
    @property
    def index_filename(self) -> str | None: ...
    @property
    def dava_filename(self) -> str | None: ...
    @property
    def raw_fingerprints(self) -> dict[int, bytes] | None: ...
    @property
    def raw_index_filename(self) -> str | None: ...
    @property
    def raw_dava_filename(self) -> str | None: ...
    @property
    def nmer_to_edges(self) -> dict[int, list[str]]: ...
    @property
    def edge_to_auth(self) -> dict[str, _Json]: ...
    @property
    def redacted_content(self) -> bytes | None: ...
    @property
    def enriched_results(self) -> _Json | None: ...
    def merge_fingerprints(self, other: VyrResults) -> int: ...
    def merge_index(self, dava_path: str) -> int: ...
    def write_index(self, output_path: str, file_suffix: str | None = None) -> str: ...

@final
class LazyFingerprints:
    """A read-only mapping of n-mer to chunk bytes over a run's fingerprints, which
    converts entries only as they are read. Made by the module only."""

    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> bytes: ...
    def __contains__(self, key: int, /) -> bool: ...
    def keys(self) -> list[int]: ...
    def values(self) -> list[bytes]: ...
    def items(self) -> list[tuple[int, bytes]]: ...
    def get_batch(self, start_index: int, end_index: int) -> dict[int, bytes]: ...
    def to_dict(self) -> dict[int, bytes]: ...

@final
class Fingerprinter:
    """The content-defined chunker on its own: ae(input) blocks and returns a dict
    of n-mer to chunk bytes (an awaitable of it inside a running asyncio loop)."""

    def __init__(self) -> None: ...
    def ae(self, input: _Input) -> _MaybeAwaitable[dict[int, bytes]]:
        """Cuts the input into content-defined chunks (the AE chunker, with the configured window and
        key bits) and returns a dict of n-mer to chunk bytes; a later chunk with an n-mer met before
        takes its place. The input is bytes, an iterator of bytes blocks, or the path of a file.
        Blocks, or returns an awaitable of the dict inside a running asyncio loop."""

def stream_process(
    input: _Input,
    mime_type: str | None = None,
    direction: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
    obo_user: str | None = None,
    obo_api: str | None = None,
    dual_fingerprint: str | None = None,
) -> _MaybeAwaitable[VyrResults]: ...
def stream_process_text(
    text: str, api_user: str | None = None, api_id: str | None = None
) -> _MaybeAwaitable[VyrResults]: ...
def rehash_document(
    doc_bytes: bytes, target_nmers: Sequence[int], mime_type: str | None = None
) -> _MaybeAwaitable[list[dict[str, Any]]]: ...
def process_sha256(input: _Input) -> _MaybeAwaitable[bytes]: ...
def process_json(input: _Input) -> _MaybeAwaitable[dict[bytes, _Json]]: ...
def explain_redaction(
    nmer_hash: int,
    nmer_to_edges: dict[int, list[str]],
    edge_to_auth: dict[str, _Json],
    nmer_to_json_paths: dict[int, str] | None = None,
    obo_redact_nmers: Sequence[int] | None = None,
) -> dict[str, Any]: ...
@final
class HttpContext:
    """HTTP request/response context, designed for cross-FFI compatibility.

    Uses only text and primitive fields, so that it can be exposed to Python and to a WebAssembly
    binding without custom conversion logic."""

    api_host: str
    api_path: str
    http_method: str
    status_code: int
    latency_ms: float
    content_type: str | None
    def __init__(
        self,
        api_host: str,
        api_path: str,
        http_method: str,
        status_code: int,
        latency_ms: float,
        content_type: str | None = None,
    ) -> None: ...

def request_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
) -> _MaybeAwaitable[dict[str, Any]]: ...
def response_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
    obo_user: str | None = None,
    obo_api: str | None = None,
) -> _MaybeAwaitable[dict[str, Any]]: ...
def original_call_terminated(api_user: str | None = None, api_id: str | None = None) -> _MaybeAwaitable[int]: ...
def configure(
    api_key: str | None = None,
    quorl_host: str | Sequence[str] | None = None,
    config_override: dict[str, _Json] | None = None,
    timeout_secs: int | None = None,
    max_retries: int | None = None,
    initial_backoff: float | None = None,
    backoff_factor: float | None = None,
) -> _MaybeAwaitable[bool]: ...
def get_global_output_directory() -> str: ...
def get_compiled_features() -> list[str]: ...
def get_max_log_level() -> str: ...
def build_info() -> dict[str, str | bool | list[str]]: ...

# `data` of an object to post: bytes, or an object whose read(), called without arguments, returns
# bytes, a bytearray or a sequence of ints 0..255 (an open binary file, io.BytesIO).
class _Readable(Protocol):
    def read(self) -> Sequence[int]: ...

_ObjectData = Union[bytes, _Readable]

def apost_object(
    output_path: str,
    owner: str,
    data: _ObjectData | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> _MaybeAwaitable[bool]: ...
def post_object(
    output_path: str,
    owner: str,
    data: _ObjectData | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> bool: ...
def apost_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, _Json] | None = None,
) -> _MaybeAwaitable[bool]: ...
def post_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, _Json] | None = None,
) -> bool: ...
def apost_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, _Json] | None = None,
) -> _MaybeAwaitable[bool]: ...
def post_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, _Json] | None = None,
) -> bool: ...
def disable_gzip_compression() -> None: ...
def enable_gzip_compression(threshold: int) -> None: ...
@final
class ContentTyperResult:
    """Python-visible result class for content type classification and decoding."""

    @property
    def data(self) -> list[int]:
        """The content with every layer removed (base64, compression), as a list of byte values."""
    @property
    def mime_type(self) -> str:
        """The MIME type decided for the content: from its magic bytes, the filename's extension,
        the content_type hint and what its text looks like."""
    @property
    def charset(self) -> str:
        """The charset the content was read in ("utf-8", "utf-16le", "iso-8859-1", ...), or
        "binary"."""
    @property
    def category(self) -> str:
        """The MIME type's category: "binary", "lightweight", "heavyweight" or "ignore"."""
    @property
    def text(self) -> str | None:
        """The content as text, decoded from its charset and normalised; None for binary content."""
    @property
    def metadata(self) -> ContentTyperMetadata:
        """What decoding the content did (ContentTyperMetadata)."""
    @property
    def structured_data(self) -> dict[str, str] | None:
        """For lightweight structured content (JSON, XML, YAML, TOML): its values as a dict of
        dotted path to text, the strings of at least min_object_length bytes (64 by default)
        and the other values whose path is that long; None otherwise."""

@final
class ContentTyperMetadata:
    """Python-visible metadata about processing steps."""

    @property
    def compression_type(self) -> str | None:
        """The codec of the last compression layer removed: "gzip", "bzip2", "xz" or "zstd"; None
        when none was."""
    @property
    def was_base64(self) -> bool:
        """Whether a base64 layer was decoded."""
    @property
    def original_mime(self) -> str | None:
        """The media type of the content_type hint, lower-cased and without its parameters; None
        without a hint."""
    @property
    def pre_decode_sha256(self) -> str | None:
        """The SHA-256 (64 hex digits) of the content as it was before its first compression layer
        was removed; None when no compression layer was."""
    @property
    def unwrap_iterations(self) -> int:
        """How many layers (base64 and compression) were removed."""
    @property
    def expansion_ratio(self) -> float:
        """The size of the content with its layers removed over the size of the input (1.0 for an
        empty input)."""

def classify_and_decode_content(
    data: bytes,
    content_type: str | None = None,
    content_encoding: str | None = None,
    filename: str | None = None,
    is_base64: bool = False,
) -> ContentTyperResult: ...
def classify_content_type(mime_type: str) -> str: ...

# A document: {"bytes": bytes (or a sequence of ints), "metadata": dict, optional "id" and
# "mime_type"}. Blocks the calling thread (releasing the interpreter lock) also inside an event
# loop; run it with asyncio.to_thread there.
def ingest_and_parse_documents(
    documents: Iterable[dict[str, Any]], options: dict[str, Any] | None = None
) -> dict[str, Any]: ...
