"""Plain-Python Cantonese-to-Mandarin translator.

Written as directly as possible: every segment is converted on its own and
the pair dictionary is looked up twice per match. It is the baseline the
native ``qanto.nlp.common.lang.cantonese`` is timed against; importing it
imports cantoseg and opencc as the native module does.
"""
import logging
import os

import cantoseg
import opencc

LOG_FORMAT = "[%(asctime)s] [%(levelname)s] [%(name)s:%(lineno)s] %(message)s"
logging.basicConfig(format=LOG_FORMAT, level=logging.INFO)
logger = logging.getLogger(__name__)


class Cantonese:
    SEPERATOR = "\t"
    converter = opencc.OpenCC("t2s")

    def __init__(self, dict_file=None):
        if dict_file is None:
            import qanto.nlp.common.lang as lang
            cur_dir = os.path.abspath(os.path.dirname(lang.__file__))
            dict_file = os.path.join(cur_dir, "data", "c2m.tsv")
        self._c2m = self._load(dict_file)

    def _load(self, dict_file):
        d2m = {}
        with open(dict_file, "r", encoding="UTF-8") as fin:
            for line in fin:
                words = line.strip().split(Cantonese.SEPERATOR)
                if len(words) < 2:
                    continue
                d2m[self.converter.convert(words[0])] = self.converter.convert(words[1])
        logger.info("Loaded " + str(len(d2m)) + " cantonese-mandarin pairs from " + str(dict_file))
        return d2m

    def translate(self, text: str) -> str:
        if type(text) is not str:
            raise TypeError("Argument 'text' has incorrect type (expected str, got %s)" % type(text).__name__)
        words = cantoseg.cut(text)
        words2 = []
        for word in words:
            word = self.converter.convert(word)
            if word in self._c2m:
                word = self._c2m[word]
            words2.append(word)
        return "".join(words2)
