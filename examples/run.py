"""Fingerprints the shipped sample the way the module is used on API traffic: a JSON request body
run through stream_process, with its digest, n-mers, DAVA index file and a few chunks printed.

Usage: run.py SAMPLE [OUTPUT_DIR]. The DAVA file is written under OUTPUT_DIR/.voroved (the current
directory by default); the workspace copy goes where VYR_LOCAL_DATA_DIR points."""
import logging
import os
import sys

logging.basicConfig(level=logging.ERROR)  # the module's warnings (an unconfigured workspace) stay quiet

import vevorav_eduzid as vz  # noqa: E402


def shorten(chunk: bytes, width: int = 60) -> str:
    text = chunk.decode("utf-8", "replace").replace("\n", " ")
    return text if len(text) <= width else text[:width - 3] + "..."


def main(sample: str, output_dir: str) -> None:
    sample = os.path.abspath(sample)
    os.makedirs(output_dir, exist_ok=True)
    os.chdir(output_dir)
    result = vz.stream_process(sample, mime_type="application/json", api_user="example-user",
                               api_id="example-api")
    fingerprints = result.fingerprints
    paths = result.json_value_paths
    print("input:       ", sample, f"({result.input_bytes} bytes)")
    print("sha256:      ", result.sha256.hex())
    print("n-mers:      ", len(fingerprints))
    print("JSON values: ", len(set(paths.values())))
    print("DAVA file:   ", os.path.abspath(result.dava_filename) if result.dava_filename else "(none)")
    print("first n-mers with their chunks:")
    for nmer, chunk in list(fingerprints.items())[:5]:
        print(f"  {nmer:>10}  {paths.get(nmer, ''):<22} {shorten(chunk)!r}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/sample.json", sys.argv[2] if len(sys.argv) > 2 else ".")
