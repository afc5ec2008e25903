// The source pairs a tracker front end announced to its backend, and the tables it marked
// protected. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lumarq {

class SourceRegistry {
 public:
  /// The key of a pair: "table\x1fcolumn" (either part may hold any byte, NUL included).
  static std::string Key(std::string_view table, std::string_view column);

  /// Records an announced pair; `protected` only ever turns on.
  void Register(std::string_view table, std::string_view column, bool prot);
  void MarkTableProtected(std::string_view table);

  /// Sets a pair's flag by its key as given, as a restored state has it.
  void Restore(std::string key, bool prot);
  void RestoreTable(std::string table);

  size_t size() const;
  /// (key, protected) of every pair and the protected tables, read under one lock.
  void Snapshot(std::vector<std::pair<std::string, bool>>* sources,
                std::vector<std::string>* tables) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, bool> sources_;
  std::unordered_set<std::string> protected_tables_;
};

}  // namespace lumarq
