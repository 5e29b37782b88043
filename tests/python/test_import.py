import vevorav_eduzid


def test_module_imports():
    assert vevorav_eduzid.__name__ == "vevorav_eduzid"


def test_synchronous_use_leaves_asyncio_unimported_and_a_later_loop_is_found():
    # asyncio costs a process about 8 MB; a program that never imports it gets the blocking form
    # without it, and one that starts a loop later still gets awaitables.
    from subproc import run_python

    out = run_python(
        """
        import sys
        import vevorav_eduzid as vz
        r = vz.stream_process(b"plain text, no loop here " * 40)
        print("asyncio" in sys.modules, type(r).__name__)
        import asyncio
        async def main():
            pending = vz.stream_process(b"text inside a running loop " * 40)
            return asyncio.isfuture(pending), type(await pending).__name__
        print(*asyncio.run(main()))
        """
    )
    assert out.split() == ["False", "VyrResults", "True", "VyrResults"]
