// qanto.nlp.common.divider: cuts a list of word records into sentences and
// clauses on punctuation tokens, under a length limit.
#include "divider_engine.hpp"
#include "host/host.hpp"
#include "shared/names.hpp"
#include "shared/logger.hpp"

#include <vector>

namespace {

using namespace package::names;

host::Name n_Clause{"Clause"};
host::Name n_Sentence{"Sentence"};
host::Name n_tense{"tense"};
host::Name n_punct_chars{"punct_chars"};
host::Name n_default_punct_chars{"default_punct_chars"};
host::Name n_clause_chars{"clause_chars"};
host::Name n_stop_chars{"stop_chars"};
host::Name n_max_len{"max_len"};
host::Name n_split_by_char{"split_by_char"};

// The values arrays in make_clause and make_sentence list their entries in the order of these two
// tuples, so a keyword moved or added here has to move in the matching array as well.
host::Static clause_keywords;    // ("id_", "tense", "offset", "length", "text")
host::Static sentence_keywords;  // ("id_", "offset", "length", "text", "clauses")
host::Static tense_done;
host::Static split_by_char_function;  // as defined on Divider, to tell it from an override
// divider_class gives this the function that Divider itself defines, and divider_split asks it on
// every call whether self still uses that one. The answer chooses between split_tokens and
// split_chunks.
host::OwnMethod own_split_by_char{n_split_by_char};

// Serves twice: as the declared default of __init__'s max_len and as the limit kept when the given
// max_len is falsy, so max_len=0 and max_len=None both end up as 510.
constexpr long default_max_len = 510;

// Sentence enders used when no punctuation is given; the ASCII full stop is
// deliberately absent (decimals, abbreviations).
constexpr Py_UCS4 default_punct_points[] = {
    0xFF61, 0x3002, 0x003B, 0xFF1B, 0x0021, 0x003F, 0x0964, 0x0965, 0x104A, 0x104B, 0x1362, 0x1367,
    0x1368, 0x166E, 0x1803, 0x1809, 0x1C7E, 0x1C7F, 0x203C, 0x203D, 0x2047, 0x2048, 0x2049, 0x2E2E,
    0x2E3C, 0xA4FF, 0xA60E, 0xA60F, 0xA876, 0xA877, 0xA9C8, 0xA9C9, 0xFE56, 0xFE57, 0xFF01, 0xFF0E,
    0xFF1F, 0x10A56, 0x10A57, 0x11047, 0x11048, 0x11141, 0x11142, 0x11143, 0x000A,
};
constexpr Py_UCS4 clause_points[] = {0xFF0C, 0xFF1A, 0x002C, 0x003A};
constexpr Py_UCS4 stop_points[] = {0x201D, 0x2019};

template <size_t N>
host::Ref char_list(const Py_UCS4 (&points)[N]) {
    // PyList_New leaves its slots null and PyList_SET_ITEM hands each new character over to the
    // list. An early return is fine half way through, because freeing a list skips the slots that
    // are still null.
    host::Ref list = host::Ref::steal(PyList_New(N));
    if (!list) return {};
    for (size_t i = 0; i < N; ++i) {
        PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(points[i]));
        if (!ch) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ch);
    }
    return list;
}

// ---- the words of one call ----------------------------------------------------

// One word record and what the cutting has read of it. Each attribute is read
// once, where the algorithm first needs it, and the answers of membership
// tests are kept, since both passes ask them again.
struct Token {
    // These three pointers are owned references, though Token has no destructor of its own: Tokens
    // releases them. Copying a Token elsewhere does not give the copy a reference.
    PyObject* word = nullptr;
    PyObject* text = nullptr;
    PyObject* length = nullptr;
    // Meaningful only while length_is_small_int is true; otherwise the length object itself has to
    // be used.
    long long length_value = 0;
    bool length_is_small_int = false;
    // In these cached answers -1 means not asked yet, while 0 and 1 are the answer. in_chars has
    // two entries because split_tokens tests one token against two containers: entry 0 for
    // punct_chars and entry 1 for clause_chars.
    signed char in_stop = -1;
    signed char in_chars[2] = {-1, -1};
};

class Tokens {
public:
    Tokens() = default;
    // A copy would hold the same raw pointers, and both destructors would then release them, so
    // copying is ruled out.
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;
    // text and length stay null for a token whose attributes were not reached, for example after
    // an early error, hence the null-tolerant release.
    ~Tokens() {
        for (Token& token : tokens_) {
            Py_XDECREF(token.word);
            Py_XDECREF(token.text);
            Py_XDECREF(token.length);
        }
    }

    // Holds every record of `words`, so that nothing the cutting runs can free them.
    void take(PyObject* words) {
        // The size is taken once and no Python code runs until every record is held. Later changes
        // to the caller's list therefore alter neither the number of tokens nor which records they
        // are.
        const Py_ssize_t n = PyList_GET_SIZE(words);
        tokens_.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) tokens_[static_cast<size_t>(i)].word = host::incref(PyList_GET_ITEM(words, i));
    }

    size_t size() const noexcept { return tokens_.size(); }
    Token& operator[](size_t i) noexcept { return tokens_[i]; }

private:
    std::vector<Token> tokens_;
};

// Read for every word of a split.
host::AttrLoad text_load;
host::AttrLoad length_load;

// Returns 0 even when the attribute is not a str, because that error needs the word's position,
// which only text_length knows. The object is kept, so a second call does not read the attribute
// again.
int read_text(Token& token) {
    if (token.text) return 0;
    token.text = text_load(token.word, n_text);
    if (!token.text) return -1;
    return PyUnicode_Check(token.text) ? host::ready(token.text) : 0;
}

// A length that is not an exact int, or an int too large for long long such as 2**70, is no error
// here. It leaves length_is_small_int false, and Settings::too_long then works with the object.
int read_length(Token& token) {
    if (token.length) return 0;
    token.length = length_load(token.word, n_length);
    if (!token.length) return -1;
    if (PyLong_CheckExact(token.length)) {
        int overflow = 0;
        token.length_value = PyLong_AsLongLongAndOverflow(token.length, &overflow);
        // The conversion returns -1 for a real -1, for an overflow and for a failure alike. Only
        // the pending exception marks the failure, and only the overflow flag marks the second
        // case.
        if (token.length_value == -1 && PyErr_Occurred()) return -1;
        token.length_is_small_int = overflow == 0;
    }
    return 0;
}

// `text in container`, answered without calling into Python when the
// container is a list of exact strs and the text an exact str.
class Membership {
public:
    // The fast path is all or nothing: one item that is not a ready exact str empties items_ and
    // leaves plain_strs_ false, so contains asks the container itself. A set takes that route from
    // the start. Each copied item is held by its own reference, so the list may change without
    // leaving a dangling pointer.
    explicit Membership(PyObject* container) : container_(host::Ref::borrow(container)) {
        if (!PyList_CheckExact(container)) return;
        const Py_ssize_t n = PyList_GET_SIZE(container);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(container, i);
            if (!PyUnicode_CheckExact(item) || !host::is_ready(item)) {
                items_.clear();
                return;
            }
            items_.push_back(host::Ref::borrow(item));
        }
        plain_strs_ = true;
    }

    // An instance of a str subclass may define its own equality, so such a text goes to
    // PySequence_Contains even when the container qualified. Returns 1, 0, or -1 with an exception
    // set.
    int contains(PyObject* text) const {
        if (plain_strs_ && PyUnicode_CheckExact(text)) {
            for (const host::Ref& item : items_)
                if (host::str_equal(item.get(), text)) return 1;
            return 0;
        }
        return PySequence_Contains(container_.get(), text);
    }

private:
    host::Ref container_;
    std::vector<host::Ref> items_;
    bool plain_strs_ = false;
};

// A failed test leaves the cache at -1, so an error is never remembered as an answer. The cache
// belongs to one token and one container; passing the cache of another container would return that
// container's answer.
int cached_contains(const Membership& set, signed char& cache, PyObject* text) {
    if (cache < 0) {
        const int found = set.contains(text);
        if (found < 0) return -1;
        cache = static_cast<signed char>(found);
    }
    return cache;
}

// ---- the splitter's settings, read through the instance when first needed ----

class Settings {
public:
    explicit Settings(PyObject* divider) : divider_(divider) {}

    // stop_ is a vector used as an optional value, since a Membership can be built only once its
    // container is known. It holds at most one element. The caller must have read token.text
    // first, as closes_quote does.
    int in_stop(Token& token) {
        if (stop_.empty()) {
            host::Ref stop_chars = host::Ref::steal(PyObject_GetAttr(divider_, n_stop_chars));
            if (!stop_chars) return -1;
            stop_.emplace_back(stop_chars.get());
        }
        return cached_contains(stop_.front(), token.in_stop, token.text);
    }

    // len(segment) + next.length > self.max_len
    int too_long(Py_ssize_t segment, Token& next) {
        // The next word's length is read before max_len, and max_len is read on the first question
        // only. Either read can run Python code, so swapping them would change which error comes
        // first when both fail.
        if (read_length(next) < 0) return -1;
        if (!max_len_ && read_max_len() < 0) return -1;
        if (next.length_is_small_int && max_len_is_small_int_) return divider::exceeds(segment, next.length_value, max_len_value_);
        // Keeps Python's own arithmetic for values that do not fit the integer path. With a
        // segment of 500, a length of 10.5 and a max_len of 510, the sum is 510.5 and the verdict
        // is true.
        host::Ref left = host::Ref::steal(PyLong_FromSsize_t(segment));
        if (!left) return -1;
        host::Ref sum = host::Ref::steal(PyNumber_Add(left.get(), next.length));
        if (!sum) return -1;
        host::Ref verdict = host::Ref::steal(PyObject_RichCompare(sum.get(), max_len_.get(), Py_GT));
        if (!verdict) return -1;
        return PyObject_IsTrue(verdict.get());
    }

private:
    // A null max_len_ is the mark for not read yet. The object is kept beside its integer value
    // because too_long needs it whenever one of the two sides is not a small int.
    int read_max_len() {
        max_len_ = host::Ref::steal(PyObject_GetAttr(divider_, n_max_len));
        if (!max_len_) return -1;
        if (PyLong_CheckExact(max_len_.get())) {
            int overflow = 0;
            max_len_value_ = PyLong_AsLongLongAndOverflow(max_len_.get(), &overflow);
            if (max_len_value_ == -1 && PyErr_Occurred()) return -1;
            max_len_is_small_int_ = overflow == 0;
        }
        return 0;
    }

    // Borrowed: self is an argument of the running call, which outlives this object.
    PyObject* divider_;
    std::vector<Membership> stop_;  // empty until first needed
    host::Ref max_len_;
    long long max_len_value_ = 0;
    bool max_len_is_small_int_ = false;
};

// ---- cutting ---------------------------------------------------------------------

// The questions of the cutting rules, answered from the tokens of one call.
class TokenWords {
public:
    // Holds references only, so the tokens, the membership and the settings must outlive it; cut
    // builds one for a single pass.
    TokenWords(Tokens& tokens, const Membership& chars, int slot, Settings& settings)
        : tokens_(tokens), chars_(chars), slot_(slot), settings_(settings) {}

    // The length is the number of characters in the text, not the word's own length attribute,
    // which only too_long uses. place is the position reported in the join error when the text is
    // not a str.
    int text_length(size_t i, size_t place, int64_t& length) {
        Token& word = tokens_[i];
        if (read_text(word) < 0) return -1;
        if (!PyUnicode_Check(word.text)) {
            host::raise_join_item(static_cast<Py_ssize_t>(place), word.text);
            return -1;
        }
        length = PyUnicode_GET_LENGTH(word.text);
        return 0;
    }

    // Does not read the text itself, so text_length or closes_quote must have succeeded for token
    // i beforehand.
    int ends_chunk(size_t i) {
        Token& word = tokens_[i];
        return cached_contains(chars_, word.in_chars[slot_], word.text);
    }

    // Reads the text when needed, so it can be asked about a token that has not been measured yet.
    int closes_quote(size_t i) {
        Token& word = tokens_[i];
        if (read_text(word) < 0) return -1;
        return settings_.in_stop(word);
    }

    int too_long(int64_t segment, size_t next) { return settings_.too_long(segment, tokens_[next]); }

private:
    Tokens& tokens_;
    const Membership& chars_;
    int slot_;  // which of a token's kept answers serves `chars`
    Settings& settings_;
};

// Cuts tokens[begin, end) at the members of `chars` (divider::cut), appending
// the end of every chunk to `ends`.
int cut(Tokens& tokens, size_t begin, size_t end, const Membership& chars, int slot, Settings& settings,
        std::vector<size_t>& ends) {
    TokenWords words(tokens, chars, slot, settings);
    return divider::cut(words, begin, end, ends);
}

// Accepts an exact list or an exact set; a subclass or a frozenset is refused. split_tokens needs
// this test because it skips the split_by_char call, whose declaration would otherwise check the
// argument.
int check_chars(PyObject* chars) {
    if (PyList_CheckExact(chars) || Py_IS_TYPE(chars, &PySet_Type)) return 0;
    return host::raise_arg_type("chars", &PyList_Type, chars);
}

host::Ref size_object(size_t n) { return host::Ref::steal(PyLong_FromSize_t(n)); }

// ---- records -----------------------------------------------------------------------

// What a Clause and a Sentence are made of, evaluated in this order: the
// class is looked up at the call and held for it, since reading `id` or the
// constructor itself may rebind the global.
struct RecordParts {
    host::Ref cls;
    host::Ref id;      // the index
    host::Ref offset;  // first.id
    host::Ref count;   // the length
};

// Stops at the first failure with the exception set, and the references gathered so far are
// released with parts. Looking the class up in fn.globals on each call means that a rebound Clause
// or Sentence is used from the next record on.
int read_parts(host::Function& fn, PyObject* class_name, size_t index, PyObject* first, size_t length,
               RecordParts& parts) {
    if (!(parts.cls = host::global(fn.globals, class_name))) return -1;
    if (!(parts.id = size_object(index))) return -1;
    if (!(parts.offset = host::Ref::steal(PyObject_GetAttr(first, n_id)))) return -1;
    return (parts.count = size_object(length)) ? 0 : -1;
}

// Clause(id_=index, tense="done", offset=first.id, length=length, text=text)
host::Ref make_clause(host::Function& fn, size_t index, PyObject* first, size_t length, PyObject* text) {
    RecordParts parts;
    if (read_parts(fn, n_Clause, index, first, length, parts) < 0) return {};
    // The array borrows everything it lists, so parts has to stay alive until construct returns.
    PyObject* values[] = {parts.id.get(), tense_done, parts.offset.get(), parts.count.get(), text};
    return host::construct(parts.cls.get(), values, 0, clause_keywords);
}

// Sentence(id_=index, offset=first.id, length=length, text=text, clauses=clauses)
host::Ref make_sentence(host::Function& fn, size_t index, PyObject* first, size_t length, PyObject* text,
                        PyObject* clauses) {
    RecordParts parts;
    if (read_parts(fn, n_Sentence, index, first, length, parts) < 0) return {};
    PyObject* values[] = {parts.id.get(), parts.offset.get(), parts.count.get(), text, clauses};
    return host::construct(parts.cls.get(), values, 0, sentence_keywords);
}

// "".join(word.text for word in tokens[begin, end)); the texts were checked by the cut.
host::Ref joined_text(Tokens& tokens, size_t begin, size_t end, std::vector<PyObject*>& scratch) {
    // scratch is the caller's buffer, reused so that its storage is not allocated again for each
    // clause. Its pointers are borrowed from the tokens, so they are valid only while tokens
    // lives.
    scratch.clear();
    for (size_t i = begin; i < end; ++i) scratch.push_back(tokens[i].text);
    return host::concat(scratch.data(), static_cast<Py_ssize_t>(scratch.size()));
}

// split() over the splitter's own split_by_char: both cuts run on the tokens
// directly, and no chunk list is built.
PyObject* split_tokens(host::Function& fn, PyObject* self, PyObject* words) {
    host::Ref punct_chars = host::Ref::steal(PyObject_GetAttr(self, n_punct_chars));
    if (!punct_chars || check_chars(punct_chars.get()) < 0) return nullptr;
    host::Ref result = host::Ref::steal(PyList_New(0));
    // punct_chars has been read and checked by now, so a bad value raises even for an empty list
    // of words. clause_chars, stop_chars and max_len are not touched in that case.
    if (!result || PyList_GET_SIZE(words) == 0) return result.release();
    Tokens tokens;
    tokens.take(words);
    Settings settings(self);
    std::vector<size_t> sentence_ends;
    {
        Membership sentence_chars(punct_chars.get());
        if (cut(tokens, 0, tokens.size(), sentence_chars, 0, settings, sentence_ends) < 0) return nullptr;
    }

    host::Ref clause_chars = host::Ref::steal(PyObject_GetAttr(self, n_clause_chars));
    if (!clause_chars || check_chars(clause_chars.get()) < 0) return nullptr;
    Membership clause_set(clause_chars.get());

    std::vector<size_t> clause_ends;
    std::vector<PyObject*> scratch;
    // Ends are exclusive token indexes and each chunk starts where the previous one ended:
    // sentence ends 3 and 5 stand for tokens [0, 3) and [3, 5).
    size_t sentence_begin = 0;
    for (size_t i = 0; i < sentence_ends.size(); ++i) {
        const size_t sentence_end = sentence_ends[i];
        clause_ends.clear();
        // Slot 1 keeps the clause answers apart from the punct_chars answers already in slot 0;
        // with slot 0 the second pass would cut clauses at sentence punctuation. Texts, lengths
        // and stop answers do not depend on the container, so they carry over. clause_ends must be
        // emptied first, as cut appends.
        if (cut(tokens, sentence_begin, sentence_end, clause_set, 1, settings, clause_ends) < 0) return nullptr;

        host::Ref clauses = host::Ref::steal(PyList_New(0));
        if (!clauses) return nullptr;
        size_t clause_begin = sentence_begin;
        for (size_t j = 0; j < clause_ends.size(); ++j) {
            const size_t clause_end = clause_ends[j];
            host::Ref text = joined_text(tokens, clause_begin, clause_end, scratch);
            if (!text) return nullptr;
            // j starts again at 0 in every sentence, while the offset is the id of the clause's
            // first word. The length counts words: clause ends 2 and 3 in a sentence starting at 0
            // give lengths 2 and 1, with offsets from tokens 0 and 2.
            host::Ref clause = make_clause(fn, j, tokens[clause_begin].word, clause_end - clause_begin, text.get());
            if (!clause || PyList_Append(clauses.get(), clause.get()) < 0) return nullptr;
            clause_begin = clause_end;
        }

        host::Ref text = joined_text(tokens, sentence_begin, sentence_end, scratch);
        if (!text) return nullptr;
        host::Ref sentence =
            make_sentence(fn, i, tokens[sentence_begin].word, sentence_end - sentence_begin, text.get(), clauses.get());
        if (!sentence || PyList_Append(result.get(), sentence.get()) < 0) return nullptr;
        sentence_begin = sentence_end;
    }
    return result.release();
}

// "".join(word.text for word in chunk), for chunks an overriding split_by_char
// returned. The chunk is iterated as the generator would iterate it: reading a
// `text` can run code that changes the chunk, and the iterator sees that.
host::Ref joined_chunk_text(PyObject* chunk) {
    host::Ref iterator = host::Ref::steal(PyObject_GetIter(chunk));
    if (!iterator) return {};
    // texts owns the strings and raw lists the same pointers in the form concat takes. Without
    // texts, a string computed on the fly by a property could be freed before the join.
    std::vector<host::Ref> texts;
    std::vector<PyObject*> raw;
    while (host::Ref word = host::Ref::steal(PyIter_Next(iterator.get()))) {
        host::Ref text = host::Ref::steal(PyObject_GetAttr(word.get(), n_text));
        if (!text) return {};
        if (!PyUnicode_Check(text.get())) {
            host::raise_join_item(static_cast<Py_ssize_t>(texts.size()), text.get());
            return {};
        }
        raw.push_back(text.get());
        texts.push_back(std::move(text));
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells a finished chunk from a failed one.
    if (PyErr_Occurred()) return {};
    return host::concat(raw.data(), static_cast<Py_ssize_t>(raw.size()));
}

// What a Clause or Sentence record takes from a chunk.
struct ChunkSummary {
    host::Ref text;
    host::Ref first;
    size_t length = 0;
};

// The text comes first, then the first item, then the size, each read from the chunk anew. An
// empty list joins to an empty text and then fails at item 0 with IndexError. A generator is
// iterated but fails at the indexing, so a chunk has to be a real sequence.
int summarise_chunk(PyObject* chunk, ChunkSummary& summary) {
    summary.text = joined_chunk_text(chunk);
    if (!summary.text) return -1;
    summary.first = host::Ref::steal(PySequence_GetItem(chunk, 0));
    if (!summary.first) return -1;
    const Py_ssize_t length = PyObject_Size(chunk);
    if (length < 0) return -1;
    summary.length = static_cast<size_t>(length);
    return 0;
}

host::Ref call_cutter(PyObject* cutter, PyObject* words, PyObject* chars) {
    // The cutter gets only the words and the characters, so it must already be bound to its
    // instance.
    PyObject* args[] = {words, chars};
    return host::Ref::steal(PyObject_Vectorcall(cutter, args, 2, nullptr));
}

// split() through an overriding split_by_char, step by step as written.
PyObject* split_chunks(host::Function& fn, PyObject* self, PyObject* words, PyObject* cutter) {
    host::Ref punct_chars = host::Ref::steal(PyObject_GetAttr(self, n_punct_chars));
    if (!punct_chars) return nullptr;
    host::Ref chunks = call_cutter(cutter, words, punct_chars.get());
    if (!chunks) return nullptr;
    host::Ref sentence_iter = host::Ref::steal(PyObject_GetIter(chunks.get()));
    if (!sentence_iter) return nullptr;
    host::Ref result = host::Ref::steal(PyList_New(0));
    if (!result) return nullptr;

    size_t i = 0;
    while (host::Ref sentence_words = host::Ref::steal(PyIter_Next(sentence_iter.get()))) {
        // Read again for each sentence, so a change made by the cutter or by a record's
        // constructor applies from the next sentence on.
        host::Ref clause_chars = host::Ref::steal(PyObject_GetAttr(self, n_clause_chars));
        if (!clause_chars) return nullptr;
        host::Ref clause_chunks = call_cutter(cutter, sentence_words.get(), clause_chars.get());
        if (!clause_chunks) return nullptr;
        host::Ref clause_iter = host::Ref::steal(PyObject_GetIter(clause_chunks.get()));
        host::Ref clauses = host::Ref::steal(PyList_New(0));
        if (!clause_iter || !clauses) return nullptr;
        size_t j = 0;
        while (host::Ref clause_words = host::Ref::steal(PyIter_Next(clause_iter.get()))) {
            ChunkSummary summary;
            if (summarise_chunk(clause_words.get(), summary) < 0) return nullptr;
            host::Ref clause = make_clause(fn, j++, summary.first.get(), summary.length, summary.text.get());
            if (!clause || PyList_Append(clauses.get(), clause.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;

        // The sentence is summarised only after its clauses are built, so its words are iterated
        // again here after the cutter has had them, and whatever the cutter did to that object
        // shows in the record.
        ChunkSummary summary;
        if (summarise_chunk(sentence_words.get(), summary) < 0) return nullptr;
        host::Ref sentence =
            make_sentence(fn, i++, summary.first.get(), summary.length, summary.text.get(), clauses.get());
        if (!sentence || PyList_Append(result.get(), sentence.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

// ---- class Divider -------------------------------------------------------------------

PyObject* divider_init(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* punct_chars = argv[1];
    PyObject* max_len = argv[2];

    // Truth decides, not a comparison with None: an empty string or an empty list also selects
    // default_punct_chars. That attribute is read through self, so a subclass can supply its own.
    const int given = PyObject_IsTrue(punct_chars);
    if (given < 0) return nullptr;
    host::Ref source = given ? host::Ref::borrow(punct_chars)
                             : host::Ref::steal(PyObject_GetAttr(self, n_default_punct_chars));
    if (!source) return nullptr;
    // Building a set drops duplicates and splits a str into its characters, so "!?!" becomes the
    // two members "!" and "?". The source object is not kept, and later changes to it have no
    // effect.
    host::Ref chars = host::Ref::steal(PySet_New(source.get()));
    if (!chars || PyObject_SetAttr(self, n_punct_chars, chars.get()) < 0) return nullptr;

    // The default is stored before max_len is tested, so the attribute exists even when that test
    // raises. A truthy max_len then replaces it without a type check; Settings handles one that is
    // not an int.
    host::Ref limit = host::Ref::steal(PyLong_FromLong(default_max_len));
    if (!limit || PyObject_SetAttr(self, n_max_len, limit.get()) < 0) return nullptr;
    const int limit_given = PyObject_IsTrue(max_len);
    if (limit_given < 0) return nullptr;
    if (limit_given && PyObject_SetAttr(self, n_max_len, max_len) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* divider_split(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* words = argv[1];
    host::Ref cutter;
    // A negative answer is an error, a positive one means that self uses Divider's own method, and
    // zero means an override, the only case in which cutter is used.
    const int own_cutter = own_split_by_char.read(self, cutter);
    if (own_cutter < 0) return nullptr;
    if (own_cutter) return split_tokens(fn, self, words);
    return split_chunks(fn, self, words, cutter.get());
}

PyObject* divider_split_by_char(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* words = argv[1];
    PyObject* chars = argv[2];
    Tokens tokens;
    // The tokens are new for each call, so slot 0 cannot hold answers that belong to the chars of
    // an earlier call.
    tokens.take(words);
    Settings settings(self);
    Membership members(chars);
    std::vector<size_t> ends;
    if (cut(tokens, 0, tokens.size(), members, 0, settings, ends) < 0) return nullptr;

    host::Ref result = host::Ref::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!result) return nullptr;
    size_t begin = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        // The chunk is placed in result before it is filled, so result owns it from then on.
        // PyList_SET_ITEM takes over a reference, and each word needs an extra one because tokens
        // releases its own. Ends 3 and 5 give lists of 3 and 2 words.
        PyObject* chunk = PyList_New(static_cast<Py_ssize_t>(ends[k] - begin));
        if (!chunk) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(k), chunk);
        for (size_t i = begin; i < ends[k]; ++i)
            PyList_SET_ITEM(chunk, static_cast<Py_ssize_t>(i - begin), host::incref(tokens[i].word));
        begin = ends[k];
    }
    return result.release();
}

host::Ref divider_class(PyObject* module) {
    host::Def init("__init__", divider_init);
    init.arg("self").opt("punct_chars", host::none()).opt("max_len", host::Ref::steal(PyLong_FromLong(default_max_len)));

    host::Def split("split", divider_split);
    split.arg("self").arg("words", host::exact(PyList_Type), "List[Word]").returns("List[Sentence]");

    // One empty list, made with the class and shared by every call; never written.
    host::Def split_by_char("split_by_char", divider_split_by_char);
    split_by_char.arg("self")
        .arg("words", host::exact(PyList_Type), "List[Word]")
        .opt("chars", host::Ref::steal(PyList_New(0)), host::list_or_set(), "List[str]");
    // Made by hand rather than through method(), because the same function object has to be both
    // the class attribute and the one that own_split_by_char expects. A different object there
    // would make a plain Divider look overridden.
    host::Ref split_by_char_fn = split_by_char.make(module, "Divider");
    if (!split_by_char_fn) return {};
    if (split_by_char_function.set(split_by_char_fn.copy()) < 0) return {};
    own_split_by_char.expect(split_by_char_function);

    host::ClassBuilder divider(module, "Divider");
    divider.attr("default_punct_chars", char_list(default_punct_points))
        .attr("clause_chars", char_list(clause_points))
        .attr("stop_chars", char_list(stop_points))
        .method(init)
        .method(split)
        .attr("split_by_char", std::move(split_by_char_fn));
    return divider.build();
}

int divider_body(PyObject* module) {
    if (host::import_from(module, "typing", {"List"}) < 0) return -1;
    if (host::import_from(module, "qanto.common", {"LogUtil"}) < 0) return -1;
    // Clause and Sentence have to be in the module's globals, since read_parts looks them up there
    // each time a record is made.
    if (host::import_from(module, "qanto.nlp.common.feature.feature", {"Clause", "Sentence", "Word"}) < 0)
        return -1;
    if (package::bind_logger(module) < 0) return -1;

    clause_keywords.set(host::name_tuple({&n_id_, &n_tense, &n_offset, &n_length, &n_text}));
    sentence_keywords.set(host::name_tuple({&n_id_, &n_offset, &n_length, &n_text, &n_clauses}));
    tense_done.set(host::Ref::steal(PyUnicode_InternFromString("done")));
    // One test covers the three assignments above. It has to pass before the class is published,
    // because make_clause and make_sentence use these objects without checking them.
    if (!clause_keywords || !sentence_keywords || !tense_done) return -1;

    return host::add(module, "Divider", divider_class(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_divider() { return host::init_module("qanto.nlp.common.divider", divider_body); }
