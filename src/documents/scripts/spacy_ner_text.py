#!/usr/bin/env python3
"""Named entities of a list of texts, with spaCy.

Usage: spacy_ner_text.py --input FILE [--model NAME]

FILE holds {"texts": [...]}. Prints {"success": true, "entities": [...]} with one list per text of
{"text", "label", "start", "end"} (character offsets). When the model cannot be loaded, a blank
English pipeline is used and every list is empty. Failures print {"success": false, "error": ...}
on standard error and exit with status 1.
"""
import argparse
import json
import sys
from pathlib import Path

# The pipeline loader is shared with the runner beside this script; importing it must leave no
# byte-code behind in the scripts directory.
sys.dont_write_bytecode = True

from spacy_runner import load_pipeline  # noqa: E402

BATCH_SIZE = 32


def fail(message):
    print(json.dumps({"success": False, "error": message}), file=sys.stderr)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description="Named entities of texts with spaCy")
    ap.add_argument("--input", required=True)
    ap.add_argument("--model", default="en_core_web_sm")
    args = ap.parse_args()

    in_path = Path(args.input)
    if not in_path.exists():
        fail(f"Input file not found: {in_path}")
    try:
        request = json.loads(in_path.read_text(encoding="utf-8"))
        texts = request.get("texts") if isinstance(request, dict) else None
        if not isinstance(texts, list):
            raise ValueError("Input JSON must contain a list under key 'texts'")
        import spacy

        nlp = load_pipeline(spacy, args.model)
        entities = [
            [{"text": e.text, "label": e.label_, "start": e.start_char, "end": e.end_char}
             for e in doc.ents]
            for doc in nlp.pipe([str(t) for t in texts], batch_size=BATCH_SIZE)
        ]
    except Exception as e:  # noqa: BLE001 - every failure is reported as JSON
        fail(str(e))
    print(json.dumps({"success": True, "entities": entities}))


if __name__ == "__main__":
    main()
