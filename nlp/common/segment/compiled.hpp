// The segmenter's compiled forms: a dictionary's lexicon as it lies in memory,
// mapped from its file so that a cut reads only the pages it needs, and
// jieba's model tables as plain data, so that no table module runs. Each form
// names the sources it was made from by their content, and is used only when
// they are still what is there.
#pragma once
#include "segment/cache_file.hpp"
#include "segment/lexicon.hpp"
#include "segment/model_tables.hpp"

#include <string>
#include <vector>

namespace segment::compiled {

// jieba's table files each form of the models is made from, within jieba's folder.
inline constexpr const char* char_sources[] = {"finalseg/prob_start.py", "finalseg/prob_trans.py",
                                               "finalseg/prob_emit.py", "posseg/prob_trans.py"};
inline constexpr const char* tag_sources[] = {"posseg/prob_start.py", "posseg/prob_trans.py",
                                              "posseg/prob_emit.py", "posseg/char_state_tab.py"};

// A dictionary of `source` read into `lexicon`, whose tags are numbered by
// `tags`, the first `initial_tags` of them the models'.
bool write_lexicon(const std::string& path, const cache::Source& source, const Lexicon& lexicon, const TagNames& tags,
                   const std::vector<std::string>& initial_tags, std::string& why);
// A freshly made lexicon and its tag names (holding `initial_tags` alone) read
// the form at `path` when it was made from `source` over the same initial tags.
cache::Verdict map_lexicon(const std::string& path, const cache::Source& source,
                           const std::vector<std::string>& initial_tags, Lexicon& lexicon, TagNames& tags);

bool write_char_tables(const std::string& path, const std::vector<cache::Source>& sources, const CharTables& tables,
                       const std::vector<std::string>& tag_names, std::string& why);
cache::Verdict read_char_tables(const std::string& path, const std::vector<cache::Source>& sources,
                                CharTables& tables, std::vector<std::string>& tag_names);

bool write_tag_tables(const std::string& path, const std::vector<cache::Source>& sources, const TagTables& tables,
                      std::string& why);
cache::Verdict read_tag_tables(const std::string& path, const std::vector<cache::Source>& sources,
                               TagTables& tables);

}  // namespace segment::compiled
