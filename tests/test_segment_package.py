"""qanto.nlp.common.segment as jieba's module tree: every public name of
jieba's modules, the way each behaves, the switch by install_as_jieba(), and
the module state's order under threads.

jieba is the oracle. Behaviour is compared by running one script twice in
fresh processes, once over jieba and once over this package under the same
names, and comparing what they print: each side's module state (its default
tokenizer, its added words, its regexes) is then the script's alone.
"""
import glob
import gzip
import importlib
import importlib.util
import inspect
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import jieba
import jieba.analyse
import jieba.finalseg
import jieba.posseg

import qanto.nlp.common.segment as segment
import qanto.nlp.common.segment.analyse as analyse
import qanto.nlp.common.segment.finalseg as finalseg
import qanto.nlp.common.segment.posseg as posseg

jieba.setLogLevel(logging.WARNING)

PACKAGE = "qanto.nlp.common.segment"


def module_pair(name):
    """jieba's module and ours under name, by their paths: jieba.analyse.tfidf
    and .textrank are shadowed on their package by functions of those names."""
    return importlib.import_module("jieba" + name), importlib.import_module(PACKAGE + name)


MODULE_PAIRS = [(jieba, segment), (jieba.posseg, posseg), (jieba.analyse, analyse), (jieba.finalseg, finalseg),
                module_pair(".analyse.tfidf"), module_pair(".analyse.textrank")]
if importlib.util.find_spec("whoosh") is not None:
    MODULE_PAIRS.append(module_pair(".analyse.analyzer"))
JIEBA_DICT = os.path.join(os.path.dirname(jieba.__file__), "dict.txt")
TEXT = "我来到北京清华大学，小明硕士毕业于中国科学院计算所，后在日本京都大学深造。I love Python3.5 和 C++！\r\n他说：“永和服装饰品有限公司”"


def names(module):
    return {name for name in dir(module) if not name.startswith("__")}


@pytest.mark.parametrize("theirs, ours", MODULE_PAIRS, ids=lambda m: m.__name__)
def test_every_name_of_jiebas_modules_is_here(theirs, ours):
    assert names(theirs) - names(ours) == set()


# Values that are data rather than behaviour, equal to jieba's.
CONSTANTS = {"DEFAULT_DICT", "DEFAULT_DICT_NAME", "PY2", "default_encoding", "check_paddle_install", "MIN_FLOAT",
             "PROB_START_P", "PROB_TRANS_P", "PROB_EMIT_P", "CHAR_STATE_TAB_P", "PrevStatus", "start_P", "trans_P",
             "emit_P", "char_state_tab_P", "text_type", "string_types", "xrange", "pool", "DEFAULT_IDF", "STOP_WORDS"}


def name_pairs():
    for theirs, ours in MODULE_PAIRS:
        for name in sorted(names(theirs)):
            yield pytest.param(theirs, ours, name, id=f"{theirs.__name__}.{name}")


def as_ours(module_name):
    return PACKAGE + module_name[len("jieba"):]


@pytest.mark.parametrize("theirs, ours, name", list(name_pairs()))
def test_each_name_is_what_jiebas_is(theirs, ours, name):
    mine, its = getattr(ours, name), getattr(theirs, name)
    if isinstance(its, types.ModuleType):
        if its.__name__.startswith("jieba"):
            assert mine.__name__ == as_ours(its.__name__)
        else:
            assert mine is its
    elif isinstance(its, re.Pattern):
        assert (mine.pattern, mine.flags) == (its.pattern, its.flags)
    elif isinstance(its, type) and not its.__module__.startswith("jieba"):
        assert mine is its
    elif isinstance(its, type):
        assert inspect.signature(mine) == inspect.signature(its)
        # All but the private methods (name-mangled) of jieba's walk in Python.
        private = "_" + its.__name__ + "__"
        assert {n for n in dir(its) if not n.startswith(("__", private))} <= set(dir(mine))
    elif callable(its) and not isinstance(its, (types.BuiltinFunctionType, type(jieba.md5))):
        assert inspect.signature(mine) == inspect.signature(its)
        assert type(mine) is type(its)
    elif name in CONSTANTS:
        assert mine == its
    elif type(its).__module__.startswith("jieba"):
        assert type(mine).__module__ == as_ours(type(its).__module__)
        assert type(mine).__name__ == type(its).__name__
        assert set(vars(its)) <= set(dir(mine))
    else:
        assert type(mine) is type(its) or mine is its


def run(script, timeout=300, **kwargs):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


PRELUDES = {
    "jieba": """
        import jieba, jieba.posseg as pseg, jieba.analyse as analyse, jieba.finalseg as finalseg
        """,
    "ours": f"""
        import {PACKAGE} as jieba
        import {PACKAGE}.posseg as pseg, {PACKAGE}.analyse as analyse, {PACKAGE}.finalseg as finalseg
        """,
    "installed": f"""
        import {PACKAGE}
        {PACKAGE}.install_as_jieba()
        import jieba, jieba.posseg as pseg, jieba.analyse as analyse, jieba.finalseg as finalseg
        assert jieba is {PACKAGE} and pseg.__name__ == "{PACKAGE}.posseg"
        """,
}


def same_as_jieba(body, sides=("ours",), **kwargs):
    """What body prints over jieba, checked to be what it prints over each of sides."""
    expected = run(textwrap.dedent(PRELUDES["jieba"]) + "jieba.setLogLevel(60)\n" + textwrap.dedent(body), **kwargs)
    for side in sides:
        got = run(textwrap.dedent(PRELUDES[side]) + "jieba.setLogLevel(60)\n" + textwrap.dedent(body), **kwargs)
        assert got == expected, side
    return expected


def test_cuts_tokens_and_dictionary_as_jiebas(tmp_path):
    small = tmp_path / "small.txt"
    small.write_text("北京 30 ns\n大学 20 n\n清华大学 5 nt\n来到 10 v\n", encoding="utf-8")
    out = same_as_jieba(f"""
        import io, types
        TEXT = {TEXT!r}
        for text in (TEXT, TEXT.encode("utf-8"), TEXT.encode("gbk", "ignore"), b"\\xce\\xd2\\xc0\\xb4"):
            for call in (jieba.cut, jieba.cut_for_search, lambda t: jieba.tokenize(jieba.strdecode(t), "search")):
                result = call(text)
                print(type(result) is types.GeneratorType, list(result))
            print(jieba.lcut(text, cut_all=True), jieba.lcut(text, HMM=False), jieba.lcut_for_search(text, False))
            print(list(jieba.tokenize(jieba.strdecode(text), HMM=False)))
        try:
            list(jieba.tokenize(b"bytes"))
        except ValueError as error:
            print("ValueError", error)
        print(jieba.get_FREQ("北京"), jieba.get_FREQ("不是词汇吗", "none"), jieba.dt.total, len(jieba.dt.FREQ))
        dag = jieba.get_DAG("我来到北京清华大学")
        route = {{}}
        jieba.calc("我来到北京清华大学", dag, route)
        print(dag, route)
        total = jieba.dt.total
        jieba.add_word("石墨烯乙")
        jieba.add_word("云计算乙", 7, "nz")
        jieba.del_word("清华大学")
        print(jieba.suggest_freq(("北京", "清华"), True), jieba.suggest_freq("北京清华", False))
        print(jieba.dt.total - total, jieba.get_FREQ("石墨烯乙"), jieba.get_FREQ("云计算"), jieba.get_FREQ("清华大学"))
        print(jieba.user_word_tag_tab, jieba.dt.FREQ.get("石墨烯"), jieba.dt.FREQ.get("云计算乙"))
        print(jieba.lcut("石墨烯乙和云计算乙在北京清华大学"), pseg.lcut("石墨烯乙和云计算乙在北京清华大学"))
        jieba.load_userdict(io.BytesIO("机器学习乙 3 n\\n深度学习乙\\n".encode("utf-8")))
        print(jieba.lcut("机器学习乙和深度学习乙"), jieba.get_FREQ("机器学习乙"), jieba.dt.total - total)
        print(jieba.dt.user_word_tag_tab, jieba.user_word_tag_tab, pseg.dt.word_tag_tab["云计算乙"])
        small = jieba.Tokenizer({str(small)!r})
        print(small, small.initialized, small.lcut("我来到北京清华大学"), small.initialized, small.total)
        print(dict(small.FREQ), small.get_DAG("北京清华大学"), small.get_dict_file().read())
        jieba.set_dictionary({str(small)!r})
        print(jieba.lcut("我来到北京清华大学"), jieba.dt.dictionary == {str(small)!r})
        jieba.initialize({JIEBA_DICT!r})
        print(jieba.lcut("我来到北京清华大学"))
        """)
    assert "True" in out and "ValueError jieba: the input parameter should be unicode." in out


def test_posseg_pairs_and_tokenizers_as_jiebas():
    same_as_jieba(f"""
        TEXT = {TEXT!r}
        words = pseg.lcut(TEXT)
        print(words, [str(w) for w in words], [w.encode("utf-8") for w in words])
        print([(w.word, w.flag) for w in pseg.cut(TEXT.encode("gbk", "ignore"), HMM=False)])
        word, flag = words[0]
        print(word, flag, sorted(words[:6]), words[0] == pseg.pair(word, flag), words[0] == (word, flag))
        print(hash(words[0]) == hash(word), len(set(words)), type(pseg.cut("我")).__name__)
        tagger = pseg.POSTokenizer(jieba.Tokenizer())
        print(tagger.lcut("我爱北京天安门"), list(tagger.cut("我爱北京天安门", HMM=False)))
        print(repr(tagger)[:28], tagger.word_tag_tab["北京"], len(tagger.word_tag_tab))
        for name in ("cut_for_search", "lcut_for_search", "tokenize"):
            try:
                getattr(tagger, name)
            except NotImplementedError:
                print(name, "NotImplementedError")
        tagger.add_word("天安门广场", 5, "ns")
        print(tagger.lcut("北京天安门广场"))
        # A user dictionary through the tagger reaches its tokenizer, tags and all.
        import io
        tagger.load_userdict(io.BytesIO("北京天安门 7 nz\\n广场舞 3\\n".encode("utf-8")))
        print(tagger.lcut("北京天安门广场舞"), tagger.tokenizer.lcut("北京天安门广场舞"), tagger.word_tag_tab.get("北京天安门"))
        pseg.dt.load_userdict(io.BytesIO("爱北京 9 v\\n".encode("utf-8")))
        print(pseg.lcut("我爱北京天安门"), jieba.lcut("我爱北京天安门"))
        pseg.initialize()
        print(pseg.lcut("我爱北京天安门", HMM=False), pseg.dt.tokenizer is jieba.dt)
        # jieba's initialize reads its tag table again: the user tags it had
        # taken in are forgotten (the words stay), the ones still waiting are not.
        jieba.add_word("北京", 40, "nz")
        jieba.add_word("石墨烯乙", 5, "n")
        print(pseg.lcut("石墨烯乙在北京"))
        jieba.add_word("云计算乙", 5, "vn")
        pseg.initialize()
        print(pseg.lcut("石墨烯乙和云计算乙在北京"), jieba.lcut("石墨烯乙和云计算乙在北京"))
        jieba.add_word("石墨烯乙", 6, "nr")
        print(pseg.lcut("石墨烯乙在北京"), tagger.lcut("石墨烯乙在北京"))
        """)


def test_analyse_as_jiebas(tmp_path):
    idf = tmp_path / "idf.txt"
    idf.write_text("北京 5.5\n清华大学 9.25\n大学 2.0\n计算所 7.0\n", encoding="utf-8")
    stop = tmp_path / "stop.txt"
    stop.write_text("北京\n大学\n", encoding="utf-8")
    same_as_jieba(f"""
        TEXT = {TEXT!r} * 3
        print(analyse.extract_tags(TEXT), analyse.tfidf(TEXT, topK=5, withWeight=True))
        print(analyse.extract_tags(TEXT, allowPOS=("ns", "n", "nt"), withFlag=True, withWeight=True))
        print(analyse.textrank(TEXT, withWeight=True), analyse.textrank(TEXT, allowPOS=("ns", "nt"), withFlag=True))
        print(len(analyse.default_tfidf.idf_freq), analyse.default_tfidf.median_idf, analyse.default_textrank.span)
        print(sorted(analyse.default_textrank.pos_filt), sorted(analyse.TFIDF.STOP_WORDS))
        tfidf = analyse.TFIDF({str(idf)!r})
        print(tfidf.extract_tags(TEXT, withWeight=True), tfidf.idf_loader.path == {str(idf)!r})
        textrank = analyse.TextRank()
        textrank.span = 2
        textrank.stop_words.add("大学")
        print(textrank.extract_tags(TEXT, withWeight=True))
        analyse.set_stop_words({str(stop)!r})
        analyse.set_idf_path({str(idf)!r})
        print(analyse.extract_tags(TEXT, withWeight=True), analyse.textrank(TEXT))
        loader = analyse.tfidf.__self__.idf_loader
        print(type(loader).__name__, loader.get_idf()[1])
        """)


def test_finalseg_parallel_and_logging_as_jiebas():
    same_as_jieba(f"""
        TEXT = {TEXT!r}
        print(list(finalseg.cut(TEXT)), list(finalseg.cut(TEXT.encode("utf-8"))))
        print(finalseg.viterbi("北京大学", "BMES", finalseg.start_P, finalseg.trans_P, finalseg.emit_P))
        lines = (TEXT + "\\n") * 3
        jieba.enable_parallel(2)
        print(jieba.lcut(lines) == list(jieba.cut(lines)), list(jieba.cut(lines)))
        print(list(jieba.cut_for_search(lines)), pseg.lcut(lines))
        jieba.disable_parallel()
        print(jieba.cut == jieba.dt.cut, jieba.lcut(lines))
        finalseg.add_force_split("清华")
        print(list(finalseg.cut("我来到北京清华大学")))
        print(jieba.default_logger.name, jieba.check_paddle_install, jieba.lcut(TEXT, use_paddle=True))
        """)


def test_the_helpers_jiebas_modules_share_behave_as_jiebas():
    # The names jieba's modules take from its _compat, or keep for its own
    # steps, each called on both sides.
    same_as_jieba(f"""
        import importlib, io, logging, os, sys
        TEXT = {TEXT!r}
        tfidf_module = importlib.import_module(analyse.__name__ + ".tfidf")
        textrank_module = importlib.import_module(analyse.__name__ + ".textrank")
        d = {{"a": 1, "b": 2}}
        for module in (jieba, pseg, finalseg, textrank_module):
            print(list(module.iterkeys(d)), list(module.itervalues(d)), list(module.iteritems(d)), list(module.xrange(3)))
            print(module.strdecode("我们".encode("gbk")), module.strdecode("我们".encode()), module.strdecode("我们"))
            print(module.resolve_filename(open(os.devnull, "rb")), module.resolve_filename(io.BytesIO())[:12])
            print(module.get_module_res("finalseg", "prob_start.py").read(40))
            print(module.PY2, module.text_type, module.string_types, module.default_encoding, module.check_paddle_install)
            print(module.default_logger.name, module.default_logger.level, module.log_console.stream is sys.stderr)
        print([type(h).__name__ for h in jieba.default_logger.handlers], jieba.log_console in jieba.default_logger.handlers)
        pseg.setLogLevel(logging.INFO)
        print(finalseg.default_logger.level, jieba.default_logger.level)
        jieba.setLogLevel(logging.ERROR)
        print(finalseg.default_logger.level, jieba.default_logger.level)
        print(jieba._get_abs_path("x/../y.txt") == os.path.join(os.getcwd(), "y.txt"), jieba._replace_file is os.rename)
        print(tfidf_module._get_module_path("idf.txt") == tfidf_module.DEFAULT_IDF, os.path.isfile(tfidf_module.DEFAULT_IDF))
        print(jieba.DICT_WRITING, jieba.log(8.0), jieba.md5(b"x").hexdigest(), jieba.marshal.loads(jieba.marshal.dumps(d)))
        print(os.path.isdir(jieba.tempfile.gettempdir()), jieba.pool)
        print(jieba._lcut(TEXT), jieba._lcut_all(TEXT), jieba._lcut_no_hmm(TEXT))
        print(jieba._lcut_for_search(TEXT), jieba._lcut_for_search_no_hmm(TEXT))
        print(pseg._lcut_internal(TEXT), pseg._lcut_internal_no_hmm(TEXT))
        print(pseg.viterbi("我爱北京", pseg.char_state_tab_P, pseg.start_P, pseg.trans_P, pseg.emit_P))
        print([len(table) for table in pseg.load_model()], [len(table) for table in finalseg.load_model()])
        print(len(pseg.char_state_tab_P), sorted(pseg.start_P)[:3], len(finalseg.emit_P["B"]), finalseg.PrevStatus)
        graph = textrank_module.UndirectWeightedGraph()
        graph.addEdge("北京", "大学", 2)
        graph.addEdge("大学", "学生", 1)
        print(sorted(graph.rank().items()))
        """)


def test_loading_is_logged_as_jiebas():
    # jieba's package logger has a handler of its own: loading messages reach
    # standard error unless setLogLevel turns them down.
    body = "jieba.initialize()\njieba.setLogLevel(60)\njieba.initialize({JIEBA_DICT!r})\n".format(JIEBA_DICT=JIEBA_DICT)
    logged = {}
    for side in ("jieba", "ours"):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDES[side]) + body],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        logged[side] = done.stderr.splitlines()
    assert logged["ours"][0] == logged["jieba"][0] == "Building prefix dict from the default dictionary ..."
    assert logged["ours"][-1] == logged["jieba"][-1] == "Prefix dict has been built successfully."
    assert not any(JIEBA_DICT in line for side in logged.values() for line in side)


RELOAD_CASE = """
    import importlib, logging, re, types, unittest

    class JiebaTestCase(unittest.TestCase):
        def setUp(self):
            importlib.reload(jieba)

        def test_cut_is_a_generator(self):
            self.assertIsInstance(jieba.cut("我来到北京清华大学"), types.GeneratorType)
            self.assertIsInstance(jieba.cut_for_search("我来到北京清华大学"), types.GeneratorType)
            self.assertIsInstance(jieba.tokenize("我来到北京清华大学"), types.GeneratorType)

        def test_words_added_before_a_reload_are_gone(self):
            jieba.add_word("来到北京清华")
            self.assertIn("来到北京清华", jieba.lcut("我来到北京清华"))

        def test_words_added_before_a_reload_are_gone_2(self):
            self.assertFalse(jieba.dt.initialized)
            self.assertNotIn("来到北京清华", jieba.lcut("我来到北京清华"))

        def test_parallel_undone(self):
            jieba.enable_parallel(2)

        def test_parallel_undone_2(self):
            self.assertIs(jieba.pool, None)
            self.assertIsInstance(jieba.cut("我"), types.GeneratorType)
            self.assertEqual(jieba.lcut("我来到北京"), ["我", "来到", "北京"])

        def test_rebound_regex_undone(self):
            jieba.re_skip_default = re.compile("(\\r\\n|\\s|，)", re.U)
            self.assertIn("，", jieba.lcut("我，他"))

        def test_rebound_regex_undone_2(self):
            self.assertEqual(jieba.lcut("我来到，北京", cut_all=True), ["我", "来到", "，", "北京"])

        def test_tags_and_dictionary_undone(self):
            jieba.add_word("石墨烯乙", 3, "nz")
            jieba.set_dictionary(jieba.__file__)
            self.assertEqual(jieba.user_word_tag_tab, {"石墨烯乙": "nz"})

        def test_tags_and_dictionary_undone_2(self):
            self.assertEqual((jieba.user_word_tag_tab, jieba.dt.dictionary), ({}, None))
            self.assertIs(jieba.user_word_tag_tab, jieba.dt.user_word_tag_tab)

        def test_what_a_reload_keeps(self):
            # The submodules are not reloaded: posseg keeps the tokenizer it
            # was made over, finalseg its force-split words.
            print(pseg.dt.tokenizer is jieba.dt, sorted(finalseg.Force_Split_Words), jieba.default_logger.level)
            jieba.setLogLevel(logging.ERROR)
            print(sorted(pseg.lcut("我爱北京天安门")), list(jieba.tokenize("永和服装饰品有限公司", "search")))

    result = unittest.main(exit=False, verbosity=0).result
    print(result.testsRun, len(result.failures), len(result.errors))
    """


def test_reload_resets_the_module_state_as_jiebas():
    out = same_as_jieba(RELOAD_CASE, sides=("ours", "installed"))
    assert out.splitlines()[-1] == "10 0 0"


def test_install_as_jieba_reaches_third_party_imports(tmp_path):
    (tmp_path / "third_party.py").write_text("import jieba.analyse\nimport jieba\nWORDS = jieba.lcut('我来到北京')\n")
    out = run(textwrap.dedent(f"""
        import sys, os
        import {PACKAGE} as segment
        segment.install_as_jieba()
        segment.install_as_jieba()
        import third_party, jieba.posseg
        from jieba.analyse import TFIDF
        print(third_party.jieba is segment, third_party.WORDS, sys.modules["jieba.posseg"] is segment.posseg)
        print(TFIDF is segment.analyse.TFIDF, sum(1 for f in sys.meta_path if type(f).__name__ == "_JiebaAliases"))
        # The data is still the installed jieba's, found without the name.
        print(os.path.dirname(segment.get_dict_file().name) != os.path.dirname(segment.__file__))
        """), cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert out.splitlines() == ["True ['我', '来到', '北京'] True", "True 1", "True"]


def test_whoosh_analyzer_names_the_extra_when_whoosh_is_missing():
    out = run(textwrap.dedent(f"""
        import sys
        sys.modules["whoosh"] = None
        import {PACKAGE}.analyse as analyse
        try:
            analyse.ChineseAnalyzer
        except ImportError as error:
            print(error)
        """))
    assert "pip install 'qanto-nlp-common[whoosh]'" in out


def test_command_line_as_jiebas(tmp_path):
    text = tmp_path / "in.txt"
    text.write_text(TEXT + "\n" + TEXT[:20] + "\n", encoding="utf-8")
    for options in ([], ["-p"], ["-a", "-d", "|"], ["-n", "-p", "#"]):
        runs = [subprocess.run([sys.executable, "-m", module, str(text), "-q", *options], capture_output=True,
                               stdin=subprocess.DEVNULL, text=True, timeout=300) for module in ("jieba", PACKAGE)]
        assert runs[0].returncode == runs[1].returncode == 0, runs[1].stderr
        assert runs[1].stdout == runs[0].stdout and runs[0].stdout.count(" / " if "-d" not in options else "|") > 20


# ---- regexes rebound -------------------------------------------------------------------------

def test_rebound_regexes_take_effect_as_jiebas():
    same_as_jieba(f"""
        import re
        TEXT = {TEXT!r}
        jieba.re_skip_default = re.compile("(\\\\r\\\\n|\\\\s|，)", re.U)
        print(jieba.lcut(TEXT), jieba.lcut(TEXT, cut_all=True), list(jieba.tokenize(TEXT, "search")))
        jieba.re_han_default = re.compile("([\\u4E00-\\u9FD5]+)", re.U)
        print(jieba.lcut(TEXT), jieba.lcut_for_search(TEXT), jieba.lcut(TEXT, cut_all=True))
        # jieba suggests a frequency over its cut of the word, which the regexes change.
        print(jieba.suggest_freq("C++"), jieba.suggest_freq("Python3.5和"), jieba.suggest_freq("北京大学"))
        jieba.add_word("C++和")
        print(jieba.get_FREQ("C++和"), jieba.lcut("我爱C++和北京"))
        """)


def raising_call(call):
    def check():
        with pytest.raises(NotImplementedError) as caught:
            call()
        return str(caught.value)
    return check


REBOUND_NAMES = [
    (segment, "re_han_default", re.compile("([\u4E00-\u9FD5a-zA-Z0-9+#&\\._%\\-：“”]+)"), lambda: segment.lcut(TEXT)),
    (segment, "re_eng", re.compile("[a-zA-Z]"), lambda: segment.lcut(TEXT, HMM=False)),
    (segment, "re_userdict", re.compile("^(.+?)$"), lambda: segment.load_userdict([])),
    (posseg, "re_han_internal", re.compile("([\u4E00-\u9FD5]+)"), lambda: posseg.lcut(TEXT)),
    (posseg, "emit_P", {}, lambda: posseg.lcut(TEXT)),
    (posseg, "char_state_tab_P", {}, lambda: list(posseg.POSTokenizer(segment.dt).cut(TEXT))),
    (posseg, "viterbi", lambda *args: (0.0, []), lambda: posseg.lcut(TEXT)),
    (finalseg, "re_skip", re.compile("([a-zA-Z]+)"), lambda: segment.lcut(TEXT)),
    (finalseg, "viterbi", lambda *args: (0.0, []), lambda: list(segment.cut_for_search(TEXT))),
    (finalseg, "cut", lambda sentence: iter(sentence), lambda: list(segment.tokenize(TEXT, "search"))),
    (finalseg, "trans_P", {}, lambda: segment.lcut_for_search(TEXT)),
    (finalseg, "start_P", {}, lambda: list(segment.Tokenizer().tokenize(TEXT))),
]


@pytest.mark.parametrize("module, name, value, call", REBOUND_NAMES,
                         ids=[f"{module.__name__.rsplit('.', 1)[-1]}.{name}" for module, name, _, _ in REBOUND_NAMES])
def test_rebound_names_the_walk_cannot_follow_raise(module, name, value, call, monkeypatch):
    # jieba's walk looks each of these up as it goes: a rebinding changes its
    # words. The native walk has jieba's built in, and says so rather than
    # ignoring the new one; put back, the name is jieba's again.
    monkeypatch.setattr(module, name, value, raising=False)
    assert name in raising_call(call)()
    monkeypatch.undo()
    call()


def test_rebound_hidden_markov_tables_raise_only_where_the_model_is_used(monkeypatch):
    monkeypatch.setattr(finalseg, "emit_P", {state: {} for state in "BMES"}, raising=False)
    for call in (lambda: segment.lcut(TEXT), lambda: segment.lcut_for_search(TEXT),
                 lambda: list(segment.tokenize(TEXT)), lambda: list(segment.cut_for_search(TEXT))):
        assert "finalseg.emit_P" in raising_call(call)()
    assert segment.lcut(TEXT, HMM=False) == segment.Segmenter().cut(TEXT, hmm=False)
    assert segment.lcut(TEXT, cut_all=True) == segment.Segmenter().cut(TEXT, cut_all=True)


def test_a_programs_own_pair_class_is_what_posseg_makes_as_jiebas():
    # The pairs are made without calling the class while it is posseg's own;
    # a program that changes how a pair is made sees its change, as in jieba.
    same_as_jieba(f"""
        TEXT = {TEXT!r}
        made = []
        class Tagged(pseg.pair):
            __slots__ = ()
        pseg.pair = Tagged
        words = pseg.lcut(TEXT)
        print(type(words[0]).__name__, words[:3], hasattr(words[0], "__dict__"), list(pseg.cut("我爱北京"))[0].word)
        class Counted(pseg.pair):
            def __init__(self, word, flag):
                made.append(word)
                super().__init__(word, flag.upper())
        pseg.pair = Counted
        print(pseg.lcut("我爱北京天安门"), made, list(pseg.POSTokenizer().cut("我爱北京", HMM=False)))
        class Each(pseg.POSTokenizer):
            def cut(self, sentence, HMM=True):
                for pair in super().cut(sentence, HMM):
                    yield pair.word
        print(Each().lcut("我爱北京天安门"), Each().lcut("我爱北京天安门", False))
        pseg.pair = Tagged.__mro__[1]
        original = pseg.pair.__init__
        pseg.pair.__init__ = lambda self, word, flag: original(self, word[::-1], flag)
        print(pseg.lcut("我爱北京天安门"), pseg.dt.lcut("天安门", HMM=False))
        pseg.pair.__init__ = original
        print(pseg.lcut("我爱北京天安门")[-1])
        """)


def test_a_tokenizer_subclass_cuts_with_its_own_cut_as_jiebas():
    # jieba's cut_for_search, tokenize, lcut and suggest_freq all go through
    # self.cut: an override reaches every one of them.
    same_as_jieba(f"""
        TEXT = {TEXT!r}

        class Pairs(jieba.Tokenizer):
            def cut(self, sentence, cut_all=False, HMM=True, use_paddle=False):
                for word in super().cut(sentence, cut_all, HMM):
                    if len(word) == 4:
                        yield word[:2]
                        yield word[2:]
                    else:
                        yield word

        tokenizer = Pairs()
        print(tokenizer.lcut(TEXT), tokenizer.lcut(TEXT, HMM=False), tokenizer.lcut_for_search(TEXT))
        print(list(tokenizer.cut_for_search(TEXT)), list(tokenizer.tokenize(TEXT)), list(tokenizer.tokenize(TEXT, "search")))
        print(tokenizer.suggest_freq("清华大学"), tokenizer.suggest_freq("北京清华"), tokenizer.suggest_freq(("清华", "大学")))
        tokenizer.add_word("来到北京清华")
        print(tokenizer.get_FREQ("来到北京清华") if hasattr(tokenizer, "get_FREQ") else tokenizer.FREQ["来到北京清华"])
        print(pseg.POSTokenizer(tokenizer).lcut("我来到北京清华大学"))
        """)


class Text(str):
    pass


@pytest.mark.parametrize("Text", [Text, pytest.param("numpy", id="numpy.str_")])
def test_str_subclasses_cut_as_str(Text):
    if Text == "numpy":
        Text = pytest.importorskip("numpy").str_
    tokenizer = segment.Tokenizer()
    assert list(tokenizer.cut(Text(TEXT))) == tokenizer.lcut(TEXT, HMM=True)
    assert tokenizer.lcut_for_search(Text(TEXT)) == list(tokenizer.cut_for_search(TEXT))
    assert tokenizer.lcut(Text(TEXT)) == tokenizer.lcut(TEXT)
    assert list(tokenizer.tokenize(Text(TEXT))) == list(tokenizer.tokenize(TEXT))
    assert posseg.POSTokenizer(tokenizer).lcut(Text(TEXT)) == posseg.POSTokenizer(tokenizer).lcut(TEXT)


def test_enable_paddle_installs_nothing(monkeypatch):
    # jieba runs pip from enable_paddle when paddle is missing.
    monkeypatch.setitem(sys.modules, "paddle", None)
    monkeypatch.setattr(os, "system", lambda *_: pytest.fail("ran a command"))
    assert segment.enable_paddle() is None
    assert segment.check_paddle_install == {"is_paddle_installed": False}


def test_freq_cannot_be_replaced_behind_the_segmenters_back():
    tokenizer = segment.Tokenizer()
    tokenizer.initialize()
    with pytest.raises(TypeError):
        tokenizer.FREQ["北京"] = 1
    with pytest.raises(AttributeError, match="add_word"):
        tokenizer.FREQ = {}


# ---- parallel mode ------------------------------------------------------------------------------

# Lines that end every way splitlines() knows, followed by every kind of
# character: words, punctuation, spaces, more line ends. In full mode jieba's
# cut gives an empty string on each side of a skipped character, so a run
# that ended between two of them would show.
LINE_ENDS = ["\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u2029", " \n"]
LINE_STARTS = ["我来到北京清华大学", "，他说", " 缩进", "Python3.5 和 C++", "\n", "“永和服装饰品有限公司”", "12.5%的人", "小明硕士"]


def tricky_lines(count):
    return "".join(f"{LINE_STARTS[i % len(LINE_STARTS)]}第{i}行{LINE_ENDS[i % len(LINE_ENDS)]}"
                   + LINE_STARTS[(i * 5) % len(LINE_STARTS)] * (i % 3) for i in range(count))


@pytest.fixture
def parallel_mode():
    segment.enable_parallel(2)
    yield
    segment.disable_parallel()


def parallel_texts():
    texts = {"tricky line ends": tricky_lines(6000)}
    pages = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
    if pages:
        texts["manual pages"] = "".join(gzip.open(page).read().decode("utf-8", "replace") for page in pages[:400])
    return texts


PARALLEL_CALLS = {
    "lcut": lambda text: segment.lcut(text),
    "cut": lambda text: list(segment.cut(text)),
    "cut HMM off": lambda text: list(segment.cut(text, HMM=False)),
    "cut_all": lambda text: list(segment.cut(text, cut_all=True)),
    "lcut cut_all": lambda text: segment.lcut(text, True, False),
    "cut_for_search": lambda text: list(segment.cut_for_search(text)),
    "lcut_for_search HMM off": lambda text: segment.lcut_for_search(text, False),
    "posseg": lambda text: [tuple(pair) for pair in posseg.cut(text)],
    "posseg HMM off": lambda text: [tuple(pair) for pair in posseg.lcut(text, HMM=False)],
}


@pytest.mark.parametrize("name", PARALLEL_CALLS)
def test_parallel_mode_cuts_as_one_process(name):
    call = PARALLEL_CALLS[name]
    for label, text in parallel_texts().items():
        alone = call(text)
        segment.enable_parallel(2)
        try:
            assert len(segment._runs(text)) > 2
            assert call(text) == alone, label
            assert call(text.encode("utf-8")) == alone, label
        finally:
            segment.disable_parallel()
        assert call(text) == alone


def test_parallel_mode_walks_in_the_pools_threads(parallel_mode, monkeypatch):
    text = tricky_lines(6000)
    walkers = set()
    real_cut = segment.dt._ready().cut

    class Watching:
        def cut(self, *args):
            walkers.add(threading.current_thread().name)
            return real_cut(*args)

    monkeypatch.setattr(segment, "_parallel_ready", lambda: Watching())
    segment.lcut(text)
    assert walkers and all(name.startswith("jieba-parallel") for name in walkers)


def test_parallel_mode_sees_the_words_added_since(parallel_mode):
    # jieba's forked workers keep the dictionary they were forked with; the
    # pool's threads cut with the tokenizer's own.
    text = tricky_lines(3000) + "石墨烯乙丙\n"
    segment.add_word("石墨烯乙丙", 9)
    try:
        assert "石墨烯乙丙" in segment.lcut(text) and "石墨烯乙丙" in list(segment.cut(text))
    finally:
        segment.del_word("石墨烯乙丙")
    assert "石墨烯乙丙" not in segment.lcut(text)


def test_enable_and_disable_parallel_rebind_what_jiebas_do():
    before = (segment.cut, segment.cut_for_search, segment.lcut, segment.lcut_for_search)
    with pytest.raises(ValueError, match="Number of processes must be at least 1"):
        segment.enable_parallel(0)
    assert segment.pool is None and segment.cut is before[0]
    segment.enable_parallel(2)
    try:
        assert segment.pool is not None
        assert segment.cut is segment._pcut and segment.cut_for_search is segment._pcut_for_search
        cut = segment.cut("我来到北京清华大学")
        assert isinstance(cut, types.GeneratorType)
    finally:
        segment.disable_parallel()
    assert segment.pool is None
    assert (segment.cut, segment.cut_for_search, segment.lcut, segment.lcut_for_search) == before
    # A generator made in parallel mode and drained after cuts in this thread.
    assert list(cut) == ["我", "来到", "北京", "清华大学"]


def test_parallel_mode_follows_rebound_regexes(parallel_mode, monkeypatch):
    text = tricky_lines(3000)
    monkeypatch.setattr(segment, "re_skip_default", re.compile("(\r\n|\\s|，)", re.U))
    expected = segment.dt.lcut(text)
    assert segment.lcut(text) == list(segment.cut(text)) == expected
    monkeypatch.setattr(finalseg, "emit_P", {}, raising=False)
    with pytest.raises(NotImplementedError, match="finalseg.emit_P"):
        segment.lcut(text)


# ---- module state under threads -----------------------------------------------------------------

class CountingSegmenter:
    """Segmenter(...) counted, and slowed so that the threads meet inside the load."""

    def __init__(self):
        self.loads = []
        self.segmenter_class = segment.Segmenter

    def __call__(self, dictionary):
        self.loads.append(dictionary)
        time.sleep(0.2)
        return self.segmenter_class(dictionary)


def test_first_use_from_many_threads_loads_once(monkeypatch):
    counting = CountingSegmenter()
    monkeypatch.setattr(segment, "Segmenter", counting)
    tokenizer = segment.Tokenizer()
    results = []
    threads = [threading.Thread(target=lambda: results.append(tokenizer.lcut(TEXT))) for _ in range(10)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert counting.loads == [None]
    assert len(results) == 10 and all(result == results[0] for result in results)


def test_set_dictionary_during_a_load_wins(monkeypatch, tmp_path):
    # jieba's set_dictionary waits for the loader: the dictionary named last is the one cut with.
    small = tmp_path / "small.txt"
    small.write_text("来到北 5 n\n", encoding="utf-8")
    counting = CountingSegmenter()
    monkeypatch.setattr(segment, "Segmenter", counting)
    tokenizer = segment.Tokenizer()
    loader = threading.Thread(target=tokenizer.initialize)
    loader.start()
    deadline = time.monotonic() + 60
    while not counting.loads and time.monotonic() < deadline:
        time.sleep(0.001)
    tokenizer.set_dictionary(str(small))
    loader.join()
    assert tokenizer.dictionary == str(small)
    assert tokenizer.lcut("我来到北京", HMM=False) == ["我", "来到北", "京"]
    assert counting.loads == [None, str(small)]


# The module's own functions, each in a fresh process: the first use is real.
# What the process has read (rchar, /proc/self/io) shows a load in progress,
# and how many loads there were.
READ_SO_FAR = """
def read_so_far():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar")).split()[1])
"""

needs_proc_io = pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="reads /proc/self/io")


@needs_proc_io
def test_the_modules_first_use_from_ten_threads_reads_the_dictionary_once():
    script = READ_SO_FAR + textwrap.dedent(f"""
        import sys, threading
        import {PACKAGE} as segment
        count = int(sys.argv[1])
        barrier = threading.Barrier(count)
        results = []

        def first_use():
            barrier.wait()
            results.append(segment.lcut("我来到北京清华大学"))

        threads = [threading.Thread(target=first_use) for _ in range(count)]
        before = read_so_far()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(read_so_far() - before, len(results), len({{tuple(result) for result in results}}))
        """)
    reads = {}
    for count in (1, 10):
        done = subprocess.run([sys.executable, "-c", script, str(count)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        read, answers, distinct = map(int, done.stdout.split())
        assert (answers, distinct) == (count, 1)
        reads[count] = read
    assert reads[10] < 2 * reads[1]


@needs_proc_io
def test_the_modules_set_dictionary_during_a_load_is_the_dictionary_cut_with(tmp_path):
    small = tmp_path / "small.txt"
    small.write_text("来到北 5 n\n", encoding="utf-8")
    script = READ_SO_FAR + textwrap.dedent(f"""
        import threading, time
        import {PACKAGE} as segment
        before = read_so_far()
        loader = threading.Thread(target=segment.initialize)
        loader.start()
        # Until the loader has read a good part of jieba's dictionary, or is done.
        deadline = time.monotonic() + 120
        while read_so_far() - before < 1_000_000 and loader.is_alive() and time.monotonic() < deadline:
            time.sleep(0.0002)
        segment.set_dictionary({str(small)!r})
        loader.join()
        print(segment.lcut("我来到北京", HMM=False))
        """)
    for _ in range(3):
        assert run(script).strip() == "['我', '来到北', '京']"


def test_keywords_without_a_segmenter_follow_the_default_tokenizer(monkeypatch, tmp_path):
    small = tmp_path / "small.txt"
    small.write_text("甲乙丙丁 5 n\n北京 5 ns\n", encoding="utf-8")
    keywords = segment.Keywords()
    monkeypatch.setattr(segment, "dt", segment.Tokenizer(str(small)))
    assert keywords.extract_tags("甲乙丙丁和北京的甲乙丙丁")[0] == "甲乙丙丁"
