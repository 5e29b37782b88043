"""Enriched results: stream_process with graph lookups on enriches its matches through the
transformer; with lookups off `enriched_results` stays None."""
import json
import os
import subprocess
import sys
import textwrap

PRELUDE = """
import json, logging, sys
import vevorav_eduzid as vz

class _Collect(logging.Handler):
    def emit(self, record):
        sys.stdout.write("LOG " + json.dumps([record.levelname, record.name, record.getMessage()]) + "\\n")

root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(_Collect())

def say(value):
    sys.stdout.write(json.dumps(value) + "\\n")
"""

BLOCKS = [
    b"Alpha beta gamma: the first paragraph tells of rivers, mountains and the long roads between them. " * 3,
    b"Alpha beta gamma: the first paragraph tells of rivers, mountains and the long roads between them. " * 3,
    b"Quite another story is told here, of ships and harbours and of sailors coming home at night. " * 3,
    b"A short closing line.",
]


def run(code, tmp_path, env=None, url=None):
    """Runs `code` after PRELUDE in a fresh interpreter, configured for the service at `url` if
    given; returns (values said, log records)."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_", "CQF_"))}
    child_env["VYR_LOCAL_DATA_DIR"] = str(tmp_path / "data")
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + configure(url) + textwrap.dedent(code)],
                          env=child_env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    lines = proc.stdout.splitlines()
    said = [json.loads(l) for l in lines if not l.startswith("LOG ")]
    return said, [tuple(json.loads(l[4:])) for l in lines if l.startswith("LOG ")]


def configure(url):
    if url is None:
        return ""
    return f"vz.configure(api_key='sk-transformer-0123456789abcdef', quorl_host=[{url!r}], max_retries=0)\n"


def expected_matches(block, fingerprints, nmer_to_edges, edge_data):
    """Every overlapping occurrence of every chunk text in the (ASCII) block, ignoring case."""
    text = block.lower()
    out = []
    for nmer, chunk in fingerprints:
        needle = chunk.lower()
        start = text.find(needle)
        while start != -1:
            m = {"start": start, "end": start + len(needle), "nmer": nmer}
            linked = [e for e in nmer_to_edges.get(nmer, []) if e.startswith("LNKD")]
            if linked:
                m["edge"] = linked[0]
                if linked[0] in edge_data:
                    m["metadata"] = edge_data[linked[0]]
            out.append(m)
            start = text.find(needle, start + 1)
    return sorted(out, key=lambda m: m["start"])


def test_enriched_results_through_the_pipeline(tmp_path, fake_service):
    blocks = repr(BLOCKS)
    # Lookups off: no enrichment. The n-mers of the run tell what the graph is to answer.
    said, logs = run(f"""
        r = vz.stream_process(iter({blocks}))
        say([[k, v.decode()] for k, v in r.fingerprints.items()])
        say(r.enriched_results)
    """, tmp_path)
    fingerprints, enriched = said
    assert enriched is None
    assert any(m == "THROM lookups disabled, skipping transformer step" for _, _, m in logs)

    first, third = BLOCKS[0].decode().lower(), BLOCKS[2].decode().lower()
    nmer_to_edges, edge_data = {}, {
        "LNKD-rivers": {"auth.allow": ["bob"], "label": "rivers"},
        "LNKD-ships": {"auth.allow": [], "is_dupe": "from edge data"},
        "other": {"ignored": True},
    }
    for nmer, chunk in fingerprints:
        if chunk.lower() in first:
            nmer_to_edges[nmer] = ["other", "LNKD-rivers", "LNKD-shared"]
        elif chunk.lower() in third:
            nmer_to_edges[nmer] = ["LNKD-ships"]
    assert nmer_to_edges, "the blocks' chunks should be found in them"
    fake_service.answer("/v1/graph/query", method="POST", json={
        "edges": edge_data, "nmer_map": {str(k): {"edge": v} for k, v in nmer_to_edges.items()}})

    said, logs = run(f"""
        r = vz.stream_process(iter({blocks}))
        say([b.decode() for b in r.input_blocks])
        say(r.enriched_results)
        say(list(r.enriched_results))
    """, tmp_path, env={"CQF_ENABLE_THROM": "true"}, url=fake_service.url)
    blocks_seen, doc, keys = said
    assert keys == ["dominant_edge_per_block", "edge_counts_per_block", "matches_in_blocks", "similarity_matrices"]
    assert any(m.startswith("Calling transformer for enrichment only (redaction already applied in pipeline)")
               for _, _, m in logs)
    n = len(blocks_seen)
    assert n == len(BLOCKS)

    edges = {int(k): v for k, v in nmer_to_edges.items()}
    for b, block in enumerate(blocks_seen):
        entry = doc["matches_in_blocks"][b]
        assert entry["block_id"] == b
        assert entry["matches"] == expected_matches(block, fingerprints, edges, edge_data), b

    # Block 0: every match counts for both of its counted edges; the tie goes to the later edge.
    hits = len(doc["matches_in_blocks"][0]["matches"])
    assert hits > 0
    assert doc["edge_counts_per_block"][0] == {"block_id": 0, "edge_counts": {"LNKD-rivers": hits, "LNKD-shared": hits}}
    assert doc["dominant_edge_per_block"][0] == {
        "block_id": 0, "edge": "LNKD-shared", "count": hits, "total_edges": 2 * hits, "source.confidence": 50.0,
        "is_dupe": False}
    # Block 1 repeats block 0.
    assert doc["dominant_edge_per_block"][1]["is_dupe"] is True
    # Block 2: its edge's data is written over the entry, "is_dupe" included.
    ships = doc["dominant_edge_per_block"][2]
    assert ships["edge"] == "LNKD-ships" and ships["source.confidence"] == 100.0
    assert ships["is_dupe"] == "from edge data" and ships["auth.allow"] == []
    # Block 3 has nothing.
    assert doc["dominant_edge_per_block"][3]["edge"] is None

    sim = doc["similarity_matrices"]
    assert sim["block_ids"] == list(range(n))
    assert sim["jaccard_matrix"][0][1] == sim["jaccard_matrix"][1][0] == 1.0
    assert sim["overlap_matrix"][0][2] == 0 and sim["cosine_matrix"][2][0] == 0.0
    assert all(len(row) == n for key in ("jaccard_matrix", "cosine_matrix", "overlap_matrix") for row in sim[key])


def test_oversized_inputs_get_the_reduced_form(tmp_path, fake_service):
    # Over 1 MiB; exactly 1 MiB of one repeated byte (about a million overlapping matches of its
    # chunk); more than 1000 blocks.
    said, _ = run("""
        for data in (b"x" * (1 << 20) + b"y", b"a" * (1 << 20), iter([b"ab"] * 1001)):
            r = vz.stream_process(data)
            say([r.enriched_results, len(r.fingerprints)])
    """, tmp_path, env={"CQF_ENABLE_THROM": "true"}, url=fake_service.url)
    for (doc, fingerprints), size in zip(said, [(1 << 20) + 1, 1 << 20, 2002]):
        assert doc == {"matches_in_blocks": {}, "edge_counts_per_block": {}, "jaccard_similarity": [],
                       "cosine_similarity": [], "overlap_counts": [], "duplicate_blocks": [],
                       "fingerprint_count": fingerprints, "input_size": size, "optimized": True}


def test_blocks_that_are_not_text_keep_their_place(tmp_path, fake_service):
    # Bytes that are not UTF-8 are searched as they stand (ASCII letters lower-cased); every block
    # keeps its place in every array.
    blocks = [bytes(range(256)) * 2, b"\xff\xfe PLAIN TEXT after bytes that are not text " * 4, bytes(range(255, -1, -1))]
    said, _ = run(f"""
        r = vz.stream_process(iter({blocks!r}))
        say([[k, v.hex()] for k, v in r.fingerprints.items()])
        say(r.enriched_results)
    """, tmp_path, env={"CQF_ENABLE_THROM": "true"}, url=fake_service.url)
    fingerprints, doc = said
    assert [b["block_id"] for b in doc["matches_in_blocks"]] == [0, 1, 2]
    assert [b["block_id"] for b in doc["dominant_edge_per_block"]] == [0, 1, 2]
    assert doc["similarity_matrices"]["block_ids"] == [0, 1, 2]
    chunks = {nmer: bytes.fromhex(h) for nmer, h in fingerprints}
    second = blocks[1].replace(b"PLAIN TEXT", b"plain text")
    found = doc["matches_in_blocks"][1]["matches"]
    assert found, "the text block's own chunks are found in it"
    for m in found:
        assert second[m["start"]:m["end"]] == bytes(c | 0x20 if 65 <= c <= 90 else c for c in chunks[m["nmer"]])
