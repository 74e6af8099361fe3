"""Fixture `stubs`: a `stubs.Stubs` installed into `firefox` for one test."""
import pytest

from stubs import Stubs


@pytest.fixture
def stubs():
    with Stubs() as s:
        yield s
