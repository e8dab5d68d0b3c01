"""What jieba's modules share (its _compat), and where the installed jieba's
data lies.

The data (dictionary, models, idf table) is always the installed jieba's,
found on sys.path by the path finder alone: after install_as_jieba() the name
jieba is this package's, in sys.modules and on sys.meta_path.
"""
from __future__ import absolute_import, unicode_literals

import functools
import importlib
import importlib.machinery
import importlib.util
import logging
import os
import sys
import types

# jieba's _compat logs under its own module's name; jieba's package logger is
# its parent, whose handler shows these too.
log_console = logging.StreamHandler(sys.stderr)
default_logger = logging.getLogger("jieba._compat")
default_logger.setLevel(logging.DEBUG)


def setLogLevel(log_level):
    default_logger.setLevel(log_level)


check_paddle_install = {'is_paddle_installed': False}

PY2 = False
default_encoding = sys.getfilesystemencoding()
text_type = str
string_types = (str,)
xrange = range


def iterkeys(d):
    return iter(d.keys())


def itervalues(d):
    return iter(d.values())


def iteritems(d):
    return iter(d.items())


@functools.lru_cache(maxsize=None)
def jieba_directory():
    """The directory of the installed jieba package."""
    spec = importlib.machinery.PathFinder.find_spec("jieba")
    if spec is None or not spec.submodule_search_locations:
        raise ModuleNotFoundError("No module named 'jieba': its dictionary and models are needed", name="jieba")
    return list(spec.submodule_search_locations)[0]


def optional_module(name):
    """jieba's _compat imports pkg_resources when setuptools has it, and its
    modules pass the name on: here it is imported only when asked for (it is
    slow to import, and deprecated). None when it is not installed."""
    if name != "pkg_resources" or importlib.util.find_spec(name) is None:
        return None
    return importlib.import_module(name)


def optional_names():
    return {"pkg_resources"} if importlib.util.find_spec("pkg_resources") is not None else set()


def tables_on_first_use(namespace, tables, probabilities, loaded, others=None):
    """The __getattr__ and __dir__ of a module that offers jieba's tables
    (finalseg's, posseg's) as jieba's module binds them, read from jieba's
    files when first asked for: the native walks need none of them. What is
    handed out is kept in `loaded` too, so that a rebinding can be told from
    it. `others`: more names, each made by a function on first use."""
    others = others or {}

    def __getattr__(name):
        if name in tables:
            value = load_jieba_table(tables[name])
        elif name in probabilities:
            value = __getattr__(probabilities[name]).P
        elif name in others:
            value = others[name]()
        else:
            module = optional_module(name)
            if module is not None:
                return module
            raise AttributeError("module %r has no attribute %r" % (namespace["__name__"], name))
        namespace[name] = loaded[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | optional_names() | set(tables) | set(probabilities) | set(others))

    return __getattr__, __dir__


def get_module_res(*res):
    """A data file of the installed jieba, opened for binary reading."""
    return open(os.path.join(jieba_directory(), *res), 'rb')


def load_jieba_table(relative):
    """The P of one of jieba's table modules (finalseg/prob_emit.py...), run
    from its file under a private name: importing it as jieba.* would import
    jieba, or this package under that name."""
    path = os.path.join(jieba_directory(), relative)
    name = __package__ + "." + relative[:-len(".py")].replace("/", ".")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def enable_paddle():
    # jieba installs paddlepaddle-tiny with pip from here, then fails when the
    # install did not take; a library never installs packages: without paddle
    # installed, cutting stays the dictionary's, as jieba's fallback says.
    try:
        import paddle  # noqa: F401
    except ImportError:
        default_logger.debug("Import paddle error, please use command to install: pip install "
                             "paddlepaddle-tiny==1.6.1.Now, back to jieba basic cut......")
        return
    default_logger.debug("Paddle is installed, but this segmenter has no paddle mode. "
                         "Now, back to jieba basic cut......")


def strdecode(sentence):
    """A text as jieba reads it: str as it is, bytes as UTF-8, else as GBK
    (undecodable bytes dropped)."""
    if not isinstance(sentence, text_type):
        try:
            sentence = sentence.decode('utf-8')
        except UnicodeDecodeError:
            sentence = sentence.decode('gbk', 'ignore')
    return sentence


def exact_str(sentence):
    """sentence as an exact str (the native walks take no subclass)."""
    return sentence if type(sentence) is str else str.__str__(sentence)


def resolve_filename(f):
    try:
        return f.name
    except AttributeError:
        return repr(f)


class _WatchedModule(types.ModuleType):
    """A module whose attribute stores and deletions are reported to the walks
    that have some of its names built in, so that a cut tests one flag, not
    each name (a store made into the module's __dict__ directly is not seen)."""

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        _rebinding_seen()

    def __delattr__(self, name):
        super().__delattr__(name)
        _rebinding_seen()


_WATCHERS = {}


def watch_rebinding(module):
    """From now on a name rebound in module reaches every on_rebinding check."""
    module.__class__ = _WatchedModule
    _rebinding_seen()


def on_rebinding(key, check):
    """check() runs now and whenever a name of a watched module is rebound or
    deleted; a later check under the same key (a reloaded module's) replaces it."""
    _WATCHERS[key] = check
    check()


def _rebinding_seen():
    for check in list(_WATCHERS.values()):
        check()
