"""A Docling stand-in whose conversion sleeps SLOW_SECONDS and appends its start and end times to
the file SLOW_LOG, built on the stand-in under standins/docling; used by the doc-parser tests and
benchmark to measure how many parses run at once."""
from pathlib import Path

STANDIN_CONVERTER = Path(__file__).resolve().parent / "standins" / "docling" / "docling" / "document_converter.py"

CONVERTER = '''
import importlib.util, os, time
_spec = importlib.util.spec_from_file_location("_standin_converter", {path!r})
_base = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_base)
for _k, _v in vars(_base).items():
    if not _k.startswith("__"):
        globals()[_k] = _v


def _mark(kind):
    log = os.environ.get("SLOW_LOG")
    if log:
        with open(log, "a") as f:
            f.write(f"{{kind}} {{time.time()}}\\n")


class DocumentConverter(_base.DocumentConverter):
    def convert(self, source):
        _mark("start")
        time.sleep(float(os.environ.get("SLOW_SECONDS", "0")))
        try:
            return super().convert(source)
        finally:
            _mark("end")
'''


def write_package(root):
    """Writes the package `docling` into the directory `root` (an entry for the children's path)."""
    pkg = Path(root) / "docling"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text('__version__ = "2.0.0+slow"\n')
    (pkg / "document_converter.py").write_text(CONVERTER.format(path=str(STANDIN_CONVERTER)))


def overlap(log_path):
    """(the most conversions that ran at once, the number started) from a SLOW_LOG file."""
    events = []
    for line in Path(log_path).read_text().splitlines():
        kind, t = line.split()
        events.append((float(t), 1 if kind == "start" else -1))
    running = peak = 0
    for _, delta in sorted(events):
        running += delta
        peak = max(peak, running)
    return peak, sum(1 for _, d in events if d == 1)
