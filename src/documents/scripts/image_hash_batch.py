#!/usr/bin/env python3
"""Perceptual hashes of a batch of images.

Usage: image_hash_batch.py --input FILE

FILE holds {"images": [base64 texts], "algorithm": "ahash" or "dhash"} (default "ahash"; any other
name means "ahash"). Prints {"success": true, "hashes": [...]}: per image, in order, 16 lower-case
hexadecimal digits, or "" for an image that cannot be decoded. A request that cannot be read
prints {"success": false, "error": ...} on standard error and exits with status 1.
"""
import argparse
import base64
import io
import json
import sys


def fail(message):
    print(json.dumps({"success": False, "error": message}), file=sys.stderr)
    sys.exit(1)


def bits_to_hex(bits):
    value = 0
    for bit in bits.flatten():
        value = (value << 1) | int(bool(bit))
    return f"{value:016x}"


def image_hash(data, algorithm, Image, np):
    lanczos = getattr(Image, "Resampling", Image).LANCZOS
    img = Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB").convert("L")
    if algorithm == "dhash":
        pixels = np.asarray(img.resize((9, 8), lanczos), dtype=np.int32)
        return bits_to_hex(pixels[:, 1:] > pixels[:, :-1])
    pixels = np.asarray(img.resize((8, 8), lanczos), dtype=np.float32)
    return bits_to_hex(pixels >= pixels.mean())


def main():
    ap = argparse.ArgumentParser(description="Perceptual hashes of base64-encoded images")
    ap.add_argument("--input", required=True)
    args = ap.parse_args()
    try:
        with open(args.input, encoding="utf-8") as f:
            request = json.load(f)
        if not isinstance(request, dict):
            raise ValueError("request must be a JSON object")
        images = request.get("images", [])
        if not isinstance(images, list):
            raise ValueError("'images' must be a list")
        algorithm = str(request.get("algorithm", "ahash")).lower()
        from PIL import Image
        import numpy as np
    except (OSError, ValueError, ImportError) as e:
        fail(str(e))
    if algorithm not in ("ahash", "dhash"):
        algorithm = "ahash"

    hashes = []
    for data in images:
        try:
            hashes.append(image_hash(data, algorithm, Image, np))
        except Exception:  # noqa: BLE001 - an image that cannot be decoded gets the empty hash
            hashes.append("")
    print(json.dumps({"success": True, "hashes": hashes}))


if __name__ == "__main__":
    main()
