// The kinds of DAG nodes, as the store codes them (uint8_t values 1-8) and as NodeType names
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumarq {

/// The members of NodeType, by value.
enum class NodeKind : uint8_t {
  kSource = 1,
  kConstant,
  kUnary,
  kBinary,
  kAggregate,
  kMerge,
  kFilter,
  kCustom
};
inline constexpr int kNodeKinds = 8;
/// The member names of NodeType, by value - 1.
inline constexpr const char* kKindNames[kNodeKinds] = {"SOURCE",    "CONSTANT", "UNARY",  "BINARY",
                                                       "AGGREGATE", "MERGE",    "FILTER", "CUSTOM"};

/// Whether `value` is the value of a NodeType member.
constexpr bool IsNodeKind(int value) {
  return value >= static_cast<int>(NodeKind::kSource) && value <= kNodeKinds;
}

/// The member names by value (index 0, no kind, empty), as the graph batch codes node kinds.
inline std::vector<std::string> KindNames() {
  std::vector<std::string> out(kNodeKinds + 1);
  for (int k = 1; k <= kNodeKinds; ++k) out[static_cast<size_t>(k)] = kKindNames[k - 1];
  return out;
}

}  // namespace lumarq
