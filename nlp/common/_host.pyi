import sys
from types import CodeType
from typing import Any, final

# Whether the paths that read interpreter-private structures and version tags
# are in use: compiled in (-Dfast_paths, on by default) and not switched off
# by QANTO_NO_FAST_PATHS=1 when this module was first imported.
FAST_PATHS: bool

# The type of the package's native functions: they behave as Python functions
# do (signature, defaults, annotations, binding as methods) and cannot be made
# from Python.
@final
class function:
    __name__: str
    __qualname__: str
    __module__: str
    __defaults__: tuple[Any, ...] | None
    __kwdefaults__: dict[str, Any] | None
    __annotations__: dict[str, Any]
    __globals__: dict[str, Any]
    __closure__: None
    __dict__: dict[str, Any]
    @property
    def __code__(self) -> CodeType: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    if sys.version_info >= (3, 10):
        def __get__(self, instance: object, owner: type | None = None, /) -> Any: ...
    else:
        def __get__(self, instance: object, owner: type | None, /) -> Any: ...
