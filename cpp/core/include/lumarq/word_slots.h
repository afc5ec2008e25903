// A small direct-mapped cache keyed by provenance word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace lumarq {

/// One value per slot, the slot chosen by a multiplicative hash of the word; a word put into a
/// slot another word holds replaces it. Rows of one operation often share a word (the same
/// sources and chain, or a source column's 256 entity values), so a value made once per word
/// serves every row with it.
template <class V, int Bits = 9>
class WordSlots {
 public:
  static constexpr size_t kSlots = size_t{1} << Bits;

  static constexpr size_t Index(uint32_t word) {
    return static_cast<size_t>((word * 2654435761u) >> (32 - Bits));
  }

  /// The value put for `word`, or nullptr when its slot holds none or another word's.
  V* Find(uint32_t word) {
    Entry& e = table_[Index(word)];
    return e.filled && e.word == word ? &e.value : nullptr;
  }

  /// Keeps `value` for `word`, replacing what its slot held.
  V& Put(uint32_t word, V value) {
    Entry& e = table_[Index(word)];
    e.value = std::move(value);
    e.word = word;
    e.filled = true;
    return e.value;
  }

 private:
  struct Entry {
    uint32_t word = 0;
    bool filled = false;
    V value{};
  };
  std::array<Entry, kSlots> table_{};
};

}  // namespace lumarq
