// JSON text of plain Python values, byte for byte as orjson writes it with
// OPT_NON_STR_KEYS | OPT_APPEND_NEWLINE (compact, UTF-8, int keys as strings).
//
// Only values whose text is certain are written: None, bool, exact int within
// 64 bits, exact str without lone surrogates, and exact lists and dicts of
// them (keys exact str or exact int). Anything else answers 0, and the caller
// writes the value its usual way. Reads only; runs no Python code.
#pragma once

#include <Python.h>

#include <string>

namespace json_text {

// Deeper than this, orjson refuses the value; the caller's way decides then.
constexpr int most_depth = 250;

// 1 written to `out`, 0 not writable here (`out` then holds part of it).
int write_str(std::string& out, PyObject* text);
int write_int(std::string& out, PyObject* number);
int write_value(std::string& out, PyObject* value, int depth);

}  // namespace json_text
