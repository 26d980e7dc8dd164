import warnings

import pytest

import quarvane


@pytest.fixture
def restore_config():
    """Puts every setting of quarvane.config back after the test."""
    c = quarvane.config
    names = [n for n in dir(type(c)) if not n.startswith("_") and n != "default_technology"]
    saved = {n: getattr(c, n) for n in names}
    yield c
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for n, v in saved.items():
            setattr(c, n, v)
