"""Pickling an instance through object's own protocol caches __slotnames__ on
its class (copyreg does so for every class); tests that pickle take that trace
away again, so that tests of the classes' namespaces see them as defined."""
import sys


def package_classes():
    for name, module in list(sys.modules.items()):
        if name.startswith("qanto.nlp.common") and module is not None:
            for value in list(vars(module).values()):
                if isinstance(value, type):
                    yield value


def without_slotnames_cache():
    """Yields once; afterwards removes the caches made meanwhile."""
    had = {cls for cls in package_classes() if "__slotnames__" in vars(cls)}
    yield
    for cls in package_classes():
        if cls not in had and "__slotnames__" in vars(cls):
            delattr(cls, "__slotnames__")
