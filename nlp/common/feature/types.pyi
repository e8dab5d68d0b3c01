from enum import Enum

class Types(Enum):
    CWS = 1
    WORD = 2
    ENTITY = 3
    SENTENCE = 4
    PASSAGE = 5
    PARSE = 6
