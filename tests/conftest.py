"""Test-run settings shared by every test module.

Hypothesis profiles: 'ci' (selected when CI=true) keeps the property tests
inside the CI budget, since the suite runs twice there (plain and sanitized);
'dev' is the local default; HYPOTHESIS_PROFILE picks one explicitly.

Tests marked `heavy` make hundreds of thousands of calls; they are skipped when
the AddressSanitizer runtime is loaded, where they would take many minutes and
where ASan's own checks already cover what they look for.

Tests marked `pymalloc` measure memory as the interpreter's own allocator holds
it; they are skipped when Python objects come from malloc instead (the sanitized
run, so that ASan sees every object's bounds), and run in the plain one.

Tests marked `layout` are performance checks: they pin how CPython 3.11 lays
out instances and dicts, which only the fast paths use (src/host/fast_paths.hpp).
They run where the fast paths serve the interpreter and are skipped elsewhere
(another version, or QANTO_NO_FAST_PATHS=1): what they check does not exist there.

Tests marked `leaks` count references and memory over many calls: the slowest
of the suite. CI runs them in the main leg and on 3.13 (the generic paths); its
other legs (3.9, 3.12, the fast paths off, the sanitized build) deselect them,
and the layout checks, with `-m "not leaks and not layout"`, never the
behaviour tests.
"""
import atexit
import os
import shutil
import sys
import tempfile

import pytest

from hypothesis import HealthCheck, settings

settings.register_profile(
    "ci", max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True
)
settings.register_profile("dev", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") == "true" else "dev"))


# The segmenter keeps compiled dictionaries in a per-user cache folder: the run
# keeps them in a folder of its own instead (every dictionary a test writes
# would stay in the user's), shared by the workers and the processes the tests
# start, which inherit it; the cache is on throughout, as it is for users.
if "QANTO_NLP_CACHE_DIR" not in os.environ:
    os.environ["QANTO_NLP_CACHE_DIR"] = tempfile.mkdtemp(prefix="qanto-nlp-tests-")
    atexit.register(shutil.rmtree, os.environ["QANTO_NLP_CACHE_DIR"], True)


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def objects_from_malloc():
    return os.environ.get("PYTHONMALLOC") == "malloc"


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: many calls per test; skipped under the sanitizer build")
    config.addinivalue_line("markers", "pymalloc: measures memory as the interpreter's own allocator holds it")
    config.addinivalue_line("markers", "layout: a performance check of CPython 3.11's layouts, as the fast paths use them")
    config.addinivalue_line("markers", "leaks: counts references and memory over many calls (slow)")


def fast_paths_serve_layouts():
    from qanto.nlp.common import _host

    return _host.FAST_PATHS and sys.version_info[:2] == (3, 11)


def pytest_collection_modifyitems(config, items):
    skips = []
    if under_sanitizer():
        skips.append(("heavy", pytest.mark.skip(reason="heavy test: skipped under AddressSanitizer")))
    if objects_from_malloc():
        skips.append(("pymalloc", pytest.mark.skip(reason="memory measured with the interpreter's own allocator")))
    if not fast_paths_serve_layouts():
        skips.append(("layout", pytest.mark.skip(reason="the fast paths do not read 3.11's layouts here")))
    for item in items:
        for keyword, skip in skips:
            if keyword in item.keywords:
                item.add_marker(skip)
