"""Runs the module's main job on a sample file and prints what it found."""
import sys

import vevorav_eduzid as vz


def main(path: str) -> None:
    print("build_info:", vz.build_info())
    print("sha256:", vz.process_sha256(path))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/sample.json")
