// The Segmenter's answers for the embedded NLP service: _service_words and _service_entities.
#pragma once
#include "host/classes.hpp"

namespace segment {

// Makes the word dicts' templates, once, as the module initialises; -1 with an exception set.
int make_dict_templates();
// Adds the two methods to the class being built.
void add_client_answers(host::ClassBuilder& segmenter);

}  // namespace segment
