// The attribute, keyword and global names several modules of the package
// use, declared once; each module's own names stay with it. Interned with the
// module's other names when it initialises (host/names.hpp).
#pragma once

#include "host/names.hpp"

namespace package::names {

// Record fields.
extern host::Name n_id;
extern host::Name n_id_;
extern host::Name n_text;
extern host::Name n_offset;
extern host::Name n_length;
extern host::Name n_pos;
extern host::Name n_words;
extern host::Name n_clauses;
extern host::Name n_sentence_id;
extern host::Name n_clause_id;
extern host::Name n_parent;
extern host::Name n_relation;
extern host::Name n_sentences;
extern host::Name n_nes;
// Classes and steps.
extern host::Name n_Word;
extern host::Name n_OpenCC;
extern host::Name n_convert;
extern host::Name n_split;
extern host::Name n_tag;
extern host::Name n_get;
extern host::Name n_init;

}  // namespace package::names
