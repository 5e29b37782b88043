#!/usr/bin/env python3
"""Zero-shot named-entity recognition with GLiNER.

Usage: gliner_runner.py INPUT_FILE [--model ID] [--threshold T] [--labels L] [--ontology-path P]

INPUT_FILE is UTF-8 text, or a JSON object whose "elements" hold pre-extracted elements with a
"text". The labels are the defaults, replaced by --labels (a JSON array, or names separated by
commas), replaced in turn by the "rdfs:label" values of the entities of the JSON-LD ontology at
--ontology-path. Prints on one line {"metadata", "elements" (the input elements, with "entities"
where some were found), "entities" (all of them)} and exits with status 0; a failure to read the
input or the ontology, or to load or run the model, ends with a non-zero status.
"""
import argparse
import json
import time

# GLiNER runs on torch; importing it here makes a missing install fail early and plainly.
import torch  # noqa: F401
from gliner import GLiNER

DEFAULT_MODEL = "urchade/gliner_multi-v2.1"
DEFAULT_LABELS = [
    "person", "organization", "location", "product", "technology", "date",
    "money", "percentage", "event", "law", "language", "nationality",
]


def parse_args():
    ap = argparse.ArgumentParser(description="Zero-shot NER with GLiNER")
    ap.add_argument("input_file")
    ap.add_argument("--model", default=DEFAULT_MODEL)
    ap.add_argument("--threshold", type=float, default=0.5)
    ap.add_argument("--labels", default=None)
    ap.add_argument("--ontology-path", default=None)
    return ap.parse_args()


def choose_labels(labels_arg, ontology_path):
    labels = list(DEFAULT_LABELS)
    if labels_arg:
        try:
            parsed = json.loads(labels_arg)
        except ValueError:
            pieces = [p.strip() for p in labels_arg.split(",") if p.strip()]
            if pieces:
                labels = pieces
        else:
            if isinstance(parsed, list) and parsed:
                labels = [str(x) for x in parsed]
    if ontology_path:
        with open(ontology_path, encoding="utf-8") as f:
            ontology = json.load(f)
        names = [e["rdfs:label"] for e in ontology.get("entities", [])
                 if isinstance(e, dict) and "rdfs:label" in e]
        if names:
            labels = [str(n) for n in names]
    return labels


def input_elements(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        data = json.loads(text)
    except ValueError:
        data = None
    if isinstance(data, dict) and isinstance(data.get("elements"), list):
        elements = [e for e in data["elements"]
                    if isinstance(e, dict) and e.get("text", "").strip()]
        if elements:
            return elements
    stripped = text.strip()
    return [{"text": stripped, "type": "paragraph", "page": 1}] if stripped else []


def main():
    args = parse_args()
    labels = choose_labels(args.labels, args.ontology_path)
    elements = input_elements(args.input_file)

    out_elements, entities, label_counts = [], [], {}
    with_entities = elapsed_ms = 0
    if elements:
        start = time.monotonic()
        model = GLiNER.from_pretrained(args.model)
        predictions = model.batch_predict_entities(
            [e["text"] for e in elements], labels, threshold=args.threshold)
        for element, found in zip(elements, predictions):
            element_entities = []
            for p in found:
                entity = {"text": p["text"], "label": p["label"], "start": p["start"],
                          "end": p["end"], "confidence": float(p["score"])}
                element_entities.append(entity)
                entities.append(entity)
                label_counts[entity["label"]] = label_counts.get(entity["label"], 0) + 1
            out = dict(element)
            if element_entities:
                out["entities"] = element_entities
                with_entities += 1
            out_elements.append(out)
        elapsed_ms = int((time.monotonic() - start) * 1000)

    print(json.dumps({
        "metadata": {
            "parser": "gliner-v2",
            "model": args.model,
            "labels_used": labels,
            "threshold": args.threshold,
            "total_entities": len(entities),
            "entity_label_counts": label_counts,
            "elements_processed": len(elements),
            "elements_with_entities": with_entities,
            "processing_time_ms": elapsed_ms,
        },
        "elements": out_elements,
        "entities": entities,
    }))


if __name__ == "__main__":
    main()
