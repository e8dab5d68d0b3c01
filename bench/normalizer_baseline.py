"""The normalisation loop written in plain Python, for the benchmark.

It calls the same functions and classes as the native normalize: Q2B and
replace_ctrl_char of the package, AlterWord and Text of the native module,
and the normaliser's own OpenCC converter.
"""
from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.normalizer import AlterWord, Text


def normalize(normalizer, text, is_q2b=True, is_replace=True, is_to_zhs=True):
    normalized_text = ""
    alter_words = []
    to_zhs_text = text
    if is_to_zhs:
        to_zhs_text = normalizer.cc.convert(text)
        if len(to_zhs_text) != len(text):
            to_zhs_text = [normalizer.cc.convert(ch) for ch in text]
    for index, str_ in enumerate(to_zhs_text):
        normalized_str = str_
        if is_replace:
            normalized_str = replace_ctrl_char(str_, normalizer.validChrList)
        if is_q2b:
            normalized_str = Q2B(normalized_str)
        if normalized_str != text[index]:
            alter_words.append(AlterWord(text=text[index], normalized_text=normalized_str, offset=index))
        normalized_text += normalized_str
    return Text(text=text, normalized_text=normalized_text, alter_words=alter_words)
