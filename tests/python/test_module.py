import quarvane
import quarvane.extension as ext


def test_module_imports():
    assert ext.__doc__ == "Design, simulation and verification of optical components."
