"""Test stand-in for GLiNER: the calls the runner makes, answered from a small word list.

`GLiNER.from_pretrained` fails for model identifiers starting with "missing/", as the real one
does for a model it cannot find. `batch_predict_entities` reports each listed word whose label is
asked for and whose score reaches the threshold, with character offsets, as the real one does.
"""
import re

import torch  # noqa: F401  (the real package needs it as well)

__version__ = "0.0.0+standin"

# word: (label, score)
WORDS = {
    "Alice": ("person", 0.95),
    "Bob": ("person", 0.9),
    "Acme": ("organization", 0.8),
    "Paris": ("location", 0.6),
    "2024-05-01": ("date", 0.75),
}


class GLiNER:
    def __init__(self, model_id):
        self.model_id = model_id

    @classmethod
    def from_pretrained(cls, model_id, **kwargs):
        if model_id.startswith("missing/"):
            raise OSError(f"{model_id} is not a valid model identifier")
        return cls(model_id)

    def batch_predict_entities(self, texts, labels, threshold=0.5, **kwargs):
        results = []
        for text in texts:
            found = []
            for m in re.finditer(r"[\w-]+", text):
                label, score = WORDS.get(m.group(), (None, 0.0))
                if label in labels and score >= threshold:
                    found.append({"start": m.start(), "end": m.end(), "text": m.group(),
                                  "label": label, "score": score})
            results.append(found)
        return results

    def predict_entities(self, text, labels, threshold=0.5, **kwargs):
        return self.batch_predict_entities([text], labels, threshold=threshold)[0]
