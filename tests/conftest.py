"""Test-run settings shared by every test module.

Hypothesis profiles: 'ci' (selected when CI=true) keeps the property tests
inside the CI budget, since the suite runs twice there (plain and sanitized);
'dev' is the local default; HYPOTHESIS_PROFILE picks one explicitly.

Tests marked `heavy` make hundreds of thousands of calls; they are skipped when
the AddressSanitizer runtime is loaded, where they would take many minutes and
where ASan's own checks already cover what they look for.
"""
import os

import pytest

from hypothesis import HealthCheck, settings

settings.register_profile(
    "ci", max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True
)
settings.register_profile("dev", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") == "true" else "dev"))


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: many calls per test; skipped under the sanitizer build")


def pytest_collection_modifyitems(config, items):
    if not under_sanitizer():
        return
    skip = pytest.mark.skip(reason="heavy test: skipped under AddressSanitizer")
    for item in items:
        if "heavy" in item.keywords:
            item.add_marker(skip)
