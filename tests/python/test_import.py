import vevorav_eduzid


def test_module_imports():
    assert vevorav_eduzid.__name__ == "vevorav_eduzid"
