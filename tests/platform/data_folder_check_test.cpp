#include "platform/linux/data_folder_check.hpp"

#include <gtest/gtest.h>

namespace pelorn::platform::folder_check {
namespace {

// Whose a group is, as Debian's OpenSSH decides it for a file that group can write: the user
// "ada" (uid 1000) alone, or not.
TEST(GroupOfUserAlone, IsAGroupNoOneElseHasOrIsListedIn) {
  struct Case {
    const char* label;
    GroupMembers group;
    bool alone;
  } cases[] = {
      {"her primary group, listing no one", {{}, {1000}}, true},
      {"her primary group, listing her", {{"ada"}, {1000}}, true},
      {"a group that lists only her", {{"ada"}, {}}, true},
      {"her primary group, an alias of her uid's too", {{}, {1000, 1000}}, true},
      {"her primary group, listing another", {{"bob"}, {1000}}, false},
      {"a group that lists her and another", {{"ada", "bob"}, {}}, false},
      {"another user's primary group too", {{}, {1000, 1001}}, false},
      {"another user's primary group only", {{}, {1001}}, false},
      {"a group of no one", {{}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(group_of_user_alone(c.group, 1000, "ada"), c.alone);
  }
}

}  // namespace
}  // namespace pelorn::platform::folder_check
