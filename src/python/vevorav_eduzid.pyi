# Type stubs of the vevorav_eduzid extension module.
#
# The functions that run through the module's async bridge block and return their value when called
# from plain code, and return an awaitable of that value when an asyncio event loop runs on the
# calling thread: their return type is `_MaybeAwaitable[T]`. Narrow it where the context is known,
# e.g. `assert isinstance(result, VyrResults)` in plain code, or `await` it inside a coroutine after
# checking `inspect.isawaitable`. The `post_*` functions always block; `apost_*` are the awaitable forms.
#
# tests/python/test_stubs.py keeps these names and signatures in step with the module.

from collections.abc import Awaitable, Iterable, Iterator, Sequence
from typing import IO, Any, TypeVar, Union, final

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
    def ae(self, input: _Input) -> _MaybeAwaitable[dict[int, bytes]]: ...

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

# `data` of an object to post: bytes, or an object with a read() method returning bytes, a
# bytearray or a sequence of ints 0..255.
_ObjectData = Union[bytes, IO[bytes], Any]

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
    def data(self) -> list[int]: ...
    @property
    def mime_type(self) -> str: ...
    @property
    def charset(self) -> str: ...
    @property
    def category(self) -> str: ...
    @property
    def text(self) -> str | None: ...
    @property
    def metadata(self) -> ContentTyperMetadata: ...
    @property
    def structured_data(self) -> dict[str, str] | None: ...

@final
class ContentTyperMetadata:
    """Python-visible metadata about processing steps."""

    @property
    def compression_type(self) -> str | None: ...
    @property
    def was_base64(self) -> bool: ...
    @property
    def original_mime(self) -> str | None: ...
    @property
    def pre_decode_sha256(self) -> str | None: ...
    @property
    def unwrap_iterations(self) -> int: ...
    @property
    def expansion_ratio(self) -> float: ...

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
