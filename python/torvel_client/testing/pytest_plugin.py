"""pytest plugin: the `torvel_simulator` fixture (registered through the
package's pytest11 entry point)."""

from __future__ import annotations

from typing import Iterator

import pytest

from ._simulator import Simulator


@pytest.fixture
def torvel_simulator(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulator]:
    """A running Simulator with the environment pointed at it for the test;
    every variable is restored afterwards."""
    with Simulator(home=tmp_path_factory.mktemp("torvel-sim-home")) as sim:
        yield sim
