#!/usr/bin/env python3
"""Linguistic annotation of a document with spaCy.

Usage: spacy_runner.py FILE [--model NAME] [--output-format F] [--pos-tagging] [--lemmatization]
       [--ner] [--dependency-parsing] [--sentence-segmentation] [--bounding-boxes]
       [--pipeline A,B,...]

Prints JSON on standard output: "metadata", "elements" (a heading naming the document and, for a
".txt" file, one paragraph per sentence with its part-of-speech tags, entities and lemmas),
"sections" and "processing_info". When the model cannot be loaded, a blank English pipeline with a
sentence splitter is used instead. Failures print {"error": ..., "success": false} on standard
error and exit with status 1.
"""

import argparse
import json
import sys
from pathlib import Path

SWITCHES = (
    "pos_tagging",
    "lemmatization",
    "ner",
    "dependency_parsing",
    "sentence_segmentation",
    "bounding_boxes",
)


def parse_args():
    ap = argparse.ArgumentParser(description="Annotate a document with spaCy")
    ap.add_argument("file_path")
    ap.add_argument("--model", default="en_core_web_sm")
    ap.add_argument("--output-format", default="json")
    for switch in SWITCHES:
        ap.add_argument("--" + switch.replace("_", "-"), action="store_true")
    # Component names, comma-separated; accepted for compatibility, the loaded model decides.
    ap.add_argument("--pipeline", default=None)
    return ap.parse_args()


def load_pipeline(spacy, model):
    try:
        return spacy.load(model)
    except Exception:  # noqa: BLE001 - any model that cannot be loaded falls back to the blank one
        nlp = spacy.blank("en")
        if "sentencizer" not in nlp.pipe_names:
            nlp.add_pipe("sentencizer")
        return nlp


def sentence_elements(path, args):
    import spacy

    nlp = load_pipeline(spacy, args.model)
    doc = nlp(path.read_text(encoding="utf-8", errors="ignore"))
    elements = []
    for sent in doc.sents:
        text = sent.text.strip()
        if not text:
            continue
        elements.append({
            "type": "paragraph",
            "text": text,
            "page": 1,
            "order": len(elements) + 1,
            "pos_tags": [t.pos_ for t in sent] if args.pos_tagging else [],
            "entities": [{"text": e.text, "label": e.label_} for e in sent.ents] if args.ner else [],
            "lemmas": [t.lemma_ for t in sent] if args.lemmatization else [],
        })
    return elements


def run(path, args):
    heading = f"Document: {path.name}"
    elements = [{"type": "section", "text": heading, "level": 1, "page": 1, "order": 0}]
    if path.suffix.lower() == ".txt":
        elements.extend(sentence_elements(path, args))
    return {
        "metadata": {
            "title": path.stem,
            "total_pages": 1,
            "file_type": path.suffix.lower(),
            "parser": "spacy_layout",
            "model": args.model,
        },
        "elements": elements,
        "sections": [{"title": heading, "level": 1, "page": 1, "order": 0}],
        "processing_info": {
            "success": True,
            "parser": "spacy_layout",
            "model": args.model,
            "features_enabled": {s: bool(getattr(args, s)) for s in SWITCHES},
        },
    }


def main():
    args = parse_args()
    path = Path(args.file_path)
    if not path.exists():
        print(json.dumps({"error": f"File not found: {args.file_path}", "success": False}),
              file=sys.stderr)
        sys.exit(1)
    try:
        output = json.dumps(run(path, args), indent=2)
    except Exception as e:  # noqa: BLE001 - every failure of the parse is reported as JSON
        print(json.dumps({"error": f"SpaCy parsing failed: {e}", "success": False,
                          "file_path": args.file_path}), file=sys.stderr)
        sys.exit(1)
    print(output)
    sys.exit(0)


if __name__ == "__main__":
    main()
