// A section test's log: CSharedSection reports its failures there.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "channel/shared_section.h"
#include "log/debug_print.h"
#include "test_support.h"

namespace shared_section_testing {

// Each test logs into a file of its own, with its objects in a private
// namespace where the platform has one.
class SharedSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_debugPrint.Init(L"Corvalight", testing_support::Widen(logFile_).c_str(), L"Skyglaze_0", 0);
  }
  void TearDown() override { g_debugPrint.Close(); }

  // The error lines written so far, without time and tag.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(logFile_)) {
      std::string body = log_test::AfterTime(line);
      size_t marker = body.find(" <ERR> ");
      lines.push_back(marker == std::string::npos ? body : body.substr(marker + 7));
    }
    return lines;
  }

  testing_support::PrivateNamespace objects_;
  testing_support::TempDir dir_;
  std::string logFile_ = dir_.Child("log.txt");
};

}  // namespace shared_section_testing
