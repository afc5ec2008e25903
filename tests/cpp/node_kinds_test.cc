#include "lumarq/node_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumarq {
namespace {

// Each kind's name sits at its own value (the graph batch codes a row's kind byte through this
// table), and no name at 0, which is no kind.
TEST(NodeKinds, NamesSitAtTheirValues) {
  const std::vector<std::pair<NodeKind, std::string>> kinds = {
      {NodeKind::kSource, "SOURCE"},       {NodeKind::kConstant, "CONSTANT"},
      {NodeKind::kUnary, "UNARY"},         {NodeKind::kBinary, "BINARY"},
      {NodeKind::kAggregate, "AGGREGATE"}, {NodeKind::kMerge, "MERGE"},
      {NodeKind::kFilter, "FILTER"},       {NodeKind::kCustom, "CUSTOM"}};
  const std::vector<std::string> names = KindNames();
  ASSERT_EQ(names.size(), kinds.size() + 1);
  EXPECT_EQ(names[0], "");
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(names[static_cast<size_t>(kind)], name);
    EXPECT_TRUE(IsNodeKind(static_cast<int>(kind))) << name;
  }
}

TEST(NodeKinds, ValuesOutsideTheMembersAreNoKind) {
  for (int v : {-1, 0, kNodeKinds + 1, 255, 256}) EXPECT_FALSE(IsNodeKind(v)) << v;
}

}  // namespace
}  // namespace lumarq
