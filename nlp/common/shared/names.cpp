/*
 * Holds the one definition behind each extern name in the header, so every module that uses a name
 * shares the same object.
 */
#include "shared/names.hpp"

namespace package::names {

host::Name n_id{"id"};
// The trailing underscore is part of the Python name, so this never matches n_id.
host::Name n_id_{"id_"};
host::Name n_text{"text"};
host::Name n_offset{"offset"};
host::Name n_length{"length"};
host::Name n_pos{"pos"};
host::Name n_words{"words"};
host::Name n_clauses{"clauses"};
host::Name n_sentence_id{"sentence_id"};
host::Name n_clause_id{"clause_id"};
host::Name n_parent{"parent"};
host::Name n_relation{"relation"};
host::Name n_sentences{"sentences"};
host::Name n_nes{"nes"};
host::Name n_Word{"Word"};
host::Name n_OpenCC{"OpenCC"};
host::Name n_convert{"convert"};
host::Name n_split{"split"};
host::Name n_tag{"tag"};
host::Name n_get{"get"};
host::Name n_init{"__init__"};

}  // namespace package::names
