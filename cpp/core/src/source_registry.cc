#include "lumarq/source_registry.h"

namespace lumarq {

std::string SourceRegistry::Key(std::string_view table, std::string_view column) {
  std::string key;
  key.reserve(table.size() + 1 + column.size());
  key.append(table);
  key.push_back('\x1f');
  key.append(column);
  return key;
}

void SourceRegistry::Register(std::string_view table, std::string_view column, bool prot) {
  std::string key = Key(table, column);
  std::lock_guard lock(mu_);
  bool& flag = sources_[std::move(key)];
  flag = flag || prot;
}

void SourceRegistry::MarkTableProtected(std::string_view table) {
  std::lock_guard lock(mu_);
  protected_tables_.emplace(table);
}

void SourceRegistry::Restore(std::string key, bool prot) {
  std::lock_guard lock(mu_);
  sources_[std::move(key)] = prot;
}

void SourceRegistry::RestoreTable(std::string table) {
  std::lock_guard lock(mu_);
  protected_tables_.insert(std::move(table));
}

size_t SourceRegistry::size() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

void SourceRegistry::Snapshot(std::vector<std::pair<std::string, bool>>* sources,
                              std::vector<std::string>* tables) const {
  std::lock_guard lock(mu_);
  sources->assign(sources_.begin(), sources_.end());
  tables->assign(protected_tables_.begin(), protected_tables_.end());
}

}  // namespace lumarq
