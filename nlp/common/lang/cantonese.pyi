from logging import Logger
from os import PathLike
from typing import Any, ClassVar, Dict

LOG_FORMAT: str
logger: Logger

class Cantonese:
    SEPERATOR: ClassVar[str]
    converter: ClassVar[Any]
    _c2m: Dict[str, str]
    def __init__(self, dict_file: str | PathLike[str] | None = None) -> None: ...
    def translate(self, text: str) -> str: ...
