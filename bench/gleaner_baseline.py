"""The extractor written plainly in Python, for the side-by-side benchmark.

Each step as the extractor documents it, span building and entity numbering as
nested scans (every entity for every word), with the same rules as the native
module: a word joins one entity's parts at most once, parts are emitted before
a word of another entity, before a copied word and at the end of the list; an
entity whose offset starts no word takes the word holding it, else the last
word starting before it. It uses the same records and splitter as the native
module, so the comparison is of this module's own work.
"""
import copy

from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature.feature import Entity, FeatureSet, Word
from qanto.nlp.common.feature.types import Types


class Gleaner:
    def __init__(self, nlp_client, tag={}):
        self.nlp_client = nlp_client
        self.tag = tag
        self.divider = Divider()

    def extract(self, text, types):
        feature_set = self._extract_feature(text, types)
        if Types.SENTENCE in types:
            feature_set = self._extract_sentence_feature(feature_set, types)
        if Types.PARSE in types:
            feature_set = self._extract_parse_feature(feature_set, types)
        return feature_set

    def _extract_feature(self, sentence, types):
        feature_set = FeatureSet()
        feature_set.words = []
        feature_set.nes = []
        feature_set.sentences = []
        if Types.CWS in types:
            result = self.nlp_client.cws(sentence, self.tag.get("cws", "std"))
        else:
            result = self.nlp_client.pos(sentence, self.tag.get("pos", "std"))
        words = result.json["words"]
        for i in range(len(words)):
            word = words[i]
            feature_set.words.append(Word(id_=word["id"], text=word["text"], offset=word["offset"],
                                          length=word["length"], pos=word.get("pos", "")))
        if Types.ENTITY in types:
            for entity in self.nlp_client.ner(sentence, self.tag.get("ner", "std")).entities:
                feature_set.nes.append(Entity(0, entity.text, entity.type, entity.offset, entity.length))
        feature_set.words = self._extract_spans(feature_set)
        feature_set = self._update_nes_id(feature_set)
        feature_set.text = "".join(word.text for word in feature_set.words)
        return self._extract_id2type_feature(feature_set)

    def _update_nes_id(self, feature_set):
        for i, entity in enumerate(feature_set.nes):
            new_id = None
            for j, word in enumerate(feature_set.words):
                if word.offset == entity.offset:
                    new_id = j
                    break
            if new_id is None:
                for j, word in enumerate(feature_set.words):
                    if word.offset <= entity.offset < word.offset + word.length:
                        new_id = j
                        break
            if new_id is None:
                for j, word in enumerate(feature_set.words):
                    if word.offset < entity.offset:
                        new_id = j
            feature_set.nes[i].id = 0 if new_id is None else new_id
        return feature_set

    def _extract_sentence_feature(self, feature_set, types):
        feature_set.text = "" if feature_set.words is None else "".join(w.text for w in feature_set.words)
        feature_set.sentences = self.divider.split(feature_set.words)
        if feature_set.sentences is None:
            return feature_set
        for sentence in feature_set.sentences:
            for clause in sentence.clauses:
                for i in range(clause.offset, clause.offset + clause.length):
                    feature_set.words[i].sentence_id = sentence.id
                    feature_set.words[i].clause_id = clause.id
        if Types.ENTITY in types:
            for j, entity in enumerate(feature_set.nes):
                if 0 <= entity.id < len(feature_set.words):
                    feature_set.nes[j].sentence_id = feature_set.words[entity.id].sentence_id
                    feature_set.nes[j].clause_id = feature_set.words[entity.id].clause_id
        return feature_set

    def _extract_parse_feature(self, feature_set, types):
        if Types.SENTENCE not in types or feature_set.sentences is None:
            return feature_set
        request = [{"words": [w.to_json() for w in feature_set.words[s.offset:s.offset + s.length]]}
                   for s in feature_set.sentences]
        result = self.nlp_client.dp_feature_batch(request, self.tag.get("dp", "std")).json
        id2dp_fea = []
        sentence_index = 0
        for item in result["data"]:
            for word in item["words"]:
                parent = word["parent"] + sentence_index
                if word["parent"] == -1:
                    parent = -1
                id2dp_fea.append({"parent": parent, "relation": word["relation"]})
            sentence_index += len(item["words"])
        for i in range(len(feature_set.words)):
            feature_set.words[i].parent = id2dp_fea[i].get("parent", None)
            feature_set.words[i].relation = id2dp_fea[i].get("relation", None)
        return feature_set

    def _extract_id2type_feature(self, feature_set):
        feature_set.id2type = {}
        if feature_set.nes is None:
            return feature_set
        for entity in feature_set.nes:
            feature_set.id2type[entity.id] = entity.type
        return feature_set

    def _merged_word(self, spans, merge_words):
        text = "".join(w.text for w in merge_words)
        pos = self._extract_merge_word_pos(merge_words)
        return Word(id_=len(spans), text=text, offset=merge_words[0].offset, length=len(text), pos=pos)

    def _extract_spans(self, feature_set):
        spans = []
        merge_words = []
        owner = None
        for word in feature_set.words:
            need_add_spans = True
            claimed = False
            for entity in feature_set.nes:
                if word.offset < entity.offset or word.offset >= entity.offset + entity.length:
                    continue
                if word.offset == entity.offset and word.length >= entity.length:
                    continue
                if claimed:
                    continue
                claimed = True
                if merge_words and owner is not entity:
                    spans.append(self._merged_word(spans, merge_words))
                    merge_words = []
                owner = entity
                if word.offset > entity.offset and word.offset + word.length >= entity.offset + entity.length:
                    merge_words.append(word)
                    spans.append(self._merged_word(spans, merge_words))
                    merge_words = []
                    need_add_spans = False
                else:
                    need_add_spans = False
                    merge_words.append(word)
            if need_add_spans:
                if merge_words:
                    spans.append(self._merged_word(spans, merge_words))
                word_copy = copy.deepcopy(word)
                word_copy.id = len(spans)
                spans.append(word_copy)
                merge_words = []
        if merge_words:
            spans.append(self._merged_word(spans, merge_words))
        return spans

    def _extract_merge_word_pos(self, merge_words):
        pos_list = [word.pos for word in merge_words]
        pos = "n"
        if pos_list[-1] == "nt" or pos_list[-1] == "ns" or pos_list[-1] == "nl":
            pos = pos_list[-1]
        return pos
