#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/log.h"
#include "steam/monitor_packets.h"
#include "support/capture_log.h"

namespace {

// The child's log: "Could not set filter on device D. Error: E", and "E" as its last line.
// Other devices' tasks run on meanwhile, so their own lines may come in between.
class FilterFailureLines final : public testing::MatcherInterface<const std::string&> {
 public:
  bool MatchAndExplain(const std::string& output, testing::MatchResultListener* why) const override {
    std::vector<std::string> messages;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      auto source = line.find(' ', 11);
      auto cut = source == std::string::npos ? source : line.find(": ", source);
      if (cut != std::string::npos) messages.push_back(line.substr(cut + 2));
    }
    const std::string head = "Could not set filter on device ";
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
      if (messages[i].rfind(head, 0) != 0) continue;
      auto error = messages[i].find(". Error: ");
      if (error == std::string::npos) break;
      std::string text = messages[i].substr(error + 9);
      bool onlyFilterFailure = true;
      for (std::size_t j = i + 1; j < messages.size(); ++j) onlyFilterFailure &= messages[j].rfind(head, 0) != 0;
      if (!text.empty() && onlyFilterFailure && messages.back() == text) return true;
      break;
    }
    *why << "log was:\n" << output;
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "ends with the filter failure and its error text"; }
};

TEST(FilterFailure, UnresolvableHostEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static testing_support::StderrLog sink;
        base::SetLogSink(&sink);
        steam::RunStatus status;
        std::stop_source run;
        // The run returns its failure; the program logs it last and ends with status 1.
        base::Status ran = steam::MonitorPackets(run.get_token(), status, nullptr);
        if (!ran) LOG_TEXT(ran.error().text);
        // A capture failure, which the player is told about as one (4: said to be another part's).
        std::_Exit(ran ? 0 : ran.error().part == base::Part::Capture ? 1 : 4);
      },
      testing::ExitedWithCode(1), testing::Matcher<const std::string&>(new FilterFailureLines));
}

}  // namespace
