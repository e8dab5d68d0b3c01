#include "segment/engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace segment {

namespace {

template <typename Vector>
void trim_vector(Vector& vector, size_t most) noexcept {
    if (vector.capacity() > most) Vector().swap(vector);
}

}  // namespace

void Engine::trim(size_t most) noexcept {
    trim_vector(joined_, most);
    trim_vector(prob_, most);
    trim_vector(route_end_, most);
    trim_vector(route_node_, most);
    trim_vector(word_ends_, most);
    trim_vector(letter_parts_, most);
    trim_vector(search_words_, most);
    trim_vector(pair_nodes_, most);
    trim_vector(back4_, most);
    trim_vector(path_, most);
    trim_vector(step_begin_, most);
    trim_vector(step_state_, most);
    trim_vector(step_back_, most);
}

// ---- the accurate walk -----------------------------------------------------------------

void Engine::accurate(Flavor flavor, bool hmm) {
    if (flavor == Flavor::Cut)
        by_width([&]<typename U>() { walk<Flavor::Cut, U>(hmm); });
    else
        by_width([&]<typename U>() { walk<Flavor::Tag, U>(hmm); });
}

void Engine::full() {
    by_width([&]<typename U>() { full_walk<U>(); });
}

void Engine::search(bool hmm) {
    by_width([&]<typename U>() { search_walk<U>(hmm); });
}

template <typename U>
uint32_t Engine::node_of(const U* text, size_t length) const noexcept {
    uint32_t node = 0;
    for (size_t i = 0; i < length && node != no_index; ++i) node = lex_->child(node, text[i]);
    return node;
}

template <typename U>
bool Engine::is_word(const U* text, size_t length) const noexcept {
    const uint32_t node = node_of(text, length);
    return node != no_index && lex_->freq_of(node) != 0;
}

template <typename U>
bool Engine::force_split(const U* text, size_t length) {
    if constexpr (std::is_same_v<U, Char>) {
        return lex_->force_split(text, length);
    } else {
        // The words given frequency 0 are kept as code points.
        word_scratch_.assign(text, text + length);
        return lex_->force_split(word_scratch_.data(), length);
    }
}

template <Flavor F, typename U>
void Engine::walk(bool hmm) {
    const U* text = units<U>();
    constexpr auto in_block = F == Flavor::Cut ? in_cut_block : in_tag_block;
    for (int64_t i = 0; i < length_;) {
        int64_t j = i + 1;
        if (in_block(text[i])) {
            while (j < length_ && in_block(text[j])) ++j;
            if (hmm)
                block_hmm<F, U>(i, j);
            else
                block_plain<F, U>(i, j);
        } else {
            while (j < length_ && !in_block(text[j])) ++j;
            // Every character alone, "\r\n" together. None of them can be a
            // digit or a letter, so the tagger tags all of them x.
            other_run<U>(i, j);
        }
        i = j;
    }
}

template <typename U>
void Engine::other_run(int64_t begin, int64_t end) {
    const U* text = units<U>();
    for (int64_t p = begin; p < end;) {
        const int64_t step = (text[p] == '\r' && p + 1 < end && text[p + 1] == '\n') ? 2 : 1;
        emit(p, p + step);
        p += step;
    }
}

// The most probable route through the block [begin, end): for every position
// the end of the word taken there, found backwards from the end. A tie goes to
// the longer word, as jieba's max over (probability, end) has it.
template <typename U>
void Engine::find_route(int64_t begin, int64_t end) {
    const int64_t n = end - begin;
    const U* block = units<U>() + begin;
    prob_.resize(static_cast<size_t>(n) + 1);
    route_end_.resize(static_cast<size_t>(n));
    route_node_.resize(static_cast<size_t>(n));
    prob_[static_cast<size_t>(n)] = 0.0;
    for (int64_t idx = n - 1; idx >= 0; --idx) {
        // Whether a word wins is as likely as not, so the choice is made
        // without a branch on it: the last of the best, a tie going to the
        // longer word.
        const uint32_t first = lex_->child(0, block[idx]);
        double best = min_inf;
        int64_t best_last = -1;
        uint32_t best_node = first;
        uint32_t node = first;
        for (int64_t i = idx; node != no_index;) {
            // NaN, never taken, where the node is no word.
            const double p = lex_->weight(node) + prob_[static_cast<size_t>(i) + 1];
            const bool take = p >= best;
            best = take ? p : best;
            best_last = take ? i : best_last;
            best_node = take ? node : best_node;
            if (++i == n) break;
            node = lex_->child(node, block[i]);
        }
        if (best_last < 0) {
            best = lex_->single_weight() + prob_[static_cast<size_t>(idx) + 1];
            best_last = idx;
        }
        prob_[static_cast<size_t>(idx)] = best;
        route_end_[static_cast<size_t>(idx)] = begin + best_last + 1;
        route_node_[static_cast<size_t>(idx)] = best_node;
    }
}

// Without the model, single ASCII letters and digits in a row make one word.
template <Flavor F, typename U>
void Engine::block_plain(int64_t begin, int64_t end) {
    const U* text = units<U>();
    constexpr int32_t letters_tag = F == Flavor::Tag ? tag_eng : tag_x;
    find_route<U>(begin, end);
    int64_t run = -1;
    for (int64_t x = begin; x < end;) {
        const size_t at = static_cast<size_t>(x - begin);
        const int64_t y = route_end_[at];
        if (y - x == 1 && is_ascii_alnum(text[x])) {
            if (run < 0) run = x;
        } else {
            if (run >= 0) emit(run, x, letters_tag);
            run = -1;
            emit(x, y, tag_of<F>(route_node_[at]), route_node_[at]);
        }
        x = y;
    }
    if (run >= 0) emit(run, end, letters_tag);
}

// With the model, single characters in a row are handed to it unless they
// make a dictionary word together.
template <Flavor F, typename U>
void Engine::block_hmm(int64_t begin, int64_t end) {
    find_route<U>(begin, end);
    int64_t run = -1;
    for (int64_t x = begin; x < end;) {
        const size_t at = static_cast<size_t>(x - begin);
        const int64_t y = route_end_[at];
        if (y - x == 1) {
            if (run < 0) run = x;
        } else {
            if (run >= 0) single_run<F, U>(run, x);
            run = -1;
            emit(x, y, tag_of<F>(route_node_[at]), route_node_[at]);
        }
        x = y;
    }
    if (run >= 0) single_run<F, U>(run, end);
}

template <Flavor F, typename U>
void Engine::single_run(int64_t begin, int64_t end) {
    const U* text = units<U>();
    if (end - begin == 1 || is_word(text + begin, static_cast<size_t>(end - begin))) {
        for (int64_t p = begin; p < end; ++p) {
            const uint32_t node = lex_->child(0, text[p]);
            emit(p, p + 1, tag_of<F>(node), node);
        }
    } else {
        unknown_run<F, U>(begin, end);
    }
}

// Han runs go to the model; between them, cutting keeps ASCII words (with an
// optional decimal part and per cent sign) apart from the rest, and tagging
// tells numbers (m) from ASCII words (eng) and the rest (x).
template <Flavor F, typename U>
void Engine::unknown_run(int64_t begin, int64_t end) {
    const U* text = units<U>();
    for (int64_t i = begin; i < end;) {
        int64_t j = i + 1;
        if (is_han(text[i])) {
            while (j < end && is_han(text[j])) ++j;
            if constexpr (F == Flavor::Cut)
                segment_with_char_model<U>(i, j);
            else
                segment_with_tag_model<U>(i, j);
        } else {
            while (j < end && !is_han(text[j])) ++j;
            if constexpr (F == Flavor::Cut)
                split_ascii_words<U>(i, j);
            else
                split_numbers_and_words<U>(i, j);
        }
        i = j;
    }
}

template <typename U>
void Engine::split_ascii_words(int64_t begin, int64_t end) {
    const U* text = units<U>();
    int64_t gap = -1;
    for (int64_t p = begin; p < end;) {
        if (!is_ascii_alnum(text[p])) {
            if (gap < 0) gap = p;
            ++p;
            continue;
        }
        if (gap >= 0) emit(gap, p);
        gap = -1;
        int64_t q = p + 1;
        while (q < end && is_ascii_alnum(text[q])) ++q;
        if (q + 1 < end && text[q] == '.' && is_ascii_digit(text[q + 1])) {
            q += 2;
            while (q < end && is_ascii_digit(text[q])) ++q;
        }
        if (q < end && text[q] == '%') ++q;
        emit(p, q);
        p = q;
    }
    if (gap >= 0) emit(gap, end);
}

template <typename U>
void Engine::split_numbers_and_words(int64_t begin, int64_t end) {
    const U* text = units<U>();
    const auto numeric = [](Char c) { return c == '.' || is_ascii_digit(c); };
    int64_t gap = -1;
    for (int64_t p = begin; p < end;) {
        const bool number = numeric(text[p]);
        if (!number && !is_ascii_alnum(text[p])) {
            if (gap < 0) gap = p;
            ++p;
            continue;
        }
        if (gap >= 0) emit(gap, p, tag_x);
        gap = -1;
        int64_t q = p + 1;
        if (number) {
            while (q < end && numeric(text[q])) ++q;
        } else {
            while (q < end && is_ascii_alnum(text[q])) ++q;
        }
        emit(p, q, number ? tag_m : tag_eng);
        p = q;
    }
    if (gap >= 0) emit(gap, end, tag_x);
}

// ---- the models ------------------------------------------------------------------------

// A word the character model found, unless a word given frequency 0 asks to
// be split into its characters.
template <typename U>
void Engine::emit_model_word(int64_t begin, int64_t end) {
    if (end - begin > 1 && force_split(units<U>() + begin, static_cast<size_t>(end - begin))) {
        for (int64_t p = begin; p < end; ++p) emit(p, p + 1);
        return;
    }
    emit(begin, end);
}

// Viterbi over B, E, M, S, as jieba's finalseg runs it.
template <typename U>
void Engine::segment_with_char_model(int64_t begin, int64_t end) {
    const U* text = units<U>();
    static constexpr int previous[4][2] = {{E, S}, {B, M}, {M, B}, {S, E}};  // by state: B, E, M, S
    const CharModel& chars = models_->chars;
    const size_t n = static_cast<size_t>(end - begin);
    back4_.resize(n * 4);
    std::array<double, 4> v{};
    uint32_t row = chars.rows.find(text[begin]);
    for (int y = 0; y < 4; ++y) v[y] = chars.start[y] + chars.emission(row, y);
    for (size_t t = 1; t < n; ++t) {
        row = chars.rows.find(text[begin + static_cast<int64_t>(t)]);
        std::array<double, 4> next{};
        for (int y = 0; y < 4; ++y) {
            const double em = chars.emission(row, y);
            int best_state = -1;
            double best = 0.0;
            for (int y0 : previous[y]) {
                const double p = v[y0] + chars.trans[y0][y] + em;
                if (best_state < 0 || p > best || (p == best && y0 > best_state)) {
                    best = p;
                    best_state = y0;
                }
            }
            next[y] = best;
            back4_[t * 4 + y] = static_cast<uint8_t>(best_state);
        }
        v = next;
    }
    int state = v[S] >= v[E] ? S : E;
    path_.resize(n);
    for (size_t t = n; t-- > 0;) {
        path_[t] = static_cast<uint16_t>(state);
        state = back4_[t * 4 + state];
    }
    int64_t word_begin = 0;
    int64_t next_index = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(i);
        switch (path_[i]) {
            case B: word_begin = at; break;
            case E:
                emit_model_word<U>(begin + word_begin, begin + at + 1);
                next_index = at + 1;
                break;
            case S:
                emit_model_word<U>(begin + at, begin + at + 1);
                next_index = at + 1;
                break;
            default: break;
        }
    }
    if (next_index < static_cast<int64_t>(n)) emit_model_word<U>(begin + next_index, end);
}

// A set of states is a bit array with 64 states to an element: state 70 is bit 6 of element 1.
static bool in_set(const uint64_t* set, int state) noexcept { return (set[state >> 6] >> (state & 63)) & 1; }

// The slot of the tag memo for a run of `length` units, or nullptr when the
// run is too long to keep. Made on first use, and emptied for other models.
template <typename U>
Engine::TagMemo* Engine::tag_memo_slot(const U* run, size_t length) {
    if (length > TagMemo::longest) return nullptr;
    if (tag_memo_models_ != models_ || tag_memo_.empty()) {
        tag_memo_.assign(size_t{1} << tag_memo_bits, TagMemo{});
        tag_memo_models_ = models_;
    }
    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a over the code points
    for (size_t i = 0; i < length; ++i) hash = (hash ^ run[i]) * 0x100000001B3ULL;
    return &tag_memo_[static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> (64 - tag_memo_bits))];
}

// Viterbi over (position, tag) states, as jieba's posseg runs it, for a run
// the memo does not hold.
template <typename U>
void Engine::segment_with_tag_model(int64_t begin, int64_t end) {
    const U* run = units<U>() + begin;
    const size_t length = static_cast<size_t>(end - begin);
    TagMemo* memo = tag_memo_slot(run, length);
    if (memo && memo->length == length && std::equal(run, run + length, memo->chars)) {
        for (size_t k = 0; k < memo->count; ++k) emit(begin + memo->starts[k], begin + memo->ends[k], memo->tags[k]);
        return;
    }
    const size_t first = out_->size();
    run_tag_model<U>(begin, end);
    if (!memo) return;
    memo->length = 0;
    const size_t count = out_->size() - first;
    if (count > TagMemo::most_words) return;
    for (size_t k = 0; k < count; ++k) {
        const Piece& piece = (*out_)[first + k];
        memo->starts[k] = static_cast<uint8_t>(piece.start - begin);
        memo->ends[k] = static_cast<uint8_t>(piece.end - begin);
        memo->tags[k] = piece.tag;
    }
    std::copy(run, run + length, memo->chars);
    memo->count = static_cast<uint8_t>(count);
    memo->length = static_cast<uint8_t>(length);
}

// Viterbi over (position, tag) states, as jieba's posseg runs it: only the
// states a character allows and its predecessors can reach are scored, from
// every predecessor that has a successor at all.
template <typename U>
void Engine::run_tag_model(int64_t begin, int64_t end) {
    const U* text = units<U>();
    const TagModel& m = models_->tags;
    const size_t n = static_cast<size_t>(end - begin);
    const int count = m.count;
    // A step reads only the scores its predecessors were given: no need to clear them.
    v_prev_.resize(static_cast<size_t>(count));
    v_next_.resize(static_cast<size_t>(count));
    if (em_.size() != static_cast<size_t>(count)) em_.assign(static_cast<size_t>(count), min_float);
    back_.resize(static_cast<size_t>(count));
    expect_.resize(static_cast<size_t>(m.words));
    wanted_.resize(static_cast<size_t>(m.words));
    step_begin_.assign(1, 0);
    step_state_.clear();
    step_back_.clear();

    candidates_.clear();
    allowed_states(text[begin], nullptr);
    load_emission(text[begin]);
    for (uint16_t y : candidates_) {
        v_prev_[y] = m.start[y] + em_[y];
        step_state_.push_back(y);
        step_back_.push_back(y);
    }
    clear_emission(text[begin]);
    step_begin_.push_back(step_state_.size());

    for (size_t t = 1; t < n; ++t) {
        const size_t from = step_begin_[t - 1];
        const size_t to = step_begin_[t];
        previous_.clear();
        for (size_t k = from; k < to; ++k)
            if (m.leads_on[step_state_[k]]) previous_.push_back(step_state_[k]);
        // Unreachable with jieba's tables (no state without a successor can
        // follow another); kept total rather than scoring nothing.
        if (previous_.empty())
            for (size_t k = from; k < to; ++k) previous_.push_back(step_state_[k]);
        std::fill(expect_.begin(), expect_.end(), 0);
        for (uint16_t x : previous_)
            for (int w = 0; w < m.words; ++w) expect_[static_cast<size_t>(w)] |= m.successors[x * m.words + w];

        const Char c = text[begin + static_cast<int64_t>(t)];
        candidates_.clear();
        allowed_states(c, expect_.data());
        if (candidates_.empty()) {
            for (int y = 0; y < count; ++y)
                if (in_set(expect_.data(), y)) candidates_.push_back(static_cast<uint16_t>(y));
            if (candidates_.empty())
                for (int y = 0; y < count; ++y) candidates_.push_back(static_cast<uint16_t>(y));
        }
        load_emission(c);
        // Each candidate's best predecessor, found from the predecessors'
        // side: a predecessor's row of the table is read where its
        // successors are candidates, which is every transition that can win
        // and no other.
        std::fill(wanted_.begin(), wanted_.end(), 0);
        for (uint16_t y : candidates_) {
            wanted_[y >> 6] |= uint64_t{1} << (y & 63);
            back_[y] = -1;
        }
        int last_previous = -1;
        for (uint16_t y0 : previous_) {
            last_previous = std::max(last_previous, static_cast<int>(y0));
            const double v = v_prev_[y0];
            const double* row = m.trans.data() + static_cast<size_t>(y0) * count;
            const uint64_t* next = m.successors.data() + static_cast<size_t>(y0) * m.words;
            for (int w = 0; w < m.words; ++w) {
                for (uint64_t bits = next[w] & wanted_[static_cast<size_t>(w)]; bits != 0; bits &= bits - 1) {
                    const int y = w * 64 + std::countr_zero(bits);
                    const double trans = row[y];
                    if (trans == min_inf) continue;
                    const double p = v + trans + em_[static_cast<size_t>(y)];
                    const int best_state = back_[static_cast<size_t>(y)];
                    double& best = v_next_[static_cast<size_t>(y)];
                    if (best_state < 0 || p > best || (p == best && y0 > best_state)) {
                        best = p;
                        back_[static_cast<size_t>(y)] = static_cast<int16_t>(y0);
                    }
                }
            }
        }
        for (uint16_t y : candidates_) {
            // Where every sum is -inf, jieba's max falls to the greatest state.
            if (back_[y] < 0 || v_next_[y] == min_inf) {
                v_next_[y] = min_inf;
                back_[y] = static_cast<int16_t>(last_previous);
            }
            step_state_.push_back(y);
            step_back_.push_back(static_cast<uint16_t>(back_[y]));
        }
        clear_emission(c);
        std::swap(v_prev_, v_next_);
        step_begin_.push_back(step_state_.size());
    }

    int state = -1;
    double best = 0.0;
    for (size_t k = step_begin_[n - 1]; k < step_begin_[n]; ++k) {
        const int y = step_state_[k];
        const double p = v_prev_[static_cast<size_t>(y)];
        if (state < 0 || p > best || (p == best && y > state)) {
            best = p;
            state = y;
        }
    }
    path_.resize(n);
    for (size_t t = n; t-- > 0;) {
        path_[t] = static_cast<uint16_t>(state);
        for (size_t k = step_begin_[t]; k < step_begin_[t + 1]; ++k) {
            if (step_state_[k] == state) {
                state = step_back_[k];
                break;
            }
        }
    }

    int64_t word_begin = 0;
    int64_t next_index = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(i);
        const uint16_t st = path_[i];
        switch (m.position[st]) {
            case B: word_begin = at; break;
            case E:
                emit(begin + word_begin, begin + at + 1, m.tag[st]);
                next_index = at + 1;
                break;
            case S:
                emit(begin + at, begin + at + 1, m.tag[st]);
                next_index = at + 1;
                break;
            default: break;
        }
    }
    if (next_index < static_cast<int64_t>(n))
        emit(begin + next_index, end, m.tag[path_[static_cast<size_t>(next_index)]]);
}

// The states jieba allows `c` (all of them for a character its table lacks),
// kept only where `within` has them when it is given.
void Engine::allowed_states(Char c, const uint64_t* within) {
    const TagModel& m = models_->tags;
    const uint32_t row = m.state_rows.find(c);
    if (row == no_index) {
        for (int y = 0; y < m.count; ++y)
            if (!within || in_set(within, y)) candidates_.push_back(static_cast<uint16_t>(y));
        return;
    }
    for (uint16_t y : m.char_states[row])
        if (!within || in_set(within, y)) candidates_.push_back(y);
}

void Engine::load_emission(Char c) {
    const TagModel& m = models_->tags;
    const uint32_t row = m.emit_rows.find(c);
    if (row == no_index) return;
    for (const auto& entry : m.emit[row]) em_[entry.first] = entry.second;
}

void Engine::clear_emission(Char c) {
    const TagModel& m = models_->tags;
    const uint32_t row = m.emit_rows.find(c);
    if (row == no_index) return;
    for (const auto& entry : m.emit[row]) em_[entry.first] = min_float;
}

// ---- full mode -------------------------------------------------------------------------

template <typename U>
void Engine::full_walk() {
    const U* text = units<U>();
    for (int64_t i = 0; i < length_;) {
        int64_t j = i + 1;
        if (in_cut_block(text[i])) {
            while (j < length_ && in_cut_block(text[j])) ++j;
            full_block<U>(i, j);
        } else {
            while (j < length_ && !in_cut_block(text[j])) ++j;
            other_run_full<U>(i, j);
        }
        i = j;
    }
}

// Outside the blocks full mode splits on white space as re.split does with a
// capturing group: the stretches between two spaces come out too, even empty.
template <typename U>
void Engine::other_run_full(int64_t begin, int64_t end) {
    const U* text = units<U>();
    int64_t last = begin;
    for (int64_t p = begin; p < end;) {
        int64_t step = 0;
        if (text[p] == '\r' && p + 1 < end && text[p + 1] == '\n')
            step = 2;
        else if (is_space(text[p]))
            step = 1;
        if (step == 0) {
            ++p;
            continue;
        }
        emit(last, p);
        emit(p, p + step);
        p += step;
        last = p;
    }
    emit(last, end);
}

// Every word of the block from each position on, as jieba's __cut_all walks
// its DAG: a position with one way on gives that word (letters and digits in a
// row gathered into one), a position with several gives each longer word.
template <typename U>
void Engine::full_block(int64_t begin, int64_t end) {
    const U* text = units<U>();
    const int64_t n = end - begin;
    int64_t old_j = -1;
    bool eng_scan = false;
    std::vector<std::pair<int64_t, int64_t>>& eng_parts = letter_parts_;
    eng_parts.clear();
    const auto flush_letters = [&] {
        bool contiguous = true;
        for (size_t i = 1; i < eng_parts.size(); ++i) contiguous = contiguous && eng_parts[i].first == eng_parts[i - 1].second;
        if (contiguous) {
            emit(eng_parts.front().first, eng_parts.back().second);
        } else {
            const int64_t start = static_cast<int64_t>(joined_.size());
            for (const auto& part : eng_parts) joined_.append(text + part.first, text + part.second);
            out_->push_back({start, static_cast<int64_t>(joined_.size()), tag_x, no_index, true});
        }
        eng_parts.clear();
    };
    std::vector<std::pair<int64_t, uint32_t>>& ends = word_ends_;
    for (int64_t k = 0; k < n; ++k) {
        if (eng_scan && !is_ascii_alnum(text[begin + k])) {
            eng_scan = false;
            flush_letters();
        }
        ends.clear();
        uint32_t node = 0;
        for (int64_t i = k; i < n; ++i) {
            node = lex_->child(node, text[begin + i]);
            if (node == no_index) break;
            if (lex_->freq_of(node) != 0) ends.emplace_back(i, node);
        }
        if (ends.empty()) ends.emplace_back(k, lex_->child(0, text[begin + k]));
        if (ends.size() == 1 && k > old_j) {
            const int64_t last = ends[0].first;
            if (is_ascii_alnum(text[begin + k])) {
                eng_scan = true;
                eng_parts.emplace_back(begin + k, begin + last + 1);
            }
            if (!eng_scan) emit(begin + k, begin + last + 1, tag_x, ends[0].second);
            old_j = last;
        } else {
            for (const auto& [last, word_node] : ends) {
                if (last > k) {
                    emit(begin + k, begin + last + 1, tag_x, word_node);
                    old_j = last;
                }
            }
        }
    }
    if (eng_scan) flush_letters();
}

// ---- search mode -----------------------------------------------------------------------

template <typename U>
void Engine::search_walk(bool hmm) {
    const U* text = units<U>();
    // The accurate walk's words go to a buffer of their own, the grams inside
    // each then the word itself to the output.
    std::vector<Piece>& words = search_words_;
    words.clear();
    std::vector<Piece>* const out = out_;
    struct Restore {
        Engine& engine;
        std::vector<Piece>* out;
        ~Restore() { engine.out_ = out; }
    } restore{*this, out};
    out_ = &words;
    walk<Flavor::Cut, U>(hmm);
    out_ = out;
    for (const Piece& word : words) {
        const int64_t length = word.end - word.start;
        if (length > 2) {
            // The two-character nodes, which the three-character grams go on from.
            pair_nodes_.resize(static_cast<size_t>(length - 1));
            const U* at = text + word.start;
            for (int64_t i = 0; i + 2 <= length; ++i) {
                const uint32_t first = lex_->child(0, at[i]);
                const uint32_t node = first == no_index ? no_index : lex_->child(first, at[i + 1]);
                pair_nodes_[static_cast<size_t>(i)] = node;
                if (node != no_index && lex_->freq_of(node) != 0) emit(word.start + i, word.start + i + 2, tag_x, node);
            }
            if (length > 3) {
                for (int64_t i = 0; i + 3 <= length; ++i) {
                    const uint32_t pair = pair_nodes_[static_cast<size_t>(i)];
                    const uint32_t node = pair == no_index ? no_index : lex_->child(pair, at[i + 2]);
                    if (node != no_index && lex_->freq_of(node) != 0) emit(word.start + i, word.start + i + 3, tag_x, node);
                }
            }
        }
        out_->push_back(word);
    }
}

// ---- suggested frequencies -------------------------------------------------------------

namespace {

// 2**63, the first whole number an int64_t cannot hold.
constexpr double two_to_63 = 9223372036854775808.0;

}  // namespace

Suggestion suggest_joined(const Lexicon& lexicon, const Models& models, const Char* word, size_t length) {
    std::vector<Piece> pieces;
    Engine(lexicon, models, Units(word, static_cast<int64_t>(length)), pieces).accurate(Flavor::Cut, false);
    const int64_t present = lexicon.frequency(word, length, 1);
    // Python's product starts as the int 1 and stays one while no part is multiplied in.
    if (pieces.empty()) {
        if (lexicon.total() == std::numeric_limits<int64_t>::max()) return {0, two_to_63};
        return {std::max(lexicon.total() + 1, present)};
    }
    const double total = static_cast<double>(lexicon.total());
    double product = 1.0;
    for (const Piece& piece : pieces)
        product *= static_cast<double>(lexicon.frequency(word + piece.start, static_cast<size_t>(piece.end - piece.start), 1)) / total;
    // int(product * total) + 1, which no present frequency exceeds once it passes 2**63-1.
    const double scaled = product * total;
    if (scaled >= two_to_63) return {1, std::trunc(scaled)};
    return {std::max(static_cast<int64_t>(scaled) + 1, present)};
}

int64_t suggest_split(const Lexicon& lexicon, const Char* word, const std::vector<size_t>& part_ends) {
    const int64_t present = lexicon.frequency(word, part_ends.empty() ? 0 : part_ends.back(), 0);
    if (part_ends.empty()) return std::min(lexicon.total(), present);
    const double total = static_cast<double>(lexicon.total());
    double product = 1.0;
    size_t start = 0;
    for (const size_t end : part_ends) {
        product *= static_cast<double>(lexicon.frequency(word + start, end - start, 1)) / total;
        start = end;
    }
    // min(int(product * total), present): past 2**63-1 the present frequency is the smaller.
    const double scaled = product * total;
    if (scaled >= two_to_63) return present;
    return std::min(static_cast<int64_t>(scaled), present);
}

}  // namespace segment
