from logging import Logger
from typing import Any, Dict, List

from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature.feature import FeatureSet
from qanto.nlp.common.feature.types import Types

logger: Logger

class Gleaner:
    nlp_client: Any
    tag: Dict[str, str]
    divider: Divider
    def __init__(self, nlp_client: Any, tag: Dict[str, str] = ...) -> None: ...
    def extract(self, text: str, types: List[Types]) -> FeatureSet:
        """extract features such as cws, pos, entity from text given a list of feature types"""
