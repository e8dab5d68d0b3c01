import types as _types
from typing import Any, Dict, Iterator, List, Set, Tuple, Union

from .._compat import (PY2 as PY2, check_paddle_install as check_paddle_install, default_encoding as default_encoding,
                       default_logger as default_logger, enable_paddle as enable_paddle,
                       get_module_res as get_module_res, iteritems as iteritems, iterkeys as iterkeys,
                       itervalues as itervalues, log_console as log_console, resolve_filename as resolve_filename,
                       setLogLevel as setLogLevel, strdecode as strdecode, string_types as string_types,
                       text_type as text_type, xrange as xrange)

MIN_FLOAT: float
PROB_START_P: str
PROB_TRANS_P: str
PROB_EMIT_P: str
PrevStatus: Dict[str, str]
Force_Split_Words: Set[str]
re_han: Any
re_skip: Any
start_P: Dict[str, float]
trans_P: Dict[str, Dict[str, float]]
emit_P: Dict[str, Dict[str, float]]

def load_model() -> Tuple[Any, Any, Any]: ...
def viterbi(obs: str, states: str, start_p: Any, trans_p: Any, emit_p: Any) -> Tuple[float, List[str]]: ...
def rebound_names() -> List[str]: ...
def add_force_split(word: str) -> None: ...
def cut(sentence: Union[str, bytes]) -> Iterator[str]: ...

pkg_resources: _types.ModuleType
def __dir__() -> List[str]: ...
