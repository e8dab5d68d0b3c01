"""Q2B and replace_ctrl_char of qanto.nlp.common."""
import sys
import unicodedata

import pytest

from hypothesis import given, settings
from hypothesis import strategies as st

from leakcheck import memory_growth

from qanto.nlp.common import Q2B, replace_ctrl_char
from subclasses import StrSub

CONTROL = frozenset({"Cc", "Cf"})


def q2b_reference(text):
    out = []
    for ch in text:
        cp = ord(ch)
        if 0xFF01 <= cp <= 0xFF5E:
            ch = chr(cp - 0xFEE0)
        elif cp == 0x3000:
            ch = " "
        out.append(ch)
    return "".join(out)


def replace_reference(text, valid):
    return "".join(" " if unicodedata.category(ch) in CONTROL and ch not in valid else ch for ch in text)


def assert_same_str(got, expected):
    # Equality alone is not enough: CPython compares and hashes strings assuming
    # each is stored in its narrowest form, which isascii() exposes for Latin-1.
    assert type(got) is str
    assert got == expected
    assert got.isascii() == expected.isascii()
    assert hash(got) == hash(expected)
    assert {expected: 1}.get(got) == 1


def control_code_points():
    return [cp for cp in range(sys.maxunicode + 1) if unicodedata.category(chr(cp)) in CONTROL]


CONTROLS = control_code_points()

# One sample for each str storage: ASCII, Latin-1, UCS-2, UCS-4.
CONTEXTS = ["ab", "é", "中文", "\U0001D400"]


# ---- Q2B -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cp, expected",
    [
        (0xFF00, "\uff00"),
        (0xFF01, "!"),
        (0xFF10, "0"),
        (0xFF21, "A"),
        (0xFF41, "a"),
        (0xFF5E, "~"),
        (0xFF5F, "\uff5f"),
        (0xFFE3, "\uffe3"),  # FULLWIDTH MACRON has no ASCII counterpart in the block
        (0x3000, " "),
        (0x2FFF, "\u2fff"),
        (0x3001, "\u3001"),
        (0x20, " "),
        (0x21, "!"),
        (0x0, "\x00"),
        (0x1FF01, "\U0001ff01"),  # same low 16 bits as U+FF01
        (0x13000, "\U00013000"),  # same low 16 bits as U+3000
    ],
)
def test_q2b_single_character(cp, expected):
    assert_same_str(Q2B(chr(cp)), expected)


def test_q2b_maps_whole_fullwidth_block_in_order():
    block = "".join(chr(cp) for cp in range(0xFF01, 0xFF5F))
    assert_same_str(Q2B(block), "".join(chr(cp) for cp in range(0x21, 0x7F)))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("plain ascii", "plain ascii"),
        ("café", "café"),
        ("ＡＢＣ", "ABC"),  # UCS-2 input, ASCII result
        ("ｃａｆé", "café"),  # UCS-2 input, Latin-1 result
        ("中文，测试！\u3000ｏｋ", "中文,测试! ok"),
        ("\u3000", " "),
        ("\U0001D400Ａ", "\U0001D400A"),  # UCS-4 stays UCS-4
        ("Ａ\u3000\U0001F600", "A \U0001F600"),
        ("Ａ" + "\U0001F600" * 3 + "ｚ", "A" + "\U0001F600" * 3 + "z"),
        ("\U0001F600", "\U0001F600"),
        ("\x00\u200b\ufeffＡ", "\x00\u200b\ufeffA"),  # control characters are not Q2B's business
        ("ＡＢ" * 1000 + "中", "AB" * 1000 + "中"),
    ],
)
def test_q2b_strings(text, expected):
    assert_same_str(Q2B(text), expected)


# ---- replace_ctrl_char -------------------------------------------------------------------


def test_replace_every_code_point_against_unicodedata():
    everything = "".join(chr(cp) for cp in range(sys.maxunicode + 1))
    expected = "".join(" " if unicodedata.category(ch) in CONTROL else ch for ch in everything)
    assert replace_ctrl_char(everything, []) == expected


def test_replace_each_control_character_in_each_storage():
    assert len(CONTROLS) > 100  # the table reached the module
    for cp in CONTROLS:
        ch = chr(cp)
        assert replace_ctrl_char(ch, []) == " ", hex(cp)
        for context in CONTEXTS:
            got = replace_ctrl_char(context + ch + context, [])
            assert_same_str(got, context + " " + context)
            assert replace_ctrl_char(context + ch, [ch]) == context + ch, hex(cp)


def test_replace_leaves_neighbours_of_control_ranges_alone():
    controls = set(CONTROLS)
    neighbours = sorted({cp + d for cp in controls for d in (-1, 1)} - controls)
    for cp in neighbours:
        if 0 <= cp <= sys.maxunicode:
            for context in CONTEXTS:
                text = context + chr(cp)
                assert replace_ctrl_char(text, []) == text, hex(cp)


def test_replace_ascii_scan_every_byte_at_every_position():
    # Covers both the eight-at-a-time scan and the tail that follows it.
    for length in (1, 7, 8, 9, 16, 17):
        for pos in range(length):
            for cp in range(128):
                text = "x" * pos + chr(cp) + "x" * (length - pos - 1)
                expected = text if cp >= 0x20 and cp != 0x7F else "x" * pos + " " + "x" * (length - pos - 1)
                assert replace_ctrl_char(text, []) == expected, (length, pos, cp)


@pytest.mark.parametrize(
    "text, valid, expected",
    [
        ("\x85a", [], " a"),  # Latin-1 input, ASCII result
        ("\x85é", [], " é"),
        ("\u200ba", [], " a"),  # UCS-2 input, ASCII result
        ("\u200bé", [], " é"),  # UCS-2 input, Latin-1 result
        ("\U000E0001中", [], " 中"),  # UCS-4 input, UCS-2 result
        ("\U000E0001a", [], " a"),
        ("\U000E0001é", [], " é"),
        ("\u200ba", ["\u200b"], "\u200ba"),
        ("\x85a", ["\x85"], "\x85a"),
        ("a\x85", {"\x85"}, "a\x85"),
    ],
)
def test_replace_result_storage(text, valid, expected):
    assert_same_str(replace_ctrl_char(text, valid), expected)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("\U000E0001tag\U000E007F", " tag "),  # LANGUAGE TAG, CANCEL TAG
        ("\U0001D173\U0001D17A", "  "),  # MUSICAL SYMBOL BEGIN/END PHRASE
        ("\U000110BD", " "),  # KAITHI NUMBER SIGN
        ("\U0001F600\U00020000\U0010FFFD", "\U0001F600\U00020000\U0010FFFD"),
        ("\U0001F600\u200d\U0001F600", "\U0001F600 \U0001F600"),  # ZERO WIDTH JOINER
        ("\ud800x", "\ud800x"),  # a lone surrogate is Cs, not a control
    ],
)
def test_replace_outside_bmp(text, expected):
    assert_same_str(replace_ctrl_char(text, []), expected)


TEXT = "a\tb\nc\u200bd\x00e"


@pytest.mark.parametrize(
    "valid, expected",
    [
        ([], "a b c d e"),
        (["\t", "\u200b"], "a\tb c\u200bd e"),
        ({"\n"}, "a b\nc d e"),
        (frozenset({"\x00"}), "a b c d\x00e"),
        ("\t\n", "a\tb\nc d e"),
        (("\x00",), "a b c d\x00e"),
        ({"\t": 1}, "a\tb c d e"),
        (["\t\n"], "a b c d e"),  # membership is per character, not substring
        (["a", "b"], "a b c d e"),  # ordinary characters never need to be listed
    ],
)
def test_replace_valid_containers(valid, expected):
    assert replace_ctrl_char(TEXT, valid) == expected


class Recorder:
    def __init__(self, allowed=()):
        self.allowed = set(allowed)
        self.asked = []

    def __contains__(self, item):
        self.asked.append(item)
        return item in self.allowed


def test_membership_asked_for_control_characters_only_once_per_occurrence():
    valid = Recorder({"\t"})
    text = "x\ty\t中\u200bＡ\U000E0001z\x7f"
    assert replace_ctrl_char(text, valid) == "x\ty\t中 Ａ z "
    assert valid.asked == ["\t", "\t", "\u200b", "\U000E0001", "\x7f"]
    assert all(type(item) is str for item in valid.asked)


def test_membership_not_asked_without_control_characters():
    valid = Recorder()
    for text in ["", "abc", "café", "中文ＡＢ", "\U0001F600"]:
        assert replace_ctrl_char(text, valid) == text
    assert valid.asked == []
    # Nothing is ever asked of the container, so it need not be one.
    assert replace_ctrl_char("中文", None) == "中文"


def test_membership_uses_iteration_when_there_is_no_contains():
    class OnlyIterable:
        def __iter__(self):
            return iter(["\t"])

    assert replace_ctrl_char("a\tb\n", OnlyIterable()) == "a\tb "


def test_membership_truth_value_is_used():
    class Answers:
        def __contains__(self, item):
            return [1] if item == "\t" else []

    assert replace_ctrl_char("\t\n", Answers()) == "\t "


@pytest.mark.parametrize("text", ["\x00", "abc\x01", "中\u200b", "\U000E0001", "a\x01b\x02c"])
def test_membership_errors_propagate(text):
    class Broken:
        def __contains__(self, item):
            raise LookupError(item)

    with pytest.raises(LookupError) as info:
        replace_ctrl_char(text, Broken())
    assert info.value.args[0] == next(ch for ch in text if unicodedata.category(ch) in CONTROL)
    with pytest.raises(TypeError, match="NoneType"):
        replace_ctrl_char(text, None)


def test_membership_error_after_a_replacement():
    class FailsSecond:
        calls = 0

        def __contains__(self, item):
            self.calls += 1
            if self.calls == 2:
                raise RuntimeError("second")
            return False

    with pytest.raises(RuntimeError, match="second"):
        replace_ctrl_char("a\x01b\x02c", FailsSecond())


# ---- both ------------------------------------------------------------------------------


@pytest.mark.parametrize("func, extra", [(Q2B, ()), (replace_ctrl_char, ([],))])
@pytest.mark.parametrize(
    "value, type_name",
    [(1, "int"), (None, "NoneType"), (b"ab", "bytes"), (StrSub("ab"), "StrSub"), (["a"], "list"), (1.5, "float")],
)
def test_argument_type(func, extra, value, type_name):
    with pytest.raises(TypeError) as info:
        func(value, *extra)
    assert str(info.value) == f"Argument 's' has incorrect type (expected str, got {type_name})"


def test_argument_type_checked_before_membership():
    valid = Recorder()
    with pytest.raises(TypeError, match="Argument 's'"):
        replace_ctrl_char(b"\x00", valid)
    assert valid.asked == []


control_text = st.text(
    alphabet=st.one_of(
        st.characters(),
        st.sampled_from([chr(cp) for cp in CONTROLS]),
        st.characters(min_codepoint=0xFF00, max_codepoint=0xFF60),
        st.just("\u3000"),
    )
)


@settings(max_examples=300, deadline=None)
@given(text=control_text, valid=st.sets(st.sampled_from(["\t", "\n", "\x00", "\u200b", "\U000E0001", "a"])))
def test_against_reference(text, valid):
    assert_same_str(replace_ctrl_char(text, valid), replace_reference(text, valid))
    assert_same_str(Q2B(text), q2b_reference(text))
    assert_same_str(Q2B(replace_ctrl_char(text, valid)), q2b_reference(replace_reference(text, valid)))


# ---- resources -------------------------------------------------------------------------


class FailLate:
    def __init__(self, after):
        self.calls = 0
        self.after = after

    def __contains__(self, item):
        self.calls += 1
        if self.calls > self.after:
            raise RuntimeError("late")
        return False


def exercise(rounds):
    long_fullwidth = "Ａ中" * 500
    long_controls = "\x01中\U000E0001" * 300
    failing_calls = [
        (TypeError, lambda: Q2B(1)),
        (TypeError, lambda: Q2B(StrSub("x"))),
        (TypeError, lambda: replace_ctrl_char(None, [])),
        (TypeError, lambda: replace_ctrl_char(b"x", [])),
        (TypeError, lambda: Q2B()),
        (TypeError, lambda: replace_ctrl_char("x", [], s="x")),
        # Fails after the result copy was made.
        (RuntimeError, lambda: replace_ctrl_char(long_controls, FailLate(100))),
        (RuntimeError, lambda: replace_ctrl_char(long_controls, FailLate(0))),
        (TypeError, lambda: replace_ctrl_char(long_controls, None)),
    ]
    for _ in range(rounds):
        for error, call in failing_calls:
            with pytest.raises(error):
                call()
        Q2B(long_fullwidth)
        replace_ctrl_char(long_controls, [])
        replace_ctrl_char(long_controls, {"\U000E0001"})


@pytest.mark.leaks
def test_no_memory_growth_with_bad_input():
    # A leak of one result or copy per round would be hundreds of kilobytes.
    assert memory_growth(exercise, 200, warmup=20) < 32 * 1024


@pytest.mark.parametrize(
    "call",
    [
        lambda s: Q2B(s),
        lambda s: replace_ctrl_char(s, []),
        lambda s: replace_ctrl_char(s, {"\x01", "\u200b"}),
    ],
)
@pytest.mark.parametrize("text", ["plain", "café", "中文", "\U0001F600", "Ａ\x01", "\u200bé"])
def test_input_reference_count_unchanged(call, text):
    text = "".join([text, "!"])  # a fresh object no cache holds
    before = sys.getrefcount(text)
    for _ in range(100):
        call(text)
    assert sys.getrefcount(text) == before
