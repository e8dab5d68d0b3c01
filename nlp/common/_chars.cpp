// qanto.nlp.common._chars: the per-character full-width and control-character
// mappings the normaliser applies to every character of a text.
//
// Both functions read the str's own storage (1, 2 or 4 bytes a character) and
// allocate the result only at the first character that changes, so an
// unchanged text comes back as the very same object without any copy.
#include "host/host.hpp"

#include "chars_api.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// ---- control-character table ---------------------------------------------------

struct Range {
    Py_UCS4 lo;
    Py_UCS4 hi;
};

// Categories Cc and Cf as the building interpreter's unicodedata has them, so the
// module agrees with unicodedata.category of the interpreter it runs under.
constexpr Range ctrl_ranges[] = {
#include "unicode_tables.inc"
};

constexpr bool ranges_sorted() {
    for (size_t i = 0; i < std::size(ctrl_ranges); ++i) {
        if (ctrl_ranges[i].lo > ctrl_ranges[i].hi) return false;
        if (i && ctrl_ranges[i - 1].hi >= ctrl_ranges[i].lo) return false;
    }
    return true;
}
static_assert(ranges_sorted(), "the generated ranges must be sorted and disjoint");

// Almost all text is in the BMP: a bit per code point there (8 KiB) answers
// with one load; the few astral ranges are searched.
using Bitmap = std::array<std::uint64_t, 0x10000 / 64>;

constexpr Bitmap make_bmp_bitmap() {
    Bitmap bits{};
    for (const Range& r : ctrl_ranges)
        for (Py_UCS4 cp = r.lo; cp <= r.hi && cp < 0x10000; ++cp) bits[cp >> 6] |= std::uint64_t{1} << (cp & 63);
    return bits;
}
constexpr Bitmap bmp_ctrl = make_bmp_bitmap();

bool is_astral_ctrl(Py_UCS4 cp) noexcept {
    const Range* end = std::end(ctrl_ranges);
    const Range* it = std::upper_bound(std::begin(ctrl_ranges), end, cp,
                                       [](Py_UCS4 value, const Range& r) { return value < r.lo; });
    return it != std::begin(ctrl_ranges) && cp <= (it - 1)->hi;
}

inline bool is_ctrl(Py_UCS4 cp) noexcept {
    if (cp < 0x10000) return (bmp_ctrl[cp >> 6] >> (cp & 63)) & 1;
    return is_astral_ctrl(cp);
}

// ---- str storage ---------------------------------------------------------------

// The smallest code point that needs a str of the same storage as `s`. A result
// whose characters all fall below it must be narrowed: CPython compares and
// hashes strings assuming each is stored in its narrowest form.
Py_UCS4 storage_floor(PyObject* s) noexcept {
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        return PyUnicode_IS_ASCII(s) ? 0 : 0x80;
    case PyUnicode_2BYTE_KIND:
        return 0x100;
    default:
        return 0x10000;
    }
}

// A copy of `s` in the same storage, to be patched in place before anyone sees it.
template <typename Ch>
Ch* copy_of(PyObject* s, const Ch* src, Py_ssize_t n, host::Ref& out) noexcept {
    out = host::Ref::steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s)));
    if (!out) return nullptr;
    Ch* dst = static_cast<Ch*>(PyUnicode_DATA(out.get()));
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(Ch));
    return dst;
}

// The patched copy as a proper str: itself when it still needs its storage,
// otherwise rebuilt in the narrower one.
host::Ref finish(PyObject* s, host::Ref out, Py_UCS4 result_max) noexcept {
    if (result_max >= storage_floor(s)) return out;
    return host::Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_KIND(out.get()), PyUnicode_DATA(out.get()), PyUnicode_GET_LENGTH(out.get())));
}

// ---- Q2B -------------------------------------------------------------------------

constexpr Py_UCS4 ideographic_space = 0x3000;
constexpr Py_UCS4 fullwidth_first = 0xFF01;  // FULLWIDTH EXCLAMATION MARK -> '!'
constexpr Py_UCS4 fullwidth_last = 0xFF5E;   // FULLWIDTH TILDE -> '~'
constexpr Py_UCS4 fullwidth_offset = fullwidth_first - 0x21;

// The half-width form of `cp`, or 0 when `cp` has none.
inline Py_UCS4 half_width(Py_UCS4 cp) noexcept {
    if (cp - fullwidth_first <= fullwidth_last - fullwidth_first) return cp - fullwidth_offset;
    return cp == ideographic_space ? 0x20 : 0;
}

template <typename Ch>
host::Ref q2b_text(PyObject* s, const Ch* src, Py_ssize_t n) noexcept {
    host::Ref out;
    Ch* dst = nullptr;
    Py_UCS4 result_max = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 cp = src[i];
        const Py_UCS4 half = half_width(cp);
        if (!half) {
            if (cp > result_max) result_max = cp;
            continue;
        }
        if (!dst && !(dst = copy_of(s, src, n, out))) return {};
        dst[i] = static_cast<Ch>(half);
        if (half > result_max) result_max = half;
    }
    if (!out) return host::Ref::borrow(s);
    return finish(s, std::move(out), result_max);
}

// Q2B of an exact str.
PyObject* q2b_str(PyObject* s) noexcept {
    if (host::ready(s) < 0) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        // Latin-1 holds neither the full-width forms nor the ideographic space.
        return host::incref(s);
    case PyUnicode_2BYTE_KIND:
        return q2b_text(s, PyUnicode_2BYTE_DATA(s), n).release();
    default:
        return q2b_text(s, PyUnicode_4BYTE_DATA(s), n).release();
    }
}

PyObject* q2b(host::Function&, PyObject* const* argv) { return q2b_str(argv[0]); }

Py_UCS4 q2b_char(Py_UCS4 cp) noexcept {
    const Py_UCS4 half = half_width(cp);
    return half ? half : cp;
}

// ---- replace_ctrl_char -----------------------------------------------------------

// `ch in valid`, with the host's full `in` (including the iteration fallback).
int is_valid(PyObject* valid, Py_UCS4 cp) noexcept {
    host::Ref ch = host::Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    if (!ch) return -1;
    return PySequence_Contains(valid, ch.get());
}

template <typename Ch>
host::Ref replace_text(PyObject* s, const Ch* src, Py_ssize_t n, Py_ssize_t start, PyObject* valid) noexcept {
    host::Ref out;
    Ch* dst = nullptr;
    // Characters before `start` were found to be plain ASCII: an ASCII text
    // stays ASCII whatever follows, so they need not count towards the maximum.
    Py_UCS4 result_max = 0;
    for (Py_ssize_t i = start; i < n; ++i) {
        const Py_UCS4 cp = src[i];
        if (!is_ctrl(cp)) {
            if (cp > result_max) result_max = cp;
            continue;
        }
        const int keep = is_valid(valid, cp);
        if (keep < 0) return {};
        if (keep) {
            if (cp > result_max) result_max = cp;
            continue;
        }
        if (!dst && !(dst = copy_of(s, src, n, out))) return {};
        dst[i] = static_cast<Ch>(' ');
        if (result_max < 0x20) result_max = 0x20;
    }
    if (!out) return host::Ref::borrow(s);
    return finish(s, std::move(out), result_max);
}

// The index of the first ASCII control character (C0 or DEL) in `text`, or `n`.
// Eight characters a step: for an ASCII byte b, b + 0x60 keeps bit 7 clear
// exactly when b < 0x20, and b + 0x01 sets it exactly when b == 0x7F; neither
// sum carries into the next byte.
Py_ssize_t find_ascii_ctrl(const Py_UCS1* text, Py_ssize_t n) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high = 0x8080808080808080u;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if ((~(word + 0x60 * ones) | (word + ones)) & high) break;
    }
    for (; i < n; ++i)
        if (text[i] < 0x20 || text[i] == 0x7F) return i;
    return n;
}

// replace_ctrl_char of an exact str.
PyObject* replace_str(PyObject* s, PyObject* valid) noexcept {
    if (host::ready(s) < 0) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: {
        const Py_UCS1* text = PyUnicode_1BYTE_DATA(s);
        Py_ssize_t start = 0;
        if (PyUnicode_IS_ASCII(s)) {
            start = find_ascii_ctrl(text, n);
            if (start == n) return host::incref(s);
        }
        return replace_text(s, text, n, start, valid).release();
    }
    case PyUnicode_2BYTE_KIND:
        return replace_text(s, PyUnicode_2BYTE_DATA(s), n, 0, valid).release();
    default:
        return replace_text(s, PyUnicode_4BYTE_DATA(s), n, 0, valid).release();
    }
}

PyObject* replace_ctrl_char(host::Function&, PyObject* const* argv) { return replace_str(argv[0], argv[1]); }

int is_control(Py_UCS4 cp) noexcept { return is_ctrl(cp); }

// The run of code points around the CJK ideographs that neither step
// touches, from the tables: most Chinese text lies in it, or in printable
// ASCII, and one comparison then settles a character.
constexpr Py_UCS4 cjk = 0x4E00;
constexpr Range quiet_run() {
    Range run{ideographic_space + 1, fullwidth_first - 1};
    for (const Range& r : ctrl_ranges) {
        if (r.hi < cjk && r.hi >= run.lo) run.lo = r.hi + 1;
        if (r.lo > cjk && r.lo <= run.hi) run.hi = r.lo - 1;
    }
    return run;
}
constexpr Range quiet = quiet_run();
constexpr bool untouched(Range run) {
    for (const Range& r : ctrl_ranges)
        if (r.lo <= run.hi && run.lo <= r.hi) return false;
    return run.lo <= run.hi;
}
constexpr Range printable_ascii{0x20, 0x7E};
static_assert(untouched(quiet) && quiet.lo <= cjk && cjk <= quiet.hi, "the quiet run holds the CJK ideographs");
static_assert(untouched(printable_ascii), "printable ASCII is no control or format character");

template <typename Ch>
Py_ssize_t find_special_in(const Ch* data, Py_ssize_t from, Py_ssize_t n, bool q2b, bool replace) noexcept {
    for (Py_ssize_t i = from; i < n; ++i) {
        const Py_UCS4 cp = data[i];
        if (cp - quiet.lo <= quiet.hi - quiet.lo || cp - printable_ascii.lo <= printable_ascii.hi - printable_ascii.lo)
            continue;
        if ((replace && is_ctrl(cp)) || (q2b && half_width(cp))) return i;
    }
    return n;
}

Py_ssize_t find_special(int kind, const void* data, Py_ssize_t from, Py_ssize_t n, int q2b, int replace) noexcept {
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        // Latin-1 holds no character Q2B maps.
        if (!replace) return n;
        return find_special_in(static_cast<const Py_UCS1*>(data), from, n, false, true);
    case PyUnicode_2BYTE_KIND:
        return find_special_in(static_cast<const Py_UCS2*>(data), from, n, q2b, replace);
    default:
        return find_special_in(static_cast<const Py_UCS4*>(data), from, n, q2b, replace);
    }
}

// The same decision replace_text makes for one character.
int replace_char(PyObject* valid, Py_UCS4 cp, Py_UCS4* out) noexcept {
    *out = cp;
    if (!is_ctrl(cp)) return 0;
    const int keep = is_valid(valid, cp);
    if (keep < 0) return -1;
    if (!keep) *out = ' ';
    return 1;
}

// ---- C interface -------------------------------------------------------------------

// The function objects the interface names, whatever later happens to the
// module's globals; the module owns them.
host::Static q2b_function;
host::Static replace_ctrl_char_function;

chars_api::Api api = {
    chars_api::api_version, sizeof(chars_api::Api), nullptr, nullptr, q2b_char, is_control, find_special,
    replace_char, q2b_str, replace_str,
};

int publish_api(PyObject* module) {
    api.q2b_function = q2b_function;
    api.replace_ctrl_char_function = replace_ctrl_char_function;
    return host::add(module, chars_api::capsule_attr,
                     host::Ref::steal(PyCapsule_New(&api, chars_api::capsule_name, nullptr)));
}

// ---- module ----------------------------------------------------------------------

int chars_body(PyObject* module) {
    host::Def q2b_def("Q2B", q2b);
    q2b_def.doc("Map full-width ASCII forms (U+FF01..U+FF5E) and the ideographic space to half-width.")
        .arg("s", host::exact(PyUnicode_Type), "str");
    host::Ref q2b_object = q2b_def.make(module);
    if (!q2b_object || q2b_function.set(q2b_object.copy()) < 0) return -1;
    if (host::add(module, "Q2B", std::move(q2b_object)) < 0) return -1;

    host::Def replace_def("replace_ctrl_char", replace_ctrl_char);
    replace_def
        .doc("Replace every control or format character (Cc, Cf) not in validChrList with a space.")
        .arg("s", host::exact(PyUnicode_Type), "str")
        .arg("validChrList");
    host::Ref replace_object = replace_def.make(module);
    if (!replace_object || replace_ctrl_char_function.set(replace_object.copy()) < 0) return -1;
    if (host::add(module, "replace_ctrl_char", std::move(replace_object)) < 0) return -1;

    return publish_api(module);
}


}  // namespace

PyMODINIT_FUNC PyInit__chars() { return host::init_module("qanto.nlp.common._chars", chars_body); }
